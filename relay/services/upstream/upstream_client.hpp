#pragma once

// The relay's one outgoing call per chat request: an OpenAI-compatible chat
// completion, whole or streamed. It picks the URL and key (with the token
// broker), sends the receipt claim, maps every transport and provider
// failure to an UpstreamCallError with a fixed detail that never repeats
// provider text, reads text and token usage out of both answer forms, and
// caps what a provider can make the relay hold. The fake upstream answers
// locally and makes no call.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.hpp"
#include "platform/http_client.hpp"
#include "protocol/secure_chat_models.hpp"
#include "relay/services/upstream/upstream_receipt.hpp"
#include "relay/settings/relay_settings.hpp"

namespace tessaron::relay::services {

struct UsageCounts;

class TokenBroker;

inline constexpr std::string_view UPSTREAM_TIMEOUT_DETAIL = "upstream request timeout";
inline constexpr std::string_view UPSTREAM_REQUEST_FAILED_DETAIL = "upstream request failed";
inline constexpr std::string_view UPSTREAM_NON_JSON_DETAIL =
    "upstream returned non-json response; check RELAY_UPSTREAM_BASE_URL and "
    "RELAY_UPSTREAM_CHAT_PATH";
inline constexpr std::string_view UPSTREAM_SCHEMA_UNSUPPORTED_DETAIL =
    "upstream response schema is unsupported";
inline constexpr std::string_view UPSTREAM_USAGE_UNREADABLE_DETAIL = "upstream usage is unreadable";
inline constexpr std::string_view UPSTREAM_STREAM_UNSUPPORTED_DETAIL =
    "upstream streaming response is unsupported";
inline constexpr std::string_view UPSTREAM_RECEIPT_REQUIRED_DETAIL =
    "upstream receipt is required but was not verified";
inline constexpr std::string_view CLIENT_UPSTREAM_DISABLED_DETAIL = "client upstream is disabled";

inline constexpr std::string_view RESPONSE_MODE_NON_STREAMING = "non_streaming_upstream_completion";
inline constexpr std::string_view RESPONSE_MODE_FAKE = "fake_upstream_completion";
inline constexpr std::string_view STREAM_MODE_NATIVE = "native_upstream_stream";
inline constexpr std::string_view STREAM_MODE_WITHOUT_USAGE_OPTIONS =
    "native_upstream_stream_without_usage_options";
inline constexpr std::string_view STREAM_MODE_FAKE = "simulated_fake_upstream_stream";

inline constexpr std::string_view FAKE_RECEIPT_KEY_ID = "fake-upstream-receipt";
inline constexpr std::string_view FAKE_UPSTREAM_URL_HASH = "fake-upstream";

// What a provider may make one call hold. Tests shorten the time-outs; the
// values are never read from the environment.
struct UpstreamLimits {
  std::chrono::milliseconds connect_timeout{60'000};
  // Longest silence while the answer is awaited or read.
  std::chrono::milliseconds idle_timeout{60'000};
  std::size_t max_body_bytes = 16 * 1024 * 1024;  // a whole answer
  std::size_t max_line_bytes = 1024 * 1024;       // one stream line
  // An error body past this has no safe code; it is never passed on.
  std::size_t max_error_body_bytes = 64 * 1024;
};

struct UpstreamChatRequest {
  std::string account_id;
  std::optional<std::string> channel_id;
  std::string model_alias;  // the sealed request's
  std::vector<protocol::ChatMessage> messages;
  std::int64_t max_tokens = 0;
  std::optional<double> temperature;
  std::string request_id;
  std::string request_ciphertext_hash;
  std::optional<std::string> client_upstream_hash;
  // Sealed into the chat payload by the caller (secret: never logged).
  std::optional<std::string> client_upstream_base_url;
  std::optional<std::string> client_upstream_api_key;
  // From a tnk_ Tessaron key (secret: never logged).
  std::optional<std::string> tessaron_key_upstream_url;
  std::optional<std::string> tessaron_key_upstream_api_key;
};

struct UpstreamResult {
  std::string text;
  std::string raw;  // the provider's JSON body as received
  std::int64_t token_usage = 0;
  UpstreamReceipt receipt;
  std::int64_t token_usage_prompt = 0;
  std::int64_t token_usage_completion = 0;
  std::int64_t token_usage_cached = 0;
  // A count the upstream gave was outside what a call can use.
  bool usage_out_of_range = false;
  std::string upstream_response_mode{RESPONSE_MODE_NON_STREAMING};
};

struct UpstreamStreamState {
  UpstreamReceipt receipt;
  std::int64_t token_usage = 0;
  std::int64_t token_usage_prompt = 0;
  std::int64_t token_usage_completion = 0;
  std::int64_t token_usage_cached = 0;
  std::int64_t text_char_count = 0;    // code points yielded
  std::int64_t prompt_char_count = 0;  // code points of the request's messages
  // The upstream named no prompt or completion count: the ones here are
  // the relay's estimate.
  bool usage_estimated = false;
  // A count the upstream gave was outside what a call can use.
  bool usage_out_of_range = false;
  std::string streaming_mode{STREAM_MODE_NATIVE};
};

// What a stream read by events is told (UpstreamStream::read_by_events).
// Calls come one at a time, on the transport's event loop.
class UpstreamPieces {
 public:
  virtual ~UpstreamPieces() = default;
  // The text pieces of what just arrived, in order (never none). False asks
  // for nothing more until UpstreamStream::resume(), once for each false
  // (a resume that comes before the false was given still counts).
  virtual bool on_pieces(std::vector<std::string> pieces) = 0;
  // The end: clean (null), or the failure as next() would have raised it.
  // state() is final from here.
  virtual void on_end(std::exception_ptr failure) = 0;
};

// An open stream of text pieces. next() blocks until the next piece (run it
// on the route's stream thread) and gives nothing at the end; or
// read_by_events() hands every piece to a reader as it comes, so no thread
// waits on the provider. Whatever ends it (the end, an error, close() or
// destruction), the usage estimate and the close of the connection happen
// exactly once; state() is final from then on. Once the stream has
// started, transport failures leave it as the HTTP client raised them.
// The answer is whole only once the provider says so ("[DONE]" or a finish
// reason): a body that ends before that fails as a transfer cut off
// (HttpClientError kIncomplete), and the provider's error event fails it as
// UpstreamErrorAnswer (502, its safe text). Past that end, a transfer that
// breaks off ends the stream cleanly.
class UpstreamStream {
 public:
  UpstreamStream(UpstreamStream&&) noexcept;
  UpstreamStream& operator=(UpstreamStream&&) noexcept;
  ~UpstreamStream();

  const UpstreamStreamState& state() const;
  std::optional<std::string> next();
  // Instead of next(): the pieces come to `reader` on the transport's
  // event loop (the first one, read when the stream opened, and the fake
  // upstream's, before this returns).
  void read_by_events(std::shared_ptr<UpstreamPieces> reader);
  // After on_pieces asked for a pause. Safe from any thread.
  void resume();
  // Safe from any thread while read by events; nothing is told after it.
  void close();

 private:
  friend class UpstreamClient;
  struct Impl;
  explicit UpstreamStream(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

class UpstreamClient {
 public:
  // Calls to a URL given by an operator, a channel, a caller or a Tessaron
  // key carry `policy` and go over https only; the relay's configured URL is
  // called as configured. Everything given must outlive the client. A stop
  // requested on `stop` ends every call still waiting on its provider as a
  // 503 (Retry-After), so a relay that stops answers them instead of
  // dropping them.
  UpstreamClient(const settings::Settings& settings, TokenBroker& broker,
                 platform::HttpTransport& transport, platform::AddressPolicy policy,
                 platform::Clock& clock, UpstreamLimits limits = {}, std::stop_token stop = {});

  UpstreamResult complete_chat(const UpstreamChatRequest& request);
  UpstreamStream open_chat_stream(const UpstreamChatRequest& request);

  // The broker that picks this client's keys, for callers that label a
  // call with the same rules.
  TokenBroker& broker() const { return broker_; }

 private:
  struct Call;
  Call build_call(const UpstreamChatRequest& request, bool stream);
  platform::HttpCall http_call(const Call& call) const;
  std::unique_ptr<platform::HttpStream> open_stream_answer(const Call& call);

  const settings::Settings& settings_;
  TokenBroker& broker_;
  platform::HttpTransport& transport_;
  platform::AddressPolicy policy_;
  platform::Clock& clock_;
  UpstreamLimits limits_;
  std::stop_token stop_;
};

// A number, or the text of a whole number, cut toward zero; absent for
// anything else and for values outside int64_t. Every usage and cached-token
// count is read through it.
std::optional<std::int64_t> read_whole_number(const nlohmann::json& value);

// max(1, count / 2): the relay's estimate of the tokens of a text.
std::int64_t estimate_token_usage_from_text(std::int64_t char_count);

// Code points of the request's messages, the text its prompt is estimated
// from.
std::int64_t prompt_char_count(const UpstreamChatRequest& request);

// An answer whose upstream named no prompt or completion count is counted
// by the relay's estimate of each (a total the upstream named is kept and
// split), so the parts always add up to the total billed.
void estimate_missing_usage(UsageCounts& counts, std::int64_t prompt_chars,
                            std::int64_t completion_chars);

// One of the 17 safe codes, from the error's code or type or the body's own
// code; absent when none counts. Provider messages are never read.
std::optional<std::string> safe_upstream_error_code(const nlohmann::json& body);
// "upstream error: <code>", or "upstream error".
std::string safe_upstream_error(const nlohmann::json& body);

}  // namespace tessaron::relay::services
