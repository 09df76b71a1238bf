/*
 * Turns sealed chat records into the texts that carry them and reads those texts back. The writers
 * of chunks and whole answers share one JSON shape for a chunk, so the same fields appear in JSON
 * lines, stream pieces and full answers. Reading comes in two styles over one payload decoder: the
 * strict decoders throw ValueError, while the gateway readers return a SealedRead that names the
 * fault. No state is kept between calls, so collecting stream chunks and judging their order is
 * left to the caller.
 */
#include "protocol/chat_wire.hpp"

#include <nlohmann/json.hpp>

#include "protocol/ascii_text.hpp"
#include "protocol/encoding.hpp"
#include "protocol/errors.hpp"
#include "protocol/json_text.hpp"
#include "protocol/json_truth.hpp"
#include "protocol/openai_answer.hpp"
#include "protocol/secure_client.hpp"
#include "protocol/utf8.hpp"

namespace tessaron::protocol {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Shared by the JSON-line, stream-chunk and whole-answer writers; a change here alters all three
// forms at once.
json chunk_object(const EncryptedChunk& chunk) {
  return json{{"seq", chunk.seq},
              {"envelope",
               {{"enc", chunk.envelope.enc},
                {"nonce", chunk.envelope.nonce},
                {"ciphertext", chunk.envelope.ciphertext}}}};
}

std::string prefixed_canonical(std::string_view prefix, const json& body) {
  return std::string(prefix) + b64url_encode(canonical_json_bytes(body));
}

const auto member = json_member;

// Leaves `value` default-constructed, which keeps the rule that a set fault comes with an empty
// value.
template <typename T>
SealedRead<T> fault(SealedReadFault kind) {
  return SealedRead<T>{.fault = kind};
}

// The object after a prefix the caller has already checked.
SealedRead<json> decode_sealed_payload(std::string_view encoded) {
  std::string text;
  // A decoding error becomes a fault here, so the gateway readers can report bad base64url without
  // throwing.
  try {
    text = to_string(b64url_decode(encoded));
  } catch (const ValueError&) {
    return fault<json>(SealedReadFault::kPayloadMalformed);
  }
  if (!is_valid_utf8(text)) return fault<json>(SealedReadFault::kPayloadMalformed);
  json value = parse_json_text(text);
  // A discarded value means the text did not parse. So "{" is reported as malformed, while "[1]"
  // parses and is then refused as not an object.
  if (value.is_discarded()) return fault<json>(SealedReadFault::kPayloadMalformed);
  if (!value.is_object()) return fault<json>(SealedReadFault::kPayloadNotObject);
  return {.value = std::move(value), .fault = std::nullopt};
}

// Turns a broken record rule into an absent chunk, which both gateway readers report as
// kChunkInvalid.
std::optional<EncryptedChunk> chunk_from_json(const json& value) {
  try {
    return parse_record<EncryptedChunk>(value);
  } catch (const ValidationError&) {
    return std::nullopt;
  }
}

// Strict front half of both answer decoders. The body must repeat the format that its prefix
// announces, so a chunk body placed behind the response prefix is refused.
json decode_prefixed(std::string_view text, std::string_view prefix, std::string_view format) {
  if (!text.starts_with(prefix)) throw ValueError("missing " + std::string(prefix) + " prefix");
  auto read = decode_sealed_payload(text.substr(prefix.size()));
  // Bad base64url, bad UTF-8 and bad JSON all arrive as this one fault and share one message.
  if (read.fault == SealedReadFault::kPayloadMalformed) {
    throw ValueError(std::string(format) + " body is not valid JSON");
  }
  // The order of the tests matters: at() throws its own exception for a missing key, so contains()
  // has to come first. A payload that is not an object also ends here.
  if (read.fault || !read.value.contains("format") || read.value.at("format") != format) {
    throw ValueError(std::string(format) + " body has the wrong format");
  }
  // A member of a local is not moved implicitly on return; without std::move the whole JSON tree
  // would be copied.
  return std::move(read.value);
}

// Replaces the record's own error with a ValueError, so callers of the strict decoders see a bad
// record the same way as a bad prefix or format.
template <typename T>
T parse_as_value_error(const json& value, const char* what) {
  try {
    return parse_record<T>(value);
  } catch (const ValidationError&) {
    throw ValueError(std::string(what) + " is malformed");
  }
}

}  // namespace

std::string secure_envelope_content(const SecureChatRequest& request) {
  // The view refers to a temporary string, which lives until the end of this full expression;
  // splitting the statement would leave the view dangling unless the string is stored first.
  return std::string(kSecureEnvelopePrefix) +
         b64url_encode(as_byte_view(record_json_text(request)));
}

