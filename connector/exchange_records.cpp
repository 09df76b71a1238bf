/*
 * Turns one chat call into a JSON record for the exchange log, with one builder for sealed calls
 * and one for calls sent straight to the user's own provider. The hash helpers come first: they
 * give the digests that identify a payload and its envelope, and a sealed call can work them out
 * once and hand them to each of its records. Both builders write the same top-level keys in the
 * same order, add error keys only when they are set, and end in committed(), which stores the
 * record and returns it. The failure builder only fills in a ManagedRecord and passes it to the
 * sealed builder.
 */
#include "connector/exchange_records.hpp"

#include <nlohmann/json.hpp>

#include "connector/connector_settings.hpp"
#include "protocol/chat_wire.hpp"
#include "protocol/encoding.hpp"
#include "protocol/json_text.hpp"
#include "protocol/secure_chat.hpp"
#include "protocol/tool_identity.hpp"
#include "protocol/utf8.hpp"

namespace tessaron::connector {
namespace {

using nlohmann::ordered_json;

constexpr std::size_t kPreviewLength = 38;

template <typename T>
ordered_json or_null(const std::optional<T>& value) {
  return value ? ordered_json(*value) : ordered_json(nullptr);
}

// Counts characters rather than bytes. A sequence length of 0 is stepped over as one byte and
// counted as one, so the loop moves forward on malformed text too.
std::size_t code_point_count(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++count) {
    auto n = protocol::utf8_sequence_length(text, i);
    i += n == 0 ? 1 : n;
  }
  return count;
}

std::string preview_secret(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++count) {
    // Tested before the next character is taken, so a text of exactly 38 code points comes back
    // whole and one of 39 is cut to 38 plus "...". Because i only stops between sequences, the cut
    // does not split a character.
    if (count == kPreviewLength) return std::string(text.substr(0, i)) + "...";
    auto n = protocol::utf8_sequence_length(text, i);
    i += n == 0 ? 1 : n;
  }
  return std::string(text);
}

// The text of the payload's first message; empty when it has none.
std::string_view first_message_text(const ordered_json& payload) {
  // Each step checks the type first, since the payload may have any shape. The returned view
  // points into the payload, which must outlive it.
  auto messages = payload.find("messages");
  if (messages == payload.end() || !messages->is_array() || messages->empty()) return {};
  const auto& first = messages->front();
  if (!first.is_object()) return {};
  auto content = first.find("content");
  if (content == first.end() || !content->is_string()) return {};
  return content->get_ref<const std::string&>();
}

std::string client_tool_of(const ConnectorRuntime& runtime, std::string_view request_id) {
  return runtime.exchanges()
      .client_tool(request_id)
      .value_or(std::string(protocol::DEFAULT_CLIENT_TOOL));
}

void add_error_fields(ordered_json& record, const std::optional<std::string>& error,
                      const std::optional<std::string>& category,
                      const std::optional<std::string>& stage) {
  // An unset field leaves its key out of the record altogether, unlike the or_null fields, which
  // are present as null.
  if (error) record["error"] = *error;
  if (category) record["error_category"] = *category;
  if (stage) record["error_stage"] = *stage;
}

ordered_json headers_or_empty(const ordered_json* headers) {
  return headers && headers->is_object() ? *headers : ordered_json::object();
}

std::string request_ciphertext_hash(const protocol::SecureEnvelopeModel& envelope) {
  try {
    return protocol::sha256_b64url(protocol::b64url_decode(envelope.ciphertext));
  } catch (const std::exception&) {
    // Ciphertext that does not decode is hashed as the text it arrived as, so a malformed envelope
    // still gets a digest instead of stopping the record.
    return protocol::sha256_b64url(protocol::as_byte_view(envelope.ciphertext));
  }
}

ordered_json committed(ConnectorRuntime& runtime, ordered_json record,
                       std::string_view request_id) {
  // The log makes its own copy, so the record can still be returned. The callers pass an id that
  // lives outside the record, which keeps the view valid after the record is moved in.
  commit_connector_exchange(runtime, record, request_id);
  return record;
}

}  // namespace

