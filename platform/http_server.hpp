#pragma once

// Serves a Router over HTTP/1.1. Accepting and reading run on Asio I/O
// threads; handlers and middleware run on a bounded worker pool and may
// block; each streamed answer's producer, and each handler of a route marked
// long_running, runs on a second pool of a fixed size (the long-running
// lane); probe routes have a small pool of their own; routes marked
// non_blocking are answered on the I/O thread that read them.
// The connector runs it with one I/O thread and few workers, the relay with
// more of both: the code is the same.
//
// Under overload it sheds rather than grows: connections past a cap (the
// server's, or one source's) are closed at once unless a slot of the probe
// reserve is free, accepting pauses while the process is out of descriptors
// or memory, and a request that finds its lane's queue full is answered
// 503 at once. A request whose client left while it waited is dropped
// without running; those still waiting when the server stops get 503.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "platform/http.hpp"

namespace tessaron::platform {

struct ServerOptions {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;  // 0 picks a free port; see HttpServer::port()
  std::size_t io_threads = 1;
  std::size_t worker_threads = 4;
  // Threads of the long-running lane: handlers of routes marked
  // long_running, and the producers of streamed answers. A fixed number, so
  // a burst of slow calls queues (and past the queue is answered 503)
  // instead of growing a thread, a stack and a database descriptor per call.
  // A streamed answer whose handler ran on this lane is produced on the same
  // thread, so one call holds one thread.
  std::size_t long_running_threads = 64;
  // Threads for routes marked probe.
  std::size_t probe_threads = 1;
  // Requests that may wait for a thread of their lane (workers, long-running
  // or probe); one more is answered 503 with Retry-After. Each holds its
  // whole body, so this bounds the memory a burst can pin.
  std::size_t max_queued_requests = 64;
  // Open connections at once; one more is closed as soon as it is accepted.
  // 0 takes seven eighths of the descriptor limit at start, so the program
  // keeps descriptors for its own files.
  std::size_t max_connections = 0;
  // Open connections from one peer address at once. 0 takes a quarter of
  // max_connections (but at least 16, or all of it when it is smaller), so
  // one source cannot hold every slot.
  std::size_t max_connections_per_source = 0;
  // Slots of max_connections kept for probe routes: a connection that finds
  // the rest taken (or its source at its cap) may still ask for a probe,
  // once; any other request on it is answered 503. Unset takes one
  // thirty-second of max_connections: none below 32.
  std::optional<std::size_t> probe_reserve_connections = std::nullopt;
  // Keep-alive wait for the next request, and the longest silence while a
  // request's header or body is arriving.
  std::chrono::milliseconds idle_timeout{60'000};
  // The whole request head must arrive within this, counted from its first
  // byte, however steadily it trickles in.
  std::chrono::milliseconds head_timeout{10'000};
  // A client that takes no bytes for this long while an answer is written is
  // dropped; it bounds how long a producer can stay blocked on a slow reader.
  std::chrono::milliseconds write_timeout{60'000};
  // How long stop() lets in-flight answers finish before closing them.
  std::chrono::milliseconds stop_grace{10'000};
  // After the grace period the router's drain hooks (when it has any) run
  // and answers still under way get half of this to finish; then every
  // connection is closed and producers waiting on a write fail, and stop()
  // waits out what is left of this bound for handlers and producers to
  // return. Any still running (one blocked on its own
  // source) are left to end on their own, so stop() never waits longer than both bounds.
  std::chrono::milliseconds stop_join_limit{5'000};
  // A longer head is answered 431 by the server itself, before any layer.
  std::size_t max_header_bytes = 32 * 1024;
  int backlog = 1024;
};

// start() could not take the server's address: the step and the system's
// reason ("bind: Address already in use"), for a program to name itself and
// the address in front of.
class ListenError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class HttpServer {
 public:
  // The router must outlive the server.
  HttpServer(const Router& router, ServerOptions options);
  ~HttpServer();  // stops when still running
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds, runs the router's start hooks, then accepts. Throws (serving
  // nothing) when the address cannot be bound or a start hook fails.
  void start();
  std::uint16_t port() const;

  // Graceful stop: no new connections, idle ones closed, requests still
  // waiting for a thread answered 503, in-flight answers given `stop_grace`
  // to finish, the rest closed, then the stop hooks.
  // Returns within stop_grace + stop_join_limit; a handler or producer still
  // running after that keeps the server's own state alive until it returns,
  // but the router and what its handlers use must then outlive it too.
  // Safe to call twice.
  void stop();
  // Blocks until SIGINT or SIGTERM arrives or stop() is called elsewhere,
  // then stops. `watching` runs once the signals are caught: a program
  // announces itself from there, so a supervisor that signals it as soon as
  // it reads the announcement stops it cleanly instead of killing it.
  void run_until_signal(const std::function<void()>& watching = {});

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tessaron::platform
