#pragma once

// Chat road tests: a connector application whose outgoing calls reach the
// loopback fakes, called through its router; streamed answers are run on the
// test thread through a writer that keeps every piece.

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "connector/tests/app_fixture.hpp"
#include "platform/http_client.hpp"

namespace tessaron::connector::testing {

class CollectingWriter final : public platform::StreamWriter {
 public:
  void start() override { started = true; }
  void write(std::string_view piece) override {
    started = true;
    pieces.emplace_back(piece);
    arrivals.push_back(std::chrono::steady_clock::now());
  }
  void abort() override { aborted = true; }
  bool head_sent() const override { return started; }

  std::string text() const {
    std::string all;
    for (const auto& p : pieces) all += p;
    return all;
  }
  // The JSON of every "data: {...}" event; "[DONE]" is left out.
  std::vector<nlohmann::json> events() const {
    std::vector<nlohmann::json> out;
    for (const auto& p : pieces) {
      if (!p.starts_with("data: {")) continue;
      out.push_back(nlohmann::json::parse(p.substr(6)));
    }
    return out;
  }
  // The delta contents joined.
  std::string content() const {
    std::string all;
    for (const auto& e : events()) {
      const auto& delta = e["choices"][0]["delta"];
      if (delta.contains("content")) all += delta["content"].get<std::string>();
    }
    return all;
  }
  bool ends_with_done() const { return !pieces.empty() && pieces.back() == "data: [DONE]\n\n"; }

  std::vector<std::string> pieces;
  std::vector<std::chrono::steady_clock::time_point> arrivals;
  bool started = false;
  bool aborted = false;
};

inline CollectingWriter run_stream(platform::Response& response) {
  CollectingWriter writer;
  auto producer = response.take_producer();
  if (producer) producer(writer);
  return writer;
}

inline Call chat_call(const nlohmann::json& body, std::vector<platform::Header> headers = {}) {
  return Call{.method = "POST",
              .target = "/v1/chat/completions",
              .headers = std::move(headers),
              .body = body.dump()};
}

inline nlohmann::json last_exchange(const ConnectorApp& app) {
  return nlohmann::json::parse(app.runtime->exchanges().snapshot().dump())["last_exchange"];
}
inline nlohmann::json exchange_log(const ConnectorApp& app) {
  return nlohmann::json::parse(app.runtime->exchanges().snapshot().dump())["exchange_log"];
}
inline nlohmann::json metrics(const ConnectorApp& app) {
  return nlohmann::json::parse(app.runtime->exchanges().metrics().dump());
}

// Lets a test act on the runtime between the calls a road makes: `before`
// sees every call before the network does.
class HookedTransport final : public platform::HttpTransport {
 public:
  std::function<void(const platform::HttpCall&)> before;
  // Rewrites a whole answer body of the calls it matches (re-framing tests).
  std::function<bool(const platform::HttpCall&)> reframe_when;
  std::function<std::vector<std::string>(const std::string& body)> reframe;

  std::unique_ptr<platform::HttpStream> open(const platform::HttpCall& call) override {
    if (before) before(call);
    auto stream = real_.open(call);
    if (!reframe_when || !reframe_when(call)) return stream;
    auto body = stream->read_all(64 * 1024 * 1024);
    platform::ScriptedTransport scripted;
    scripted.push(
        {.status = stream->status(), .headers = stream->headers(), .blocks = reframe(body)});
    return scripted.open(call);
  }

 private:
  platform::CurlTransport real_;
};

}  // namespace tessaron::connector::testing
