#include "relay/http/chat_admission.hpp"

#include <string>
#include <utility>

#include "relay/http/relay_runtime.hpp"
#include "relay/services/common/errors.hpp"

namespace tessaron::relay::http {

ChatAdmission::ChatAdmission(std::int64_t limit)
    : limit_(limit), state_(std::make_shared<State>()) {}

std::optional<ChatAdmission::Ticket> ChatAdmission::try_enter() {
  const std::int64_t before = state_->in_flight.fetch_add(1);
  if (limit_ > 0 && before >= limit_) {
    state_->in_flight.fetch_sub(1);
    return std::nullopt;
  }
  // The deleter holds the state, so a ticket may outlive the gate.
  return Ticket(nullptr, [state = state_](void*) { state->in_flight.fetch_sub(1); });
}

std::size_t ChatAdmission::in_flight() const {
  const std::int64_t count = state_->in_flight.load();
  return count > 0 ? static_cast<std::size_t>(count) : 0;
}

platform::Response service_unavailable_answer() {
  const platform::HttpError error(503, std::string(platform::kServiceUnavailableDetail));
  platform::Response answer = platform::Response::error_json(error.status(), error.detail_json());
  answer.header("Retry-After", std::string(services::RETRY_AFTER_SECONDS));
  return answer;
}

platform::Handler admitted_chat_call(RuntimeSlot& slot, platform::Handler handler) {
  return [&slot, handler = std::move(handler)](platform::Request& request) -> platform::Response {
    auto ticket = slot.runtime()->chat_admission->try_enter();
    if (!ticket) return service_unavailable_answer();
    platform::Response answer = handler(request);
    // A stream produced by events holds no thread and no store connection
    // while it waits on its provider: its place is free once it has begun.
    if (!answer.is_stream() || answer.is_evented_stream()) return answer;
    // A blocking stream's producer runs after the handler returns: the
    // place goes with it.
    const auto length = answer.stream_length();
    platform::StreamProducer producer =
        [inner = answer.take_producer(),
         ticket = std::move(*ticket)](platform::StreamWriter& writer) { inner(writer); };
    platform::Response wrapped =
        length ? platform::Response::sized_stream("", *length, std::move(producer))
               : platform::Response::stream("", std::move(producer));
    if (answer.has_status()) wrapped.set_status(answer.status());
    wrapped.headers() = answer.headers();
    return wrapped;
  };
}

}  // namespace tessaron::relay::http
