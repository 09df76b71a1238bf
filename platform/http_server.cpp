#include "platform/http_server.hpp"

#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

namespace tessaron::platform {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

// Threads that run blocking work. `eager` pools start all threads at once
// (handlers); the others grow on demand up to their bound (stream producers).
class WorkerPool {
 public:
  WorkerPool(std::size_t max_threads, bool eager) : max_(max_threads == 0 ? 1 : max_threads) {
    if (eager) {
      std::lock_guard lock(mu_);
      while (threads_.size() < max_) threads_.emplace_back([this] { run(); });
    }
  }
  ~WorkerPool() { shutdown(); }

  void post(std::function<void()> task) {
    std::lock_guard lock(mu_);
    tasks_.push_back(std::move(task));
    if (tasks_.size() > idle_ && threads_.size() < max_ && !stop_) {
      threads_.emplace_back([this] { run(); });
    }
    cv_.notify_one();
  }

  // Runs what is queued, then joins.
  void shutdown() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      stop_ = true;
      threads.swap(threads_);
    }
    cv_.notify_all();
    for (auto& t : threads) t.join();
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    while (true) {
      ++idle_;
      cv_.wait(lock, [this] { return stop_ || !tasks_.empty(); });
      --idle_;
      if (tasks_.empty()) return;
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      task = nullptr;  // a stream's cleanup runs here, outside the lock
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  std::size_t max_;
  bool stop_ = false;
};

std::string reason_phrase(int status) {
  auto text = bhttp::obsolete_reason(bhttp::int_to_status(static_cast<unsigned>(status)));
  return text.empty() ? std::string("Unknown") : std::string(text);
}

bool status_has_body(int status) { return status >= 200 && status != 204 && status != 304; }

std::string head_text(const Response& r, int version, std::optional<std::size_t> content_length,
                      bool chunked, bool keep_alive) {
  std::string out;
  out.reserve(256);
  out += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  out += std::to_string(r.status());
  out += ' ';
  out += reason_phrase(r.status());
  out += "\r\n";
  for (const auto& h : r.headers().items()) {
    if (iequals(h.name, "Content-Length") || iequals(h.name, "Transfer-Encoding") ||
        iequals(h.name, "Connection")) {
      continue;
    }
    out += h.name;
    out += ": ";
    out += h.value;
    out += "\r\n";
  }
  if (content_length) out += "Content-Length: " + std::to_string(*content_length) + "\r\n";
  if (chunked) out += "Transfer-Encoding: chunked\r\n";
  if (!keep_alive) {
    out += "Connection: close\r\n";
  } else if (version == 10) {
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
  return out;
}

// Head and body in one buffer, so that one write carries the whole answer
// and a peer that reads once gets all of it.
std::string whole_answer(const Response& r, bool head_only, int version, bool keep_alive) {
  bool body = status_has_body(r.status());
  std::string out = head_text(r, version, body ? std::optional(r.body().size()) : std::nullopt,
                              false, keep_alive);
  if (body && !head_only) out += r.body();
  return out;
}

class Connection;

struct ServerCore {
  ServerCore(const Router& r, ServerOptions o)
      : router(r), options(std::move(o)), ioc(static_cast<int>(std::max<std::size_t>(1, options.io_threads))) {}

  void busy_begin() {
    std::lock_guard lock(busy_mu);
    ++busy;
  }
  void busy_end() {
    std::lock_guard lock(busy_mu);
    if (--busy == 0) busy_cv.notify_all();
  }

  void add(std::uint64_t id, std::weak_ptr<Connection> c) {
    std::lock_guard lock(conn_mu);
    connections.emplace(id, std::move(c));
  }
  void remove(std::uint64_t id) {
    std::lock_guard lock(conn_mu);
    connections.erase(id);
  }
  std::vector<std::shared_ptr<Connection>> live_connections() {
    std::vector<std::shared_ptr<Connection>> out;
    std::lock_guard lock(conn_mu);
    for (auto& [id, weak] : connections) {
      if (auto c = weak.lock()) out.push_back(std::move(c));
    }
    return out;
  }

  void do_accept();
  void sweep();

  const Router& router;
  ServerOptions options;

  std::mutex conn_mu;
  std::unordered_map<std::uint64_t, std::weak_ptr<Connection>> connections;
  std::uint64_t next_id = 0;

  std::mutex busy_mu;
  std::condition_variable busy_cv;
  std::size_t busy = 0;

  std::mutex state_mu;
  std::condition_variable state_cv;
  bool started = false;
  bool stopped = false;
  bool signalled = false;
  std::atomic<bool> stopping{false};

  std::unique_ptr<WorkerPool> workers;
  std::unique_ptr<WorkerPool> streams;

  // Declared last: its destruction drops pending handlers, and the
  // connections they hold still use the members above.
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  asio::steady_timer sweep_timer{ioc};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> io_threads;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(ServerCore& server, tcp::socket socket, std::uint64_t id)
      : srv_(server), sock_(std::move(socket)), id_(id) {
    beast::error_code ec;
    sock_.set_option(tcp::no_delay(true), ec);
    auto ep = sock_.remote_endpoint(ec);
    if (!ec) {
      peer_ = ep.address().to_string();
      peer_port_ = ep.port();
    }
  }
  ~Connection() { srv_.remove(id_); }

  void begin() {
    asio::dispatch(sock_.get_executor(), [self = shared_from_this()] { self->read_next(); });
  }

  void close_if_idle() {
    asio::post(sock_.get_executor(), [self = shared_from_this()] {
      if (self->idle_) self->close();
    });
  }

  void force_close() {
    asio::post(sock_.get_executor(), [self = shared_from_this()] { self->close(); });
  }

  // Called from a producer thread: hands one buffer to the socket and waits
  // until it is written, which is what keeps a producer from running ahead
  // of a slow client. False when the client is gone.
  bool write_blocking(std::string wire) {
    struct Waiter {
      std::mutex m;
      std::condition_variable cv;
      bool done = false;
      bool ok = false;
    };
    auto waiter = std::make_shared<Waiter>();
    auto buffer = std::make_shared<std::string>(std::move(wire));
    auto signal = [waiter](bool ok) {
      std::lock_guard lock(waiter->m);
      waiter->done = true;
      waiter->ok = ok;
      waiter->cv.notify_all();
    };
    asio::post(sock_.get_executor(), [self = shared_from_this(), buffer, signal] {
      if (self->closed_) return signal(false);
      self->arm(self->srv_.options.write_timeout);
      asio::async_write(self->sock_, asio::buffer(*buffer),
                        [self, buffer, signal](beast::error_code ec, std::size_t) {
                          self->disarm();
                          if (ec) self->close();
                          signal(!ec);
                        });
    });
    std::unique_lock lock(waiter->m);
    waiter->cv.wait(lock, [&] { return waiter->done; });
    return waiter->ok;
  }

  // While a stream runs nothing else reads the socket; this read notices a
  // client that went away even while the producer is waiting for its source.
  void watch_for_hangup() {
    asio::post(sock_.get_executor(), [self = shared_from_this()] { self->watch_read(); });
  }

  void end_stream(bool hard) {
    asio::post(sock_.get_executor(), [self = shared_from_this(), hard] {
      if (hard) {
        self->close();
      } else {
        self->linger_close();
      }
      self->srv_.busy_end();
    });
  }

  int version() const { return version_; }

 private:
  // Time-outs are deadlines that one server-wide sweep enforces: arming a
  // timer per read and write would cost system calls on every request.
  void arm(std::chrono::milliseconds after) {
    deadline_ns_.store((std::chrono::steady_clock::now() + after).time_since_epoch().count(),
                       std::memory_order_relaxed);
  }
  void disarm() { deadline_ns_.store(0, std::memory_order_relaxed); }

 public:
  // From the sweep: closes the connection when its deadline has passed.
  void expire_if_due(std::int64_t now_ns) {
    auto due = deadline_ns_.load(std::memory_order_relaxed);
    if (due == 0 || due > now_ns) return;
    asio::post(sock_.get_executor(), [self = shared_from_this()] {
      auto due = self->deadline_ns_.load(std::memory_order_relaxed);
      if (due != 0 && due <= std::chrono::steady_clock::now().time_since_epoch().count()) self->close();
    });
  }

 private:

  void close() {
    if (closed_) return;
    closed_ = true;
    beast::error_code ec;
    disarm();
    sock_.shutdown(tcp::socket::shutdown_both, ec);
    sock_.close(ec);
  }

  // Closing right after an answer with unread request bytes pending would
  // reset the connection and could destroy the answer in flight; send FIN and
  // drain briefly instead.
  void linger_close() {
    if (closed_) return;
    beast::error_code ec;
    sock_.shutdown(tcp::socket::shutdown_send, ec);
    arm(std::min(srv_.options.idle_timeout, std::chrono::milliseconds(2000)));
    if (!reading_) drain();
  }

  void drain() {
    auto scratch = std::make_shared<std::array<char, 4096>>();
    sock_.async_read_some(asio::buffer(*scratch),
                          [self = shared_from_this(), scratch](beast::error_code ec, std::size_t) {
                            if (ec) return self->close();
                            self->drain();
                          });
  }

  void watch_read() {
    if (closed_) return;
    reading_ = true;
    auto scratch = std::make_shared<std::array<char, 1024>>();
    sock_.async_read_some(asio::buffer(*scratch),
                          [self = shared_from_this(), scratch](beast::error_code ec, std::size_t) {
                            if (ec) return self->close();
                            self->watch_read();
                          });
  }

  void read_next() {
    if (srv_.stopping || closed_) return close();
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(srv_.options.max_header_bytes));
    parser_->body_limit(kDefaultMaxBodyBytes);
    idle_ = true;
    arm(srv_.options.idle_timeout);
    bhttp::async_read_header(sock_, buffer_, *parser_,
                             [self = shared_from_this()](beast::error_code ec, std::size_t) {
                               self->on_header(ec);
                             });
  }

  void on_header(beast::error_code ec) {
    idle_ = false;
    if (ec == bhttp::error::header_limit) return refuse(431, "Request Header Fields Too Large");
    if (ec) return close();
    auto& req = parser_->get();
    version_ = req.version() == 10 ? 10 : 11;
    std::size_t limit = srv_.router.max_body_bytes(req.method_string(), req.target());
    if (auto length = parser_->content_length(); length && *length > limit) {
      return refuse(413, kBodyTooLargeDetail);
    }
    parser_->body_limit(limit);
    if (parser_->is_done()) return dispatch();
    if (iequals(req[bhttp::field::expect], "100-continue")) {
      auto line = std::make_shared<std::string>("HTTP/1.1 100 Continue\r\n\r\n");
      asio::async_write(sock_, asio::buffer(*line),
                        [self = shared_from_this(), line](beast::error_code ec, std::size_t) {
                          if (ec) return self->close();
                          self->read_body();
                        });
      return;
    }
    read_body();
  }

  void read_body() {
    arm(srv_.options.idle_timeout);
    bhttp::async_read(sock_, buffer_, *parser_,
                      [self = shared_from_this()](beast::error_code ec, std::size_t) {
                        if (ec == bhttp::error::body_limit) {
                          return self->refuse(413, kBodyTooLargeDetail);
                        }
                        if (ec) return self->close();
                        self->dispatch();
                      });
  }

  // An answer the connection gives itself before any handler runs; the
  // request cannot be read on, so the connection ends after it.
  void refuse(int status, std::string_view detail) {
    Response r = Response::error_json(status, "\"" + std::string(detail) + "\"");
    auto wire = std::make_shared<std::string>(whole_answer(r, false, version_, false));
    arm(srv_.options.write_timeout);
    asio::async_write(sock_, asio::buffer(*wire),
                      [self = shared_from_this(), wire](beast::error_code, std::size_t) {
                        self->linger_close();
                      });
  }

  void dispatch() {
    disarm();
    auto message = parser_->release();
    parser_.reset();
    RequestInit init;
    init.method = std::string(message.method_string());
    init.target = std::string(message.target());
    for (const auto& field : message) {
      init.headers.add(std::string(field.name_string()), std::string(field.value()));
    }
    init.body = std::move(message.body());
    init.peer_address = peer_;
    init.peer_port = peer_port_;
    init.http_version = version_;
    keep_alive_ = message.keep_alive();
    srv_.busy_begin();
    srv_.workers->post([self = shared_from_this(), init = std::move(init)]() mutable {
      self->work(std::move(init));
    });
  }

  // Runs on a worker thread.
  void work(RequestInit init) {
    bool head_only = init.method == "HEAD";
    auto request = std::make_shared<Request>(std::move(init));
    Response response = srv_.router.handle(*request);
    if (response.is_stream() && !head_only) {
      auto producer = std::make_shared<StreamProducer>(response.take_producer());
      auto head = std::make_shared<Response>(std::move(response));
      srv_.streams->post([self = shared_from_this(), request, head, producer] {
        self->run_stream(*request, *head, *producer);
        *producer = nullptr;  // the producer's captures release their resources now
        self->end_stream(false);
      });
      return;
    }
    auto wire = std::make_shared<std::string>(whole_answer(response, head_only, version_, keep_alive_));
    asio::post(sock_.get_executor(), [self = shared_from_this(), wire] { self->write_whole(wire); });
  }

  void write_whole(std::shared_ptr<std::string> wire) {
    if (closed_) return srv_.busy_end();
    arm(srv_.options.write_timeout);
    asio::async_write(sock_, asio::buffer(*wire),
                      [self = shared_from_this(), wire](beast::error_code ec, std::size_t) {
                        self->disarm();
                        self->srv_.busy_end();
                        if (ec) return self->close();
                        if (!self->keep_alive_) return self->linger_close();
                        self->read_next();
                      });
  }

  void run_stream(const Request& request, Response& head, StreamProducer& producer);

  ServerCore& srv_;
  tcp::socket sock_;
  std::atomic<std::int64_t> deadline_ns_{0};  // steady clock; 0 when none
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  std::uint64_t id_;
  std::string peer_;
  std::uint16_t peer_port_ = 0;
  int version_ = 11;
  bool keep_alive_ = false;
  bool idle_ = false;
  bool closed_ = false;
  bool reading_ = false;  // the hang-up watch owns the read side
};

class ConnectionStreamWriter final : public StreamWriter {
 public:
  ConnectionStreamWriter(Connection& conn, const Response& head)
      : conn_(conn), head_(head), chunked_(conn.version() == 11) {}

