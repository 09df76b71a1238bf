#include "connector/managed_road.hpp"

#include <nlohmann/json.hpp>

#include "connector/exchange_records.hpp"
#include "connector/secret_redaction.hpp"
#include "platform/openai_errors.hpp"
#include "protocol/ascii_text.hpp"
#include "protocol/chat_wire.hpp"
#include "protocol/errors.hpp"
#include "protocol/json_text.hpp"
#include "protocol/json_truth.hpp"
#include "protocol/model_alias.hpp"
#include "protocol/openai_answer.hpp"
#include "protocol/openai_chat.hpp"
#include "protocol/secure_client.hpp"

namespace tessaron::connector {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using platform::HttpClientError;
using platform::HttpError;
using protocol::SealedAnswerError;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxStreamLineBytes = 1024 * 1024;
constexpr std::size_t kMaxErrorBodyBytes = 1024 * 1024;

// Error texts of the records the connector writes for answers it refuses.
constexpr std::string_view kAnswerTooLargeError = "distribution response is too large";
constexpr std::string_view kStreamLineTooLargeError = "distribution stream line is too large";
constexpr std::string_view kNoEventStreamError = "distribution did not return text/event-stream";

const auto member = protocol::json_member;

// The connector reads a tool's numbers strictly: a temperature is a number
// or the text of one, so a careless tool still gets a call the relay
// accepts; the answer's limit falls back to the configured one.
protocol::OpenAiChatReading chat_reading(const ConnectorSettings& settings) {
  return {.max_tokens = {protocol::OpenAiNumberReading::kStrict, settings.max_tokens, kMinMaxTokens,
                         kMaxMaxTokens},
          .temperature = {protocol::OpenAiNumberReading::kStrict, 0.2, 0.0, 2.0}};
}
constexpr auto kReading = protocol::SealedAnswerReading::kStrict;

// The answer's own value when it is present and not empty, else the fallback.
ordered_json present_or(const json& body, const char* key, ordered_json fallback) {
  const json* value = member(body, key);
  if (!value || !is_truthy(*value)) return fallback;
  return ordered_json(*value);
}

struct Target {
  std::string url;
  std::string bearer;
  bool wrap_payload = false;
};

std::optional<Target> distribution_target(const ConnectorSettings& s) {
  if (s.distributor_api_key)
    return Target{chat_completions_url(s.distributor_base_url), *s.distributor_api_key};
  if (s.portal_session_token) {
    return Target{without_trailing_slashes(s.gateway_base_url) + std::string(kPortalRelayPath),
                  *s.portal_session_token, true};
  }
  return std::nullopt;
}

std::string fetch_relay_public_key(const ConnectorRuntime& runtime, const ConnectorSettings& s) {
  auto call =
      runtime.http_call("GET", without_trailing_slashes(s.gateway_base_url) + "/v1/public-key");
  call.headers.push_back({"Accept", "application/json"});
  platform::HttpAnswer answer;
  try {
    answer = runtime.transport().send(call);
  } catch (const HttpClientError&) {
    throw HttpError(502, std::string(kPublicKeyFetchDetail));
  }
  if (answer.status >= 400) throw HttpError(502, std::string(kPublicKeyFetchDetail));
  auto body = protocol::parse_json_text(answer.body);
  const json* key = member(body, "public_key");
  if (!key || !key->is_string() || key->get_ref<const std::string&>().empty()) {
    throw HttpError(502, std::string(kPublicKeyInvalidDetail));
  }
  return key->get<std::string>();
}

// One managed call from the sealed request on: what every step after the
// build needs, kept together so the streamed producer can own it.
struct ManagedCall {
  std::shared_ptr<ConnectorRuntime> runtime;
  protocol::SecureRequestBundle bundle;
  ordered_json payload;
  std::string outer_model;
  ToolIdentity identity;
  OutboundDigests digests;
  // What the tool asked of the answer that the relay never sees: its stop
  // sequences, applied to the opened text, and a closing usage chunk.
  std::vector<std::string> stops;
  bool include_usage = false;

  const protocol::SecureChatRequest& request() const { return bundle.request; }