SecureChatRequest parse_secure_envelope_content(std::string_view text, const Loc& loc) {
  if (text.starts_with(kSecureEnvelopePrefix)) {
    const Bytes body = b64url_decode(text.substr(kSecureEnvelopePrefix.size()));
    return parse_record_text<SecureChatRequest>(to_string(body), loc);
  }
  // The brace must be the very first character, since nothing is trimmed: " {...}" falls through
  // to the error below.
  if (text.starts_with("{")) return parse_record_text<SecureChatRequest>(text, loc);
  throw ValueError("expected a secure-envelope-v1 text or a sealed request object");
}

std::string ndjson_chunk_line(const EncryptedChunk& chunk) {
  return canonical_json_text(chunk_object(chunk)) + "\n";
}

std::string sse_event(const json& event) { return "data: " + canonical_json_text(event) + "\n\n"; }

// Takes ordered_json directly, which would otherwise be converted to json first.
std::string sse_event(const ordered_json& event) {
  return "data: " + canonical_json_text(event) + "\n\n";
}

std::string secure_chunk_content(std::string_view request_id, const EncryptedChunk& chunk) {
  json body = chunk_object(chunk);
  // The two added keys sit beside `seq` and `envelope` at the top level, which is why the readers
  // parse the chunk from the whole body.
  body["format"] = kSecureChunkFormat;
  body["request_id"] = request_id;
  return prefixed_canonical(kSecureChunkPrefix, body);
}

std::string secure_response_content(std::string_view request_id, std::string_view audit_event_hash,
                                    std::span<const EncryptedChunk> chunks) {
  // Starts as an explicit array so that an answer without chunks is written as [] and not as null.
  json list = json::array();
  for (const auto& chunk : chunks) list.push_back(chunk_object(chunk));
  return prefixed_canonical(kSecureResponsePrefix, json{{"format", kSecureResponseFormat},
                                                        {"request_id", request_id},
                                                        {"audit_event_hash", audit_event_hash},
                                                        {"encrypted_chunks", std::move(list)}});
}

json stream_chunk_event(std::string_view request_id, std::string_view model, std::int64_t created,
                        std::string_view chunk_content) {
  return json(openai_chunk(request_id, model, created, chunk_content, std::nullopt));
}

ordered_json openai_usage_json(const TokenUsage& usage) {
  // ordered_json keeps insertion order, so the order of these assignments is the order of the keys
  // in the output.
  ordered_json out = ordered_json::object();
  out["prompt_tokens"] = usage.prompt_tokens;
  out["completion_tokens"] = usage.completion_tokens;
  out["total_tokens"] = usage.total_tokens;
  return out;
}

json stream_stop_event(std::string_view request_id, std::string_view model, std::int64_t created,
                       std::string_view audit_event_hash, const std::optional<TokenUsage>& usage) {
  // The empty content carries no chunk: read_sealed_stream_line gives neither chunk nor fault for
  // an empty delta text.
  json event(openai_chunk(request_id, model, created, "", "stop"));
  event["secure_relay"] = {{"request_id", request_id}, {"audit_event_hash", audit_event_hash}};
  // Converting to json sorts the keys, so the insertion order of the usage object does not survive
  // here.
  if (usage) event["usage"] = json(openai_usage_json(*usage));
  return event;
}

std::string openai_encrypted_response(std::string_view request_id, std::string_view model,
                                      std::int64_t created, std::string_view audit_event_hash,
                                      std::span<const EncryptedChunk> chunks,
                                      const std::optional<TokenUsage>& usage) {
  // The request id and audit digest appear twice in the answer: in this plain object and again
  // inside the message content.
  ordered_json relay = ordered_json::object();
  relay["format"] = kOpenAiResponseFormat;
  relay["request_id"] = request_id;
  relay["audit_event_hash"] = audit_event_hash;
  relay["chunk_count"] = chunks.size();
  return compact_json_text(openai_completion(
      request_id, model, created, secure_response_content(request_id, audit_event_hash, chunks),
      usage, std::move(relay), UnknownUsage::kZeroTotal));
}

SecureChatResponse decode_secure_response_content(std::string_view text) {
  return parse_as_value_error<SecureChatResponse>(
      decode_prefixed(text, kSecureResponsePrefix, kSecureResponseFormat),
      "secure-response-v1 body");
}

SecureChunkContent decode_secure_chunk_content(std::string_view text) {
  const json body = decode_prefixed(text, kSecureChunkPrefix, kSecureChunkFormat);
  // The type is checked first because get<std::string>() on another type would throw the JSON
  // library's own error instead of ValueError.
  if (!body.contains("request_id") || !body.at("request_id").is_string()) {
    throw ValueError("secure-chunk-v1 body is malformed");
  }
  return SecureChunkContent{body.at("request_id").get<std::string>(),
                            parse_as_value_error<EncryptedChunk>(body, "secure-chunk-v1 body")};
}

