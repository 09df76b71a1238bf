/*
 * Turns an exception raised around an upstream call into one of the fixed failures.
 * sanitized_chat_failure tests for a departed caller first, then takes a status from an upstream
 * call error, then lets the stage decide: while a stream is read the stream codes apply, otherwise
 * the request, response and processing ones. It keeps no state and copies nothing from the
 * exception's text.
 */
#include "relay/services/chat/chat_failure.hpp"

#include "platform/http_client.hpp"
#include "relay/services/common/errors.hpp"
#include "relay/services/upstream/upstream_client.hpp"

namespace tessaron::relay::services {

namespace {

enum class Cause { kTimeout, kNetwork, kOther };

Cause client_cause(const platform::HttpClientError& error) {
  using Kind = platform::HttpClientError::Kind;
  switch (error.kind()) {
    case Kind::kTimeout:
      return Cause::kTimeout;
    case Kind::kConnect:
    case Kind::kIncomplete:
    case Kind::kTransport:
      return Cause::kNetwork;
    default:
      // Over-long lines and bodies are the provider's answer, not the
      // network's; refusals before sending are the relay's own.
      return Cause::kOther;
  }
}

SanitizedChatFailure failure(std::string_view code, std::string_view stage,
                             std::optional<int> status, std::string_view message) {
  return {std::string(code), std::string(stage), status, std::string(message)};
}

// A timeout or network cause has its own fixed 504 or 502 and ignores `status`; only the last
// return passes it on, and it may be absent.
SanitizedChatFailure stream_failure(Cause cause, std::optional<int> status) {
  switch (cause) {
    case Cause::kTimeout:
      return failure(FAILURE_UPSTREAM_STREAM_TIMEOUT, FAILURE_STAGE_UPSTREAM_STREAM, 504,
                     FAILURE_MESSAGE_STREAM_TIMEOUT);
    case Cause::kNetwork:
      return failure(FAILURE_UPSTREAM_STREAM_NETWORK_ERROR, FAILURE_STAGE_UPSTREAM_STREAM, 502,
                     FAILURE_MESSAGE_STREAM_NETWORK_ERROR);
    case Cause::kOther:
      break;
  }
  return failure(FAILURE_UPSTREAM_STREAM_PROCESSING_FAILED, FAILURE_STAGE_UPSTREAM_STREAM, status,
                 FAILURE_MESSAGE_STREAM_PROCESSING_FAILED);
}

SanitizedChatFailure timeout_failure() {
  return failure(FAILURE_UPSTREAM_TIMEOUT, FAILURE_STAGE_UPSTREAM_REQUEST, 504,
                 FAILURE_MESSAGE_TIMEOUT);
}

SanitizedChatFailure network_failure() {
  return failure(FAILURE_UPSTREAM_NETWORK_ERROR, FAILURE_STAGE_UPSTREAM_REQUEST, 502,
                 FAILURE_MESSAGE_NETWORK_ERROR);
}

}  // namespace

SanitizedChatFailure sanitized_chat_failure(const std::exception& error,
                                            std::string_view default_stage) {
  // Must precede the stage test, which would otherwise record a departed caller as a stream
  // failure of the upstream.
  if (dynamic_cast<const CallerLeftStream*>(&error) != nullptr) {
    return failure(FAILURE_CLIENT_DISCONNECTED, FAILURE_STAGE_CLIENT_STREAM, std::nullopt,
                   FAILURE_MESSAGE_CLIENT_DISCONNECTED);
  }
  const auto* client = dynamic_cast<const platform::HttpClientError*>(&error);
  const auto* call = dynamic_cast<const UpstreamCallError*>(&error);
  const std::optional<int> status =
      call ? std::optional<int>(business_error_answer(*call).status) : std::nullopt;

  // An UpstreamCallError counts as kOther here: one answered with 504 gives
  // upstream_stream_processing_failed with status 504, not the stream timeout code.
  if (default_stage == FAILURE_STAGE_UPSTREAM_STREAM) {
    return stream_failure(client ? client_cause(*client) : Cause::kOther, status);
  }
  if (client) {
    switch (client_cause(*client)) {
      case Cause::kTimeout:
        return timeout_failure();
      case Cause::kNetwork:
        return network_failure();
      case Cause::kOther:
        break;
    }
  } else if (call) {
    // `status` is set whenever `call` is. 504 is tested before the kind, so an
    // UpstreamRequestFailed answered with 504 is a timeout; another kind answered with 429 becomes
    // upstream_http_error with 429.
    if (*status == 504) return timeout_failure();
    if (call->kind() == BusinessErrorKind::UpstreamRequestFailed) return network_failure();
    return failure(FAILURE_UPSTREAM_HTTP_ERROR, FAILURE_STAGE_UPSTREAM_RESPONSE, status,
                   FAILURE_MESSAGE_HTTP_ERROR);
  }
  // Reached by client errors of cause kOther and by exceptions of neither type; the caller's stage
  // is kept.
  return failure(FAILURE_UPSTREAM_PROCESSING_FAILED, default_stage, std::nullopt,
                 FAILURE_MESSAGE_PROCESSING_FAILED);
}

}  // namespace tessaron::relay::services