  void start() override {
    if (!head_sent_) send(head_bytes());
  }

  void write(std::string_view piece) override {
    if (closed_) throw StreamClosed();
    if (piece.empty()) return start();
    std::string wire = head_sent_ ? std::string() : head_bytes();
    if (chunked_) {
      char size[20];
      int n = std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
      wire.append(size, static_cast<std::size_t>(n));
      wire.append(piece);
      wire.append("\r\n");
    } else {
      wire.append(piece);
    }
    send(std::move(wire));
  }

  void abort() override {
    closed_ = true;
    aborted_ = true;
  }

  bool head_sent() const override { return head_sent_; }

  void finish() {
    if (closed_) return;
    std::string wire = head_sent_ ? std::string() : head_bytes();
    if (chunked_) wire += "0\r\n\r\n";
    send(std::move(wire));
  }

  bool aborted() const { return aborted_; }

 private:
  std::string head_bytes() {
    head_sent_ = true;
    return head_text(head_, conn_.version(), std::nullopt, chunked_, false);
  }

  void send(std::string wire) {
    if (closed_) throw StreamClosed();
    if (!conn_.write_blocking(std::move(wire))) {
      closed_ = true;
      throw StreamClosed();
    }
  }

  Connection& conn_;
  const Response& head_;
  bool chunked_;
  bool head_sent_ = false;
  bool closed_ = false;
  bool aborted_ = false;
};

void Connection::run_stream(const Request& request, Response& head, StreamProducer& producer) {
  watch_for_hangup();
  ConnectionStreamWriter writer(*this, head);
  try {
    producer(writer);
    if (writer.aborted()) return;
    writer.finish();
  } catch (const StreamClosed&) {
    // The client went away or the producer aborted; nothing more can be sent.
  } catch (...) {
    if (writer.head_sent()) return;  // cut: the reader sees an incomplete transfer
    Response error = srv_.router.error_response(std::current_exception(), request);
    for (const auto& h : head.headers().items()) {
      if (!iequals(h.name, "Content-Type")) error.headers().set_default(h.name, h.value);
    }
    write_blocking(whole_answer(error, false, version_, false));
  }
}

void ServerCore::do_accept() {
  acceptor.async_accept(asio::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
      // Out of descriptors or a reset before accept: keep serving the others.
      return do_accept();
    }
    if (stopping) return;
    std::uint64_t id;
    {
      std::lock_guard lock(conn_mu);
      id = ++next_id;
    }
    auto conn = std::make_shared<Connection>(*this, std::move(socket), id);
    add(id, conn);
    conn->begin();
    do_accept();
  });
}

}  // namespace

