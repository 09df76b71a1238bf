// The chat roads end to end over loopback: a real connector server between a
// libcurl client (the tool) and the fakes. Figures are counters:
// milliseconds, kilobytes and call counts.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "connector/connector_app.hpp"
#include "platform/http_client.hpp"
#include "platform/http_server.hpp"
#include "platform/key_store.hpp"
#include "test_support/fake_provider.hpp"
#include "test_support/fake_sealed_relay.hpp"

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

}  // namespace

int main(int argc, char** argv) {
  platform::init_http_client();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
