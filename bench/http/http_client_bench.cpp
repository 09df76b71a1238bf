// The client transport's cost per call to one peer, calls made one after
// another as the connector makes them to the relay: over plain HTTP to the
// platform's own server, and over TLS to the test TLS server with a trust
// store the size of the system's (its bundle plus the test authority).
// Counters: process CPU (client and server, user and system) per call in
// microseconds, and connections the server accepted per call. Then the time
// next_line takes for ten megabytes of lines by the size of the blocks they
// arrive in.

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <sys/resource.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <string>

#include "platform/http_client.hpp"
#include "platform/http_server.hpp"
#include "test_support/tls_server.hpp"

namespace {

using namespace tessaron;

constexpr int kCalls = 200;

double process_cpu_us() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto us = [](const timeval& t) { return t.tv_sec * 1e6 + static_cast<double>(t.tv_usec); };
  return us(usage.ru_utime) + us(usage.ru_stime);
}

// libcurl's own bundle, as the program's transport would trust it.
std::string system_bundle() {
  CURL* probe = curl_easy_init();
  char* path = nullptr;
  curl_easy_getinfo(probe, CURLINFO_CAINFO, &path);
  std::string text;
  if (path) {
    std::ifstream in(path);
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  curl_easy_cleanup(probe);
  return text;
}

platform::HttpCall post(std::string url) {
  platform::HttpCall call;
  call.method = "POST";
  call.url = std::move(url);
  call.body = R"({"model":"secure-deepseek-v4-flash","messages":[]})";
  call.headers = {{"Content-Type", "application/json"}};
  call.protocols = platform::AllowedProtocols::kHttpAndHttps;
  return call;
}

template <typename Accepted>
void calls(benchmark::State& state, platform::HttpTransport& transport,
           const platform::HttpCall& call, Accepted accepted) {
  for (int i = 0; i < 5; ++i) transport.send(call);  // warm up
  double cpu = 0;
  const int accepted_before = accepted();
  int made = 0;
  for (auto _ : state) {
    const double before = process_cpu_us();
    for (int i = 0; i < kCalls; ++i) {
      if (transport.send(call).status != 200) state.SkipWithError("call failed");
    }
    cpu += process_cpu_us() - before;
    made += kCalls;
  }
  state.counters["cpu_us_per_call"] = cpu / made;
  state.counters["connections_per_call"] = static_cast<double>(accepted() - accepted_before) / made;
}

void BM_PlainCallsToOnePeer(benchmark::State& state) {
  platform::init_http_client();  // before the server's threads
  platform::Router router;
  std::atomic<int> connections{0};
  std::set<std::uint16_t> ports;
  std::mutex mu;
  router.post("/v1/chat/completions", [&](platform::Request& request) {
    std::lock_guard lock(mu);
    if (ports.insert(request.peer_port()).second) ++connections;
    return platform::Response::json_text(R"({"ok":true})");
  });
  platform::HttpServer server(router, platform::ServerOptions{});
  server.start();
  platform::CurlTransport transport;
  calls(state, transport,
        post("http://127.0.0.1:" + std::to_string(server.port()) + "/v1/chat/completions"),
        [&] { return connections.load(); });
}
BENCHMARK(BM_PlainCallsToOnePeer)->Iterations(5)->Unit(benchmark::kMillisecond);

// kept_alive 1: the server keeps its connections; 0: it closes
// each after its answer, so every call shakes hands again and only the
// loaded authorities can be kept.
void BM_TlsCallsToOnePeer(benchmark::State& state) {
  platform::init_http_client();  // before the server's thread
  testing::TestCertificateAuthority authority;
  testing::LeafCertificate leaf;
  leaf.dns_names = {"localhost"};
  testing::TlsServer server(
      authority.issue(leaf),
      [](const testing::TlsServer::Request&) {
        return testing::TlsServer::Answer{.status = 200, .headers = {}, .body = R"({"ok":true})"};
      },
      static_cast<testing::TlsServer::Connections>(state.range(0)));
  const std::string bundle = system_bundle();
  if (bundle.empty()) return state.SkipWithError("libcurl names no bundle");
  platform::CurlTransport transport(
      platform::CurlTransportOptions{.trusted_ca_pem = bundle + authority.certificate_pem()});
  calls(state, transport,
        post("https://localhost:" + std::to_string(server.port()) + "/v1/chat/completions"),
        [&] { return server.connections(); });
}
BENCHMARK(BM_TlsCallsToOnePeer)
    ->ArgName("kept_alive")
    ->Arg(static_cast<int>(testing::TlsServer::Connections::kKeptAlive))
    ->Arg(static_cast<int>(testing::TlsServer::Connections::kOnePerRequest))
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

// Ten megabytes of 100-byte lines read with next_line, handed over in blocks
// of the given kilobytes: a fast peer on loopback fills blocks of a megabyte
// and more before the reader asks again.
void BM_LinesOfLargeBlocks(benchmark::State& state) {
  const auto block_bytes = static_cast<std::size_t>(state.range(0)) * 1024;
  std::string body;
  while (body.size() < 10 * 1024 * 1024) body += std::string(99, 'x') + "\n";
  platform::ScriptedTransport::Answer answer;
  for (std::size_t at = 0; at < body.size(); at += block_bytes) {
    answer.blocks.push_back(body.substr(at, block_bytes));
  }
  platform::ScriptedTransport transport;
  for (auto _ : state) {
    transport.push(answer);
    auto stream = transport.open(platform::HttpCall{});
    std::size_t lines = 0;
    while (auto line = stream->next_line(1024 * 1024)) ++lines;
    if (lines * 100 != body.size()) state.SkipWithError("lines lost");
  }
}
BENCHMARK(BM_LinesOfLargeBlocks)
    ->ArgName("block_kb")
    ->Arg(16)
    ->Arg(1024)
    ->Arg(10 * 1024)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
