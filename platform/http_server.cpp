#include "platform/http_server.hpp"

#include "platform/log.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "platform/http_server_internal.hpp"
#include "platform/io_thread.hpp"

namespace tessaron::platform {
namespace beast_server {
namespace {

void return_free_memory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

// Accepting again at once after these only fails again, and the connection
// waiting in the backlog keeps the acceptor readable: a busy loop.
bool out_of_resources(const beast::error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  int e = ec.value();
  return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM;
}

constexpr std::chrono::milliseconds kAcceptBackoff{100};

// Seven eighths of the descriptor limit: the rest stays for the program's
// own files, databases and outgoing calls.
std::size_t default_connection_cap() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return std::numeric_limits<std::size_t>::max();
  }
  auto soft = static_cast<std::size_t>(limit.rlim_cur);
  return std::max<std::size_t>(1, soft - soft / 8);
}

}  // namespace

// After a large whole answer went out: the memory it took goes back to the
// system, on a worker (trimming walks every arena) and once for answers
// that end together.
void ServerCore::return_memory_of_large_answer() {
  if (trim_queued.exchange(true)) return;
  workers->post([keep = shared_from_this()] {
    keep->trim_queued = false;
    return_free_memory();
  });
}

void ServerCore::accept_later() {
  accept_timer.expires_after(kAcceptBackoff);
  accept_timer.async_wait([this](beast::error_code ec) {
    if (ec || stopping || !acceptor.is_open()) return;
    do_accept();
  });
}

void ServerCore::do_accept() {
  acceptor.async_accept(asio::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
      if (out_of_resources(ec)) return accept_later();
      // A peer that reset before its accept: keep serving the others.
      return do_accept();
    }
    if (stopping) return;
    std::uint64_t id;
    {
      std::lock_guard lock(conn_mu);
      id = ++next_id;
    }
    auto conn = std::make_shared<Connection>(*this, std::move(socket), id);
    // Past every cap: closed before it costs anything but the accept.
    if (!conn->claim_slot()) return do_accept();
    add(id, conn);
    conn->begin();
    do_accept();
  });
}

void ServerCore::sweep() {
  sweep_timer.expires_after(std::chrono::milliseconds(50));
  sweep_timer.async_wait([this](beast::error_code ec) {
    if (ec) return;
    auto now = Clock::now().time_since_epoch().count();
    for (auto& c : live_connections()) c->expire_if_due(now);
    sweep();
  });
}

}  // namespace beast_server

namespace asio = boost::asio;
namespace beast = boost::beast;
using beast_server::Clock;
using beast_server::default_connection_cap;
using beast_server::ServerCore;
using beast_server::tcp;
using beast_server::WorkerPool;

struct HttpServer::Impl {
  std::shared_ptr<ServerCore> core;
};

HttpServer::HttpServer(const Router& router, ServerOptions options)
    : impl_(
          std::make_unique<Impl>(Impl{std::make_shared<ServerCore>(router, std::move(options))})) {}

HttpServer::~HttpServer() { stop(); }