  // Null when neither a channel key nor a portal session is left.
  std::optional<platform::HttpCall> distribution_call() const {
    auto settings = runtime->settings();
    auto target = distribution_target(*settings);
    if (!target) return std::nullopt;
    auto call = runtime->http_call("POST", target->url);
    call.headers = {{"Authorization", "Bearer " + target->bearer},
                    {"Content-Type", "application/json"},
                    {"Accept", std::string(kAnswerAccept)},
                    {"X-Tessaron-Request-Id", digests.trace.request_id},
                    {"X-Tessaron-OpenAI-Payload-Hash", digests.trace.openai_payload_hash},
                    {"X-Tessaron-Envelope-Hash", digests.trace.request_envelope_hash}};
    if (target->wrap_payload) {
      ordered_json wrapped = ordered_json::object();
      wrapped["payload"] = payload;
      call.body = protocol::compact_json_text(wrapped);
    } else {
      call.body = distribution_payload_json(payload);
    }
    return call;
  }

  void record(ManagedRecord fields) const {
    fields.digests = &digests;
    record_connector_exchange(*runtime, request(), payload, fields);
  }
  void fail(std::string_view category, std::string_view stage, Clock::time_point started,
            const ManagedAnswer& answer = {}) const {
    record_connector_failure(*runtime, request(), payload, category, stage,
                             runtime->elapsed_ms(started), identity.tool, answer, &digests);
  }
  // A failure the connector names itself: a connector_error with an error
  // text, unlike the ones that carry category and stage only.
  void fail_with(std::string_view error, std::string_view category, std::string_view stage,
                 Clock::time_point started, ManagedAnswer answer) const {
    static const std::vector<protocol::EncryptedChunk> kNoChunks;
    if (!answer.chunks && !answer.streamed) answer.chunks = &kNoChunks;
    record({.status = kStatusConnectorError,
            .answer = answer,
            .error = std::string(error),
            .error_category = std::string(category),
            .error_stage = std::string(stage),
            .tool = identity.tool,
            .latency_ms = runtime->elapsed_ms(started)});
  }
  // The distributor refused the call with `status`.
  void record_refusal(int status, const ManagedAnswer& answer, Clock::time_point started) const {
    record({.status = kStatusDistributionError,
            .answer = answer,
            .error = "distribution request failed: HTTP " + std::to_string(status),
            .error_category = std::string(kHttpStatusError),
            .error_stage = "distribution_response",
            .tool = identity.tool,
            .latency_ms = runtime->elapsed_ms(started)});
  }
  std::string event(std::string_view text, std::optional<std::string_view> finish,
                    bool opens_stream) const {
    return protocol::sse_event_in_field_order(protocol::openai_chunk(
        request().request_id, outer_model, runtime->now(), text, finish, opens_stream));
  }
};

// What an answer's event stream held, read line by line.
struct CollectedStream {
  std::vector<protocol::EncryptedChunk> chunks;
  std::int64_t data_lines = 0;
  json usage;         // the last non-empty one any event carried
  json secure_relay;  // likewise
};

void note_answer_extras(std::string_view line, CollectedStream& out) {
  auto text = protocol::ascii_trim(line);
  if (!text.starts_with("data:")) return;
  auto value = protocol::parse_json_text(protocol::ascii_trim(text.substr(5)));
  if (const json* usage = member(value, "usage"); usage && is_truthy(*usage)) out.usage = *usage;
  if (const json* relay = member(value, "secure_relay"); relay && is_truthy(*relay))
    out.secure_relay = *relay;
}

ordered_json completion_body(const ManagedCall& call, const std::string& text, const json& answer) {
  // The counts the relay billed; a relay that names none (an older one
  // answers a bare total of 0) leaves them out rather than have the tool
  // show a number nobody counted.
  return protocol::openai_completion(
      call.request().request_id, call.outer_model, call.runtime->now(),
      protocol::cut_at_stop(text, call.stops), protocol::openai_usage_of(answer),
      present_or(answer, "secure_relay",
                 {{"request_id", call.request().request_id}, {"decrypted_by", "local_connector"}}));
}

// Opens the chunks of a whole answer and answers the tool with its text.
platform::Response open_and_answer(const ManagedCall& call,
                                   const std::vector<protocol::EncryptedChunk>& chunks,
                                   const ManagedAnswer& seen, Clock::time_point started,
                                   const json& answer) {
  std::string text;
  try {
    text = protocol::open_answer_chunks(call.request(), call.bundle.response_private_key, chunks);
  } catch (const protocol::ValueError&) {
    call.fail(kDecryptionError, "local_decrypt", started, seen);
    throw HttpError(502, std::string(kLocalDecryptDetail));
  }
  call.record({.status = kStatusDecrypted,
               .answer = seen,
               .tool = call.identity.tool,
               .latency_ms = call.runtime->elapsed_ms(started)});
  return platform::Response::json(completion_body(call, text, answer));
}

// The distributor's answer, opened; a service that cannot be reached is
// recorded at `stage` and refused as unreachable.
std::unique_ptr<platform::HttpStream> open_distribution_answer(const ManagedCall& call,
                                                               const platform::HttpCall& http,
                                                               std::string_view stage,
                                                               Clock::time_point started) {
  try {
    return call.runtime->transport().open(http);
  } catch (const HttpClientError&) {
    call.fail(kNetworkError, stage, started);
    throw HttpError(502, std::string(kUnreachableDetail));
  }
}

// What reading a whole answer refuses, recorded with what was seen of it.
struct WholeAnswerFaults {
  const ManagedCall& call;
  Clock::time_point started;
  const ManagedAnswer& seen;

