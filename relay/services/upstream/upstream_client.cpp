#include "relay/services/upstream/upstream_client.hpp"

#include <algorithm>
#include <array>
#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>

#include "platform/retry_after.hpp"
#include "protocol/ascii_text.hpp"
#include "protocol/encoding.hpp"
#include "protocol/json_text.hpp"
#include "protocol/model_alias.hpp"
#include "protocol/secure_chat.hpp"
#include "protocol/utf8.hpp"
#include "relay/services/common/errors.hpp"
#include "relay/services/upstream/token_broker.hpp"
#include "relay/services/upstream/upstream_lines.hpp"
#include "relay/services/upstream/upstream_url_policy.hpp"
#include "relay/store/secrets.hpp"

namespace tessaron::relay::services {
namespace {

using nlohmann::json;
using Kind = platform::HttpClientError::Kind;

// The fake upstream's answer, around the model alias and the prompt's length.
constexpr std::string_view kFakeTextOpening = "[fake:";
constexpr std::string_view kFakeTextLength = "] 已完成安全调用。输入长度=";
constexpr std::string_view kFakeTextClosing =
    "，渠道方只应看到密文；安全网关调用模型后已重新加密给用户侧解密。";

constexpr std::string_view kUpstreamError = "upstream error";

constexpr std::array<std::string_view, 17> kSafeUpstreamErrorCodes{
    "timeout",
    "forbidden",
    "not_found",
    "bad_request",
    "server_error",
    "content_filter",
    "invalid_api_key",
    "invalid_request",
    "model_not_found",
    "request_timeout",
    "permission_error",
    "insufficient_quota",
    "rate_limit_exceeded",
    "service_unavailable",
    "authentication_error",
    "invalid_request_error",
    "context_length_exceeded",
};

// A 400 with one of these is taken to be the provider refusing
// stream_options, which older servers do not know.
constexpr std::array<std::string_view, 3> kRetryWithoutUsageOptions{
    "upstream error: bad_request",
    "upstream error: invalid_request",
    "upstream error: invalid_request_error",
};

bool contains_folded(std::string_view text, std::string_view needle) {
  return protocol::ascii_lower(text).find(needle) != std::string::npos;
}

std::string_view content_type(const platform::Headers& headers) {
  return headers.get("content-type").value_or("");
}

bool safe_code_shape(std::string_view code) {
  if (code.size() < 3 || code.size() > 64 || code.front() < 'a' || code.front() > 'z') return false;
  return std::all_of(code.begin(), code.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

[[noreturn]] void throw_mapped(const platform::HttpClientError& error) {
  switch (error.kind()) {
    case Kind::kTimeout:
      throw UpstreamTimeout();
    case Kind::kBlockedAddress:
      throw UpstreamHostNotAllowed();
    case Kind::kTooLarge:
      throw UpstreamSchemaUnsupported();
    case Kind::kCancelled:
      // Only the relay's stop cancels a call: the client may try again soon.
      throw UpstreamStopping();
    default:
      throw UpstreamRequestFailed();
  }
}

// A provider's Retry-After, passed on with its refusal as whole seconds
// within the bound (a date counted from now); one that does not read is
// not, and a 429 or 503 without one is told the least wait where it is
// answered.
RetryAfter provider_wait(const platform::Headers& headers, std::int64_t now_unix_seconds) {
  const auto value = headers.get("Retry-After");
  if (!value) return {};
  return {platform::read_retry_after(*value, now_unix_seconds).value_or(0)};
}

// The safe text of a failed stream's answer, read under the error-body cap
// and only when it says it is JSON; the answer is closed either way.
std::string stream_error_text(platform::HttpStream& answer, std::size_t max_bytes) {
  json body = json::object();
  if (contains_folded(content_type(answer.headers()), "application/json")) {
    try {
      json parsed = protocol::parse_json_text(answer.read_all(max_bytes));
      if (parsed.is_object()) body = std::move(parsed);
    } catch (const platform::HttpClientError&) {
      // Unreadable or over the cap: no safe code.
    }
  }
  answer.close();
  return safe_upstream_error(body);
}

bool given(const std::optional<std::string>& value) { return value && !value->empty(); }

struct FakeCompletion {
  std::string text;
  UsageCounts usage;
  UpstreamReceipt receipt;
  std::string raw;
};

FakeCompletion fake_completion(const UpstreamChatRequest& request, std::int64_t unix_seconds) {
  std::string prompt;
  bool first = true;
  for (const auto& message : request.messages) {
    if (message.role != "user") continue;
    if (!first) prompt += '\n';
    prompt += message.content;
    first = false;
  }
  const std::int64_t prompt_length = static_cast<std::int64_t>(protocol::utf8_code_points(prompt));
  FakeCompletion fake;
  fake.text = std::string(kFakeTextOpening) + request.model_alias + std::string(kFakeTextLength) +
              std::to_string(prompt_length) + std::string(kFakeTextClosing);
  const std::int64_t text_length = static_cast<std::int64_t>(protocol::utf8_code_points(fake.text));
  fake.usage.total = std::max<std::int64_t>(1, prompt_length / 2 + text_length / 2);
  fake.usage.prompt = std::max<std::int64_t>(1, prompt_length / 2);
  fake.usage.completion = std::max<std::int64_t>(1, fake.usage.total - fake.usage.prompt);

  const json claim = upstream_receipt_claim(
      request.request_id, request.model_alias, request.request_ciphertext_hash,
      FAKE_UPSTREAM_URL_HASH,
      request.client_upstream_hash ? std::optional<std::string_view>(*request.client_upstream_hash)
                                   : std::nullopt);
  fake.receipt.status = std::string(RECEIPT_STATUS_DEV);
  fake.receipt.payload = protocol::canonical_json_text(claim);
  fake.receipt.payload_hash =
      protocol::sha256_b64url(protocol::as_byte_view(*fake.receipt.payload));
  fake.receipt.key_id = std::string(FAKE_RECEIPT_KEY_ID);

  nlohmann::ordered_json raw = {
      {"id", "fake-" + std::to_string(unix_seconds)},
      {"choices", nlohmann::ordered_json::array(
                      {{{"message", {{"role", "assistant"}, {"content", fake.text}}}}})},
      {"usage", {{"total_tokens", fake.usage.total}}},
  };
  fake.raw = protocol::compact_json_text(raw);
  return fake;
}

}  // namespace

std::optional<std::int64_t> read_whole_number(const json& value) {
  if (value.is_boolean()) return std::nullopt;
  return store::safe_optional_int(value);
}

std::int64_t estimate_token_usage_from_text(std::int64_t char_count) {
  return std::max<std::int64_t>(1, char_count / 2);
}

std::int64_t prompt_char_count(const UpstreamChatRequest& request) {
  std::int64_t chars = 0;
  for (const auto& message : request.messages) {
    chars =
        checked_add(chars, static_cast<std::int64_t>(protocol::utf8_code_points(message.content)));
  }
  return chars;
}

void estimate_missing_usage(UsageCounts& counts, std::int64_t prompt_chars,
                            std::int64_t completion_chars) {
  // No text, nothing to count; parts the upstream named are its own.
  if (completion_chars <= 0 || counts.prompt > 0 || counts.completion > 0) return;
  const std::int64_t completion = estimate_token_usage_from_text(completion_chars);
  if (counts.total > 0) {
    // The upstream's total stands; only its split is ours.
    counts.completion = std::min(counts.total, completion);
    counts.prompt = counts.total - counts.completion;
    return;
  }
  counts.prompt = prompt_chars > 0 ? estimate_token_usage_from_text(prompt_chars) : 0;
  counts.completion = completion;
  counts.total = checked_add(counts.prompt, counts.completion);
}

std::optional<std::string> safe_upstream_error_code(const json& body) {
  if (!body.is_object()) return std::nullopt;
  std::vector<const json*> candidates;
  if (const auto error = body.find("error"); error != body.end() && error->is_object()) {
    for (const char* name : {"code", "type"}) {
      if (const auto it = error->find(name); it != error->end()) candidates.push_back(&*it);
    }
  }
  if (const auto code = body.find("code"); code != body.end()) candidates.push_back(&*code);
  for (const json* candidate : candidates) {
    if (!candidate->is_string()) continue;
    std::string code =
        protocol::ascii_lower(protocol::ascii_trim(candidate->get_ref<const std::string&>()));
    std::replace(code.begin(), code.end(), '-', '_');
    if (safe_code_shape(code) &&
        std::find(kSafeUpstreamErrorCodes.begin(), kSafeUpstreamErrorCodes.end(), code) !=
            kSafeUpstreamErrorCodes.end()) {
      return code;
    }
  }
  return std::nullopt;
}

std::string safe_upstream_error(const json& body) {
  const auto code = safe_upstream_error_code(body);
  return code ? std::string(kUpstreamError) + ": " + *code : std::string(kUpstreamError);
}

// ---- UpstreamStream ---------------------------------------------------------

struct UpstreamStream::Impl : std::enable_shared_from_this<UpstreamStream::Impl> {
  UpstreamStreamState state;
  UsageCounts usage;
  // A live stream; null for the fake upstream, which plays `pieces`.
  std::unique_ptr<platform::HttpStream> answer;
  std::vector<std::string> pieces;
  std::size_t next_piece = 0;
  std::size_t max_line_bytes = 0;
  // The fake upstream names its own counts, and its answer is always whole.
  bool from_provider = false;
  bool finished = false;
  // The provider said its answer is whole ("[DONE]" or a finish reason).
  bool whole = false;
  // The first event's text, read before the stream was handed over.
  std::optional<std::string> first_text;

  // Read by events, the loop and the stream's owner meet here: everything
  // above and below is guarded by mu from read_by_events() on.
  std::mutex mu;
  std::shared_ptr<platform::BodyReading> reading;
  std::shared_ptr<UpstreamPieces> reader;
  platform::LineSplitter lines;
  // The reader is paused while it asked for more pauses than it resumed.
  std::uint64_t pauses = 0;
  std::uint64_t resumes = 0;

  // The transport's events, passed on to the stream.
  class Body final : public platform::BodyEvents {
   public:
    explicit Body(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
    bool on_block(std::string_view block) override { return impl_->take_block(block); }
    void on_end(std::exception_ptr failure) override { impl_->take_end(std::move(failure)); }

   private:
    std::shared_ptr<Impl> impl_;
  };

  void finish() noexcept {
    if (finished) return;
    finished = true;
    if (from_provider) {
      try {
        state.usage_estimated = usage.prompt == 0 && usage.completion == 0;
        estimate_missing_usage(usage, state.prompt_char_count, state.text_char_count);
        copy_usage();
      } catch (const protocol::ValueError&) {
        // Counts past int64_t are no estimate; the upstream's stand.
      }
    }
    if (answer) {
      answer->close();
      answer.reset();
    }
    if (reading) {
      reading->close();
      reading.reset();
    }
    reader.reset();
  }

  std::optional<std::string> next_text() {
    if (!answer) {
      if (next_piece < pieces.size()) return std::move(pieces[next_piece++]);
      return std::nullopt;
    }
    if (first_text) return std::exchange(first_text, std::nullopt);
    while (true) {
      std::optional<std::string> line;
      try {
        line = answer->next_line(max_line_bytes);
      } catch (const platform::HttpClientError&) {
        if (whole) return std::nullopt;
        throw;
      }
      if (!line) break;
      if (auto text = read_line(*line); text && !text->empty()) return text;
    }
    if (!whole) throw_cut();
    return std::nullopt;
  }

  [[noreturn]] static void throw_cut() {
    throw platform::HttpClientError(platform::HttpClientError::Kind::kIncomplete,
                                    "upstream stream ended before the provider ended it");
  }

  // Once the provider said its answer is whole, a connection that breaks
  // off (or a line past the cap) after it takes nothing away: the answer
  // ends cleanly. Anything else still fails it.
  std::exception_ptr past_the_end(std::exception_ptr failure) const {
    if (failure && whole && platform::is_http_client_error(failure)) return nullptr;
    return failure;
  }

  // Reads up to the stream's first event, so an answer that holds none (an
  // empty or garbage body) fails before the call's answer begins. Its text,
  // if any, is the first piece.
  void read_first_event() {
    while (auto line = answer->next_line(max_line_bytes)) {
      bool event = false;
      auto text = read_line(*line, &event);
      if (!event) continue;
      if (text && !text->empty()) first_text = std::move(text);
      return;
    }
    throw UpstreamStreamUnsupported();
  }

  void count(const std::string& text) {
    state.text_char_count = checked_add(
        state.text_char_count, static_cast<std::int64_t>(protocol::utf8_code_points(text)));
  }

  void start_events(std::shared_ptr<UpstreamPieces> to) {
    std::vector<std::string> given;
    std::unique_ptr<platform::HttpStream> live;
    std::exception_ptr failure;
    bool ended = false;
    {
      std::lock_guard lock(mu);
      if (finished) return;
      if (answer) {
        live = std::move(answer);
        reader = to;
        lines = live->take_lines();
        if (first_text) {
          count(*first_text);
          given.push_back(std::exchange(first_text, std::nullopt).value());
        }
        // The block the first event came in may hold more of them, and
        // nothing may follow it but the end.
        try {
          while (auto line = lines.next(max_line_bytes)) take_text(*line, given);
        } catch (...) {
          failure = past_the_end(std::current_exception());
          ended = true;
          finish();
        }
      } else {
        // The fake upstream: every piece at once.
        for (; next_piece < pieces.size(); ++next_piece) {
          count(pieces[next_piece]);
          given.push_back(std::move(pieces[next_piece]));
        }
        finish();
      }
    }
    give(*to, std::move(given));
    if (!live || ended) return to->on_end(std::move(failure));
    {
      // Closed meanwhile: the answer closes as it goes.
      std::lock_guard lock(mu);
      if (finished) return;
    }
    auto opened =
        platform::read_by_events(std::move(live), std::make_shared<Body>(shared_from_this()));
    bool paused = false;
    {
      std::lock_guard lock(mu);
      // Closed, or ended by a failure, before the reading was kept.
      if (finished) return opened->close();
      reading = opened;
      paused = pauses > resumes;
    }
    // A resume that came before the reading was kept reached no transfer,
    // which may have been refused a block meanwhile: a resume too many is
    // harmless, a lost one stalls the stream.
    if (!paused) opened->resume();
  }

  void resume() {
    std::shared_ptr<platform::BodyReading> held;
    {
      std::lock_guard lock(mu);
      ++resumes;
      held = reading;
    }
    if (held) held->resume();
  }

 private:
  // Hands `texts` on, and notes the pause it may ask for.
  void give(UpstreamPieces& to, std::vector<std::string> texts) {
    if (texts.empty() || to.on_pieces(std::move(texts))) return;
    std::lock_guard lock(mu);
    ++pauses;
  }

  void take_text(std::string_view line, std::vector<std::string>& texts) {
    if (auto text = read_line(line); text && !text->empty()) {
      count(*text);
      texts.push_back(std::move(*text));
    }
  }

  bool take_block(std::string_view block) {
    std::vector<std::string> texts;
    std::exception_ptr failure;
    bool ended = false;
    std::shared_ptr<UpstreamPieces> to;
    {
      std::lock_guard lock(mu);
      if (finished) return true;
      if (pauses > resumes) return false;
      try {
        lines.feed(block);
        while (auto line = lines.next(max_line_bytes)) take_text(*line, texts);
      } catch (...) {
        // An over-long line, a usage that does not read or the provider's
        // error event ends the stream as it would end next(): the pieces
        // before it still count.
        failure = past_the_end(std::current_exception());
        ended = true;
      }
      to = reader;
      if (ended) finish();
    }
    if (to) give(*to, std::move(texts));
    if (ended && to) to->on_end(std::move(failure));
    return true;
  }

  void take_end(std::exception_ptr failure) {
    std::vector<std::string> texts;
    std::shared_ptr<UpstreamPieces> to;
    {
      std::lock_guard lock(mu);
      if (finished) return;
      if (failure) {
        // The unfinished last line of a transfer that broke off is never
        // read.
        failure = past_the_end(std::move(failure));
      } else {
        try {
          if (auto last = lines.last(max_line_bytes)) take_text(*last, texts);
          if (!whole) throw_cut();
        } catch (...) {
          failure = past_the_end(std::current_exception());
        }
      }
      to = reader;
      finish();
    }
    if (!to) return;
    if (!texts.empty()) to->on_pieces(std::move(texts));
    to->on_end(std::move(failure));
  }

  std::optional<std::string> read_line(std::string_view line, bool* event = nullptr) {
    auto read = read_stream_line(line, usage);
    copy_usage();
    if (read.error) throw UpstreamErrorAnswer(502, std::move(*read.error));
    if (read.ends) whole = true;
    if (event != nullptr) *event = read.event;
    return std::move(read.text);
  }

  void copy_usage() {
    state.token_usage_prompt = usage.prompt;
    state.token_usage_completion = usage.completion;
    state.token_usage_cached = usage.cached;
    state.token_usage = usage.total;
    state.usage_out_of_range = usage.out_of_range;
  }
};

UpstreamStream::UpstreamStream(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
UpstreamStream::UpstreamStream(UpstreamStream&&) noexcept = default;

UpstreamStream& UpstreamStream::operator=(UpstreamStream&& other) noexcept {
  if (this != &other) {
    close();
    impl_ = std::move(other.impl_);
  }
  return *this;
}

UpstreamStream::~UpstreamStream() { close(); }

const UpstreamStreamState& UpstreamStream::state() const { return impl_->state; }

std::optional<std::string> UpstreamStream::next() {
  if (!impl_ || impl_->finished) return std::nullopt;
  try {
    auto text = impl_->next_text();
    if (!text) {
      impl_->finish();
      return std::nullopt;
    }
    impl_->count(*text);
    return text;
  } catch (...) {
    // Whatever failed, the stream is over: settle it, then let the caller
    // see the failure as it was raised.
    impl_->finish();
    throw;
  }
}

void UpstreamStream::read_by_events(std::shared_ptr<UpstreamPieces> reader) {
  if (impl_) impl_->start_events(std::move(reader));
}

void UpstreamStream::resume() {
  if (impl_) impl_->resume();
}

void UpstreamStream::close() {
  if (!impl_) return;
  std::lock_guard lock(impl_->mu);
  impl_->finish();
}

// ---- UpstreamClient ---------------------------------------------------------

struct UpstreamClient::Call {
  std::string url;
  std::string api_key;
  nlohmann::ordered_json payload;
  json receipt_claim;
  // A URL from an operator, a channel, a caller or a Tessaron key: https
  // only and under the address policy.
  bool policed = false;
};

UpstreamClient::UpstreamClient(const settings::Settings& settings, TokenBroker& broker,
                               platform::HttpTransport& transport, platform::AddressPolicy policy,
                               platform::Clock& clock, UpstreamLimits limits, std::stop_token stop)
    : settings_(settings),
      broker_(broker),
      transport_(transport),
      policy_(std::move(policy)),
      clock_(clock),
      limits_(limits),
      stop_(std::move(stop)) {}

UpstreamClient::Call UpstreamClient::build_call(const UpstreamChatRequest& request, bool stream) {
  std::optional<std::string_view> channel;
  if (given(request.channel_id)) channel = *request.channel_id;

  std::string upstream_model = request.model_alias;
  std::optional<store::ChannelModelRouteRow> route;
  if (channel) route = broker_.resolve_channel_model_route(*channel, request.model_alias);
  if (route) {
    upstream_model = route->upstream_model;
  } else if (protocol::is_byok_model_alias(request.model_alias, protocol::ByokCase::folded)) {
    const auto credential = broker_.account_upstream_credential(request.account_id);
    if (TokenBroker::account_credential_applies(credential, request.model_alias) &&
        !credential->upstream_model.empty()) {
      upstream_model = credential->upstream_model;
    }
  }

  Call call;
  if (given(request.tessaron_key_upstream_url) && given(request.tessaron_key_upstream_api_key)) {
    call.api_key = *request.tessaron_key_upstream_api_key;
    call.url = normalize_chat_url(*request.tessaron_key_upstream_url);
    call.policed = true;
  } else {
    call.api_key =
        given(request.client_upstream_api_key)
            ? *request.client_upstream_api_key
            : broker_.resolve_upstream_key(request.account_id, request.model_alias, channel);
    if (given(request.client_upstream_base_url)) {
      if (!settings_.allow_client_upstream) {
        throw ClientUpstreamDisabled();
      }
      call.url = normalize_chat_url(*request.client_upstream_base_url);
      call.policed = true;
    } else if (const auto stored = broker_.resolve_upstream_base_url(
                   request.account_id, request.model_alias, channel)) {
      call.url = normalize_chat_url(*stored);
      call.policed = true;
    } else {
      std::string_view base = settings_.upstream_base_url;
      while (base.ends_with('/')) base.remove_suffix(1);
      std::string_view path = settings_.upstream_chat_path;
      while (path.starts_with('/')) path.remove_prefix(1);
      call.url = std::string(base) + "/" + std::string(path);
    }
  }

  auto messages = nlohmann::ordered_json::array();
  for (const auto& message : request.messages) {
    messages.push_back({{"role", message.role}, {"content", message.content}});
  }
  call.payload = {{"model", upstream_model},
                  {"messages", std::move(messages)},
                  {"max_tokens", request.max_tokens},
                  {"stream", stream}};
  if (request.temperature) call.payload["temperature"] = *request.temperature;
  if (stream) call.payload["stream_options"] = {{"include_usage", true}};

  call.receipt_claim = upstream_receipt_claim(
      request.request_id, upstream_model, request.request_ciphertext_hash,
      protocol::sha256_b64url(protocol::as_byte_view(call.url)),
      request.client_upstream_hash ? std::optional<std::string_view>(*request.client_upstream_hash)
                                   : std::nullopt);
  return call;
}

platform::HttpCall UpstreamClient::http_call(const Call& call) const {
  platform::HttpCall http;
  http.method = "POST";
  http.url = call.url;
  http.headers = {
      {"Authorization", "Bearer " + call.api_key},
      {"Content-Type", "application/json"},
      {std::string(RECEIPT_CLAIM_HEADER), receipt_claim_header_text(call.receipt_claim)},
  };
  http.body = protocol::compact_json_text(call.payload);
  http.connect_timeout = limits_.connect_timeout;
  http.idle_timeout = limits_.idle_timeout;
  http.max_body_bytes = limits_.max_body_bytes;
  http.stop = stop_;
  if (call.policed) {
    http.protocols = platform::AllowedProtocols::kHttpsOnly;
    http.address_policy = policy_;
  } else {
    http.protocols = platform::AllowedProtocols::kHttpAndHttps;
  }
  return http;
}

std::unique_ptr<platform::HttpStream> UpstreamClient::open_stream_answer(const Call& call) {
  auto http = http_call(call);
  // Its pieces are read by events once it has opened (see UpstreamStream).
  http.read_by_events = true;
  try {
    return transport_.open(http);
  } catch (const platform::HttpClientError& error) {
    throw_mapped(error);
  }
}

UpstreamResult UpstreamClient::complete_chat(const UpstreamChatRequest& request) {
  UpstreamResult result;
  if (settings_.fake_upstream) {
    FakeCompletion fake = fake_completion(request, clock_.unix_seconds());
    result.text = std::move(fake.text);
    result.raw = std::move(fake.raw);
    result.token_usage = fake.usage.total;
    result.token_usage_prompt = fake.usage.prompt;
    result.token_usage_completion = fake.usage.completion;
    result.receipt = std::move(fake.receipt);
    result.upstream_response_mode = std::string(RESPONSE_MODE_FAKE);
    return result;
  }

  const Call call = build_call(request, false);
  platform::HttpAnswer answer;
  try {
    answer = transport_.send(http_call(call));
  } catch (const platform::HttpClientError& error) {
    throw_mapped(error);
  }
  // Content and form first, whatever the status: a proxy's HTML error page
  // says nothing about the provider.
  const json body = contains_folded(content_type(answer.headers), "application/json")
                        ? protocol::parse_json_text(answer.body)
                        : json(json::value_t::discarded);
  if (body.is_discarded()) throw UpstreamNonJson();
  if (answer.status >= 400) {
    throw UpstreamErrorAnswer(answer.status,
                              answer.body.size() > limits_.max_error_body_bytes
                                  ? std::string(kUpstreamError)
                                  : safe_upstream_error(body),
                              provider_wait(answer.headers, clock_.unix_seconds()));
  }

  const json* content = nullptr;
  if (body.is_object()) {
    const auto choices = body.find("choices");
    if (choices != body.end() && choices->is_array() && !choices->empty() &&
        choices->front().is_object()) {
      const auto message = choices->front().find("message");
      if (message != choices->front().end() && message->is_object()) {
        const auto it = message->find("content");
        if (it != message->end() && it->is_string()) content = &*it;
      }
    }
  }
  if (!content) throw UpstreamSchemaUnsupported();
  result.text = content->get<std::string>();

  UsageCounts usage;
  if (const auto it = body.find("usage"); it != body.end() && it->is_object())
    merge_usage(*it, usage);
  estimate_missing_usage(usage, prompt_char_count(request),
                         static_cast<std::int64_t>(protocol::utf8_code_points(result.text)));
  result.token_usage = usage.total;
  result.token_usage_prompt = usage.prompt;
  result.token_usage_completion = usage.completion;
  result.token_usage_cached = usage.cached;
  result.usage_out_of_range = usage.out_of_range;

  result.receipt = parse_upstream_receipt(answer.headers, call.receipt_claim, settings_);
  if (settings_.require_upstream_receipt && result.receipt.status != RECEIPT_STATUS_VERIFIED) {
    throw UpstreamReceiptRequired();
  }
  result.raw = std::move(answer.body);
  return result;
}

UpstreamStream UpstreamClient::open_chat_stream(const UpstreamChatRequest& request) {
  auto impl = std::make_shared<UpstreamStream::Impl>();
  if (settings_.fake_upstream) {
    FakeCompletion fake = fake_completion(request, clock_.unix_seconds());
    impl->pieces = protocol::chunk_text(fake.text);
    impl->state.receipt = std::move(fake.receipt);
    impl->state.token_usage = fake.usage.total;
    impl->state.token_usage_prompt = fake.usage.prompt;
    impl->state.token_usage_completion = fake.usage.completion;
    impl->state.streaming_mode = std::string(STREAM_MODE_FAKE);
    return UpstreamStream(std::move(impl));
  }

  Call call = build_call(request, true);
  auto answer = open_stream_answer(call);
  bool without_usage_options = false;
  if (answer->status() >= 400) {
    const int status = answer->status();
    const auto wait = provider_wait(answer->headers(), clock_.unix_seconds());
    const std::string error = stream_error_text(*answer, limits_.max_error_body_bytes);
    const bool retry = status == 400 &&
                       std::find(kRetryWithoutUsageOptions.begin(), kRetryWithoutUsageOptions.end(),
                                 error) != kRetryWithoutUsageOptions.end();
    if (!retry) throw UpstreamErrorAnswer(status, error, wait);
    call.payload.erase("stream_options");
    without_usage_options = true;
    answer = open_stream_answer(call);
    if (answer->status() >= 400) {
      const int again = answer->status();
      const auto wait = provider_wait(answer->headers(), clock_.unix_seconds());
      throw UpstreamErrorAnswer(again, stream_error_text(*answer, limits_.max_error_body_bytes),
                                wait);
    }
  }

  impl->state.receipt = parse_upstream_receipt(answer->headers(), call.receipt_claim, settings_);
  if (settings_.require_upstream_receipt && impl->state.receipt.status != RECEIPT_STATUS_VERIFIED) {
    answer->close();
    throw UpstreamReceiptRequired();
  }
  if (without_usage_options)
    impl->state.streaming_mode = std::string(STREAM_MODE_WITHOUT_USAGE_OPTIONS);
  // A redirect (never followed), another content type or a body without
  // one event is no answer to the call, as it is on the whole road.
  const std::string type = protocol::ascii_lower(content_type(answer->headers()));
  const bool stream_type = type.find("text/event-stream") != std::string::npos ||
                           type.find("application/x-ndjson") != std::string::npos ||
                           type.find("application/json") != std::string::npos;
  if (answer->status() < 200 || answer->status() >= 300 || !stream_type) {
    answer->close();
    throw UpstreamStreamUnsupported();
  }
  impl->max_line_bytes = limits_.max_line_bytes;
  impl->state.prompt_char_count = prompt_char_count(request);
  impl->from_provider = true;
  impl->answer = std::move(answer);
  try {
    impl->read_first_event();
  } catch (const platform::HttpClientError& error) {
    impl->finish();
    throw_mapped(error);
  } catch (...) {
    impl->finish();
    throw;
  }
  return UpstreamStream(std::move(impl));
}

}  // namespace tessaron::relay::services