void HttpServer::start() {
  auto& s = *impl_->core;
  {
    std::lock_guard lock(s.state_mu);
    if (s.started) throw std::logic_error("server already started");
    s.started = true;
  }
  beast::error_code ec;
  // Marked stopped so that stop(), also the destructor's, does not reach
  // pools and loop threads that were never made.
  auto give_up = [&s] {
    beast::error_code ignored;
    s.acceptor.close(ignored);
    std::lock_guard lock(s.state_mu);
    s.stopped = true;
  };
  // Asio's own text names its source file and function; the operator
  // reading standard error needs only the step and the reason.
  auto check = [&](const char* step, const beast::error_code& failure) {
    if (!failure) return;
    give_up();
    throw ListenError(std::string(step) + ": " + failure.message());
  };
  auto address = asio::ip::make_address(s.options.host, ec);
  tcp::endpoint endpoint;
  if (ec) {
    tcp::resolver resolver(s.ioc);
    auto results = resolver.resolve(s.options.host, std::to_string(s.options.port), ec);
    check("resolve", ec);
    endpoint = *results.begin();
  } else {
    endpoint = tcp::endpoint(address, s.options.port);
  }
  s.acceptor.open(endpoint.protocol(), ec);
  check("open", ec);
  s.acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  check("set_option", ec);
  s.acceptor.bind(endpoint, ec);
  check("bind", ec);
  s.acceptor.listen(s.options.backlog, ec);
  check("listen", ec);
  try {
    s.router.run_start_hooks();
  } catch (...) {
    give_up();
    throw;
  }
  s.connection_cap =
      s.options.max_connections ? s.options.max_connections : default_connection_cap();
  // A browser opens six connections to a host and a desktop with its tools
  // a few more: a smaller share would refuse one ordinary client.
  s.source_cap = s.options.max_connections_per_source
                     ? s.options.max_connections_per_source
                     : std::max(s.connection_cap / 4, std::min<std::size_t>(s.connection_cap, 16));
  s.reserve_cap = std::min(s.connection_cap,
                           s.options.probe_reserve_connections.value_or(s.connection_cap / 32));
  s.workers = std::make_unique<WorkerPool>(s.options.worker_threads, true);
  s.streams = std::make_unique<WorkerPool>(s.options.long_running_threads, false);
  s.probes = std::make_unique<WorkerPool>(s.options.probe_threads, true);
  s.work.emplace(asio::make_work_guard(s.ioc));
  s.do_accept();
  s.sweep();
  for (std::size_t i = 0; i < std::max<std::size_t>(1, s.options.io_threads); ++i) {
    s.io_threads.emplace_back([&s] {
      const IoThreadMark loop;
      s.ioc.run();
    });
  }
}

std::uint16_t HttpServer::port() const {
  beast::error_code ec;
  auto ep = impl_->core->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

void HttpServer::stop() {
  auto& s = *impl_->core;
  {
    std::lock_guard lock(s.state_mu);
    if (!s.started || s.stopped) return;
    s.stopped = true;
    s.state_cv.notify_all();
  }
  s.stopping = true;
  asio::post(s.acceptor.get_executor(), [&s] {
    beast::error_code ec;
    s.acceptor.close(ec);
    s.accept_timer.cancel();
  });
  // Requests still waiting for a thread are answered 503 instead of run:
  // the grace period is for answers under way, not for a backlog.
  for (auto* pool : {s.workers.get(), s.probes.get(), s.streams.get()}) pool->drop_waiting();
  for (auto& c : s.live_connections()) c->close_if_idle();
  bool finished;
  {
    std::unique_lock lock(s.busy_mu);
    finished = s.busy_cv.wait_for(lock, s.options.stop_grace, [&] { return s.busy == 0; });
  }
  auto deadline = Clock::now() + s.options.stop_join_limit;
  if (!finished && s.router.run_drain_hooks()) {
    // Handlers still waiting on their own sources were told to give up; the
    // answers they then give still reach their clients. Half the join limit
    // stays for what must be closed after.
    std::unique_lock lock(s.busy_mu);
    finished = s.busy_cv.wait_until(lock, Clock::now() + s.options.stop_join_limit / 2,
                                    [&] { return s.busy == 0; });
  }
  if (!finished) {
    for (auto& c : s.live_connections()) {
      c->cancel_writes();
      c->force_close();
    }
  }
  std::size_t left =
      s.workers->shutdown(deadline) + s.probes->shutdown(deadline) + s.streams->shutdown(deadline);
  if (left > 0) {
    s.router.logger().log(LogLevel::warning, kServerLogChannel, "http_server_stop_left_running",
                          {{"threads", left}});
  }
  s.work.reset();
  s.ioc.stop();
  for (auto& t : s.io_threads) t.join();
  s.io_threads.clear();
  // The loop may have ended before the posted close ran.
  beast::error_code ec;
  s.acceptor.close(ec);
  for (auto& c : s.live_connections()) c->close_after_stop();
  s.router.run_stop_hooks();
}

void HttpServer::run_until_signal(const std::function<void()>& watching) {
  auto& s = *impl_->core;
  asio::signal_set signals(s.ioc, SIGINT, SIGTERM);
  signals.async_wait([&s](beast::error_code ec, int) {
    if (ec) return;
    std::lock_guard lock(s.state_mu);
    s.signalled = true;
    s.state_cv.notify_all();
  });
  if (watching) watching();
  {
    std::unique_lock lock(s.state_mu);
    s.state_cv.wait(lock, [&] { return s.signalled || s.stopped; });
  }
  beast::error_code ec;
  signals.cancel(ec);
  stop();
}

}  // namespace tessaron::platform
