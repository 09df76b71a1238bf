#include "test_support/fake_distribution_gateway.hpp"

#include <chrono>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/http_client.hpp"
#include "platform/http_server.hpp"

namespace tessaron::testing {

struct FakeDistributionGateway::Impl {
  mutable std::mutex mu;
  std::vector<FakeRelay::Received> received;
  std::optional<std::uint16_t> relay_port;
  std::string channel_key;
  FakeUpstream scripted;
  platform::CurlTransport transport;
  platform::Router router;
  std::unique_ptr<platform::HttpServer> server;

  platform::Response forward(platform::Request& request) {
    platform::HttpCall call;
    call.method = "POST";
    call.body = request.body();
    call.protocols = platform::AllowedProtocols::kHttpAndHttps;
    call.idle_timeout = std::chrono::milliseconds(30'000);
    {
      std::lock_guard lock(mu);
      received.push_back({request.method(), request.target(), request.headers(), request.body(),
                          request.peer_port()});
      if (relay_port) {
        call.url =
            "http://127.0.0.1:" + std::to_string(*relay_port) + "/v1/distribution/chat/completions";
        call.headers = {{"Authorization", "Bearer " + channel_key}};
      } else {
        call.url = scripted.base_url() + "/chat/completions";
      }
    }
    for (const auto& header : request.headers().items()) {
      if (platform::iequals(header.name, "content-type") ||
          platform::iequals(header.name, "accept")) {
        call.headers.push_back(header);
      } else if (!relay_port && platform::iequals(header.name, "authorization")) {
        call.headers.push_back(header);
      }
    }
    std::shared_ptr<platform::HttpStream> answer = transport.open(call);
    const auto media_type = answer->headers().get("content-type");
    return platform::Response::stream(
        media_type ? std::string(*media_type) : std::string(),
        [answer](platform::StreamWriter& writer) {
          writer.start();
          try {
            while (auto block = answer->next_block()) {
              if (!block->empty()) writer.write(*block);
            }
          } catch (const platform::HttpClientError&) {
            writer.abort();
          }
          answer->close();
        },
        answer->status());
  }
};

FakeDistributionGateway::FakeDistributionGateway() : impl_(std::make_unique<Impl>()) {
  auto* impl = impl_.get();
  impl_->router.post(
      "/{rest:path}", [impl](platform::Request& r) { return impl->forward(r); },
      platform::RouteOptions{.max_body_bytes = 64 * 1024 * 1024, .long_running = true});
  platform::ServerOptions options;
  options.host = "127.0.0.1";
  options.port = 0;
  options.worker_threads = 2;
  // A fake never sheds load: storms aimed at the server under test must
  // not end at its peers' lane bounds instead.
  options.long_running_threads = 1024;
  options.stop_grace = std::chrono::milliseconds(200);
  options.stop_join_limit = std::chrono::milliseconds(2000);
  impl_->server = std::make_unique<platform::HttpServer>(impl_->router, options);
  impl_->server->start();
}

FakeDistributionGateway::~FakeDistributionGateway() {
  impl_->scripted.release();
  impl_->server->stop();
}

std::uint16_t FakeDistributionGateway::port() const { return impl_->server->port(); }

void FakeDistributionGateway::push(FakeUpstream::Reply reply) {
  impl_->scripted.push(std::move(reply));
}

void FakeDistributionGateway::release() { impl_->scripted.release(); }

void FakeDistributionGateway::pass_through(std::uint16_t relay_port, std::string channel_key) {
  std::lock_guard lock(impl_->mu);
  impl_->relay_port = relay_port;
  impl_->channel_key = std::move(channel_key);
}

std::vector<FakeRelay::Received> FakeDistributionGateway::received() const {
  std::lock_guard lock(impl_->mu);
  return impl_->received;
}

}  // namespace tessaron::testing
