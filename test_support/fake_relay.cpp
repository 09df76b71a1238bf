#include "test_support/fake_relay.hpp"

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "platform/http_server.hpp"
#include "protocol/json_text.hpp"

namespace tessaron::testing {

struct FakeRelay::Impl {
  mutable std::mutex mu;
  std::map<std::string, Answer> answers;
  std::map<std::string, platform::Handler> handlers;
  std::vector<Received> received;
  platform::Router router;
  std::unique_ptr<platform::HttpServer> server;

  static std::string key(std::string_view method, std::string_view path) {
    return std::string(method) + " " + std::string(path);
  }

  platform::Response serve(platform::Request& request) {
    std::optional<Answer> answer;
    platform::Handler handler;
    {
      std::lock_guard lock(mu);
      received.push_back({request.method(), request.target(), request.headers(), request.body(),
                          request.peer_port()});
      auto k = key(request.method(), request.path());
      if (auto it = handlers.find(k); it != handlers.end()) handler = it->second;
      if (auto it = answers.find(k); it != answers.end()) answer = it->second;
    }
    if (handler) return handler(request);
    if (!answer) throw platform::HttpError(404, std::string(platform::kNotFoundDetail));
    return platform::Response::bytes(answer->body, answer->content_type, answer->status);
  }
};

FakeRelay::FakeRelay() : impl_(std::make_unique<Impl>()) {
  auto serve = [impl = impl_.get()](platform::Request& r) { return impl->serve(r); };
  impl_->router.get("/{rest:path}", serve);
  impl_->router.post("/{rest:path}", serve);
  platform::ServerOptions options;
  options.host = "127.0.0.1";
  options.port = 0;
  options.worker_threads = 2;
  options.stop_grace = std::chrono::milliseconds(200);
  impl_->server = std::make_unique<platform::HttpServer>(impl_->router, options);
  impl_->server->start();
}

FakeRelay::~FakeRelay() { impl_->server->stop(); }

std::uint16_t FakeRelay::port() const { return impl_->server->port(); }

std::string FakeRelay::base_url() const { return "http://127.0.0.1:" + std::to_string(port()); }

void FakeRelay::set_answer(std::string_view method, std::string_view path, Answer answer) {
  std::lock_guard lock(impl_->mu);
  impl_->answers[Impl::key(method, path)] = std::move(answer);
}

void FakeRelay::set_handler(std::string_view method, std::string_view path,
                            platform::Handler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->handlers[Impl::key(method, path)] = std::move(handler);
}

void FakeRelay::set_public_key(std::string_view public_key) {
  nlohmann::ordered_json body = {{"public_key", public_key}};
  set_answer("GET", "/v1/public-key", {200, protocol::compact_json_text(body)});
}

void FakeRelay::set_marketplace_models(std::string body, int status) {
  set_answer("GET", "/v1/marketplace/models", {status, std::move(body)});
}

void FakeRelay::set_byok_model(std::string body, int status) {
  set_answer("GET", "/v1/portal/user/byok-model", {status, std::move(body)});
}

std::vector<FakeRelay::Received> FakeRelay::received() const {
  std::lock_guard lock(impl_->mu);
  return impl_->received;
}

std::vector<FakeRelay::Received> FakeRelay::received(std::string_view path) const {
  std::lock_guard lock(impl_->mu);
  std::vector<Received> out;
  for (const auto& r : impl_->received) {
    auto p = std::string_view(r.target).substr(0, r.target.find('?'));
    if (p == path) out.push_back(r);
  }
  return out;
}

}  // namespace tessaron::testing
