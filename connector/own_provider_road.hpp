#pragma once

// The own-provider road: the tool's chat request goes straight to the user's
// own OpenAI-compatible provider with the user's key, and the answer comes
// back as it came (JSON whole, a stream byte for byte). Nothing is sealed;
// the exchange log says the prompt reached the provider in the clear.

#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "connector/chat_call.hpp"
#include "connector/connector_runtime.hpp"
#include "platform/http.hpp"

namespace tessaron::connector {

inline constexpr std::string_view kMessagesArrayDetail = "messages must be a non-empty array";
inline constexpr std::string_view kProviderUnreachableDetail =
    "无法连接模型厂商，请检查 Base URL 和本机网络。";
inline constexpr std::string_view kProviderUnreadableDetail = "模型厂商返回了无法识别的响应。";
inline constexpr std::string_view kProviderNoStreamDetail = "模型厂商未返回原生流式响应";
inline constexpr std::string_view kProviderStreamCutDetail = "模型厂商流式连接中断";

// local_byok_payload: the tool's object with every key kept, `model` set to
// the provider model, `stream` made a boolean and `secure_relay` removed.
nlohmann::ordered_json local_byok_payload(const nlohmann::ordered_json& body,
                                          const std::string& provider_model);

// The code of the provider's `error` (else its type) when it is a plain
// token of 1 to 80 letters, digits, dots, underscores and hyphens.
std::optional<std::string> provider_error_code(const nlohmann::json& body);

// The `message` of the provider's `error`, made safe (secrets redacted, a
// piece that still names one dropped, long texts cut); none without one.
std::optional<std::string> provider_error_message(const nlohmann::json& body);

// provider_error_detail: status, the answer's error code when it is a plain
// token, and the hint of the status.
std::string provider_error_detail(int status, const nlohmann::json& body);

// safe_provider_usage: the non-negative integer token counts of `usage`, or
// none.
std::optional<nlohmann::ordered_json> safe_provider_usage(const nlohmann::json& body);

// Counts the events of a passing stream without holding it: only the start
// of the current line is kept, so one endless line cannot grow memory. A run
// of blanks is kept as one, so padding between "data:" and "[DONE]" cannot
// push the marker out of that start.
class SseLineWatch {
 public:
  void feed(std::string_view block);
  std::int64_t events() const { return events_; }
  bool done() const { return done_; }
  // The line ends that close what the bytes so far left open, as the tool's
  // reader splits them (CR, LF or CR LF): two after a line under way, one
  // after the last line of an event not yet ended (two when that line ended
  // in a lone CR, which the first LF only completes), none after an ended
  // event. An event added after them starts on a line and in an event of
  // its own.
  std::string_view open_event_end() const;

 private:
  void end_line();
  void follow_framing(char c);
  std::string head_;  // the current line's first bytes, blank runs as one blank
  bool blank_pending_ = false;
  bool long_line_ = false;
  std::int64_t events_ = 0;
  bool done_ = false;
  // Where the tool's reader stands in the framing.
  bool line_open_ = false;
  bool event_open_ = false;
  bool after_cr_ = false;  // an LF next would end no line: it completes CR LF
};

// The own-provider branch after the readiness test. `body` keeps the tool's
// key order.
platform::Response own_provider_chat_completion(const std::shared_ptr<ConnectorRuntime>& runtime,
                                                const nlohmann::ordered_json& body,
                                                const ToolIdentity& identity);

}  // namespace tessaron::connector
