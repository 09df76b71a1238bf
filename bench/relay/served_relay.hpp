#pragma once

// The whole relay application served on a loopback port inside the
// benchmark program, so a route is timed the way a client meets it: the
// HTTP exchange, the guard, the record layer and the store underneath.
// Timed calls go over one kept-alive connection, as a browser or the
// connector make them, so connection set-up is not what is measured.

#include <fcntl.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bench/relay/store_bench_support.hpp"
#include "platform/env_file.hpp"
#include "platform/http_client.hpp"
#include "platform/http_server.hpp"
#include "platform/log.hpp"
#include "relay/http/relay_app.hpp"
#include "relay/http/relay_runtime.hpp"
#include "test_support/raw_http.hpp"

namespace tessaron::bench {

inline constexpr std::string_view kBenchAdminToken = "bench-admin-token-0123456789abcdef";

// A relay on `database` that serves chat calls of the account `token`
// names through the fake upstream, with windows and a budget no benchmark
// fills, and no access log.
inline relay::settings::Settings chat_bench_settings(const std::filesystem::path& database,
                                                     std::string_view token) {
  relay::settings::Settings settings;
  settings.database_path = database.string();
  settings.fake_upstream = true;
  settings.bootstrap_vendor_token = std::string(token);
  settings.secure_source_limit_per_minute = 1'000'000'000;
  settings.account_chat_limit_per_minute = 1'000'000'000;
  settings.default_daily_token_budget = 1'000'000'000'000;
  settings.enable_access_log = false;
  return settings;
}

// One kept-alive HTTP/1.1 connection to a served relay.
class KeptAliveClient {
 public:
  explicit KeptAliveClient(std::uint16_t port) : port_(port), socket_(port) {}

  testing::RawAnswer request(const std::string& method, const std::string& path,
                             const std::vector<platform::Header>& headers = {},
                             const std::string& body = {}) {
    std::string wire =
        method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n";
    for (const auto& header : headers) wire += header.name + ": " + header.value + "\r\n";
    wire += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    socket_.send_all(wire);
    return testing::read_answer(socket_, pending_);
  }

 private:
  std::uint16_t port_;
  testing::RawSocket socket_;
  std::string pending_;
};

class ServedRelay {
 public:
  explicit ServedRelay(const std::string& name)
      : app_(make_app(name)), server_(*app_.router, server_options()) {
    server_.start();
  }

  const relay::http::RelayRuntime& runtime() const { return *app_.slot->runtime(); }
  relay::store::RelayStore& store() const { return *runtime().store; }
  std::uint16_t port() const { return server_.port(); }

  platform::HttpAnswer call(const std::string& method, const std::string& path,
                            std::vector<platform::Header> headers = {}, std::string body = {}) {
    platform::HttpCall call;
    call.method = method;
    call.url = "http://127.0.0.1:" + std::to_string(server_.port()) + path;
    call.headers = std::move(headers);
    call.body = std::move(body);
    call.protocols = platform::AllowedProtocols::kHttpAndHttps;
    return transport_.send(call);
  }

 private:
  static relay::http::RelayApp make_app(const std::string& name) {
    relay::settings::Settings settings;
    settings.database_path = (scratch().path() / (name + ".sqlite3")).string();
    settings.fake_upstream = true;
    settings.bootstrap_vendor_token = "bench-token";
    settings.admin_token = std::string(kBenchAdminToken);
    relay::http::AppOptions options;
    options.runtime.environment = std::make_shared<platform::MapEnvironment>();
    const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    options.log_sinks = {std::make_shared<platform::FdLogSink>(null_fd),
                         std::make_shared<platform::FdLogSink>(null_fd)};
    options.static_dir = scratch().path() / "no-static";
    // The floor of a served call: no guard, no store.
    options.extra_routes = [](platform::Router& router, relay::http::RuntimeSlot&) {
      router.get("/bench/ping", [](platform::Request&) {
        return platform::Response::json_text(R"({"ok":true})");
      });
    };
    return relay::http::create_app(settings, std::move(options));
  }
  static platform::ServerOptions server_options() {
    platform::ServerOptions options;
    options.worker_threads = 16;
    return options;
  }

  relay::http::RelayApp app_;
  platform::HttpServer server_;
  platform::CurlTransport transport_;
};

}  // namespace tessaron::bench
