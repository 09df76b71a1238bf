#pragma once

// Admission of chat calls. Past a bound of calls in flight the store's write
// lock and the upstream are the bottleneck, and every call admitted beyond
// it only makes the others wait longer, until the store's busy time-out
// fails calls that already hold credit. So a call past the bound is refused
// at once with 503 and Retry-After, before it takes a hold, writes anything
// or calls out, and the client retries later.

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
  // goes (a streamed answer keeps one until its producer ends).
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
// place held until its answer (a stream's producer included) is done.
platform::Handler admitted_chat_call(RuntimeSlot& slot, platform::Handler handler);

}  // namespace tessaron::relay::http
