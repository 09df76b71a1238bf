// The public routes against what they cannot avoid, in the same run:
// /health against a fixture route behind the same layers; the marketplace
// catalogue against its store reads and the catalogue builder called
// directly; the quickstart archive against writing its prepared entries;
// a 50 MB packaged client served over loopback against hashing the file
// alone; and the resident memory that 20 concurrent downloads add.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/relay/store_bench_support.hpp"
#include "platform/env_file.hpp"
#include "platform/http_server.hpp"
#include "platform/zip_archive.hpp"
#include "protocol/record.hpp"
#include "relay/http/delivery_kit.hpp"
#include "relay/http/downloads.hpp"
#include "relay/http/relay_app.hpp"
#include "relay/http/relay_runtime.hpp"
#include "relay/services/catalog/public_catalog.hpp"
#include "relay/services/model_detection/model_detection_evidence.hpp"
#include "relay/store/relay_store.hpp"
#include "test_support/resident_memory.hpp"

namespace tessaron::relay::http {
namespace {

// This is 52,428,800 bytes.
constexpr std::size_t kClientBytes = 50u * 1024 * 1024;
constexpr int kConcurrentDownloads = 20;
// The limit is less than a third of one client file, so a server that held even a single whole
// copy in memory would go over it.
constexpr std::size_t kMemoryLimitBytes = 16u * 1024 * 1024;

std::filesystem::path client_file() {
  return bench::scratch().path() / "Tessaron-Client-macOS-arm64.dmg";
}

void write_client_file() {
  std::string block(1024 * 1024, '\0');
  std::uint32_t state = 7;
  for (auto& byte : block) {
    // Unsigned arithmetic wraps at 32 bits, so the sequence is well defined and the same on each
    // run. The first step gives 7 * 1664525 + 1013904223 = 1025555898, whose top byte is 61.
    state = state * 1664525u + 1013904223u;
    byte = static_cast<char>(state >> 24);
  }
  std::ofstream out(client_file(), std::ios::binary | std::ios::trunc);
  // The block is written 52,428,800 / 1,048,576 = 50 times. Keep kClientBytes a multiple of the
  // block size: the division drops a remainder, and the file would then be shorter than the size
  // the downloads are checked against.
  for (std::size_t i = 0; i < kClientBytes / block.size(); ++i)
    out.write(block.data(), block.size());
}

DownloadPlaces bench_places() {
  // The lookup below keeps its own copy of this path, because it is called after this function has
  // returned.
  const std::string path = client_file().string();
  return DownloadPlaces{.lookup =
                            [path](const std::string& name) {
                              // One name is answered with the file's path and any other reads as
                              // unset, so the lookup does not depend on the machine's environment.
                              return name == CLIENT_DOWNLOAD_PATH_ENV
                                         ? std::optional<std::string>(path)
                                         : std::nullopt;
                            },
                        .working_directory = bench::scratch().path() / "work",
                        .fixed_root = bench::scratch().path() / "root"};
}

// The relay as the program composes it (both layers on), with one fixture
// route answering a document of /health's size from the settings alone.
struct BenchRelay {
  // The server is built over this application's router, so the application is declared first.
  // Members are destroyed in reverse order, and the server goes before the router it uses.
  RelayApp app;
  std::unique_ptr<platform::HttpServer> server;

  BenchRelay() : app(make_app()) {
    // The start hooks run before the server starts, so no request over the socket arrives ahead of
    // them.
    app.router->run_start_hooks();
    platform::ServerOptions options;
    options.worker_threads = 4;
    server = std::make_unique<platform::HttpServer>(*app.router, options);
    server->start();
  }

  // This is static because the constructor calls it to make the first member, before the rest of
  // the object exists.
  static RelayApp make_app() {
    settings::Settings settings;
    settings.database_path = (bench::scratch().path() / "relay.sqlite3").string();
    settings.fake_upstream = true;
    settings.bootstrap_vendor_token = "bench-token";
    AppOptions options;
    options.runtime.environment = std::make_shared<platform::MapEnvironment>();
    options.log_sinks = {std::make_shared<platform::MemoryLogSink>(),
                         std::make_shared<platform::MemoryLogSink>()};
    options.static_dir = bench::scratch().path() / "no-static";
    options.downloads = bench_places();
    // These routes are added while the application is being created, so they go through the same
    // router as the real ones.
    options.extra_routes = [](platform::Router& router, RuntimeSlot& slot) {
      // The packaged file served as it is, without its digest.
      router.get("/bench/file", [](platform::Request&) {
        return platform::Response::file(client_file(), "application/x-apple-diskimage");
      });
      // The slot is held by reference and asked for its runtime on each request, not when the
      // route is registered. The slot must therefore outlive the route.
      router.get("/bench/fixture", [&slot](platform::Request&) {
        const auto& settings = slot.runtime()->settings;
        return platform::Response::json(
            nlohmann::ordered_json{{"ok", true},
                                   {"database", settings.database_path},
                                   {"fake_upstream", settings.fake_upstream},
                                   {"model_detection_scheduler", "enabled"},
                                   {"report_signing_trust", "runtime_signed_unpinned"}});
      });
    };
    return create_app(settings, std::move(options));
  }