struct HttpServer::Impl : ServerCore {
  using ServerCore::ServerCore;
};

void ServerCore::sweep() {
  sweep_timer.expires_after(std::chrono::milliseconds(50));
  sweep_timer.async_wait([this](beast::error_code ec) {
    if (ec) return;
    auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    for (auto& c : live_connections()) c->expire_if_due(now);
    sweep();
  });
}

HttpServer::HttpServer(const Router& router, ServerOptions options)
    : impl_(std::make_unique<Impl>(router, std::move(options))) {}

HttpServer::~HttpServer() { stop(); }

void HttpServer::start() {
  auto& s = *impl_;
  {
    std::lock_guard lock(s.state_mu);
    if (s.started) throw std::logic_error("server already started");
    s.started = true;
  }
  beast::error_code ec;
  auto address = asio::ip::make_address(s.options.host, ec);
  tcp::endpoint endpoint;
  if (ec) {
    tcp::resolver resolver(s.ioc);
    auto results = resolver.resolve(s.options.host, std::to_string(s.options.port));
    endpoint = *results.begin();
  } else {
    endpoint = tcp::endpoint(address, s.options.port);
  }
  s.acceptor.open(endpoint.protocol());
  s.acceptor.set_option(asio::socket_base::reuse_address(true));
  s.acceptor.bind(endpoint);
  s.acceptor.listen(s.options.backlog);
  try {
    s.router.run_start_hooks();
  } catch (...) {
    s.acceptor.close(ec);
    std::lock_guard lock(s.state_mu);
    s.stopped = true;
    throw;
  }
  s.workers = std::make_unique<WorkerPool>(s.options.worker_threads, true);
  s.streams = std::make_unique<WorkerPool>(s.options.max_streams, false);
  s.work.emplace(asio::make_work_guard(s.ioc));
  s.do_accept();
  s.sweep();
  for (std::size_t i = 0; i < std::max<std::size_t>(1, s.options.io_threads); ++i) {
    s.io_threads.emplace_back([&s] { s.ioc.run(); });
  }
}