std::string distribution_payload_json(const ordered_json& payload) {
  return protocol::compact_json_text(payload);
}

std::string openai_payload_hash(const ordered_json& payload) {
  // The JSON text is a temporary that lives until the end of this full expression, long enough for
  // the byte view over it; a view kept in a variable would dangle.
  return protocol::sha256_hex(protocol::as_byte_view(distribution_payload_json(payload)));
}

std::string request_envelope_hash(const protocol::SecureEnvelopeModel& envelope) {
  // The hash depends on the key order, so this must stay an ordered_json: the plain json type
  // would sort the keys to ciphertext, enc, nonce and give a different digest.
  ordered_json value = {
      {"enc", envelope.enc}, {"nonce", envelope.nonce}, {"ciphertext", envelope.ciphertext}};
  return protocol::sha256_b64url(protocol::as_byte_view(protocol::compact_json_text(value)));
}

DistributionTrace distribution_trace(const protocol::SecureChatRequest& request,
                                     const ordered_json& payload) {
  return {request.request_id, openai_payload_hash(payload),
          request_envelope_hash(request.envelope)};
}

OutboundDigests outbound_digests(const protocol::SecureChatRequest& request,
                                 const ordered_json& payload) {
  return {distribution_trace(request, payload), request_ciphertext_hash(request.envelope)};
}

bool plaintext_leak_detected(const ordered_json& payload,
                             const std::vector<protocol::ChatMessage>& messages) {
  // The sealed texts are blanked first: a short message such as "ab" turns
  // up in almost any base64url ciphertext by chance, and a check that always
  // fires tells nobody anything.
  ordered_json clear = payload;
  if (auto list = clear.find("messages"); list != clear.end() && list->is_array()) {
    for (auto& message : *list) {
      if (!message.is_object()) continue;
      auto content = message.find("content");
      if (content != message.end() && content->is_string() &&
          content->get_ref<const std::string&>().starts_with(protocol::kSecureEnvelopePrefix)) {
        *content = "";
      }
    }
  }
  const std::string text = protocol::compact_json_text(clear);
  for (const auto& message : messages) {
    // An empty string is found in every text, so without this skip one empty message would always
    // report a leak.
    if (message.content.empty()) continue;
    if (text.find(message.content) != std::string::npos) return true;
    // A text with quotes or control characters appears escaped in JSON.
    std::string escaped = protocol::compact_json_text(ordered_json(message.content));
    // Drops the quotes that enclose a JSON string. The message say "hi" becomes say \"hi\", which
    // is how it would stand in the payload text and where the plain search above misses it.
    escaped = escaped.substr(1, escaped.size() - 2);
    if (escaped != message.content && text.find(escaped) != std::string::npos) return true;
  }
  return false;
}

