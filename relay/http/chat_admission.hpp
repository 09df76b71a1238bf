#pragma once

// Admission of chat calls. Past a bound of calls in flight the store's write
// lock and the upstream are the bottleneck, and every call admitted beyond
// it only makes the others wait longer, until the store's busy time-out
// fails calls that already hold credit. So a call past the bound is refused
// at once with 503 and Retry-After, before it takes a hold, writes anything
// or calls out, and the client retries later.
//
// The bound counts calls that hold a thread of the long-running lane: whole
// answers, and a stream until its upstream has answered. A stream read by
// events gives its place back once its answer has begun: it holds no thread
// and no store connection while it waits on its provider, only touches the
// store again for its record (on the lane, so never more writers at once
// than the lane has threads), and streams in flight are bounded by the
// server's connection caps instead.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "platform/http.hpp"

namespace tessaron::relay::http {

class RuntimeSlot;

class ChatAdmission {
 public:
  // One admitted call's place; the place is free again when the last copy
  // goes (a blocking streamed answer keeps one until its producer ends).
  using Ticket = std::shared_ptr<void>;

  // `limit` zero or less: every call is admitted.
  explicit ChatAdmission(std::int64_t limit);

  // A place, or none when `limit` calls are in flight.
  std::optional<Ticket> try_enter();
  std::size_t in_flight() const;

 private:
  struct State {
    std::atomic<std::int64_t> in_flight{0};
  };
  std::int64_t limit_;
  std::shared_ptr<State> state_;
};

// 503 {"detail": "Service Unavailable"} with Retry-After: what overload and
// a dependency that cannot serve now are answered.
platform::Response service_unavailable_answer();

// `handler` behind the runtime's chat admission: refused with
// service_unavailable_answer() when no place is free, else run with the
// place held until its answer is done: a blocking stream's producer
// included, a stream read by events until its answer has begun.
platform::Handler admitted_chat_call(RuntimeSlot& slot, platform::Handler handler);

}  // namespace tessaron::relay::http
