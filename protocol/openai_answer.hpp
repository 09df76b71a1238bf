#pragma once

// The OpenAI answer forms, built once for every road that answers in them:
// the whole answer, a stream's chunk, its closing usage chunk and the event
// a stream fails with. Each is built in OpenAI's field order; the relay
// writes its events canonically (sse_event) and the connector in field
// order (sse_event_in_field_order), and both forms are kept byte for byte
// by the tools that read them.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/chat_wire.hpp"

namespace tessaron::protocol {

// What a whole answer says when nobody named its counts.
enum class UnknownUsage {
  // No `usage`: no number is better than a made-up one.
  kOmitted,
  // {"total_tokens":0}, which readers of the sealed form have always had.
  kZeroTotal,
};

// {id, object "chat.completion", created, model, choices:[{index 0,
// message:{role "assistant", content}, finish_reason "stop"}], usage,
// secure_relay}; `secure_relay` left out when null (a JSON null).
nlohmann::ordered_json openai_completion(std::string_view id, std::string_view model,
                                         std::int64_t created, std::string_view content,
                                         const std::optional<TokenUsage>& usage,
                                         nlohmann::ordered_json secure_relay,
                                         UnknownUsage unknown = UnknownUsage::kOmitted);

// {id, object "chat.completion.chunk", created, model, choices:[{index 0,
// delta, finish_reason}]}. An empty text gives no `content`; no finish
// reason is null. The first event of a stream (`opens_stream`) also names
// the assistant role in its delta, as OpenAI's streams do: clients that
// rebuild the message from the deltas refuse a stream without it.
nlohmann::ordered_json openai_chunk(std::string_view id, std::string_view model,
                                    std::int64_t created, std::string_view text,
                                    std::optional<std::string_view> finish_reason,
                                    bool opens_stream = false);

// The last event of a stream that asked for usage: `choices` empty and the
// counts, as OpenAI's own streams end.
nlohmann::ordered_json openai_usage_chunk(std::string_view id, std::string_view model,
                                          std::int64_t created, const TokenUsage& usage);

// What the relay adds to a failed stream's event once the call's failed
// record is stored, so a caller can find the record.
struct StreamFailureRecord {
  std::string_view request_id;
  std::string_view audit_event_hash;
  std::string_view failure_stage;
  std::optional<std::int64_t> failure_status_code;
  // Set on the cloud-user entry's streams, as its other events are.
  bool cloud_user_entry = false;
};

// How a stream that already gave some of its answer says that the answer
// failed: {"error":{message, type, code}} in the form OpenAI's clients
// raise on (no code is null), with `secure_relay` naming the stored
// record when one is given. No "[DONE]" may follow it: a client that reads
// one takes the text so far for the whole answer.
nlohmann::ordered_json openai_error_event(
    std::string_view message, std::string_view type, std::optional<std::string_view> code,
    const std::optional<StreamFailureRecord>& record = std::nullopt);

// "data: " + compact JSON in the event's own order + "\n\n".
std::string sse_event_in_field_order(const nlohmann::ordered_json& event);

}  // namespace tessaron::protocol
