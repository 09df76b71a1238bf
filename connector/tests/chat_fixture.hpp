#pragma once

// Chat road tests: a connector application whose outgoing calls reach the
// loopback fakes, called through its router; streamed answers are run on the
// test thread through a writer that keeps every piece.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "connector/tests/app_fixture.hpp"
#include "platform/http_client.hpp"

namespace tessaron::connector::testing {

// A monotonic clock that only the test moves; any thread may read it.
class ManualClock {
 public:
  std::chrono::steady_clock::time_point now() const {
    return std::chrono::steady_clock::time_point(std::chrono::milliseconds(ms_.load()));
  }
  void advance(std::chrono::milliseconds by) { ms_ += by.count(); }
  std::function<std::chrono::steady_clock::time_point()> seam() {
    return [this] { return now(); };
  }

 private:
  std::atomic<std::int64_t> ms_{1'000'000};
};

class CollectingWriter final : public platform::StreamWriter {
 public:
  void start() override { started = true; }
  void write(std::string_view piece) override {
    started = true;
    {
      std::lock_guard lock(sync_->mu);
      pieces.emplace_back(piece);
    }
    sync_->written.notify_all();
    if (on_write) on_write(piece);
  }
  // For another thread: waits until at least `count` pieces were written;
  // false when that did not happen within `limit`.
  bool wait_for_pieces(std::size_t count, std::chrono::milliseconds limit) {
    std::unique_lock lock(sync_->mu);
    return sync_->written.wait_for(lock, limit, [&] { return pieces.size() >= count; });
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
      // A closing usage chunk has no choice, an error event no choices.
      if (!e.contains("choices") || e["choices"].empty()) continue;
      const auto& delta = e["choices"][0]["delta"];
      if (delta.contains("content")) all += delta["content"].get<std::string>();
    }
    return all;
  }
  bool ends_with_done() const { return !pieces.empty() && pieces.back() == "data: [DONE]\n\n"; }

  std::vector<std::string> pieces;
  bool started = false;
  bool aborted = false;
  // Called on the producer's thread after each piece is kept.
  std::function<void(std::string_view piece)> on_write;

 private:
  struct Sync {
    std::mutex mu;
    std::condition_variable written;
  };
  std::shared_ptr<Sync> sync_ = std::make_shared<Sync>();  // keeps the writer movable
};

inline void run_stream(platform::Response& response, CollectingWriter& writer) {
  auto producer = response.take_producer();
  if (producer) producer(writer);
}

inline CollectingWriter run_stream(platform::Response& response) {
  CollectingWriter writer;
  run_stream(response, writer);
  return writer;
}

// A call as the server answers it: a stream runs through `writer`, and one
// whose producer fails before its head went out is replaced by the error
// answer the router makes of the failure, as the server does.
inline platform::Response streamed_call(const platform::Router& router, Call c,
                                        CollectingWriter& writer) {
  auto request = request_of(std::move(c));
  auto response = router.handle(request);
  auto producer = response.take_producer();
  if (!producer) return response;
  try {
    producer(writer);
  } catch (...) {
    if (writer.head_sent()) throw;
    // The server keeps the head's own headers (the call's id among them).
    auto error = router.error_response(std::current_exception(), request);
    for (const auto& h : response.headers().items()) {
      if (h.name != "Content-Type") error.headers().set_default(h.name, h.value);
    }
    return error;
  }
  return response;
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