  // This calls the router directly, so the route benchmarks leave out the socket and the server's
  // threads. The download benchmarks go through the server.
  platform::Response handle(const std::string& target) const {
    // Named members only: RequestInit grows, and a designated list would have
    // to name every member it gains.
    platform::RequestInit init;
    init.method = "GET";
    init.target = target;
    init.peer_address = "127.0.0.1";
    platform::Request request(std::move(init));
    return app.router->handle(request);
  }
  const RelayRuntime& runtime() const { return *app.slot->runtime(); }
};

BenchRelay& relay() {
  // One relay, with one database and one listening server, is built at the first call and shared
  // by the benchmarks and the memory check.
  static BenchRelay instance;
  return instance;
}

void BM_FixtureRoute(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(relay().handle("/bench/fixture"));
}
BENCHMARK(BM_FixtureRoute)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_Health(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(relay().handle("/health"));
}
BENCHMARK(BM_Health)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_MarketplaceRoute(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(relay().handle("/v1/marketplace/models"));
}
BENCHMARK(BM_MarketplaceRoute)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_MarketplaceBare(benchmark::State& state) {
  const auto& runtime = relay().runtime();
  auto& store = *runtime.store;
  for (auto _ : state) {
    // The latest results are read once per pass, while the history and the schedule are read for
    // each model inside the loop.
    const auto latest = store.latest_model_detection_results();
    services::ModelEvidence evidence;
    // Each emplace turns an absent map into an empty one, so the catalogue builder is given maps
    // even when no results are stored.
    auto& results = evidence.results.emplace();
    auto& histories = evidence.histories.emplace();
    auto& freshness = evidence.freshness.emplace();
    for (const auto code : services::public_model_codes()) {
      const std::string key(code);
      const auto result = latest.find(key);
      // A model without a stored result gets no entry here, but still gets a history and a
      // freshness entry below.
      if (result != latest.end()) results.emplace(key, result->second);
      histories.emplace(
          key, services::summarize_model_detection_history(
                   store.model_detection_history(code, services::kDetectionHistoryWindow)));
      // No schedule is stored here, so the freshness reads none.
      benchmark::DoNotOptimize(store.model_detection_schedule(code));
      // A model without a result passes null in the first place, and the second null stands for
      // the absent schedule.
      freshness.emplace(key, services::evaluate_model_detection_freshness(
                                 result == latest.end() ? nullptr : &result->second.get(), nullptr,
                                 runtime.settings.model_detection_scheduler_enabled,
                                 runtime.settings.model_detection_scheduler_poll_seconds,
                                 runtime.clock->unix_seconds()));
    }
    benchmark::DoNotOptimize(
        protocol::record_json_text(services::public_model_catalog("zh-CN", evidence)));
  }
}
BENCHMARK(BM_MarketplaceBare)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_WriteZipPrepared(benchmark::State& state) {
  // The entries and the stamp are made before the loop, so only the writing of the archive is
  // timed. BM_QuickstartArchive uses the same address, and its extra time is what preparing the
  // archive costs.
  const auto entries = quickstart_archive_entries("http://relay.example");
  const auto stamp = quickstart_archive_stamp();
  for (auto _ : state) benchmark::DoNotOptimize(platform::write_zip(entries, stamp));
}
BENCHMARK(BM_WriteZipPrepared)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_QuickstartArchive(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(connector_download_archive("http://relay.example"));
}
BENCHMARK(BM_QuickstartArchive)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_HashClientFile(benchmark::State& state) {
  // This is called only for its effect: the relay is already built and its server running before
  // hashing is timed, as they are in the download benchmarks.
  relay();
  for (auto _ : state) benchmark::DoNotOptimize(file_sha256(client_file()));
  // The total is iterations times the file size, from which the library reports bytes per second.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kClientBytes));
}
BENCHMARK(BM_HashClientFile)->Unit(benchmark::kMillisecond)->UseRealTime();

// Reads one whole download into the caller's buffer and throws the bytes
// away, so the client costs as little as a client can; gives the count.
std::size_t download(std::uint16_t port, std::vector<char>& buffer,
                     std::string_view path = "/download/client") {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Connecting is tried only if the socket was opened, and the descriptor is closed only in that
  // case. Each early failure returns 0, which the callers see as a short download.
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (fd >= 0) ::close(fd);
    return 0;
  }
  // Asking the server to close the connection is what ends the read loop below, which does not
  // parse a content length.
  const std::string request =
      "GET " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  // MSG_NOSIGNAL turns a write to a closed connection into an error return, where SIGPIPE would by
  // default end the whole process. A partly sent request counts as a failure too.
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return 0;
  }
  std::size_t total = 0;
  for (;;) {
    const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
    // Zero means the server closed the connection and a negative value means an error. Both end
    // the loop, and the callers judge the outcome by the count.
    if (got <= 0) break;
    // The count takes in the status line and headers as well as the body, so a full download comes
    // to more than the file size. Callers must test for at least kClientBytes, not for equality.
    total += static_cast<std::size_t>(got);
  }
  ::close(fd);
  return total;
}

