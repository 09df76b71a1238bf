#pragma once

// A stand-in for a user's own OpenAI-compatible provider on a loopback port:
// POST /v1/chat/completions answers JSON, an event stream (with or without
// its "[DONE]", cut off after k events, slowed down) or an error, by script.
// Every request is recorded.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/http.hpp"
#include "test_support/fake_relay.hpp"

namespace tessaron::testing {

class FakeProvider {
 public:
  struct Script {
    int status = 200;
    std::string content_type = "application/json";
    std::string body =
        R"({"id":"chatcmpl-1","object":"chat.completion","choices":[{"index":0,"message":{"role":"assistant","content":"provider answer"},"finish_reason":"stop"}],"usage":{"prompt_tokens":3,"completion_tokens":2,"total_tokens":5}})";
    // When set, the answer is these blocks as an event stream (content type
    // `content_type` unless left at JSON, then text/event-stream).
    std::optional<std::vector<std::string>> stream_blocks = {};
    // Blocks only for a request whose payload asks for a stream; the others
    // get `body`, as a real provider answers.
    bool follow_payload = false;
    // The transfer breaks off after this many blocks.
    std::optional<std::size_t> cut_after = {};
    std::chrono::milliseconds block_delay{0};
    // Produces the stream instead of `stream_blocks` (large bodies): called
    // with a sink until it returns false.
    std::function<bool(const std::function<void(std::string_view)>& write)> generate = {};
    // Extra answer headers, sent as given (any bytes but CR, LF and NUL).
    std::vector<platform::Header> headers = {};
  };

  FakeProvider();
  ~FakeProvider();
  FakeProvider(const FakeProvider&) = delete;
  FakeProvider& operator=(const FakeProvider&) = delete;

  std::string base_url() const;  // http://127.0.0.1:<port>/v1
  void set_script(Script script);
  std::vector<FakeRelay::Received> received() const;

  // "data: " + the JSON of one delta event + "\n\n".
  static std::string delta_event(std::string_view text);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tessaron::testing
