#include "protocol/openai_answer.hpp"

#include <nlohmann/json.hpp>
#include <utility>

#include "protocol/json_text.hpp"

namespace tessaron::protocol {

using nlohmann::ordered_json;

ordered_json openai_completion(std::string_view id, std::string_view model, std::int64_t created,
                               std::string_view content, const std::optional<TokenUsage>& usage,
                               ordered_json secure_relay, UnknownUsage unknown) {
  ordered_json message = ordered_json::object();
  message["role"] = "assistant";
  message["content"] = content;
  ordered_json choice = ordered_json::object();
  choice["index"] = 0;
  choice["message"] = std::move(message);
  choice["finish_reason"] = "stop";
  ordered_json answer = ordered_json::object();
  answer["id"] = id;
  answer["object"] = "chat.completion";
  answer["created"] = created;
  answer["model"] = model;
  answer["choices"] = ordered_json::array({std::move(choice)});
  if (usage) {
    answer["usage"] = openai_usage_json(*usage);
  } else if (unknown == UnknownUsage::kZeroTotal) {
    answer["usage"] = ordered_json{{"total_tokens", 0}};
  }
  if (!secure_relay.is_null()) answer["secure_relay"] = std::move(secure_relay);
  return answer;
}

ordered_json openai_chunk(std::string_view id, std::string_view model, std::int64_t created,
                          std::string_view text, std::optional<std::string_view> finish_reason,
                          bool opens_stream) {
  ordered_json delta = ordered_json::object();
  if (opens_stream) delta["role"] = "assistant";
  if (!text.empty()) delta["content"] = text;
  ordered_json choice = ordered_json::object();
  choice["index"] = 0;
  choice["delta"] = std::move(delta);
  choice["finish_reason"] = finish_reason ? ordered_json(*finish_reason) : ordered_json(nullptr);
  ordered_json event = ordered_json::object();
  event["id"] = id;
  event["object"] = "chat.completion.chunk";
  event["created"] = created;
  event["model"] = model;
  event["choices"] = ordered_json::array({std::move(choice)});
  return event;
}

ordered_json openai_usage_chunk(std::string_view id, std::string_view model, std::int64_t created,
                                const TokenUsage& usage) {
  ordered_json event = ordered_json::object();
  event["id"] = id;
  event["object"] = "chat.completion.chunk";
  event["created"] = created;
  event["model"] = model;
  event["choices"] = ordered_json::array();
  event["usage"] = openai_usage_json(usage);
  return event;
}

ordered_json openai_error_event(std::string_view message, std::string_view type,
                                std::optional<std::string_view> code,
                                const std::optional<StreamFailureRecord>& record) {
  ordered_json error = ordered_json::object();
  error["message"] = message;
  error["type"] = type;
  error["code"] = code ? ordered_json(*code) : ordered_json(nullptr);
  ordered_json event = ordered_json::object();
  event["error"] = std::move(error);
  if (record) {
    ordered_json relay = ordered_json::object();
    relay["request_id"] = record->request_id;
    relay["audit_event_hash"] = record->audit_event_hash;
    relay["failure_stage"] = record->failure_stage;
    relay["failure_status_code"] = record->failure_status_code
                                       ? ordered_json(*record->failure_status_code)
                                       : ordered_json(nullptr);
    if (record->cloud_user_entry) relay["cloud_user_entry"] = true;
    event["secure_relay"] = std::move(relay);
  }
  return event;
}

std::string sse_event_in_field_order(const ordered_json& event) {
  return "data: " + compact_json_text(event) + "\n\n";
}

}  // namespace tessaron::protocol