  // A transfer that breaks off is a failed answer, never a shorter one.
  HttpError cut_off() const {
    call.fail(kNetworkError, "distribution_post", started, seen);
    return HttpError(502, std::string(kUnreachableDetail));
  }
  // The gateway did answer, with more than any sealed answer can be: the
  // service was reached, its answer just cannot be read.
  HttpError too_large() const {
    call.fail_with(kAnswerTooLargeError, kInvalidResponse, "response_json", started, seen);
    return HttpError(502, std::string(kNotJsonDetail));
  }
};

// The portal relay answers own-key models with events whatever the payload
// asked for; they are collected into the JSON answer the tool wants.
platform::Response answer_from_events(const ManagedCall& call, platform::HttpStream& answer,
                                      std::size_t max_body_bytes, ManagedAnswer& seen,
                                      const WholeAnswerFaults& faults) {
  CollectedStream collected;
  // Held whole until the end like a JSON answer, so capped like one: the
  // idle time-out never fires while lines keep coming.
  std::size_t collected_bytes = 0;
  try {
    while (auto line = answer.next_line(kMaxStreamLineBytes)) {
      collected_bytes += line->size() + 1;
      if (collected_bytes > max_body_bytes) {
        answer.close();
        throw faults.too_large();
      }
      if (is_stream_data_fragment(*line)) ++collected.data_lines;
      note_answer_extras(*line, collected);
      if (auto chunk = protocol::secure_chunk_from_stream_line(*line, kReading))
        collected.chunks.push_back(std::move(*chunk));
    }
  } catch (const HttpClientError& e) {
    if (is_oversized(e)) throw faults.too_large();
    throw faults.cut_off();
  } catch (const SealedAnswerError& e) {
    seen.response_format = std::string(protocol::kSecureChunkFormat);
    seen.chunks = &collected.chunks;
    call.fail(kCiphertextParseError, "response_ciphertext_parse", faults.started, seen);
    throw HttpError(502, e.what());
  }
  seen.response_format = std::string(protocol::kSecureChunkFormat);
  seen.chunks = &collected.chunks;
  seen.data_line_count = collected.data_lines;
  json extras = json::object();
  if (!collected.usage.is_null()) extras["usage"] = collected.usage;
  if (!collected.secure_relay.is_null()) extras["secure_relay"] = collected.secure_relay;
  return open_and_answer(call, collected.chunks, seen, faults.started, extras);
}

// A failed answer is recorded and passed on as the distributor's refusal;
// `body` is empty when it was too large to read, as it then has no detail
// worth the wait.
[[noreturn]] void refuse_failed_answer(const ManagedCall& call, int status,
                                       const platform::Headers& peer, const ordered_json& headers,
                                       ManagedAnswer& seen, std::string_view body,
                                       Clock::time_point started) {
  static const std::vector<protocol::EncryptedChunk> kNoChunks;
  seen.chunks = &kNoChunks;
  call.record_refusal(status, seen, started);
  HttpError refusal(tool_status_for_peer_failure(status), safe_distribution_error(body, status));
  keep_peer_refusal_headers(peer, headers, refusal);
  throw refusal;
}

// The sealed chunks of a whole JSON answer, opened for the tool.
platform::Response answer_from_json(const ManagedCall& call, std::string_view raw,
                                    ManagedAnswer& seen, Clock::time_point started) {
  auto body = protocol::parse_json_text(raw);
  if (body.is_discarded()) {
    call.fail(kInvalidResponse, "response_json", started, seen);
    throw HttpError(502, std::string(kNotJsonDetail));
  }
  if (!body.is_object()) {
    call.fail(kInvalidResponse, "response_schema", started, seen);
    throw HttpError(502, std::string(protocol::kAnswerSchemaUnsupportedDetail));
  }
  std::vector<protocol::EncryptedChunk> chunks;
  try {
    chunks = protocol::encrypted_response_from_openai_body(body, kReading);
  } catch (const SealedAnswerError& e) {
    // Past the prefix the answer is ciphertext that does not parse; before
    // it, an answer of another shape.
    const bool sealed = e.fault() != protocol::SealedReadFault::kNoContent &&
                        e.fault() != protocol::SealedReadFault::kNotSealed;
    const auto category = sealed ? kCiphertextParseError : kInvalidResponse;
    call.fail(category, sealed ? "response_ciphertext_parse" : "response_schema", started, seen);
    throw HttpError(502, e.what());
  }
  seen.chunks = &chunks;
  seen.response_format = std::string(protocol::kSecureResponseFormat);
  return open_and_answer(call, chunks, seen, started, body);
}

// complete_from_distributor.
platform::Response complete_from_distributor(const ManagedCall& call) {
  const auto started = call.runtime->monotonic_now();
  auto http = call.distribution_call();
  if (!http) throw HttpError(503, std::string(kNoTargetDetail));

  auto answer = open_distribution_answer(call, *http, "distribution_post", started);
  const int status = answer->status();
  const bool answered = is_success_status(status);
  const ordered_json headers = safe_distribution_headers(answer->headers());
  ManagedAnswer seen{.distribution_status = status, .response_headers = &headers};
  const WholeAnswerFaults faults{call, started, seen};
  if (answered && is_event_stream(answer->headers())) {
    return answer_from_events(call, *answer, http->max_body_bytes, seen, faults);
  }

  std::string raw;
  bool oversized = false;
  try {
    raw = answer->read_all(http->max_body_bytes);
  } catch (const HttpClientError& e) {
    if (!is_oversized(e)) throw faults.cut_off();
    oversized = true;
  }
  if (!answered) {
    refuse_failed_answer(call, status, answer->headers(), headers, seen,
                         oversized ? std::string_view() : std::string_view(raw), started);
  }
  if (oversized) throw faults.too_large();
  return answer_from_json(call, raw, seen, started);
}

// The tool's side of a managed stream. The head goes out with the first
// event, so a refusal that comes before any answer text is answered as what
// it is, with its status and error object, as the whole road answers it;
// only a failure after text has been sent is reported in the stream: by an
// error event with the connector failure text, typed as that refusal, and
// no "[DONE]", so the text so far never passes for the whole answer.
class ToolStream {
 public:
  ToolStream(const ManagedCall& call, platform::StreamWriter& writer)
      : call_(call), writer_(writer) {}