std::string decrypt_secure_response_content(const SecureChatRequest& request,
                                            const X25519PrivateKey& response_private_key,
                                            std::string_view text) {
  // A malformed text throws here, before any chunk is opened.
  const SecureChatResponse answer = decode_secure_response_content(text);
  return open_answer_chunks(request, response_private_key, answer.encrypted_chunks);
}

// The result points into `line`, which must outlive it. For example, "data: [1]\r" gives "[1]".
std::optional<std::string_view> stream_line_data(std::string_view line) {
  auto text = ascii_trim(line);
  if (text.empty() || text.starts_with(':')) return std::nullopt;
  // The prefix is optional, so a bare JSON line passes through whole. The second trim drops the
  // blank that may follow the colon, and a lone "data:" becomes empty and is caught below.
  if (text.starts_with("data:")) text = ascii_trim(text.substr(5));
  if (text.empty() || text == "[DONE]") return std::nullopt;
  return text;
}

SealedRead<std::vector<EncryptedChunk>> read_sealed_answer_body(const json& body) {
  using Chunks = std::vector<EncryptedChunk>;
  // Each step down yields null when something is absent, so a missing choice, message or content
  // ends in the same kNoContent fault.
  const json* choices = member(body, "choices");
  const json* message = choices && choices->is_array() && !choices->empty()
                            ? member(choices->front(), "message")
                            : nullptr;
  const json* content = message ? member(*message, "content") : nullptr;
  if (!content) return fault<Chunks>(SealedReadFault::kNoContent);
  // The string test must come first, as get_ref throws on any other type.
  if (!content->is_string() ||
      !content->get_ref<const std::string&>().starts_with(kSecureResponsePrefix)) {
    return fault<Chunks>(SealedReadFault::kNotSealed);
  }
  const auto payload =
      decode_sealed_payload(std::string_view(content->get_ref<const std::string&>())
                                .substr(kSecureResponsePrefix.size()));
  if (payload.fault) return fault<Chunks>(*payload.fault);
  const json* list = member(payload.value, "encrypted_chunks");
  // An empty list is no fault: it gives an empty vector.
  if (!list || !list->is_array()) return fault<Chunks>(SealedReadFault::kChunksMissing);
  SealedRead<Chunks> read;
  read.value.reserve(list->size());
  for (const auto& item : *list) {
    auto chunk = chunk_from_json(item);
    // One bad chunk fails the whole answer, and the chunks already collected are dropped.
    if (!chunk) return fault<Chunks>(SealedReadFault::kChunkInvalid);
    read.value.push_back(std::move(*chunk));
  }
  return read;
}

// Three outcomes: a chunk, a fault, or neither, which tells the caller to go on to the next line.
SealedRead<std::optional<EncryptedChunk>> read_sealed_stream_line(std::string_view line) {
  using Chunk = std::optional<EncryptedChunk>;
  const auto data = stream_line_data(line);
  if (!data) return {};
  const json event = parse_json_text(*data);
  if (event.is_discarded()) return fault<Chunk>(SealedReadFault::kLineNotJson);
  if (!event.is_object()) return fault<Chunk>(SealedReadFault::kLineNotObject);
  const json* choices = member(event, "choices");
  if (!choices || !choices->is_array() || choices->empty()) return {};
  const json* delta = member(choices->front(), "delta");
  if (!delta || !delta->is_object()) return {};
  const json* content = member(*delta, "content");
  // Only null and the empty text carry nothing: a 0, false or {} is a
  // content that is not sealed, however false it reads.
  if (!content || content->is_null() ||
      (content->is_string() && content->get_ref<const std::string&>().empty())) {
    return {};
  }
  if (!content->is_string() ||
      !content->get_ref<const std::string&>().starts_with(kSecureChunkPrefix)) {
    return fault<Chunk>(SealedReadFault::kNotSealed);
  }
  const auto payload = decode_sealed_payload(
      std::string_view(content->get_ref<const std::string&>()).substr(kSecureChunkPrefix.size()));
  if (payload.fault) return fault<Chunk>(*payload.fault);
  // The chunk's fields lie at the top level of the payload, so the whole object is parsed as the
  // record.
  auto chunk = chunk_from_json(payload.value);
  if (!chunk) return fault<Chunk>(SealedReadFault::kChunkInvalid);
  return {.value = std::move(chunk), .fault = std::nullopt};
}

}  // namespace tessaron::protocol
