// A server for run.sh: a small JSON route (on a worker, and marked
// non-blocking) and one server-sent event route, on the same server layer
// and sizes the relay uses.
//
//   http_server_bench [--port N] [--workers N] [--io-threads N]
//                     [--long-running-threads N]
//
// Prints "port=N" once it accepts, then serves until SIGINT or SIGTERM.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "platform/http.hpp"
#include "platform/http_server.hpp"

using namespace tessaron::platform;

int main(int argc, char** argv) {
  ServerOptions options;
  options.worker_threads = 2;
  options.io_threads = 2;
  options.long_running_threads = 64;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    long value = std::strtol(argv[i + 1], nullptr, 10);
    if (flag == "--port")
      options.port = static_cast<std::uint16_t>(value);
    else if (flag == "--workers")
      options.worker_threads = static_cast<std::size_t>(value);
    else if (flag == "--io-threads")
      options.io_threads = static_cast<std::size_t>(value);
    else if (flag == "--long-running-threads")
      options.long_running_threads = static_cast<std::size_t>(value);
    else {
      std::fprintf(stderr, "unknown flag %s\n", flag.c_str());
      return 2;
    }
  }

  Router router;
  auto small_json = [](Request&) {
    nlohmann::ordered_json body;
    body["ok"] = true;
    body["service"] = "bench";
    body["items"] = {1, 2, 3};
    return Response::json(body);
  };
  // The same answer from a worker and from the I/O thread.
  router.get("/json", small_json);
  router.get("/json-inline", small_json, {.non_blocking = true});
  // /sse?n=100&gap_ms=10: n events, gap_ms apart, then "data: [DONE]".
  router.get("/sse", [](Request& req) {
    int n = std::atoi(req.query("n").value_or("100").c_str());
    int gap = std::atoi(req.query("gap_ms").value_or("0").c_str());
    return Response::stream("text/event-stream",
                            [n, gap](StreamWriter& w) {
                              for (int i = 0; i < n; ++i) {
                                w.write_event("{\"seq\":" + std::to_string(i + 1) + "}");
                                if (gap > 0)
                                  std::this_thread::sleep_for(std::chrono::milliseconds(gap));
                              }
                              w.write_event("[DONE]");
                            })
        .header("Cache-Control", "no-cache");
  });
  router.on_unhandled([](const Request&, std::string_view) {});

  HttpServer server(router, options);
  server.start();
  std::printf("port=%u\n", server.port());
  std::fflush(stdout);
  server.run_until_signal();
  return 0;
}