ordered_json record_connector_exchange(ConnectorRuntime& runtime,
                                       const protocol::SecureChatRequest& request,
                                       const ordered_json& outbound_payload,
                                       const ManagedRecord& fields) {
  // Fetched once, so the URLs and the mode in one record come from the same settings.
  auto settings = runtime.settings();
  // Holds the digests when the caller passed none. It is declared at function level because the
  // reference below may point into it until the record is finished. Digests passed in are not
  // compared with the payload, so they must come from this same request and payload.
  std::optional<OutboundDigests> worked_out;
  if (!fields.digests) worked_out = outbound_digests(request, outbound_payload);
  const OutboundDigests& digests = fields.digests ? *fields.digests : *worked_out;
  const DistributionTrace& trace = digests.trace;
  const auto& answer = fields.answer;

  ordered_json record = ordered_json::object();
  record["recorded_at"] = runtime.now();
  record["tool"] = fields.tool;
  // Looked up before the commit at the end, which drops the stored tool for any status other than
  // "sending". When no tool is stored, the default name is used.
  record["client_tool"] = client_tool_of(runtime, request.request_id);
  record["status"] = fields.status;
  record["request_id"] = request.request_id;
  record["model_alias"] = request.model_alias;
  record["gateway_base_url"] = settings->gateway_base_url;
  record["distributor_chat_url"] = chat_completions_url(settings->distributor_base_url);
  record["connector_distribution_mode"] = connector_distribution_mode(*settings);
  record["connector_transport_url"] = connector_transport_url(*settings);
  record["distribution_status_code"] = or_null(answer.distribution_status);
  record["distribution_trace"] = {{"request_id_header", trace.request_id},
                                  {"openai_payload_hash_header", trace.openai_payload_hash},
                                  {"request_envelope_hash_header", trace.request_envelope_hash}};
  record["distribution_response_headers"] = headers_or_empty(answer.response_headers);

  const std::string_view first_text = first_message_text(outbound_payload);
  ordered_json outbound = ordered_json::object();
  outbound["format"] =
      first_text.starts_with(protocol::kSecureEnvelopePrefix) ? kOutboundSealedFormat : "unknown";
  outbound["content_preview"] = preview_secret(first_text);
  outbound["openai_payload_hash"] = trace.openai_payload_hash;
  outbound["request_ciphertext_hash"] = digests.request_ciphertext_hash;
  outbound["request_envelope_hash"] = trace.request_envelope_hash;
  // The check runs only when messages are passed, so false means either that nothing was found or
  // that nothing was checked.
  outbound["plaintext_leak_detected"] =
      fields.messages ? plaintext_leak_detected(outbound_payload, *fields.messages) : false;
  record["outbound"] = std::move(outbound);

  ordered_json response = ordered_json::object();
  response["format"] = or_null(answer.response_format);
  // A streamed answer takes precedence over a chunk list. No chunks gives an empty string, while
  // null means the caller supplied neither source, so the two cases stay distinguishable.
  if (answer.streamed) {
    response["encrypted_response_hash"] =
        answer.streamed->count == 0 ? std::string()
                                    : answer.streamed->hasher.digest().encrypted_response_hash;
  } else if (answer.chunks) {
    response["encrypted_response_hash"] =
        answer.chunks->empty()
            ? std::string()
            : protocol::encrypted_response_hash(*answer.chunks).encrypted_response_hash;
  } else {
    response["encrypted_response_hash"] = nullptr;
  }
  // An explicit line count wins over the number of chunks, so the two response fields can cover
  // different amounts: with data_line_count 5 and a list of 3 chunks, the count is 5 and the hash
  // covers 3.
  if (answer.data_line_count) {
    response["chunk_count"] = *answer.data_line_count;
  } else if (answer.streamed) {
    response["chunk_count"] = answer.streamed->count;
  } else if (answer.chunks) {
    response["chunk_count"] = answer.chunks->size();
  } else {
    response["chunk_count"] = nullptr;
  }
  response["decrypted_locally"] = fields.status == kStatusDecrypted;
  record["response"] = std::move(response);

  record["latency_ms"] = or_null(fields.latency_ms);
  // These are fixed labels written on each sealed record, not the result of a check made here.
  record["secrets_redacted"] = {{"account_token", true},
                                {"distributor_api_key", true},
                                {"local_api_key", true},
                                {"prompt", true}};
  add_error_fields(record, fields.error, fields.error_category, fields.error_stage);
  return committed(runtime, std::move(record), request.request_id);
}

ordered_json record_connector_failure(ConnectorRuntime& runtime,
                                      const protocol::SecureChatRequest& request,
                                      const ordered_json& outbound_payload,
                                      std::string_view category, std::string_view stage,
                                      std::optional<std::int64_t> latency_ms, std::string_view tool,
                                      const ManagedAnswer& answer, const OutboundDigests* digests) {
  // Static because the record fields keep a pointer to it.
  static const std::vector<protocol::EncryptedChunk> kNoChunks;
  // Designated initializers must follow the order in which ManagedRecord declares its members. The
  // error text is left unset, so the finished record has a category and a stage but no "error"
  // key.
  ManagedRecord fields{.status = kStatusConnectorError,
                       .answer = answer,
                       .error_category = std::string(category),
                       .error_stage = std::string(stage),
                       .tool = std::string(tool),
                       .latency_ms = latency_ms,
                       .digests = digests};
  // With the empty list in place, a failure before any chunk arrived records an empty hash and a
  // count of 0 rather than nulls. The fields hold a copy of the answer, so the caller's object is
  // unchanged; a streamed answer or a line count still takes precedence.
  if (!fields.answer.chunks) fields.answer.chunks = &kNoChunks;
  return record_connector_exchange(runtime, request, outbound_payload, fields);
}

