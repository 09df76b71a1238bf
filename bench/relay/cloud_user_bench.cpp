// A cloud user's plain whole chat call (the relay seals it for the user,
// runs it and opens the answer again) against a sealed whole call on the
// sealed chat route, each through the application on loopback with the
// fake upstream, in the same run. Each sealed call includes its client's
// own sealing and opening, so both sides do the same cryptography once.

#include <benchmark/benchmark.h>
#include <fcntl.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "bench/relay/served_relay.hpp"
#include "bench/relay/store_bench_support.hpp"
#include "platform/env_file.hpp"
#include "platform/http_client.hpp"
#include "platform/http_server.hpp"
#include "protocol/record.hpp"
#include "protocol/secure_client.hpp"
#include "relay/http/relay_app.hpp"
#include "relay/http/relay_runtime.hpp"

namespace tessaron::relay::http {
namespace {

constexpr std::string_view kToken = "sat_bench_cloud_user";

struct Served {
  RelayApp app;
  std::unique_ptr<platform::HttpServer> server;
};

Served& served() {
  static Served s = [] {
    auto settings = bench::chat_bench_settings(bench::scratch().path() / "relay.sqlite3", kToken);
    settings.environment = "development";
    AppOptions options;
    options.runtime.environment = std::make_shared<platform::MapEnvironment>();
    const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    options.log_sinks = {std::make_shared<platform::FdLogSink>(null_fd),
                         std::make_shared<platform::FdLogSink>(null_fd)};
    options.static_dir = bench::scratch().path() / "static";
    Served out{create_app(settings, std::move(options)), nullptr};
    platform::ServerOptions server_options;
    server_options.host = "127.0.0.1";
    server_options.port = 0;
    out.server = std::make_unique<platform::HttpServer>(*out.app.router, server_options);
    out.server->start();
    return out;
  }();
  return s;
}

platform::HttpAnswer post(const std::string& path, std::vector<platform::Header> headers,
                          std::string body) {
  static platform::CurlTransport transport;
  platform::HttpCall call;
  call.method = "POST";
  call.url = "http://127.0.0.1:" + std::to_string(served().server->port()) + path;
  call.headers = std::move(headers);
  call.headers.push_back({"Content-Type", "application/json"});
  call.body = std::move(body);
  call.protocols = platform::AllowedProtocols::kHttpAndHttps;
  return transport.send(call);
}

void BM_SealedWholeRoute(benchmark::State& state) {
  const auto& runtime = *served().app.slot->runtime();
  const auto identity = protocol::generate_client_identity();
  protocol::SecureChatRequestOptions options;
  options.relay_public_key = runtime.server_public_key;
  options.tenant_id = runtime.settings.bootstrap_tenant_id;
  options.vendor_token = std::string(kToken);
  options.messages = {protocol::ChatMessage{"user", "你好"}};
  options.model_alias = "deepseek-v4-flash";
  options.max_tokens = 1024;
  for (auto _ : state) {
    const auto bundle = protocol::build_secure_chat_request(options, identity);
    const auto answer =
        post("/v1/secure/chat/completions", {}, protocol::record_json_text(bundle.request));
    if (answer.status != 200) state.SkipWithError("sealed call refused");
    const auto response = protocol::parse_record_text<protocol::SecureChatResponse>(answer.body);
    benchmark::DoNotOptimize(protocol::open_answer_chunks(
        bundle.request, bundle.response_private_key, response.encrypted_chunks));
  }
}
BENCHMARK(BM_SealedWholeRoute)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_CloudUserDirectWhole(benchmark::State& state) {
  const std::string body = nlohmann::json{{"model", "deepseek-v4-flash"},
                                          {"messages", {{{"role", "user"}, {"content", "你好"}}}}}
                               .dump();
  for (auto _ : state) {
    const auto answer = post("/v1/user/chat/completions",
                             {{"Authorization", "Bearer " + std::string(kToken)}}, body);
    if (answer.status != 200) state.SkipWithError("cloud-user call refused");
    benchmark::DoNotOptimize(answer.body);
  }
}
BENCHMARK(BM_CloudUserDirectWhole)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace tessaron::relay::http

int main(int argc, char** argv) {
  return tessaron::bench::run_benchmarks(
      argc, argv, tessaron::bench::repeated_runs("--benchmark_repetitions=5"),
      [](const tessaron::bench::RatioReporter& reporter) {
        // At least 0.7 times the sealed route's calls per second.
        return reporter.print_ratio("BM_CloudUserDirectWhole", "BM_SealedWholeRoute",
                                    "cloud-user direct whole / sealed whole route", 1.0 / 0.7);
      });
}
