#include "connector/own_provider_road.hpp"

#include <nlohmann/json.hpp>

#include "connector/exchange_records.hpp"
#include "connector/secret_redaction.hpp"
#include "platform/openai_errors.hpp"
#include "protocol/ascii_text.hpp"
#include "protocol/json_text.hpp"
#include "protocol/utf8.hpp"

namespace tessaron::connector {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using platform::HttpClientError;
using platform::HttpError;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kLineHeadBytes = 64;
constexpr std::size_t kMaxProviderErrorBodyBytes = 1024 * 1024;
constexpr std::size_t kMaxCodeLength = 80;

constexpr std::string_view kNetworkFailed = "provider network request failed";
constexpr std::string_view kNotJson = "provider response is not valid JSON";
constexpr std::string_view kTooLarge = "provider response is too large";
constexpr std::string_view kNoEventStream = "provider did not return text/event-stream";
constexpr std::string_view kStreamInterrupted = "provider stream interrupted";
constexpr std::string_view kStreamWithoutDone = "provider stream ended before [DONE]";
constexpr std::string_view kToolClosedStream = "local tool closed the stream";

std::string_view status_hint(int status) {
  switch (status) {
    case 400:
      return "请检查模型名称和请求参数。";
    case 401:
      return "模型厂商 Key 无效或已失效，请重新填写自己的官方 Key。";
    case 403:
      return "模型厂商拒绝当前 Key，请检查权限、地区或账户状态。";
    case 404:
      return "模型或接口地址不存在，请检查 Base URL 和模型名称。";
    case 429:
      return "模型厂商额度或频率受限，请检查厂商账户余额和限额。";
    default:
      return "模型厂商暂时未能完成请求，请稍后重试。";
  }
}

bool is_error_code(const json& value) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  if (text.empty() || text.size() > kMaxCodeLength) return false;
  for (char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// One own-provider call: what its records and answers need.
struct ProviderCall {
  std::shared_ptr<ConnectorRuntime> runtime;
  ordered_json payload;
  ToolIdentity identity;
  std::string request_id;
  platform::HttpCall http;
  Clock::time_point started;

  void record(LocalByokRecord fields) const {
    fields.request_id = request_id;
    fields.client_tool = identity.client_tool;
    fields.tool = identity.tool;
    if (fields.status != kStatusSending) fields.latency_ms = runtime->elapsed_ms(started);
    record_local_byok_exchange(*runtime, payload, fields);
  }
};

std::shared_ptr<ProviderCall> make_call(const std::shared_ptr<ConnectorRuntime>& runtime,
                                        const ordered_json& body, const ToolIdentity& identity) {
  auto settings = runtime->settings();
  auto call = std::make_shared<ProviderCall>();
  call->runtime = runtime;
  call->started = runtime->monotonic_now();
  call->payload = local_byok_payload(body, settings->provider_model);
  call->identity = identity;
  call->request_id = runtime->new_local_request_id();
  call->http = runtime->http_call("POST", provider_chat_url(*settings));
  call->http.headers = {{"Accept", std::string(kAnswerAccept)},
                        {"Authorization", "Bearer " + settings->provider_api_key.value_or("")},
                        {"Content-Type", "application/json"}};
  call->http.body = protocol::compact_json_text(call->payload);
  return call;
}

// The provider's refusal as the tool gets it, whole or before a stream began.
// The detail is the connector's summary; a client reads the error's message,
// and the provider's own words say what its limit or refusal is.
HttpError provider_refusal(int status, const std::string& detail, const json& body,
                           const platform::HttpStream& answer, const ordered_json& headers) {
  HttpError refusal(tool_status_for_peer_failure(status), detail);
  refusal.with_error_code(provider_error_code(body), provider_error_message(body));
  keep_peer_refusal_headers(answer.headers(), headers, refusal);
  return refusal;
}

// complete_from_provider.
platform::Response complete_from_provider(const ProviderCall& call) {
  call.record({.status = kStatusSending});
  std::unique_ptr<platform::HttpStream> answer;
  std::string raw;
  bool oversized = false;
  try {
    answer = call.runtime->transport().open(call.http);
    // A body cut off on the way is no answer either, never a shorter one.
    raw = answer->read_all(call.http.max_body_bytes);
  } catch (const HttpClientError& e) {
    if (!answer || !is_oversized(e)) {
      call.record({.status = kStatusProviderError,
                   .provider_status = answer ? std::optional<int>(answer->status()) : std::nullopt,
                   .error = std::string(kNetworkFailed),
                   .error_category = std::string(kNetworkError)});
      throw HttpError(502, std::string(kProviderUnreachableDetail));
    }
    // The provider was reached; what it sent is just more than any answer.
    oversized = true;
  }
  const int status = answer->status();
  const ordered_json headers = safe_distribution_headers(answer->headers());
  auto body = oversized ? json() : protocol::parse_json_text(raw);

  if (!is_success_status(status)) {
    std::string detail = provider_error_detail(status, body);
    call.record({.status = kStatusProviderError,
                 .provider_status = status,
                 .response_headers = &headers,
                 .error = detail,
                 .error_category = std::string(kHttpStatusError)});
    throw provider_refusal(status, detail, body, *answer, headers);
  }
  if (oversized) {
    call.record({.status = kStatusProviderError,
                 .provider_status = status,
                 .response_headers = &headers,
                 .error = std::string(kTooLarge),
                 .error_category = std::string(kInvalidResponse)});
    throw HttpError(502, std::string(kProviderUnreadableDetail));
  }
  if (!body.is_object()) {
    call.record({.status = kStatusProviderError,
                 .provider_status = status,
                 .response_headers = &headers,
                 .error = std::string(kNotJson),
                 .error_category = std::string(kInvalidResponse)});
    throw HttpError(502, std::string(kProviderUnreadableDetail));
  }
  auto usage = safe_provider_usage(body);
  call.record({.status = kStatusCompleted,
               .provider_status = status,
               .response_headers = &headers,
               .response_format = std::string(kFormatOpenAiJson),
               .usage = usage ? &*usage : nullptr});
  // The provider's own bytes: nothing is re-encoded on the way.
  auto response = platform::Response::json_text(std::move(raw), 200);
  for (const auto& [name, value] : headers.items()) response.header(name, value.get<std::string>());
  return response;
}

// The provider's stream, opened; a failure to reach it is answered whole.
std::unique_ptr<platform::HttpStream> open_provider_stream(const ProviderCall& call) {
  std::unique_ptr<platform::HttpStream> answer;
  try {
    answer = call.runtime->transport().open(call.http);
  } catch (const HttpClientError&) {
    call.record({.status = kStatusProviderError,
                 .response_format = std::string(kFormatOpenAiSse),
                 .data_event_count = 0,
                 .error = std::string(kStreamInterrupted),
                 .error_category = std::string(kNetworkError)});
    throw HttpError(502, std::string(kProviderUnreachableDetail));
  }
  return answer;
}

// A refusal or an answer that is no event stream, before any of it went out.
void refuse_unstreamed_answer(const ProviderCall& call, platform::HttpStream& answer, int status,
                              const ordered_json& headers) {
  if (!is_success_status(status)) {
    json body;
    try {
      body = protocol::parse_json_text(answer.read_all(kMaxProviderErrorBodyBytes));
    } catch (const HttpClientError&) {
      body = json();
    }
    std::string detail = provider_error_detail(status, body);
    call.record({.status = kStatusProviderError,
                 .provider_status = status,
                 .response_headers = &headers,
                 .response_format = std::string(kFormatOpenAiSse),
                 .error = detail,
                 .error_category = std::string(kHttpStatusError)});
    throw provider_refusal(status, detail, body, answer, headers);
  }
  if (!is_event_stream(answer.headers())) {
    answer.close();
    call.record({.status = kStatusProviderError,
                 .provider_status = status,
                 .response_headers = &headers,
                 .response_format = std::string(kFormatUnsupported),
                 .error = std::string(kNoEventStream),
                 .error_category = std::string(kInvalidStreamResponse)});
    throw HttpError(502, std::string(kProviderNoStreamDetail));
  }
}

// The provider's blocks passed on as they come, and the record of how the
// stream ended.
void relay_provider_stream(const ProviderCall& call, platform::StreamWriter& writer,
                           platform::HttpStream& answer, int status, const ordered_json& headers) {
  SseLineWatch watch;
  std::optional<std::int64_t> first_block_ms;
  // The outcome of a stream that got under way: counts and timing as seen.
  auto outcome = [&](std::string_view record_status, std::optional<std::string_view> error,
                     std::string_view category) {
    LocalByokRecord fields{.status = record_status,
                           .provider_status = status,
                           .response_headers = &headers,
                           .response_format = std::string(kFormatOpenAiSse),
                           .native_streaming = !error,
                           .data_event_count = watch.events(),
                           .first_chunk_ms = first_block_ms};
    if (error) {
      fields.error = std::string(*error);
      fields.error_category = std::string(category);
    }
    call.record(fields);
  };
  auto failed = [&](std::string_view error) {
    outcome(kStatusProviderError, error, kNetworkError);
  };
  auto unfinished = [&] {
    if (!writer.head_sent()) throw HttpError(502, std::string(kProviderStreamCutDetail));
    // On a line of its own: glued to the provider's half line, the event
    // would read as the rest of that line and be lost.
    writer.write(
        std::string(watch.open_event_end()) +
        openai_sse_error(std::string(kFailurePrefix) + std::string(kProviderStreamCutDetail), 502));
  };
  while (true) {
    std::optional<std::string> block;
    try {
      block = answer.next_block();
    } catch (const HttpClientError&) {
      failed(kStreamInterrupted);
      unfinished();
      return;
    }
    if (!block) break;
    if (block->empty()) continue;
    if (!first_block_ms) first_block_ms = call.runtime->elapsed_ms(call.started);
    try {
      writer.write(*block);
    } catch (const platform::StreamClosed&) {
      answer.close();
      failed(kToolClosedStream);
      throw;
    }
    watch.feed(*block);
  }
  if (!watch.done()) {
    outcome(kStatusProviderError, kStreamWithoutDone, kIncompleteStream);
    unfinished();
    return;
  }
  outcome(kStatusCompleted, std::nullopt, {});
}

// stream_from_provider, on the server's stream thread. The head goes out
// with the provider's first block: a failure before it is answered with its
// status and error object, as a whole call's would be. After it, a stream
// that broke off or ended without its "[DONE]" ends with an error event
// instead: the tool may hold most of an answer, and neither a clean end nor
// a cut transfer tells every client that it is not all of it.
void stream_from_provider(const ProviderCall& call, platform::StreamWriter& writer) {
  auto answer = open_provider_stream(call);
  const int status = answer->status();
  const ordered_json headers = safe_distribution_headers(answer->headers());

  refuse_unstreamed_answer(call, *answer, status, headers);
  relay_provider_stream(call, writer, *answer, status, headers);
}

}  // namespace

ordered_json local_byok_payload(const ordered_json& body, const std::string& provider_model) {
  ordered_json payload = body;
  payload["model"] = provider_model;
  auto stream = body.find("stream");
  payload["stream"] = stream != body.end() && is_truthy(json(*stream));
  payload.erase("secure_relay");
  return payload;
}

std::optional<std::string> provider_error_code(const json& body) {
  if (!body.is_object()) return std::nullopt;
  auto error = body.find("error");
  if (error == body.end() || !error->is_object()) return std::nullopt;
  // The type stands in only for a code that is not there: a code the
  // provider did give but that is no plain token is left out, not replaced
  // by something the provider did not call its code.
  auto code = error->find("code");
  if (code == error->end() || code->is_null()) code = error->find("type");
  if (code == error->end() || !is_error_code(*code)) return std::nullopt;
  return code->get<std::string>();
}

std::optional<std::string> provider_error_message(const json& body) {
  if (!body.is_object()) return std::nullopt;
  auto error = body.find("error");
  if (error == body.end() || !error->is_object()) return std::nullopt;
  auto message = error->find("message");
  if (message == error->end()) return std::nullopt;
  return safe_error_fragment(*message);
}

std::string provider_error_detail(int status, const json& body) {
  std::string text = "模型厂商请求失败 HTTP " + std::to_string(status);
  if (auto code = provider_error_code(body)) text += " (" + *code + ")";
  return text + "。" + std::string(status_hint(status));
}

std::optional<ordered_json> safe_provider_usage(const json& body) {
  if (!body.is_object()) return std::nullopt;
  auto usage = body.find("usage");
  if (usage == body.end() || !usage->is_object()) return std::nullopt;
  ordered_json out = ordered_json::object();
  for (const char* key : {"prompt_tokens", "completion_tokens", "total_tokens"}) {
    auto value = usage->find(key);
    if (value == usage->end() || !value->is_number_integer()) continue;
    if (value->is_number_unsigned()) {
      out[key] = value->get<std::uint64_t>();
    } else if (value->get<std::int64_t>() >= 0) {
      out[key] = value->get<std::int64_t>();
    }
  }
  if (out.empty()) return std::nullopt;
  return out;
}

void SseLineWatch::feed(std::string_view block) {
  for (char c : block) follow_framing(c);
  for (std::size_t i = 0; i < block.size();) {
    std::size_t n = protocol::utf8_sequence_length(block, i);
    if (n == 0) {  // undecodable on its own: dropped, as a lenient decoder would
      ++i;
      continue;
    }
    if (block[i] == '\n') {
      end_line();
    } else if (n == 1 && protocol::is_ascii_space(block[i])) {
      // Leading blanks are dropped, trailing ones never written.
      blank_pending_ = !head_.empty();
    } else {
      const std::size_t blank = blank_pending_ ? 1 : 0;
      if (head_.size() + blank + n <= kLineHeadBytes) {
        if (blank) head_ += ' ';
        head_.append(block.substr(i, n));
      } else {
        long_line_ = true;
      }
      blank_pending_ = false;
    }
    i += n;
  }
}

void SseLineWatch::follow_framing(char c) {
  if (c == '\n' && after_cr_) {
    after_cr_ = false;
    return;
  }
  after_cr_ = c == '\r';
  if (c != '\n' && c != '\r') {
    line_open_ = true;
    return;
  }
  // A line ended; an empty one ends the event.
  event_open_ = line_open_;
  line_open_ = false;
}

std::string_view SseLineWatch::open_event_end() const {
  if (line_open_) return "\n\n";
  if (!event_open_) return "";
  // After a CR the first LF only completes that line's end.
  return after_cr_ ? "\n\n" : "\n";
}

void SseLineWatch::end_line() {
  std::string_view line = protocol::ascii_trim(head_);
  if (line.starts_with("data:")) {
    ++events_;
    if (!long_line_ && protocol::ascii_trim(line.substr(5)) == "[DONE]") done_ = true;
  }
  head_.clear();
  blank_pending_ = false;
  long_line_ = false;
}

platform::Response own_provider_chat_completion(const std::shared_ptr<ConnectorRuntime>& runtime,
                                                const ordered_json& body,
                                                const ToolIdentity& identity) {
  auto messages = body.find("messages");
  if (messages == body.end() || !messages->is_array() || messages->empty()) {
    throw HttpError(400, std::string(kMessagesArrayDetail));
  }
  auto call = make_call(runtime, body, identity);
  return platform::with_request_id(call->request_id, [&] {
    if (!call->payload["stream"].get<bool>()) return complete_from_provider(*call);
    call->record({.status = kStatusSending});
    return event_stream_response(call->request_id, [call](platform::StreamWriter& writer) {
      stream_from_provider(*call, writer);
    });
  });
}

}  // namespace tessaron::connector