ordered_json record_local_byok_exchange(ConnectorRuntime& runtime,
                                        const ordered_json& forwarded_payload,
                                        const LocalByokRecord& fields) {
  auto settings = runtime.settings();
  // Sizes stand in for the content, which is not recorded. Each array entry counts as a message,
  // even one that is not an object. Characters come from string contents and from the "text" of
  // content parts: "abc" in one message and a part with "de" beside an image part in another give
  // message_count 2 and content_chars 5.
  std::int64_t message_count = 0;
  std::int64_t content_chars = 0;
  if (auto messages = forwarded_payload.find("messages");
      messages != forwarded_payload.end() && messages->is_array()) {
    message_count = static_cast<std::int64_t>(messages->size());
    for (const auto& message : *messages) {
      if (!message.is_object()) continue;
      auto content = message.find("content");
      if (content == message.end()) continue;
      if (content->is_string()) {
        content_chars +=
            static_cast<std::int64_t>(code_point_count(content->get_ref<const std::string&>()));
      } else if (content->is_array()) {
        for (const auto& part : *content) {
          if (!part.is_object()) continue;
          auto text = part.find("text");
          if (text != part.end() && text->is_string()) {
            content_chars +=
                static_cast<std::int64_t>(code_point_count(text->get_ref<const std::string&>()));
          }
        }
      }
    }
  }

  ordered_json record = ordered_json::object();
  record["recorded_at"] = runtime.now();
  record["tool"] = fields.tool;
  record["client_tool"] = fields.client_tool;
  record["status"] = fields.status;
  record["request_id"] = fields.request_id;
  // On this road the alias is the provider's model name from the settings, and the status code
  // further down is the provider's.
  record["model_alias"] = settings->provider_model;
  // Null because no gateway or distributor takes part; the keys stay so that readers find the same
  // layout in both kinds of record.
  record["gateway_base_url"] = nullptr;
  record["distributor_chat_url"] = nullptr;
  record["connector_distribution_mode"] = kAccessModeLocalByok;
  record["connector_transport_url"] = provider_chat_url(*settings);
  record["distribution_status_code"] = or_null(fields.provider_status);
  record["distribution_trace"] = ordered_json::object();
  record["distribution_response_headers"] = headers_or_empty(fields.response_headers);
  // The prompt goes out in the clear here, so there is no preview and the leak flag is null rather
  // than false. The format differs from the sealed one, which keeps the call out of the encrypted
  // counter.
  record["outbound"] = {{"format", kOutboundLocalDirectFormat},
                        {"content_preview", nullptr},
                        {"openai_payload_hash", openai_payload_hash(forwarded_payload)},
                        {"request_ciphertext_hash", nullptr},
                        {"request_envelope_hash", nullptr},
                        {"plaintext_leak_detected", nullptr},
                        {"plaintext_sent_to_final_provider", true},
                        {"message_count", message_count},
                        {"content_chars", content_chars}};
  // The log's counters read native_streaming from here on a "completed" record, so the key and its
  // boolean type must stay as they are.
  record["response"] = {{"format", or_null(fields.response_format)},
                        {"encrypted_response_hash", nullptr},
                        {"chunk_count", or_null(fields.data_event_count)},
                        {"decrypted_locally", false},
                        {"native_streaming", fields.native_streaming},
                        {"first_chunk_ms", or_null(fields.first_chunk_ms)},
                        {"usage", fields.usage ? *fields.usage : ordered_json(nullptr)}};
  record["latency_ms"] = or_null(fields.latency_ms);
  record["secrets_redacted"] = {
      {"provider_api_key", true}, {"local_api_key", true}, {"prompt", true}, {"response", true}};
  // LocalByokRecord has no stage, so these records never carry "error_stage".
  add_error_fields(record, fields.error, fields.error_category, std::nullopt);
  return committed(runtime, std::move(record), fields.request_id);
}

}  // namespace tessaron::connector
