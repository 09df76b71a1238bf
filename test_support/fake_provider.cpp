#include "test_support/fake_provider.hpp"

#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "protocol/json_text.hpp"

namespace tessaron::testing {

struct FakeProvider::Impl {
  mutable std::mutex mu;
  Script script;
  FakeRelay server;  // last: stops before the script goes away

  platform::Response serve(platform::Request& request) {
    Script s;
    {
      std::lock_guard lock(mu);
      s = script;
    }
    bool whole = !s.stream_blocks && !s.generate;
    if (s.follow_payload) {
      auto payload = nlohmann::json::parse(request.body(), nullptr, /*allow_exceptions=*/false);
      auto stream = payload.is_object() ? payload.find("stream") : payload.end();
      whole = !(payload.is_object() && stream != payload.end() && *stream == true);
    }
    auto with_headers = [&](platform::Response response) {
      for (const auto& h : s.headers) response.header(h.name, h.value);
      return response;
    };
    if (whole) {
      return with_headers(platform::Response::bytes(
          s.body, s.follow_payload ? "application/json" : s.content_type, s.status));
    }
    std::string type = s.content_type == "application/json" ? "text/event-stream" : s.content_type;
    auto response = platform::Response::stream(type, [s](platform::StreamWriter& w) {
      if (s.generate) {
        while (s.generate([&](std::string_view piece) { w.write(piece); })) {
        }
        return;
      }
      std::size_t sent = 0;
      for (const auto& block : *s.stream_blocks) {
        if (s.block_delay.count() > 0) std::this_thread::sleep_for(s.block_delay);
        w.write(block);
        if (s.cut_after && ++sent == *s.cut_after) {
          w.abort();
          return;
        }
      }
    });
    response.set_status(s.status);
    return with_headers(std::move(response));
  }
};

FakeProvider::FakeProvider() : impl_(std::make_unique<Impl>()) {
  auto* impl = impl_.get();
  impl_->server.set_handler("POST", "/v1/chat/completions",
                            [impl](platform::Request& r) { return impl->serve(r); });
}

FakeProvider::~FakeProvider() = default;

std::string FakeProvider::base_url() const { return impl_->server.base_url() + "/v1"; }

void FakeProvider::set_script(Script script) {
  std::lock_guard lock(impl_->mu);
  impl_->script = std::move(script);
}

std::vector<FakeRelay::Received> FakeProvider::received() const { return impl_->server.received(); }

std::string FakeProvider::delta_event(std::string_view text) {
  nlohmann::ordered_json event = {
      {"id", "chatcmpl-1"},
      {"object", "chat.completion.chunk"},
      {"choices", {{{"index", 0}, {"delta", {{"content", text}}}, {"finish_reason", nullptr}}}}};
  return "data: " + protocol::compact_json_text(event) + "\n\n";
}

}  // namespace tessaron::testing