std::uint16_t HttpServer::port() const {
  beast::error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

void HttpServer::stop() {
  auto& s = *impl_;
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
  });
  for (auto& c : s.live_connections()) c->close_if_idle();
  {
    std::unique_lock lock(s.busy_mu);
    if (!s.busy_cv.wait_for(lock, s.options.stop_grace, [&] { return s.busy == 0; })) {
      lock.unlock();
      for (auto& c : s.live_connections()) c->force_close();
    }
  }
  s.workers->shutdown();
  s.streams->shutdown();
  s.work.reset();
  // Let lingering closes run out briefly, then end the loop.
  for (auto& c : s.live_connections()) c->force_close();
  s.ioc.stop();
  for (auto& t : s.io_threads) t.join();
  s.io_threads.clear();
  s.router.run_stop_hooks();
}

void HttpServer::run_until_signal() {
  auto& s = *impl_;
  asio::signal_set signals(s.ioc, SIGINT, SIGTERM);
  signals.async_wait([&s](beast::error_code ec, int) {
    if (ec) return;
    std::lock_guard lock(s.state_mu);
    s.signalled = true;
    s.state_cv.notify_all();
  });
  {
    std::unique_lock lock(s.state_mu);
    s.state_cv.wait(lock, [&] { return s.signalled || s.stopped; });
  }
  beast::error_code ec;
  signals.cancel(ec);
  stop();
}

}  // namespace tessaron::platform