  void write(std::string_view text, std::optional<std::string_view> finish = std::nullopt) {
    writer_.write(call_.event(text, finish, !opened_));
    opened_ = true;
  }
  void write_raw(std::string_view bytes) { writer_.write(std::string(bytes)); }
  [[nodiscard]] bool refuse(platform::HttpError refusal) {
    if (!writer_.head_sent()) throw refusal;
    writer_.write(openai_sse_error(kConnectorFailureText, refusal.status()));
    return false;
  }

 private:
  const ManagedCall& call_;
  platform::StreamWriter& writer_;
  bool opened_ = false;
};

// The distributor's stream, opened and checked to be one; a refusal before
// it (nothing has gone to the tool yet) is recorded and raised. `headers` gets the answer's safe
// headers, which its record points at.
std::unique_ptr<platform::HttpStream> open_distributor_stream(
    const ManagedCall& call, ordered_json& headers, std::chrono::steady_clock::time_point started) {
  auto http = call.distribution_call();
  if (!http) throw HttpError(503, std::string(kNoTargetDetail));
  auto answer = open_distribution_answer(call, *http, "stream_connect", started);
  const int status = answer->status();
  headers = safe_distribution_headers(answer->headers());

  if (!is_success_status(status)) {
    std::optional<std::string> raw;
    try {
      raw = answer->read_all(kMaxErrorBodyBytes);
    } catch (const HttpClientError&) {
      raw.reset();
    }
    ManagedAnswer refused;
    refused.distribution_status = status;
    refused.response_headers = &headers;
    call.record_refusal(status, refused, started);
    HttpError refusal(tool_status_for_peer_failure(status),
                      safe_distribution_stream_error(raw, status));
    keep_peer_refusal_headers(answer->headers(), headers, refusal);
    throw refusal;
  }

  if (!is_event_stream(answer->headers())) {
    // Read as lines, a whole JSON answer holds no delta and would pass for
    // a stream that opened into nothing.
    answer->close();
    ManagedAnswer unsupported{.distribution_status = status,
                              .response_headers = &headers,
                              .response_format = std::string(kFormatUnsupported)};
    call.fail_with(kNoEventStreamError, kInvalidStreamResponse, "distribution_response", started,
                   unsupported);
    throw HttpError(502, std::string(kNoEventStreamError));
  }
  return answer;
}

// What a managed stream gathers on its way: the chunks its record names,
// the counts the relay billed, and where the tool's answer stops.
struct SealedLines {
  explicit SealedLines(std::vector<std::string> stops) : cut(std::move(stops)) {}
  StreamedChunks chunks;
  std::int64_t data_lines = 0;
  std::optional<protocol::TokenUsage> usage;
  protocol::StopSequenceCut cut;
  // The relay ended the stream as its answers end: its stop event (which
  // names the finish) or "[DONE]". Without either the body ended early.
  bool ended = false;
};

// Gives the tool the next text of its answer. A tool that went away is
// recorded as a failed call and raised as StreamClosed.
void pass_text(const ManagedCall& call, platform::HttpStream& answer, ToolStream& tool,
               ManagedAnswer& seen, const SealedLines& lines, const std::string& text,
               std::chrono::steady_clock::time_point started) {
  if (text.empty()) return;
  try {
    tool.write(text);
  } catch (const platform::StreamClosed&) {
    // The tool went away: stop reading and keep the call's outcome honest.
    answer.close();
    seen.data_line_count = lines.data_lines;
    call.fail(kNetworkError, "stream_iteration", started, seen);
    throw;
  }
}

// Passes the distributor's sealed lines to the tool opened, chunk by chunk;
// false once the call failed (recorded, and the tool told). A tool that
// leaves is recorded and raised as StreamClosed.
bool relay_sealed_lines(const ManagedCall& call, platform::HttpStream& answer, ToolStream& tool,
                        ManagedAnswer& seen, SealedLines& lines,
                        std::chrono::steady_clock::time_point started) {
  while (true) {
    std::optional<std::string> line;
    try {
      line = answer.next_line(kMaxStreamLineBytes);
    } catch (const HttpClientError& e) {
      seen.data_line_count = lines.data_lines;
      if (is_oversized(e)) {
        answer.close();
        call.fail_with(kStreamLineTooLargeError, kInvalidResponse, "stream_iteration", started,
                       seen);
        return tool.refuse(HttpError(502, std::string(kNotJsonDetail)));
      }
      call.fail(kNetworkError, "stream_iteration", started, seen);
      return tool.refuse(HttpError(502, std::string(kUnreachableDetail)));
    }
    if (!line) break;
    if (is_stream_data_fragment(*line)) ++lines.data_lines;
    std::optional<protocol::EncryptedChunk> chunk;
    try {
      chunk = protocol::secure_chunk_from_stream_line(*line, kReading);
    } catch (const SealedAnswerError& e) {
      seen.data_line_count = lines.data_lines;
      call.fail(kCiphertextParseError, "stream_chunk_parse", started, seen);
      return tool.refuse(HttpError(502, e.what()));
    }
    if (!chunk) {
      if (protocol::stream_line_end(*line) == protocol::StreamLineEnd::kEnd) lines.ended = true;
      // The relay's stop event carries the counts it billed.
      if (auto counted = protocol::stream_line_usage(*line)) lines.usage = counted;
      continue;
    }
    lines.chunks.add(*chunk);
    std::string text;
    try {
      // Opened alone, but it must also be the next one: a chunk moved or
      // dropped on the way would otherwise still open and garble the text.
      if (chunk->seq != lines.chunks.count) {
        throw protocol::ValueError("encrypted chunks are out of sequence");
      }
      text = protocol::open_answer_chunk(call.request(), call.bundle.response_private_key, *chunk);
    } catch (const protocol::ValueError&) {
      seen.data_line_count = lines.data_lines;
      call.fail(kDecryptionError, "stream_local_decrypt", started, seen);
      return tool.refuse(HttpError(502, std::string(kLocalDecryptDetail)));
    }
    // Past a stop sequence the answer is over for the tool; the rest is
    // still read and opened, so the call is recorded as the relay ended it.
    pass_text(call, answer, tool, seen, lines, lines.cut.feed(text), started);
  }
  seen.data_line_count = lines.data_lines;
  if (!lines.ended) {
    call.fail(kNetworkError, "stream_iteration", started, seen);
    return tool.refuse(HttpError(502, std::string(kUnreachableDetail)));
  }
  return true;
}

// stream_from_distributor, on the server's stream thread.
void stream_from_distributor(const ManagedCall& call, platform::StreamWriter& writer) {
  const auto started = call.runtime->monotonic_now();
  ToolStream tool(call, writer);
  ordered_json headers;
  auto answer = open_distributor_stream(call, headers, started);

  SealedLines lines(call.stops);
  ManagedAnswer seen{.distribution_status = answer->status(),
                     .response_headers = &headers,
                     .streamed = &lines.chunks,
                     .response_format = std::string(protocol::kSecureChunkFormat)};
  if (!relay_sealed_lines(call, *answer, tool, seen, lines, started)) return;
  call.record({.status = kStatusDecrypted,
               .answer = seen,
               .tool = call.identity.tool,
               .latency_ms = call.runtime->elapsed_ms(started)});
  pass_text(call, *answer, tool, seen, lines, lines.cut.finish(), started);
  tool.write("", "stop");
  if (call.include_usage && lines.usage) {
    tool.write_raw(protocol::sse_event_in_field_order(protocol::openai_usage_chunk(
        call.request().request_id, call.outer_model, call.runtime->now(), *lines.usage)));
  }
  tool.write_raw(protocol::kSseDone);
}

}  // namespace

