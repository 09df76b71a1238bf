// The chat roads end to end over loopback: a real connector server (or the
// connector program) between a client (the tool) and the fakes. Figures are
// counters: milliseconds, microseconds of CPU, kilobytes and call counts.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "connector/connector_app.hpp"
#include "platform/http_client.hpp"
#include "platform/http_server.hpp"
#include "platform/key_store.hpp"
#include "protocol/chat_wire.hpp"
#include "protocol/json_text.hpp"
#include "protocol/secure_client.hpp"
#include "test_support/fake_provider.hpp"
#include "test_support/fake_sealed_relay.hpp"
#include "test_support/program_runner.hpp"
#include "test_support/raw_http.hpp"

namespace {

using namespace tessaron;
using Clock = std::chrono::steady_clock;

struct Connector {
  connector::ConnectorApp app;
  std::unique_ptr<platform::HttpServer> server;

  explicit Connector(connector::ConnectorSettings s) {
    connector::ConnectorAppOptions options;
    options.settings = std::move(s);
    options.open_password_store = [] {
      return std::shared_ptr<platform::PasswordStore>(
          std::make_shared<platform::MemoryPasswordStore>());
    };
    app = connector::create_connector_app(std::move(options));
    platform::ServerOptions server_options;
    server_options.port = 0;
    server = std::make_unique<platform::HttpServer>(*app.router, server_options);
    server->start();
  }
  std::string chat_url() const {
    return "http://127.0.0.1:" + std::to_string(server->port()) + "/v1/chat/completions";
  }
};

connector::ConnectorSettings managed(const testing::FakeSealedRelay& relay) {
  connector::ConnectorSettings s;
  s.gateway_base_url = relay.base_url();
  s.distributor_base_url = relay.distribution_base_url();
  s.distributor_api_key = "sch_bench_channel_key_000000000000000000000";
  s.account_id = "acct_bench";
  s.account_access_token = "sat_bench_account_token_00000000000000000";
  s.timeout_seconds = 30;
  return s;
}

platform::HttpCall stream_call(const std::string& url) {
  platform::HttpCall call;
  call.method = "POST";
  call.url = url;
  call.protocols = platform::AllowedProtocols::kHttpAndHttps;
  call.headers = {{"Content-Type", "application/json"}};
  call.body = R"({"messages":[{"role":"user","content":"hello"}],"stream":true})";
  return call;
}

long resident_kb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// Five sealed chunks 200 ms apart: how long after its chunk leaves the relay
// does each opened event reach the tool?
void BM_ManagedStreamEventDelay(benchmark::State& state) {
  testing::FakeSealedRelay relay;
  std::mutex mu;
  std::vector<Clock::time_point> sent;
  relay.set_script({.answer_text = "aaaaabbbbbcccccdddddeeeee",
                    .piece_size = 5,
                    .chunk_delay = std::chrono::milliseconds(200),
                    .on_chunk = [&](std::size_t) {
                      std::lock_guard lock(mu);
                      sent.push_back(Clock::now());
                    }});
  Connector c(managed(relay));
  platform::CurlTransport curl;
  std::vector<double> delays;
  for (auto _ : state) {
    {
      std::lock_guard lock(mu);
      sent.clear();
    }
    std::vector<Clock::time_point> received;
    auto stream = curl.open(stream_call(c.chat_url()));
    while (auto line = stream->next_line(1 << 20)) {
      if (line->find("\"content\":") != std::string::npos) received.push_back(Clock::now());
    }
    std::lock_guard lock(mu);
    if (received.size() != sent.size()) state.SkipWithError("events lost");
    for (std::size_t i = 0; i < std::min(sent.size(), received.size()); ++i) {
      delays.push_back(std::chrono::duration<double, std::milli>(received[i] - sent[i]).count());
    }
  }
  std::sort(delays.begin(), delays.end());
  state.counters["max_event_delay_ms"] = delays.empty() ? -1 : delays.back();
  state.counters["median_event_delay_ms"] = delays.empty() ? -1 : delays[delays.size() / 2];
  state.counters["events"] = static_cast<double>(delays.size());
}
BENCHMARK(BM_ManagedStreamEventDelay)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// A provider stream of N MB passed through: resident memory growth while it
// runs (the fake provider and the reading client live in the same process,
// so this bounds the connector's share from above).
void BM_OwnProviderPassThrough(benchmark::State& state) {
  testing::FakeProvider provider;
  const std::string event = testing::FakeProvider::delta_event(std::string(1000, 'x'));
  const std::size_t total = static_cast<std::size_t>(state.range(0)) * 1024 * 1024;
  provider.set_script(
      {.content_type = "text/event-stream",
       .generate = [&, sent = std::make_shared<std::size_t>(0)](const auto& write) mutable {
         if (*sent >= total) {
           write("data: [DONE]\n\n");
           *sent = 0;
           return false;
         }
         write(event);
         *sent += event.size();
         return true;
       }});
  connector::ConnectorSettings s;
  s.access_mode = "local_byok";
  s.provider_base_url = provider.base_url();
  s.provider_api_key = "sk-bench-provider-key-0000000000";
  s.account_id = "acct_bench";
  s.account_access_token = "sat_bench";
  Connector c(s);
  platform::CurlTransport curl;
  long growth_kb = 0;
  std::size_t bytes = 0;
  // Warm the allocators, thread arenas and the servers' pools before
  // measuring, so the figure is growth with the stream, not start-up.
  for (int i = 0; i < 2; ++i) {
    auto warm = curl.open(stream_call(c.chat_url()));
    while (warm->next_block()) {
    }
  }
  for (auto _ : state) {
    std::atomic<bool> running{true};
    long baseline = resident_kb();
    std::atomic<long> peak{baseline};
    std::thread sampler([&] {
      while (running) {
        long now = resident_kb();
        if (now > peak) peak = now;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    bytes = 0;
    auto stream = curl.open(stream_call(c.chat_url()));
    while (auto block = stream->next_block()) bytes += block->size();
    running = false;
    sampler.join();
    growth_kb = std::max(growth_kb, peak - baseline);
  }
  auto m = c.app.runtime->exchanges().metrics();
  state.counters["rss_growth_kb"] = static_cast<double>(growth_kb);
  state.counters["bytes_passed"] = static_cast<double>(bytes);
  state.counters["completed"] = m["native_stream_count"].get<double>();
}
BENCHMARK(BM_OwnProviderPassThrough)
    ->Arg(10)
    ->Arg(40)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// A hundred streamed sealed calls at once: all finish, and the counters add up.
void BM_HundredConcurrentManagedStreams(benchmark::State& state) {
  testing::FakeSealedRelay relay;
  relay.set_script({.answer_text = std::string(400, 'z'), .piece_size = 40});
  Connector c(managed(relay));
  std::atomic<int> complete{0};
  for (auto _ : state) {
    connector::reset_connector_session_audit(*c.app.runtime);
    complete = 0;
    std::vector<std::thread> tools;
    for (int i = 0; i < 100; ++i) {
      tools.emplace_back([&] {
        platform::CurlTransport curl;
        std::string text;
        auto stream = curl.open(stream_call(c.chat_url()));
        while (auto line = stream->next_line(1 << 20)) text += *line + "\n";
        if (text.find("\ndata: [DONE]\n") != std::string::npos &&
            text.find("请求失败") == std::string::npos)
          ++complete;
      });
    }
    for (auto& t : tools) t.join();
  }
  auto m = c.app.runtime->exchanges().metrics();
  state.counters["completed_calls"] = complete.load();
  state.counters["total_requests"] = m["total_requests"].get<double>();
  state.counters["decrypted_inbound_count"] = m["decrypted_inbound_count"].get<double>();
  state.counters["error_count"] = m["error_count"].get<double>();
  if (complete != 100 || m["total_requests"] != 100 || m["decrypted_inbound_count"] != 100) {
    state.SkipWithError(
        ("calls lost or counters inconsistent: " + std::to_string(complete.load()) + " " + m.dump())
            .c_str());
  }
}
BENCHMARK(BM_HundredConcurrentManagedStreams)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// What the connector adds to one whole sealed call: the connector program runs
// as a child against the stand-in relay in this process, and its own CPU time
// (user and system, from /proc) is read around a run of calls made over one
// kept-alive connection, as a tool makes them. The same run times the relay
// called directly with a payload sealed here, so the figure the connector adds
// to a call's latency comes from one run. Counters: microseconds of connector
// CPU per call, and p50 latencies in milliseconds.
constexpr int kCallsPerRound = 200;
constexpr std::string_view kChannelKey = "sch_bench_channel_key_000000000000000000000";
constexpr std::string_view kAccount = "acct_bench";
constexpr std::string_view kAccountToken = "sat_bench_account_token_00000000000000000";
const std::string kChatBody = R"({"messages":[{"role":"user","content":"hello"}]})";

// User and system CPU of a process, in microseconds.
double process_cpu_us(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // Fields after the command name, which may hold spaces, start past its ')'.
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);
  }
  return ticks * 1e6 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
  return values[values.size() / 2];
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::string post(std::uint16_t port, const std::string& path, const std::string& body,
                 const std::vector<platform::Header>& headers) {
  std::string wire = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                     "\r\nContent-Type: application/json\r\n";
  for (const auto& h : headers) wire += h.name + ": " + h.value + "\r\n";
  return wire + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

void BM_ConnectorCostOfAWholeSealedCall(benchmark::State& state) {
  testing::FakeSealedRelay relay;
  relay.set_script({.answer_text = "sealed answer"});
  const auto port = testing::unused_loopback_port();
  testing::ProgramRun connector(
      TESSARON_CONNECTOR_PROGRAM, {},
      {"PATH=/usr/bin:/bin", "HOME=/nonexistent", "SECURE_CONNECTOR_PORT=" + std::to_string(port),
       "SECURE_CONNECTOR_GATEWAY_BASE_URL=" + relay.base_url(),
       "SECURE_CONNECTOR_DISTRIBUTOR_BASE_URL=" + relay.distribution_base_url(),
       "SECURE_CONNECTOR_DISTRIBUTOR_API_KEY=" + std::string(kChannelKey),
       "SECURE_CONNECTOR_ACCOUNT_ID=" + std::string(kAccount),
       "SECURE_CONNECTOR_ACCOUNT_TOKEN=" + std::string(kAccountToken),
       "SECURE_CONNECTOR_KEYCHAIN_ENABLED=false"});
  if (!connector.wait_for_stdout_lines(2)) {
    state.SkipWithError("the connector did not start");
    return;
  }
  testing::RawSocket tool(port);
  std::string pending;
  const std::string via_connector = post(port, "/v1/chat/completions", kChatBody, {});
  auto call_connector = [&] {
    tool.send_all(via_connector);
    return testing::read_answer(tool, pending).status;
  };

  // Direct: the payload the connector would send, sealed here before the
  // clock starts, posted to the gateway route over a connection of its own.
  const auto identity = protocol::generate_client_identity();
  testing::RawSocket direct(relay.relay().port());
  std::string direct_pending;
  auto sealed_payload = [&] {
    protocol::SecureChatRequestOptions options;
    options.relay_public_key = relay.public_key();
    options.tenant_id = std::string(kAccount);
    options.vendor_token = std::string(kAccountToken);
    options.messages = {{"user", "hello"}};
    options.model_alias = "deepseek-v4-flash";
    options.max_tokens = 1024;
    auto bundle = protocol::build_secure_chat_request(options, identity);
    nlohmann::ordered_json payload = {
        {"model", "secure-deepseek-v4-flash"},
        {"messages",
         {{{"role", "user"}, {"content", protocol::secure_envelope_content(bundle.request)}}}},
        {"max_tokens", 1024},
        {"temperature", 0.2},
        {"stream", false}};
    return post(relay.relay().port(), "/v1/chat/completions", protocol::compact_json_text(payload),
                {{"Authorization", "Bearer " + std::string(kChannelKey)}});
  };

  for (int i = 0; i < 20; ++i) {
    if (call_connector() != 200) {
      state.SkipWithError("a call through the connector failed");
      return;
    }
  }
  std::vector<double> via, straight;
  double cpu_us = 0;
  int calls = 0;
  for (auto _ : state) {
    const double before = process_cpu_us(connector.pid());
    for (int i = 0; i < kCallsPerRound; ++i) {
      const auto start = Clock::now();
      if (call_connector() != 200) state.SkipWithError("a call through the connector failed");
      via.push_back(ms_since(start));
    }
    cpu_us += process_cpu_us(connector.pid()) - before;
    calls += kCallsPerRound;
    for (int i = 0; i < kCallsPerRound; ++i) {
      const auto request = sealed_payload();
      const auto start = Clock::now();
      direct.send_all(request);
      if (testing::read_answer(direct, direct_pending).status != 200)
        state.SkipWithError("a direct call failed");
      straight.push_back(ms_since(start));
    }
  }
  state.counters["connector_cpu_us_per_call"] = cpu_us / calls;
  state.counters["p50_via_connector_ms"] = median(via);
  state.counters["p50_direct_ms"] = median(straight);
  state.counters["p50_added_ms"] = median(via) - median(straight);
}
BENCHMARK(BM_ConnectorCostOfAWholeSealedCall)
    ->Iterations(5)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  platform::init_http_client();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
