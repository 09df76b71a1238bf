// The relay application around one small JSON fixture route, for wrk: with
// the access log and security header layers on, or with both off. The access
// records are written to /dev/null, so their cost is formatting and one write
// each, as in production. Prints "port=N" once it accepts.
//
//   relay_app_server --layers on|off [--workers N] [--io-threads N]

#include <fcntl.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>

#include "platform/env_file.hpp"
#include "platform/http_server.hpp"
#include "relay/http/relay_app.hpp"

int main(int argc, char** argv) {
  using namespace tessaron;
  bool layers = true;
  std::size_t workers = 16;
  std::size_t io_threads = 2;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const std::string value = argv[i + 1];
    if (flag == "--layers") layers = value == "on";
    if (flag == "--workers") workers = std::stoul(value);
    if (flag == "--io-threads") io_threads = std::stoul(value);
  }
  char pattern[] = "/tmp/relay-app-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  const std::filesystem::path dir = pattern;

  relay::settings::Settings settings;
  settings.database_path = (dir / "relay.sqlite3").string();
  settings.fake_upstream = true;
  settings.bootstrap_vendor_token = "bench-token";
  settings.enable_access_log = layers;
  settings.enable_security_headers = layers;

  relay::http::AppOptions options;
  options.runtime.environment = std::make_shared<platform::MapEnvironment>();
  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  options.log_sinks = {std::make_shared<platform::FdLogSink>(null_fd),
                       std::make_shared<platform::FdLogSink>(null_fd)};
  options.static_dir = dir / "static";
  options.extra_routes = [](platform::Router& router, relay::http::RuntimeSlot&) {
    router.get("/json", [](platform::Request&) {
      return platform::Response::json_text(
          R"({"status":"ok","service":"relay","version":"0.1.0"})");
    });
  };
  relay::http::RelayApp app = relay::http::create_app(settings, std::move(options));

  platform::ServerOptions server_options;
  server_options.io_threads = io_threads;
  server_options.worker_threads = workers;
  server_options.max_queued_requests = 4096;
  platform::HttpServer server(*app.router, server_options);
  server.start();
  std::cout << "port=" << server.port() << std::endl;
  server.run_until_signal();
  std::filesystem::remove_all(dir);
  return 0;
}