void BM_DownloadClientFile(benchmark::State& state) {
  const auto port = relay().server->port();
  // One buffer serves all iterations, so the client does not allocate inside the timed loop.
  std::vector<char> buffer(1024 * 1024);
  for (auto _ : state) {
    if (download(port, buffer) < kClientBytes) state.SkipWithError("short download");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kClientBytes));
}
// Real time is needed here because the server works on other threads, which the default CPU time
// of the benchmark's own thread would leave out.
BENCHMARK(BM_DownloadClientFile)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ServeFileOnly(benchmark::State& state) {
  // This is the same client loop as BM_DownloadClientFile against the plain file route, so the gap
  // between the two is what the client download route adds. It has no limit in main.
  const auto port = relay().server->port();
  std::vector<char> buffer(1024 * 1024);
  for (auto _ : state) {
    if (download(port, buffer, "/bench/file") < kClientBytes) state.SkipWithError("short download");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kClientBytes));
}
BENCHMARK(BM_ServeFileOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

std::size_t resident_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The kernel gives this figure in kB. The six characters of the label are cut off, and stoul
    // skips the blanks and stops at the unit, so "VmRSS: 2048 kB" gives 2,097,152 bytes.
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6)) * 1024;
  }
  return 0;
}

// Peak resident memory the concurrent downloads add over the process
// before them; false when it is over the limit.
bool concurrent_downloads_within_memory() {
  const auto port = relay().server->port();
  // The clients' buffers are made and touched before the peak is reset, so
  // the figure is the server's alone.
  std::vector<std::vector<char>> buffers(kConcurrentDownloads, std::vector<char>(256 * 1024, 1));
  download(port, buffers[0]);  // first-use allocations are not the downloads' own
  // Without a reset the peak could come from the earlier benchmarks. In that case the check is
  // passed over with a message and does not fail the run.
  if (!tessaron::testing::reset_peak_resident()) {
    std::printf("concurrent downloads: peak memory cannot be reset, not measured\n");
    return true;
  }
  // The baseline is read after the first download and the reset, and before any client thread
  // starts, so memory already in use is not counted as added.
  const std::size_t before = resident_bytes();
  std::atomic<int> complete{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kConcurrentDownloads; ++i) {
    // The index is captured by value because the loop goes on changing it. Each thread thus keeps
    // its own buffer, and the shared count is atomic.
    clients.emplace_back([&, i] {
      if (download(port, buffers[i]) >= kClientBytes) ++complete;
    });
  }
  // The threads must be joined before the peak and the count are read, and before the buffers they
  // write to go away.
  for (auto& client : clients) client.join();
  const std::size_t added = tessaron::testing::peak_resident_bytes() - before;
  const double ratio = static_cast<double>(added) / static_cast<double>(kMemoryLimitBytes);
  std::printf(
      "%d concurrent 50 MB downloads (%d complete): +%.1f MB resident, %.3fx of the 16 MB limit "
      "%s\n",
      kConcurrentDownloads, complete.load(), static_cast<double>(added) / (1024.0 * 1024.0), ratio,
      ratio < 1.0 && complete == kConcurrentDownloads ? "ok" : "EXCEEDED");
  // Adding 8 MB gives 0.5 and passes, while exactly 16 MB gives 1.0 and fails. All 20 downloads
  // must also be complete, since failed ones would use little memory and make the figure look
  // good.
  return ratio < 1.0 && complete == kConcurrentDownloads;
}

}  // namespace
}  // namespace tessaron::relay::http

int main(int argc, char** argv) {
  // The file must exist before any benchmark runs, because the hash, both file routes and the
  // memory check read it.
  tessaron::relay::http::write_client_file();
  return tessaron::bench::run_benchmarks(
      argc, argv, tessaron::bench::repeated_runs("--benchmark_repetitions=5"),
      [](const tessaron::bench::RatioReporter& reporter) {
        // The &= operator does not stop at the first false, so each check below runs and prints
        // its line whatever came before.
        bool ok = true;
        // Throughput at least 0.9x is time at most 1/0.9.
        ok &= reporter.print_ratio("BM_Health", "BM_FixtureRoute",
                                   "/health / fixture route, time per request", 1.0 / 0.9);
        ok &= reporter.print_ratio("BM_MarketplaceRoute", "BM_MarketplaceBare",
                                   "/v1/marketplace/models / its reads and builder", 1.3);
        ok &= reporter.print_ratio("BM_QuickstartArchive", "BM_WriteZipPrepared",
                                   "quickstart archive / write_zip of its entries", 1.5);
        // Half the hashing throughput is twice the time, so if hashing takes 100 ms the download
        // may take about 200 ms.
        ok &= reporter.print_ratio("BM_DownloadClientFile", "BM_HashClientFile",
                                   "50 MB download / hashing the file, time", 1.0 / 0.5);
        // This is measured here and not as a benchmark, because it looks at the peak memory of the
        // whole process and not at time per iteration.
        ok &= tessaron::relay::http::concurrent_downloads_within_memory();
        return ok;
      });
}