bool is_stream_data_fragment(std::string_view line) {
  return protocol::stream_line_data(line).has_value();
}

platform::Response managed_chat_completion(const std::shared_ptr<ConnectorRuntime>& runtime,
                                           const json& body, const ToolIdentity& identity) {
  auto settings = runtime->settings();
  auto asked = protocol::read_openai_chat_body(body, chat_reading(*settings));
  std::string outer_model =
      protocol::secure_model_alias(asked.model.value_or(settings->default_model));
  std::string catalog_alias = protocol::catalog_model_alias(outer_model);
  const bool stream = asked.stream;
  const std::int64_t max_tokens = asked.max_tokens;
  const double temperature = asked.temperature;
  const auto& messages = asked.messages;

  const std::string public_key = fetch_relay_public_key(*runtime, *settings);
  protocol::SecureChatRequestOptions options;
  options.tenant_id = settings->account_id;
  options.vendor_token = settings->account_access_token;
  options.messages = messages;
  options.model_alias = catalog_alias;
  options.max_tokens = max_tokens;
  options.temperature = temperature;
  options.client_tool = identity.client_tool;
  options.now = [runtime] { return runtime->now(); };
  std::optional<protocol::SecureRequestBundle> bundle;
  try {
    bundle.emplace(protocol::build_secure_chat_request(options, runtime->identity(),
                                                       runtime->relay_key(public_key)));
  } catch (const protocol::ValueError&) {
    throw HttpError(502, std::string(kPublicKeyInvalidDetail));
  }
  runtime->exchanges().remember_client_tool(bundle->request.request_id, identity.client_tool);

  ordered_json payload = ordered_json::object();
  payload["model"] = outer_model;
  payload["messages"] = ordered_json::array({ordered_json{
      {"role", "user"}, {"content", protocol::secure_envelope_content(bundle->request)}}});
  payload["max_tokens"] = max_tokens;
  payload["temperature"] = temperature;
  payload["stream"] = stream;

  auto call = std::make_shared<ManagedCall>(ManagedCall{runtime,
                                                        std::move(*bundle),
                                                        std::move(payload),
                                                        std::move(outer_model),
                                                        identity,
                                                        {},
                                                        std::move(asked.stops),
                                                        asked.include_usage});
  call->digests = outbound_digests(call->request(), call->payload);
  ManagedRecord sending;
  sending.status = kStatusSending;
  sending.messages = &messages;
  sending.tool = identity.tool;
  call->record(sending);

  return platform::with_request_id(call->request().request_id, [&] {
    if (!stream) return complete_from_distributor(*call);
    return event_stream_response(
        call->request().request_id,
        [call](platform::StreamWriter& writer) { stream_from_distributor(*call, writer); });
  });
}

}  // namespace tessaron::connector
