#pragma once

// The operator's credential test: one GET to the upstream's model list with
// the stored key, never a prompt. The answer's status alone decides the
// outcome; its body is not read into anything kept.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http_client.hpp"

namespace tessaron::relay::services {

inline constexpr std::string_view PROBE_HEADER_NAME = "X-Relay-Probe";
inline constexpr std::string_view PROBE_HEADER_VALUE = "admin-upstream-metadata-v1";
inline constexpr std::string_view PROBE_TYPE_METADATA_ONLY = "metadata_only";

inline constexpr std::string_view PROBE_STATUS_REACHABLE = "reachable";
inline constexpr std::string_view PROBE_STATUS_NOT_VERIFIED = "not_verified";
inline constexpr std::string_view PROBE_STATUS_REJECTED = "rejected";
inline constexpr std::string_view PROBE_STATUS_FAILED = "failed";

inline constexpr std::string_view PROBE_ERROR_METADATA_UNAVAILABLE =
    "metadata_endpoint_unavailable";

inline constexpr std::string_view PROBE_NOTE_REACHABLE =
    "仅通过上游 /models 元数据端点验证授权与可达性，未发送 prompt。";
inline constexpr std::string_view PROBE_NOTE_METADATA_UNAVAILABLE =
    "上游未开放 /models 元数据端点；为避免明文 prompt 探测，未继续调用 chat/completions。";
inline constexpr std::string_view PROBE_NOTE_OTHER = "仅执行无 prompt 元数据探测；失败详情已脱敏。";

struct UpstreamProbeResult {
  std::string status;
  std::optional<std::string> error_code;
};

// The model list beside a stored chat URL: scheme and the whole network
// location kept (port included), a final "/chat/completions" removed,
// "/models" appended; parameters, query and fragment dropped.
std::string upstream_metadata_probe_url(std::string_view chat_url);

// "newapi", "deepseek" or "openai-compatible", by the URL's lower-case host.
std::string upstream_provider_label(std::string_view url);

std::string_view upstream_probe_note(std::string_view status,
                                     const std::optional<std::string>& error_code);

// Never throws for the upstream's sake: a refused address, a failed
// connection and a time-out become "failed" outcomes. The call goes out as
// https only under `policy`, with `timeout` on connect, silence and total.
UpstreamProbeResult probe_upstream(platform::HttpTransport& transport,
                                   const platform::AddressPolicy& policy, std::string_view chat_url,
                                   std::string_view api_key, std::chrono::milliseconds timeout);

}  // namespace tessaron::relay::services
