/*
 * Holds the steps that chat calls share, from the caller's identity and the readiness test to the
 * shape of answers and failures. The readiness test runs before a call is placed and reports
 * everything missing at once. For streams, a failure before the head goes out leaves as an
 * HttpError carrying the call's id, while a later one is written as an event. For a peer's failed
 * answer, one function picks the status and another copies the headers onto the refusal.
 */
#include "connector/chat_call.hpp"

#include <nlohmann/json.hpp>
#include <vector>

#include "connector/secret_redaction.hpp"
#include "platform/openai_errors.hpp"
#include "protocol/ascii_text.hpp"
#include "protocol/openai_answer.hpp"
#include "protocol/tool_identity.hpp"

namespace tessaron::connector {
namespace {

constexpr std::string_view kManagedNotReady = "connector is not configured: ";
constexpr std::string_view kByokNotReady = "本机模型直连尚未就绪，请先登录并完成配置：";

std::string joined(const std::vector<std::string_view>& names, std::string_view separator) {
  std::string out;
  for (auto name : names) {
    if (!out.empty()) out += separator;
    out += name;
  }
  return out;
}

}  // namespace

ToolIdentity call_tool_identity(const platform::Request& request) {
  ToolIdentity identity;
  identity.client_tool = protocol::normalize_client_tool(
      {request.header("X-Tessaron-Client"), request.header("User-Agent")});
  auto tool = request.header("X-Tessaron-Tool");
  identity.tool = tool && *tool == "channel" ? "channel" : "user";
  return identity;
}

// The two modes need different settings, so the own-provider branch returns before the managed
// checks. Names are collected rather than stopping at the first: without account id and token the
// managed text ends in "SECURE_CONNECTOR_ACCOUNT_ID, SECURE_CONNECTOR_ACCOUNT_TOKEN".
std::optional<std::string> connector_readiness_problem(const ConnectorSettings& s) {
  std::vector<std::string_view> missing;
  if (is_local_byok(s)) {
    if (s.account_id.empty()) missing.push_back("Tessaron account");
    if (s.account_access_token.empty()) missing.push_back("device access token");
    if (s.provider_base_url.empty()) missing.push_back("provider base URL");
    if (!s.provider_api_key || s.provider_api_key->empty()) missing.push_back("provider API Key");
    if (s.provider_model.empty()) missing.push_back("provider model");
    if (missing.empty()) return std::nullopt;
    return std::string(kByokNotReady) + joined(missing, "、");
  }
  if (s.account_id.empty()) missing.push_back("SECURE_CONNECTOR_ACCOUNT_ID");
  if (s.account_access_token.empty()) missing.push_back("SECURE_CONNECTOR_ACCOUNT_TOKEN");
  // Either credential is enough, so the two share one entry, reported only when both are absent.
  if (!s.distributor_api_key && !s.portal_session_token) {
    missing.push_back("SECURE_CONNECTOR_DISTRIBUTOR_API_KEY or portal login");
  }
  if (missing.empty()) return std::nullopt;
  return std::string(kManagedNotReady) + joined(missing, ", ");
}

std::string openai_sse_error(std::string_view message, int status) {
  const auto by_status = platform::openai_error_class(status);
  return protocol::sse_event_in_field_order(
      protocol::openai_error_event(message, by_status.type, by_status.code));
}

platform::Response event_stream_response(std::string request_id,
                                         platform::StreamProducer producer) {
  // The lambda owns the id and the producer, because it can run after this function has returned.
  auto named = [request_id = std::move(request_id),
                producer = std::move(producer)](platform::StreamWriter& writer) {
    try {
      producer(writer);
    } catch (platform::HttpError& refusal) {
      // An id already on the refusal is kept. The exception is caught by non-const reference and
      // rethrown with a bare throw, so the header added here travels on with the same object.
      if (!refusal.headers().get(platform::kRequestIdHeader))
        refusal.with_header(platform::kRequestIdHeader, request_id);
      throw;
    }
  };
  auto response =
      platform::Response::stream(std::string(kEventStreamMediaType), std::move(named), 200);
  response.unbuffered();
  return response;
}

bool is_success_status(int status) { return status >= 200 && status < 300; }

int tool_status_for_peer_failure(int status) {
  // 429 stays 429, while 302 and 600 both become 502.
  return status >= 400 && status <= 599 ? status : 502;
}

bool is_oversized(const platform::HttpClientError& error) {
  using Kind = platform::HttpClientError::Kind;
  return error.kind() == Kind::kTooLarge || error.kind() == Kind::kLineTooLong;
}

void keep_peer_refusal_headers(const platform::Headers& peer,
                               const nlohmann::ordered_json& safe_headers,
                               platform::HttpError& refusal) {
  for (const auto& [name, value] : safe_headers.items()) {
    // The id the tool gets is the connector's call id, which its log names.
    if (name == "content-type" || name == platform::kRequestIdHeader) continue;
    // Each value must be a JSON string; get throws on another type.
    refusal.with_header(name, value.get<std::string>());
  }
  if (auto wait = peer.get("Retry-After")) {
    // Read from the peer's own headers, so it passes through safe_header_value() first and is
    // dropped when that returns nothing.
    if (auto safe = safe_header_value(*wait)) refusal.with_header("Retry-After", std::move(*safe));
  }
}

bool is_event_stream(const platform::Headers& headers) {
  auto type = headers.get("Content-Type");
  // Searches within the lower-cased value, so "Text/Event-Stream; charset=utf-8" counts; an absent
  // header does not.
  return type && protocol::ascii_lower(*type).find(kEventStreamMediaType) != std::string::npos;
}

}  // namespace tessaron::connector
