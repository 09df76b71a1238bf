#pragma once

// The safe failure of a call: one of eight fixed codes (seven of the
// upstream's, one of a caller that left its stream) with its stage, status
// and English message. These are the only failure texts that
// reach audit records, call lists and proofs, so a provider's own words can
// never be kept or shown. The code is chosen by the error's type and kind,
// never by reading its message.

#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace tessaron::relay::services {

inline constexpr std::string_view FAILURE_STAGE_UPSTREAM_REQUEST = "upstream_request";
inline constexpr std::string_view FAILURE_STAGE_UPSTREAM_RESPONSE = "upstream_response";
inline constexpr std::string_view FAILURE_STAGE_UPSTREAM_STREAM = "upstream_stream";
// The caller left a stream: no failure of the upstream's.
inline constexpr std::string_view FAILURE_STAGE_CLIENT_STREAM = "client_stream";

inline constexpr std::string_view FAILURE_UPSTREAM_TIMEOUT = "upstream_timeout";
inline constexpr std::string_view FAILURE_UPSTREAM_NETWORK_ERROR = "upstream_network_error";
inline constexpr std::string_view FAILURE_UPSTREAM_HTTP_ERROR = "upstream_http_error";
inline constexpr std::string_view FAILURE_UPSTREAM_PROCESSING_FAILED = "upstream_processing_failed";
inline constexpr std::string_view FAILURE_UPSTREAM_STREAM_TIMEOUT = "upstream_stream_timeout";
inline constexpr std::string_view FAILURE_UPSTREAM_STREAM_NETWORK_ERROR =
    "upstream_stream_network_error";
inline constexpr std::string_view FAILURE_UPSTREAM_STREAM_PROCESSING_FAILED =
    "upstream_stream_processing_failed";

inline constexpr std::string_view FAILURE_CLIENT_DISCONNECTED = "client_disconnected";

inline constexpr std::string_view FAILURE_MESSAGE_TIMEOUT = "Upstream request timed out.";
inline constexpr std::string_view FAILURE_MESSAGE_NETWORK_ERROR =
    "Upstream network request failed.";
inline constexpr std::string_view FAILURE_MESSAGE_HTTP_ERROR =
    "Upstream service returned an error.";
inline constexpr std::string_view FAILURE_MESSAGE_PROCESSING_FAILED = "Upstream processing failed.";
inline constexpr std::string_view FAILURE_MESSAGE_STREAM_TIMEOUT = "Upstream stream timed out.";
inline constexpr std::string_view FAILURE_MESSAGE_STREAM_NETWORK_ERROR =
    "Upstream stream network request failed.";
inline constexpr std::string_view FAILURE_MESSAGE_STREAM_PROCESSING_FAILED =
    "Upstream stream processing failed.";
inline constexpr std::string_view FAILURE_MESSAGE_CLIENT_DISCONNECTED = "Client closed the stream.";

struct SanitizedChatFailure {
  std::string code;
  std::string stage;
  std::optional<int> status_code;
  std::string message;

  friend bool operator==(const SanitizedChatFailure&, const SanitizedChatFailure&) = default;
};

// `default_stage` is where the failing call stood ("upstream_request" for a
// whole answer or a stream's open, "upstream_stream" while a stream is
// read). A client that left a stream (CallerLeftStream) is named as
// such, in its own stage and without a status: the upstream did not fail.
SanitizedChatFailure sanitized_chat_failure(const std::exception& error,
                                            std::string_view default_stage);

}  // namespace tessaron::relay::services
