#include "relay/services/chat/chat_failure.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>

#include "platform/http_client.hpp"
#include "protocol/errors.hpp"
#include "relay/services/common/errors.hpp"
#include "relay/services/upstream/upstream_client.hpp"

namespace tessaron::relay::services {
namespace {

using Kind = platform::HttpClientError::Kind;

std::function<std::unique_ptr<std::exception>()> client(Kind kind) {
  // The message is a provider's words on purpose: it must never be read.
  return [kind] {
    return std::make_unique<platform::HttpClientError>(kind, "upstream request timeout");
  };
}

template <class E, class... Args>
std::function<std::unique_ptr<std::exception>()> raised(Args... args) {
  return [=] { return std::make_unique<E>(args...); };
}

// A provider's own error status with its safe text.
std::function<std::unique_ptr<std::exception>()> status(int code, std::string detail) {
  return raised<UpstreamErrorAnswer>(code, detail);
}

TEST(SanitizedChatFailure, MapsEachErrorToItsSafeCode) {
  struct Case {
    const char* name;
    std::function<std::unique_ptr<std::exception>()> make;
    std::string_view default_stage;
    SanitizedChatFailure want;
  };
  const std::string_view req = FAILURE_STAGE_UPSTREAM_REQUEST;
  const std::string_view str = FAILURE_STAGE_UPSTREAM_STREAM;
  const auto f = [](std::string_view code, std::string_view stage, std::optional<int> st,
                    std::string_view message) {
    return SanitizedChatFailure{std::string(code), std::string(stage), st, std::string(message)};
  };
  const SanitizedChatFailure timeout =
      f("upstream_timeout", "upstream_request", 504, "Upstream request timed out.");
  const SanitizedChatFailure network =
      f("upstream_network_error", "upstream_request", 502, "Upstream network request failed.");
  const SanitizedChatFailure processing_request =
      f("upstream_processing_failed", "upstream_request", std::nullopt,
        "Upstream processing failed.");
  const SanitizedChatFailure stream_timeout =
      f("upstream_stream_timeout", "upstream_stream", 504, "Upstream stream timed out.");
  const SanitizedChatFailure stream_network = f("upstream_stream_network_error", "upstream_stream",
                                                502, "Upstream stream network request failed.");
  const auto stream_processing = [&](std::optional<int> st) {
    return f("upstream_stream_processing_failed", "upstream_stream", st,
             "Upstream stream processing failed.");
  };
  const auto http = [&](int st) {
    return f("upstream_http_error", "upstream_response", st, "Upstream service returned an error.");
  };

  const Case cases[] = {
      {"client time-out", client(Kind::kTimeout), req, timeout},
      {"client connect", client(Kind::kConnect), req, network},
      {"client cut off", client(Kind::kIncomplete), req, network},
      {"client transport", client(Kind::kTransport), req, network},
      {"client line too long", client(Kind::kLineTooLong), req, processing_request},
      {"client body too large", client(Kind::kTooLarge), req, processing_request},
      {"client refused", client(Kind::kRefused), req, processing_request},
      {"relay time-out 504", raised<UpstreamTimeout>(), req, timeout},
      {"provider 504", status(504, "upstream error"), req, timeout},
      {"request failed", raised<UpstreamRequestFailed>(), req, network},
      {"receipt required 502", raised<UpstreamReceiptRequired>(), req, http(502)},
      {"relay stopping 503", raised<UpstreamStopping>(), req, http(503)},
      {"provider 429", status(429, "upstream error: rate_limit_exceeded"), req, http(429)},
      {"provider 401", status(401, "upstream error: invalid_api_key"), req, http(401)},
      {"broker's own-key refusal", raised<ByokModelNotConfigured>(), req, http(409)},
      {"refusal that is no call's answer",
       [] { return std::make_unique<InsufficientCredit>("acct"); }, req, processing_request},
      {"secret box value error",
       [] { return std::make_unique<protocol::ValueError>("secret box does not open"); }, req,
       processing_request},
      {"other error",
       [] { return std::make_unique<std::runtime_error>("Upstream request timed out."); }, req,
       processing_request},
      {"stream client time-out", client(Kind::kTimeout), str, stream_timeout},
      {"stream client connect", client(Kind::kConnect), str, stream_network},
      {"stream client cut off", client(Kind::kIncomplete), str, stream_network},
      {"stream client transport", client(Kind::kTransport), str, stream_network},
      {"stream line too long", client(Kind::kLineTooLong), str, stream_processing(std::nullopt)},
      {"stream status keeps its status", status(503, "upstream error"), str,
       stream_processing(503)},
      {"stream 504 status is not a time-out", raised<UpstreamTimeout>(), str,
       stream_processing(504)},
      {"stream usage unreadable", raised<UpstreamUsageUnreadable>(), str, stream_processing(502)},
      {"stream refusal that is no call's answer",
       [] { return std::make_unique<InsufficientCredit>("acct"); }, str,
       stream_processing(std::nullopt)},
      {"client left the stream", raised<CallerLeftStream>(), str,
       f("client_disconnected", "client_stream", std::nullopt, "Client closed the stream.")},
      {"stream secret box value error",
       [] { return std::make_unique<protocol::ValueError>("bad box"); }, str,
       stream_processing(std::nullopt)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto error = c.make();
    EXPECT_EQ(sanitized_chat_failure(*error, c.default_stage), c.want);
  }
}

TEST(SanitizedChatFailure, ProcessingFailureKeepsTheGivenDefaultStage) {
  const std::runtime_error error("boom");
  const auto failure = sanitized_chat_failure(error, "upstream_response");
  EXPECT_EQ(failure.code, "upstream_processing_failed");
  EXPECT_EQ(failure.stage, "upstream_response");
  EXPECT_FALSE(failure.status_code);
}

}  // namespace
}  // namespace tessaron::relay::services
