// /health as the desktop client probes it (a new connection, one request,
// one read), and resident memory while exchange records keep arriving.
// Figures are reported as counters: median and p99 in microseconds, memory
// growth in kilobytes.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "connector/connector_app.hpp"
#include "platform/http_server.hpp"

namespace {

using namespace tessaron;

// Connects, sends the request and returns what a single read yields: at most 8192 bytes, with the
// status line and headers still in front of the body. The port is given in host byte order.
// Socket, connect and send results are not checked here, so a failed probe shows up only in the
// returned text.
std::string probe_once(std::uint16_t port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string buf(8192, '\0');
  // One read, not a loop until close: an answer that arrives in pieces comes back cut short, and
  // the caller counts it as incomplete.
  auto n = ::recv(fd, buf.data(), buf.size(), 0);
  ::close(fd);
  // recv gives 0 when the peer has closed and -1 on error; both become an empty string, and
  // otherwise the zero padding after the received bytes is cut off.
  buf.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return buf;
}

void BM_HealthProbeSequential(benchmark::State& state) {
  connector::ConnectorAppOptions options;
  options.settings = connector::ConnectorSettings{};
  auto app = connector::create_connector_app(std::move(options));
  platform::ServerOptions server_options;
  server_options.host = "127.0.0.1";
  // Port 0 lets the kernel pick a free port, so the real number can be read only after start().
  server_options.port = 0;
  platform::HttpServer server(*app.router, server_options);
  server.start();
  auto port = server.port();
  std::string request = "GET /health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nAccept: application/json\r\nConnection: close\r\n\r\n";
  for (int i = 0; i < 50; ++i) probe_once(port, request);  // warm-up

  std::vector<double> micros;
  std::size_t incomplete = 0;
  for (auto _ : state) {
    // The samples start afresh in each pass while the incomplete count carries on; with the single
    // iteration registered below, both cover the same 1000 probes.
    micros.clear();
    for (int i = 0; i < 1000; ++i) {
      // The timed span covers the whole probe, from creating the socket to closing it.
      auto start = std::chrono::steady_clock::now();
      auto answer = probe_once(port, request);
      auto end = std::chrono::steady_clock::now();
      // The prefix proves the status arrived, and the closing braces of a nested JSON object stand
      // for the end of the body, so a truncated or empty answer fails.
      if (!answer.starts_with("HTTP/1.1 200") || !answer.ends_with("}}")) ++incomplete;
      micros.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    }
  }
  // The figures below are picked by position, so the samples must be in order: with 1000 of them
  // the median is index 500 and the p99 is index 990.
  std::sort(micros.begin(), micros.end());
  state.counters["median_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[micros.size() * 99 / 100];
  state.counters["max_us"] = micros.back();
  state.counters["incomplete_reads"] = static_cast<double>(incomplete);
  server.stop();
}
BENCHMARK(BM_HealthProbeSequential)->Iterations(1)->Unit(benchmark::kMillisecond);

// The second field of statm is the resident size in pages; with 4096-byte pages, 300 pages give
// 300 * 4 = 1200 kB.
long resident_kb() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

nlohmann::ordered_json realistic_record(int i, const char* status) {
  // The number keeps ids distinct: i = 5 gives req_100000005 plus the fixed tail, i = -1 gives
  // req_99999999 plus the same tail.
  auto id = "req_" + std::to_string(100000000 + i) + "0123456789abcdef0123";
  return {{"recorded_at", 1700000000 + i},
          {"tool", "user"},
          {"client_tool", "Codex"},
          {"status", status},
          {"request_id", id},
          {"model_alias", "deepseek-v4-flash"},
          {"gateway_base_url", "http://127.0.0.1:8097"},
          {"distributor_chat_url", "http://127.0.0.1:8097/v1/chat/completions"},
          {"connector_distribution_mode", "cloud_relay"},
          {"connector_transport_url",
           "http://127.0.0.1:8097/v1/portal/user/distribution-relay-chat/completions"},
          {"distribution_status_code", 200},
          {"distribution_trace",
           {{"request_id_header", id},
            {"openai_payload_hash_header", std::string(64, 'a')},
            {"request_envelope_hash_header", std::string(43, 'b')}}},
          {"distribution_response_headers",
           {{"content-type", "application/json"}, {"x-request-id", id}}},
          {"outbound",
           {{"format", "secure-envelope-v1"},
            {"content_preview", std::string(41, 'c')},
            {"openai_payload_hash", std::string(64, 'd')},
            {"request_ciphertext_hash", std::string(43, 'e')},
            {"request_envelope_hash", std::string(43, 'f')},
            {"plaintext_leak_detected", false}}},
          {"response",
           {{"format", "secure-response-v1"},
            {"encrypted_response_hash", std::string(64, '0')},
            {"chunk_count", 3},
            {"decrypted_locally", true}}},
          {"latency_ms", 120 + i % 50},
          {"secrets_redacted",
           {{"account_token", true},
            {"distributor_api_key", true},
            {"local_api_key", true},
            {"prompt", true}}}};
}

void BM_ExchangeLogMemoryFlat(benchmark::State& state) {
  connector::ConnectorRuntime runtime(connector::ConnectorSettings{}, "bench", nullptr,
                                      std::nullopt);
  auto& log = runtime.exchanges();
  // Fill the log and the tool map to their bounds before the first reading.
  for (int i = 0; i < 200; ++i) {
    log.remember_client_tool("warm_" + std::to_string(i), "Codex");
    // Negative indexes keep the warm-up ids apart from the measured ones, which start at 0.
    auto r = realistic_record(-i - 1, "sending");
    connector::commit_connector_exchange(runtime, r, r["request_id"].get<std::string>());
  }
  long before = resident_kb();
  for (auto _ : state) {
    for (int i = 0; i < 10000; ++i) {
      auto sending = realistic_record(i, "sending");
      // Both commits of a round use this id, so they describe one request, first as sending and
      // then as decrypted.
      auto id = sending["request_id"].get<std::string>();
      log.remember_client_tool(id, "Codex");
      connector::commit_connector_exchange(runtime, sending, id);
      connector::commit_connector_exchange(runtime, realistic_record(i, "decrypted"), id);
    }
  }
  long after = resident_kb();
  // Two commits for each of 10000 rounds in one iteration; this constant must change along with
  // the loop or the iteration count.
  state.counters["records_committed"] = 20000;
  state.counters["rss_growth_kb"] = static_cast<double>(after - before);
  state.counters["rss_kb"] = static_cast<double>(after);
}
BENCHMARK(BM_ExchangeLogMemoryFlat)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
