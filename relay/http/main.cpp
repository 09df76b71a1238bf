#include <malloc.h>

#include <iostream>
#include <string>
#include <string_view>

#include "platform/http_client.hpp"
#include "platform/http_server.hpp"
#include "platform/program_arguments.hpp"
#include "relay/http/program_usage.hpp"
#include "relay/http/relay_app.hpp"
#include "relay/store/database.hpp"

namespace {

// Password hashing blocks a worker for its whole derivation, so the relay
// keeps many more workers than I/O threads.
constexpr std::size_t kIoThreads = 2;
constexpr std::size_t kWorkerThreads = 16;
constexpr std::string_view kProgramName = "tessaron-relay";

std::string origin(const std::string& host, std::uint16_t port) {
  const bool bracket = host.find(':') != std::string::npos && !host.starts_with('[');
  return "http://" + (bracket ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tessaron;
  // Before the settings: reading them may load env files.
  if (const auto status = platform::help_only_arguments_exit(
          kProgramName, platform::program_arguments(argc, argv), relay::http::relay_program_usage(),
          std::cout, std::cerr)) {
    return *status;
  }
  // On glibc's allocator (the program links jemalloc unless a sanitizer
  // build keeps the system's) each lane thread would otherwise get a malloc
  // arena of its own, which keeps what a burst allocated long after it
  // (about 3 MB a thread); two arenas bring the resident size back near its
  // level before the burst.
  mallopt(M_ARENA_MAX, 2);
  relay::settings::Settings settings;
  try {
    // It may set variables from the env files: before any thread starts.
    settings = relay::settings::load_settings();
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  if (settings.port < 0 || settings.port > 65535) {
    std::cerr << "RELAY_PORT must be between 0 and 65535\n";
    return 1;
  }
  platform::init_http_client();
  relay::store::init_sqlite();

  platform::ServerOptions options;
  options.host = settings.host;
  options.port = static_cast<std::uint16_t>(settings.port);
  options.io_threads = kIoThreads;
  options.worker_threads = kWorkerThreads;
  relay::http::AppOptions app_options;
  app_options.runtime.store_connections = relay::http::store_connections_for(options);
  relay::http::RelayApp app = relay::http::create_app(settings, std::move(app_options));
  platform::HttpServer server(*app.router, options);
  try {
    server.start();  // builds the runtime in the start hook
  } catch (const platform::ListenError& e) {
    std::cerr << kProgramName << ": cannot listen on " << origin(settings.host, options.port)
              << ": " << e.what() << "\n";
    return 1;
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  server.run_until_signal([&] {
    std::cout << kProgramName << " listening on " << origin(settings.host, server.port()) << "\n"
              << std::flush;
  });
  return 0;
}
