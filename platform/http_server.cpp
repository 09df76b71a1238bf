#include "platform/http_server.hpp"

#include "platform/log.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <sys/resource.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
// Only the pieces used: the umbrella headers pull in every Asio and Beast
// facility and dominate this file's compile time.
#include <boost/asio/buffer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/lockfree/queue.hpp>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace tessaron::platform {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

using Clock = std::chrono::steady_clock;

// The most one socket read asks for.
constexpr std::size_t kMaxReadBytes = 65536;

// A whole answer this large was built from several copies of itself and, for
// a sealed one, from a hundred thousand small pieces; once it is written the
// allocator would keep those pages for itself (glibc raises its threshold for
// giving large blocks back as it goes), so they are handed back at once.
constexpr std::size_t kLargeAnswerBytes = 1024 * 1024;

void return_free_memory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

// How a queued job is called: started at once, started after waiting for a
// thread, or dropped without running.
enum class Turn { kPrompt, kAfterWait, kDropped };
using Job = std::function<void(Turn)>;

// Counts jobs for the workers of one pool. Taking a count and giving one
// are atomic operations; the lock and the wake-up system call are paid
// only when a worker has nothing to do and sleeps, never while the workers
// are busy. (The standard semaphore spins with yields and wakes through the
// kernel on every count given, which costs more than the hand-over itself.)
class JobCount {
 public:
  void release(std::size_t n = 1) {
    count_.fetch_add(static_cast<std::int64_t>(n));
    if (sleepers_.load() == 0) return;
    // Once the lock is had, a worker that looked before the count was given
    // is asleep; it is woken after the lock goes, so it does not wake only
    // to wait for the lock.
    { std::lock_guard lock(mu_); }
    if (n == 1) {
      cv_.notify_one();
    } else {
      cv_.notify_all();
    }
  }
  void acquire() {
    if (try_take()) return;
    std::unique_lock lock(mu_);
    ++sleepers_;
    cv_.wait(lock, [this] { return try_take(); });
    --sleepers_;
  }

 private:
  bool try_take() {
    auto c = count_.load();
    while (c > 0) {
      if (count_.compare_exchange_weak(c, c - 1)) return true;
    }
    return false;
  }

  std::atomic<std::int64_t> count_{0};
  // Workers asleep or about to be: a count given with none of them needs
  // no wake-up, and one given while one is going to sleep is seen by it.
  std::atomic<int> sleepers_{0};
  std::mutex mu_;
  std::condition_variable cv_;
};

// Threads that run blocking work. `eager` pools start all threads at once
// (handlers); the others grow on demand up to their bound (the long-running
// lane) and keep their threads. Threads share the pool's state, so one that
// a bounded shutdown leaves behind still has what it uses.
//
// Handing a job over takes no lock that the workers share: the queue is
// lock-free and a JobCount counts what it holds, so an I/O thread that
// offers work and busy workers taking it never wait for one another.
class WorkerPool {
 public:
  WorkerPool(std::size_t max_threads, bool eager) : state_(std::make_shared<State>()) {
    state_->max = max_threads == 0 ? 1 : max_threads;
    if (eager) {
      std::lock_guard lock(state_->mu);
      while (state_->live < state_->max) start_thread();
    }
  }
  ~WorkerPool() {
    if (!shut_down_) shutdown(std::nullopt);
  }

  // Work that must run once it is handed over (a stream's producer, whose
  // handler has already answered). Once shut down no thread starts any more;
  // a task posted then still runs while a thread drains the queue, and is
  // dropped when none is left.
  void post(std::function<void()> task) {
    if (state_->stop && state_->live == 0) return;
    state_->queued.fetch_add(1);
    push(new Entry{[task = std::move(task)](Turn) { task(); }, false, false});
  }

  // A request's handler: refused (false) when `max_waiting` jobs already
  // wait for a thread, or once drop_waiting() has run. It may be dropped
  // while it waits.
  bool offer(Job job, std::size_t max_waiting) {
    auto& s = *state_;
    if (s.stop || s.shedding) return false;
    // Threads that would take a job at once: all but the busy ones, counting
    // those not started yet (or still starting, right after the server did).
    std::size_t queued = s.queued.load();
    std::size_t ready;
    do {
      ready = s.max - std::min(s.max, s.running.load());
      if (queued >= ready + max_waiting) return false;
    } while (!s.queued.compare_exchange_weak(queued, queued + 1));
    push(new Entry{std::move(job), true, queued >= ready});
    return true;
  }

  // Every offered job still waiting is called with kDropped, here; later
  // offers are refused.
  void drop_waiting() {
    auto& s = *state_;
    s.shedding = true;
    std::vector<std::unique_ptr<Entry>> dropped;
    std::vector<Entry*> kept;
    Entry* e = nullptr;
    while (s.tasks.pop(e)) {
      if (e->droppable) {
        s.queued.fetch_sub(1);
        dropped.emplace_back(e);
      } else {
        kept.push_back(e);
      }
    }
    // Their counts are still given; a worker that wakes for a
    // dropped one finds nothing and waits again.
    for (auto* k : kept) s.tasks.push(k);
    for (auto& d : dropped) d->job(Turn::kDropped);
  }

  // Runs what is queued, then waits until `deadline` for every thread to
  // end. Threads still busy then run on detached; returns how many.
  std::size_t shutdown(std::optional<Clock::time_point> deadline) {
    std::vector<std::thread> threads;
    std::size_t left = 0;
    {
      std::unique_lock lock(state_->mu);
      shut_down_ = true;
      state_->stop = true;
      threads.swap(threads_);
      // One wake for every thread: each ends once it finds the queue empty.
      state_->ready.release(state_->live.load());
      auto ended = [this] { return state_->live == 0; };
      if (deadline) {
        state_->ended.wait_until(lock, *deadline, ended);
      } else {
        state_->ended.wait(lock, ended);
      }
      left = state_->live;
    }
    for (auto& t : threads) {
      if (left == 0) {
        t.join();
      } else {
        t.detach();
      }
    }
    return left;
  }

 private:
  struct Entry {
    Job job;
    bool droppable;
    bool waited;  // no thread was free for it when it came
  };
  struct State {
    ~State() {
      Entry* e = nullptr;
      while (tasks.pop(e)) delete e;
    }
    // Grows by allocating when a burst passes its initial nodes.
    boost::lockfree::queue<Entry*> tasks{256};
    JobCount ready;                       // one count per entry pushed, and the stop's wakes
    std::atomic<std::size_t> queued{0};   // entries waiting for a thread
    std::atomic<std::size_t> running{0};  // threads inside a job
    std::atomic<std::size_t> idle{0};
    std::atomic<std::size_t> live{0};
    std::size_t max = 1;
    std::atomic<bool> stop{false};
    std::atomic<bool> shedding{false};
    // Guards thread start and end only, never a hand-over.
    std::mutex mu;
    std::condition_variable ended;
  };

  void push(Entry* entry) {
    auto& s = *state_;
    s.tasks.push(entry);
    if (!s.stop && s.live < s.max && s.queued > s.idle) {
      std::lock_guard lock(s.mu);
      if (!s.stop && s.live < s.max) start_thread();
    }
    s.ready.release();
  }

  // Called with state_->mu held.
  void start_thread() {
    ++state_->live;
    threads_.emplace_back(&WorkerPool::run, state_);
  }

  static void run(std::shared_ptr<State> s) {
    while (true) {
      ++s->idle;
      s->ready.acquire();
      --s->idle;
      Entry* raw = nullptr;
      if (!s->tasks.pop(raw)) {
        if (s->stop) break;
        continue;  // the count of an entry drop_waiting took
      }
      std::unique_ptr<Entry> entry(raw);
      // Busy before it stops waiting, so an offer never sees it as neither.
      ++s->running;
      --s->queued;
      entry->job(entry->waited ? Turn::kAfterWait : Turn::kPrompt);
      entry.reset();  // a stream's cleanup runs here, before the thread counts as free
      --s->running;
    }
    std::lock_guard lock(s->mu);
    --s->live;
    s->ended.notify_all();
  }

  std::shared_ptr<State> state_;
  std::vector<std::thread> threads_;  // guarded by state_->mu
  bool shut_down_ = false;
};

// One producer write handed to the I/O thread; finished by the write or by
// a stop that gave up waiting, whichever comes first.
class WriteWaiter {
 public:
  void finish(bool ok) {
    std::lock_guard lock(mu_);
    if (done_) return;
    done_ = true;
    ok_ = ok;
    cv_.notify_all();
  }
  bool wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return done_; });
    return ok_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  bool ok_ = false;
};

Response detail_answer(int status, std::string_view detail) {
  return Response::error_json(status, HttpError(status, std::string(detail)).detail_json());
}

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

// The head of a streamed answer: its announced length when it has one,
// else chunks (HTTP/1.1) or the end of the connection (HTTP/1.0).
std::string stream_head(const Response& r, int version, bool keep_alive) {
  std::optional<std::size_t> length;
  if (r.stream_length()) length = static_cast<std::size_t>(*r.stream_length());
  return head_text(r, version, length, !length && version == 11, keep_alive);
}

// One piece of a streamed body as it goes on the wire: a chunk, or the bare
// bytes of an answer that ends with its connection.
void append_piece(std::string& wire, std::string_view piece, bool chunked) {
  if (!chunked) {
    wire.append(piece);
    return;
  }
  char size[20];
  int n = std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
  wire.append(size, static_cast<std::size_t>(n));
  wire.append(piece);
  wire.append("\r\n");
}

using Message = bhttp::request<bhttp::string_body>;

// Every Content-Encoding the head names is identity (or it names none).
bool identity_coded(const Message& req) {
  auto [first, end] = req.equal_range(bhttp::field::content_encoding);
  for (auto it = first; it != end; ++it) {
    std::string_view list = it->value();
    while (!list.empty()) {
      auto comma = list.find(',');
      std::string_view item = list.substr(0, comma);
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      if (!item.empty() && !iequals(item, "identity")) return false;
    }
  }
  return true;
}

class Connection;
class ConnectionSink;

// Where a request's handler runs: a pool, or the I/O thread that read it.
enum class Lane { kWorkers, kStreams, kProbes, kInline };

// What a connection holds of the connection cap. A reserve slot serves one
// request, and only a probe route's.
enum class Slot { kNone, kOrdinary, kReserve };

struct ServerCore : std::enable_shared_from_this<ServerCore> {
  ServerCore(const Router& r, ServerOptions o)
      : router(r),
        options(std::move(o)),
        ioc(static_cast<int>(std::max<std::size_t>(1, options.io_threads))) {}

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

  // Blocking work runs on a pool. The server's state stays alive while it
  // runs, even past a stop that stopped waiting for it.

  // After a large whole answer went out: the memory it took goes back to the
  // system, on a worker (trimming walks every arena) and once for answers
  // that end together.
  void return_memory_of_large_answer() {
    if (trim_queued.exchange(true)) return;
    workers->post([keep = shared_from_this()] {
      keep->trim_queued = false;
      return_free_memory();
    });
  }

  // A stream's producer: its handler has answered, so it always runs.
  void run_producer(std::function<void()> task) {
    streams->post([keep = shared_from_this(), task = std::move(task)]() mutable {
      task();
      task = nullptr;  // what the task holds goes before the server's state
    });
  }

  // A request's handler or refusal, on its lane: false when as many requests
  // already wait there as the options allow.
  bool offer(Lane lane, Job job) {
    auto& pool = lane == Lane::kWorkers ? *workers : lane == Lane::kProbes ? *probes : *streams;
    return pool.offer(
        [keep = shared_from_this(), job = std::move(job)](Turn turn) mutable {
          job(turn);
          job = nullptr;
        },
        options.max_queued_requests);
  }

  // Counts a connection the acceptor took from `source`: an ordinary slot
  // while both the source and the server are below their caps, else one of
  // the probe reserve, else none (nothing counted).
  Slot claim_connection(const std::string& source) {
    std::lock_guard lock(slot_mu);
    if (open_ordinary < connection_cap - reserve_cap) {
      auto& mine = per_source[source];
      if (mine < source_cap) {
        ++mine;
        ++open_ordinary;
        return Slot::kOrdinary;
      }
    }
    if (open_reserve < reserve_cap) {
      ++open_reserve;
      return Slot::kReserve;
    }
    return Slot::kNone;
  }
  void release_connection(Slot slot, const std::string& source) {
    std::lock_guard lock(slot_mu);
    if (slot == Slot::kReserve) {
      --open_reserve;
    } else if (slot == Slot::kOrdinary) {
      --open_ordinary;
      auto it = per_source.find(source);
      if (it != per_source.end() && --it->second == 0) per_source.erase(it);
    }
  }

  void do_accept();
  void accept_later();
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
  std::unique_ptr<WorkerPool> probes;
  std::atomic<bool> trim_queued{false};

  // Set at start; the reserve is part of the cap.
  std::size_t connection_cap = 0;
  std::size_t source_cap = 0;
  std::size_t reserve_cap = 0;
  std::mutex slot_mu;
  std::size_t open_ordinary = 0;  // guarded by slot_mu
  std::size_t open_reserve = 0;   // guarded by slot_mu
  // Ordinary slots held per peer address; guarded by slot_mu.
  std::unordered_map<std::string, std::size_t> per_source;

  // Declared last: its destruction drops pending handlers, and the
  // connections they hold still use the members above.
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  asio::steady_timer sweep_timer{ioc};
  asio::steady_timer accept_timer{ioc};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> io_threads;
};

RequestInit request_init(const Message& message) {
  RequestInit init;
  init.method = std::string(message.method_string());
  init.target = std::string(message.target());
  for (const auto& field : message) {
    init.headers.add(std::string(field.name_string()), std::string(field.value()));
  }
  return init;
}

class Connection : public std::enable_shared_from_this<Connection> {
  friend class ConnectionSink;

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
    auto own = sock_.local_endpoint(ec);
    if (!ec) {
      local_ = own.address().to_string();
      local_port_ = own.port();
    }
  }
  ~Connection() {
    release_slot();
    srv_.remove(id_);
  }

  const std::string& peer() const { return peer_; }

  // Takes its place under the caps; false when there is none.
  bool claim_slot() {
    slot_ = srv_.claim_connection(peer_);
    reserve_ = slot_ == Slot::kReserve;
    return slot_ != Slot::kNone;
  }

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

  // From stop() once the I/O threads have ended, so nothing else touches
  // the socket; a producer still running only ever sees its writes fail.
  void close_after_stop() {
    cancel_writes();
    close();
  }

  // From stop() once its grace period is over: a producer waiting on a write
  // wakes with a failure, and every later write fails at once, even when the
  // I/O threads have already ended.
  void cancel_writes() {
    {
      std::lock_guard lock(write_mu_);
      writes_cancelled_ = true;
      if (waiter_) waiter_->finish(false);
    }
    tell_sink_closed();
  }

  // A streamed answer produced by events: its sink takes the connection's
  // writes from here on and hears when the connection closes.
  void begin_evented(const std::shared_ptr<ConnectionSink>& sink);
  bool writes_cancelled() const {
    std::lock_guard lock(write_mu_);
    return writes_cancelled_;
  }
  bool client_gone() const { return gone_ && gone_->load(std::memory_order_relaxed); }
  // A write failed or the client reset: what a stream goes by, since a
  // client that only closed its sending side still reads the answer.
  bool hung_up() const { return hung_up_.load(std::memory_order_relaxed); }

  // Called from a producer thread: hands one buffer to the socket and waits
  // until it is written, which is what keeps a producer from running ahead
  // of a slow client. False when the client is gone.
  bool write_blocking(std::string wire) {
    auto waiter = std::make_shared<WriteWaiter>();
    {
      std::lock_guard lock(write_mu_);
      if (writes_cancelled_) return false;
      waiter_ = waiter;
    }
    auto buffer = std::make_shared<const std::string>(std::move(wire));
    asio::post(sock_.get_executor(), [self = shared_from_this(), buffer, waiter]() mutable {
      if (self->closed_) return waiter->finish(false);
      self->write_out(std::move(buffer), 0, [self, waiter](beast::error_code ec) {
        if (ec) {
          self->hung_up_ = true;
          self->close();
        }
        waiter->finish(!ec);
      });
    });
    bool ok = waiter->wait();
    std::lock_guard lock(write_mu_);
    waiter_.reset();
    return ok;
  }

  // While a stream runs nothing else reads the socket; this read notices a
  // client that went away even while the producer is waiting for its source.
  void watch_for_hangup() {
    asio::post(sock_.get_executor(), [self = shared_from_this()] {
      self->end_handling_watch();
      self->watch_read();
    });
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
  // Every read or write that moves bytes arms them again, so they measure
  // silence, never the length of a transfer.
  void arm(std::chrono::milliseconds after) {
    deadline_ns_.store((Clock::now() + after).time_since_epoch().count(),
                       std::memory_order_relaxed);
  }
  void disarm() { deadline_ns_.store(0, std::memory_order_relaxed); }
  // A read waits at most the idle time-out, and never past the deadline of
  // the head it is reading, which no byte moves.
  void arm_read() {
    auto due = (Clock::now() + srv_.options.idle_timeout).time_since_epoch().count();
    if (head_due_ns_ != 0 && !header_done_) due = std::min(due, head_due_ns_);
    deadline_ns_.store(due, std::memory_order_relaxed);
  }
  void head_begins() {
    if (head_due_ns_ == 0)
      head_due_ns_ = (Clock::now() + srv_.options.head_timeout).time_since_epoch().count();
  }

 public:
  // From the sweep: closes the connection when its deadline has passed.
  void expire_if_due(std::int64_t now_ns) {
    auto due = deadline_ns_.load(std::memory_order_relaxed);
    if (due == 0 || due > now_ns) return;
    asio::post(sock_.get_executor(), [self = shared_from_this()] {
      auto due = self->deadline_ns_.load(std::memory_order_relaxed);
      if (due != 0 && due <= Clock::now().time_since_epoch().count()) self->close();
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
    release_slot();
    tell_sink_closed();
  }

  // The evented answer under way, if any, learns that its client is gone.
  void tell_sink_closed();

  void release_slot() {
    if (slot_ == Slot::kNone) return;
    srv_.release_connection(slot_, peer_);
    slot_ = Slot::kNone;
  }

  // Closing right after an answer with unread request bytes pending would
  // reset the connection and could destroy the answer in flight; send FIN and
  // drain briefly instead.
  void linger_close() {
    if (closed_) return;
    beast::error_code ec;
    sock_.shutdown(tcp::socket::shutdown_send, ec);
    lingering_ = true;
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
                            // A client that closed only its sending side
                            // still reads the rest of the answer.
                            if (ec == asio::error::eof && !self->lingering_) {
                              self->reading_ = false;
                              return;
                            }
                            if (ec) {
                              if (ec != asio::error::eof) self->hung_up_ = true;
                              if (self->gone_) self->gone_->store(true, std::memory_order_relaxed);
                              return self->close();
                            }
                            self->watch_read();
                          });
  }

  // While a handler runs nothing reads the socket either. Waiting for it to
  // turn readable and peeking tells a client that left (end of stream or a
  // reset) from one that sent its next request, whose bytes stay unread.
  void watch_while_handling() {
    handling_ = true;
    sock_.async_wait(
        tcp::socket::wait_read, [self = shared_from_this(), gone = gone_](beast::error_code ec) {
          if (ec || !self->handling_ || gone != self->gone_) return;
          char byte;
          auto n = ::recv(self->sock_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
          if (n > 0) return;
          if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            return self->watch_while_handling();
          }
          gone->store(true, std::memory_order_relaxed);
        });
  }

  void end_handling_watch() {
    if (!handling_) return;
    handling_ = false;
    beast::error_code ec;
    sock_.cancel(ec);  // nothing but the watch is pending while a handler runs
  }

  void read_next() {
    if (srv_.stopping || closed_) return close();
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(srv_.options.max_header_bytes));
    // The route's own limit applies once the head names the route. Until
    // then there is none, or a Content-Length above the default would end
    // the read before any answer could be given.
    parser_->body_limit(boost::none);
    header_done_ = false;
    after_line_end_ = false;
    head_due_ns_ = 0;
    // Pipelined, it has already begun; on a reserve slot the wait for it
    // counts too, so idle connections cannot hold the probes' places.
    if (buffer_.size() > 0 || reserve_) head_begins();
    idle_ = true;
    parse_buffered();
  }

  // Feeds what has arrived (pipelined bytes included) to the parser, then
  // reads more when it needs more.
  void parse_buffered() {
    while (buffer_.size() > 0) {
      beast::error_code ec;
      auto used = parser_->put(buffer_.data(), ec);
      if (!header_done_ && folds(used)) return answer_alone(400, kBadRequestDetail);
      buffer_.consume(used);
      if (ec == bhttp::error::need_more) break;
      if (ec == bhttp::error::header_limit) return answer_alone(431, kHeaderTooLargeDetail);
      if (ec == bhttp::error::body_limit) return refuse(413, body_too_large_detail_);
      // Bad line endings, lengths or chunk sizes: where the next request
      // would begin is unknown, so the connection cannot go on.
      if (ec) return answer_alone(400, kBadRequestDetail);
      if (!header_done_ && parser_->is_header_done()) {
        header_done_ = true;
        if (!on_header()) return;
      }
      if (parser_->is_done()) return dispatch();
      if (used == 0) break;
    }
    read_more();
  }

  // Whether the first `used` bytes of the buffer, which the parser took as
  // part of the head, fold a field onto a further line (a line that begins
  // with a blank). The parser joins such lines; a proxy in front may not,
  // and the two would then read different headers.
  bool folds(std::size_t used) {
    auto* bytes = static_cast<const char*>(buffer_.data().data());
    for (std::size_t i = 0; i < used; ++i) {
      char c = bytes[i];
      if (after_line_end_ && (c == ' ' || c == '\t')) return true;
      after_line_end_ = c == '\n';
    }
    return false;
  }

  // Bytes to ask the socket for. The buffer's own measure stays near 512
  // bytes, since parsing empties it after every read; once a head is read,
  // the rest of a body of known length is asked for at once, so a 4 KiB
  // body takes one read instead of eight, each a turn through the reactor.
  std::size_t next_read_size() const {
    std::size_t size = beast::read_size(buffer_, kMaxReadBytes);
    if (header_done_ && parser_) {
      if (const auto left = parser_->content_length_remaining()) {
        size =
            std::max(size, static_cast<std::size_t>(std::min<std::uint64_t>(*left, kMaxReadBytes)));
      }
    }
    return size;
  }

  void read_more() {
    arm_read();
    auto space = buffer_.prepare(next_read_size());
    sock_.async_read_some(space, [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      self->buffer_.commit(n);
      if (ec) return self->close();  // the client left or reset: nothing to answer
      if (!self->header_done_) self->head_begins();
      self->parse_buffered();
    });
  }

  // The framing a head asks for that this server will not guess at: 0 when
  // there is none, else the status that refuses it.
  int framing_refusal(const Message& req) const {
    // Two hosts name no one host, and the checks that look at one would
    // each see a different one.
    if (req.count(bhttp::field::host) > 1) return 400;
    // HTTP/1.1 makes Host mandatory; without it the checks that look at the
    // host would judge a default instead.
    if (version_ == 11 && req.count(bhttp::field::host) == 0) return 400;
    auto [first, end] = req.equal_range(bhttp::field::transfer_encoding);
    if (first == end) return 0;
    // No HTTP/1.0 peer can send a chunked body.
    if (version_ == 10) return 400;
    // Any other coding, or chunked beneath one, leaves the body's end
    // unknown: read as it is, its bytes would become the next request.
    if (std::next(first) != end || !iequals(first->value(), "chunked")) return 501;
    return 0;
  }

  // False when it took the connection over (a refusal, a 100 Continue).
  bool on_header() {
    idle_ = false;
    auto& req = parser_->get();
    version_ = req.version() == 10 ? 10 : 11;
    if (int status = framing_refusal(req)) {
      answer_alone(status, status == 501 ? kNotImplementedDetail : kBadRequestDetail);
      return false;
    }
    RouteOptions route = srv_.router.route_options(req.method_string(), req.target());
    if (reserve_ && !route.probe) {
      answer_alone(overloaded_answer(), false);
      return false;
    }
    lane_ = route.non_blocking   ? Lane::kInline
            : route.probe        ? Lane::kProbes
            : route.long_running ? Lane::kStreams
                                 : Lane::kWorkers;
    body_too_large_detail_ = route.body_too_large_detail.empty()
                                 ? std::string(kBodyTooLargeDetail)
                                 : std::move(route.body_too_large_detail);
    // A coded body read as plain text would reach the route as garbage
    // (gzip parsed as JSON); no route here decodes one.
    bool has_body = parser_->chunked() || parser_->content_length().value_or(0) > 0;
    if (has_body && !identity_coded(req)) {
      refuse(415, kUnsupportedMediaTypeDetail);
      return false;
    }
    if (auto length = parser_->content_length(); length && *length > route.max_body_bytes) {
      refuse(413, body_too_large_detail_);
      return false;
    }
    parser_->body_limit(route.max_body_bytes);
    if (!parser_->is_done() && buffer_.size() == 0 &&
        iequals(req[bhttp::field::expect], "100-continue")) {
      auto line = std::make_shared<const std::string>("HTTP/1.1 100 Continue\r\n\r\n");
      write_out(std::move(line), 0, [self = shared_from_this()](beast::error_code ec) {
        if (ec) return self->close();
        self->read_more();
      });
      return false;
    }
    return true;
  }

  // Writes `wire` from `offset` on, one socket write at a time; each write
  // that moves bytes arms the write time-out again. A small answer goes out
  // whole in the first write.
  template <typename Done>
  void write_out(std::shared_ptr<const std::string> wire, std::size_t offset, Done done) {
    arm(srv_.options.write_timeout);
    auto piece = asio::buffer(wire->data() + offset, wire->size() - offset);
    sock_.async_write_some(
        piece, [self = shared_from_this(), wire = std::move(wire), offset, done = std::move(done)](
                   beast::error_code ec, std::size_t n) mutable {
          if (!ec && offset + n < wire->size())
            return self->write_out(std::move(wire), offset + n, std::move(done));
          self->disarm();
          wire.reset();  // gone before what follows the write, which may count on it
          done(ec);
        });
  }

  // The server's own answer to a head it cannot read on (malformed, too
  // large, an unknown transfer coding). No layer runs: none could trust
  // this head, and a check in one (of the host, of the peer) must not stand
  // in for the real reason. The connection ends after it.
  void answer_alone(int status, std::string_view detail) {
    answer_alone(detail_answer(status, detail), false);
  }
  void answer_alone(const Response& answer, bool head_only) {
    idle_ = false;
    parser_.reset();
    srv_.busy_begin();
    write_whole(
        std::make_shared<const std::string>(whole_answer(answer, head_only, version_, false)),
        false);
  }

  static Response overloaded_answer() {
    Response answer = detail_answer(503, kServiceUnavailableDetail);
    answer.header("Retry-After", "1");
    return answer;
  }

  // 503 without running anything, when the request's lane is full or the
  // server stops before its turn came. Busy since its dispatch.
  void shed(bool head_only, bool keep_alive) {
    keep_alive = keep_alive && !srv_.stopping;
    write_whole(std::make_shared<const std::string>(
                    whole_answer(overloaded_answer(), head_only, version_, keep_alive)),
                keep_alive);
  }

  // A refusal the connection decides before any handler runs, once the
  // head is known; the request cannot be read on, so the connection ends
  // after it. The middleware still sees it, on a worker like any other
  // answer.
  void refuse(int status, std::string_view detail) {
    idle_ = false;
    RequestInit init = request_init(parser_->get());
    init.peer_address = peer_;
    init.peer_port = peer_port_;
    init.local_address = local_;
    init.local_port = local_port_;
    init.http_version = version_;
    parser_.reset();
    srv_.busy_begin();
    bool taken = srv_.offer(Lane::kWorkers, [self = shared_from_this(), init = std::move(init),
                                             status,
                                             detail = std::string(detail)](Turn turn) mutable {
      if (turn == Turn::kDropped) {
        return asio::post(self->sock_.get_executor(), [self] { self->shed(false, false); });
      }
      Request request(std::move(init));
      Response answer = self->srv_.router.refuse(request, status, detail);
      auto wire =
          std::make_shared<const std::string>(whole_answer(answer, false, self->version_, false));
      asio::post(self->sock_.get_executor(), [self, wire] { self->write_whole(wire, false); });
    });
    if (!taken) shed(false, false);
  }

  void dispatch() {
    disarm();
    Message message = parser_->release();
    parser_.reset();
    RequestInit init = request_init(message);
    init.body = std::move(message.body());
    init.peer_address = peer_;
    init.peer_port = peer_port_;
    init.local_address = local_;
    init.local_port = local_port_;
    init.http_version = version_;
    gone_ = std::make_shared<std::atomic<bool>>(false);
    init.client_gone = gone_;
    keep_alive_ = message.keep_alive() && !reserve_;
    bool head_only = init.method == "HEAD";
    srv_.busy_begin();
    if (lane_ == Lane::kInline) return work(std::move(init), head_only);
    watch_while_handling();
    bool taken = srv_.offer(
        lane_, [self = shared_from_this(), init = std::move(init), head_only](Turn turn) mutable {
          self->take_turn(turn, std::move(init), head_only);
        });
    if (!taken) shed(head_only, keep_alive_);
  }

  // Runs on a pool thread, or on the one that stops the server.
  void take_turn(Turn turn, RequestInit init, bool head_only) {
    auto self = shared_from_this();
    if (turn == Turn::kDropped) {
      return asio::post(sock_.get_executor(), [self, head_only] { self->shed(head_only, false); });
    }
    // Work for a client that left while it waited helps no one; a client
    // that finds a thread free is served, and its handler can look itself.
    if (turn == Turn::kAfterWait && client_gone()) {
      return asio::post(sock_.get_executor(), [self] {
        self->end_handling_watch();
        self->close();
        self->srv_.busy_end();
      });
    }
    work(std::move(init), head_only);
  }

  void work(RequestInit init, bool head_only) {
    auto request = std::make_shared<Request>(std::move(init));
    Response response = srv_.router.handle(*request);
    std::shared_ptr<const std::string> wire;
    if (response.is_stream() && head_only) {
      // The head a GET would get, without running the producer.
      response.take_producer();
      response.take_start();
      wire = std::make_shared<const std::string>(stream_head(response, version_, keep_alive_));
    } else if (response.is_evented_stream()) {
      return start_evented(std::move(request), std::move(response));
    } else if (response.is_stream() && lane_ == Lane::kStreams) {
      // Already on the long-running lane: produced here, so a streamed call
      // holds one thread of it, not two.
      StreamProducer producer = response.take_producer();
      run_stream(*request, response, producer);
      producer = nullptr;  // its captures release their resources now
      end_stream(false);
      return;
    } else if (response.is_stream()) {
      auto producer = std::make_shared<StreamProducer>(response.take_producer());
      auto head = std::make_shared<Response>(std::move(response));
      srv_.run_producer([self = shared_from_this(), request, head, producer] {
        self->run_stream(*request, *head, *producer);
        *producer = nullptr;  // the producer's captures release their resources now
        self->end_stream(false);
      });
      return;
    } else {
      wire = std::make_shared<const std::string>(
          whole_answer(response, head_only, version_, keep_alive_));
    }
    if (lane_ == Lane::kInline) return write_whole(std::move(wire), keep_alive_);
    asio::post(sock_.get_executor(), [self = shared_from_this(), wire, keep = keep_alive_] {
      self->write_whole(wire, keep);
    });
  }

  void write_whole(std::shared_ptr<const std::string> wire, bool keep_alive) {
    end_handling_watch();
    if (closed_) return srv_.busy_end();
    const bool large = wire->size() >= kLargeAnswerBytes;
    write_out(std::move(wire), 0,
              [self = shared_from_this(), keep_alive, large](beast::error_code ec) {
                if (large) self->srv_.return_memory_of_large_answer();
                self->srv_.busy_end();
                if (ec) return self->close();
                if (!keep_alive) return self->linger_close();
                self->read_next();
              });
  }

  void run_stream(Request& request, Response& head, StreamProducer& producer);
  void start_evented(std::shared_ptr<Request> request, Response response);

  ServerCore& srv_;
  tcp::socket sock_;
  std::atomic<std::int64_t> deadline_ns_{0};  // steady clock; 0 when none
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  std::uint64_t id_;
  std::string peer_;
  std::uint16_t peer_port_ = 0;
  std::string local_;
  std::uint16_t local_port_ = 0;
  int version_ = 11;
  bool keep_alive_ = false;
  Lane lane_ = Lane::kWorkers;
  Slot slot_ = Slot::kNone;
  bool reserve_ = false;               // taken on a reserve slot; fixed at accept
  std::string body_too_large_detail_;  // the current route's
  bool header_done_ = false;
  bool after_line_end_ = false;   // the head read so far ends a line
  std::int64_t head_due_ns_ = 0;  // steady clock; 0 until the head begins
  bool idle_ = false;
  bool closed_ = false;
  bool lingering_ = false;
  bool reading_ = false;   // the hang-up watch owns the read side
  bool handling_ = false;  // the watch while a handler runs is armed
  // The client of the request being handled has gone; shared with it.
  std::shared_ptr<std::atomic<bool>> gone_;
  std::atomic<bool> hung_up_{false};

  mutable std::mutex write_mu_;
  bool writes_cancelled_ = false;        // guarded by write_mu_
  std::shared_ptr<WriteWaiter> waiter_;  // the producer's write in flight
  std::weak_ptr<ConnectionSink> sink_;   // guarded by write_mu_
};

class ConnectionStreamWriter final : public StreamWriter {
 public:
  ConnectionStreamWriter(Connection& conn, const Response& head)
      : conn_(conn),
        head_(head),
        length_(head.stream_length()),
        chunked_(!length_ && conn.version() == 11) {}

  void start() override {
    if (!head_sent_) send(head_bytes());
  }

  void write(std::string_view piece) override {
    if (closed_) throw StreamClosed();
    if (piece.empty()) return start();
    if (length_ && piece.size() > *length_ - written_) {
      throw std::length_error("stream piece goes past the announced length");
    }
    std::string wire = head_sent_ ? std::string() : head_bytes();
    append_piece(wire, piece, chunked_);
    written_ += piece.size();
    send(std::move(wire));
  }

  void abort() override {
    closed_ = true;
    aborted_ = true;
  }

  bool head_sent() const override { return head_sent_; }

  bool closed() const override { return closed_ || conn_.hung_up() || conn_.writes_cancelled(); }

  void finish() {
    if (closed_) return;
    // Ending short of the announced length leaves the answer cut.
    if (length_ && written_ != *length_) return abort();
    std::string wire = head_sent_ ? std::string() : head_bytes();
    if (chunked_) wire += "0\r\n\r\n";
    if (!wire.empty()) send(std::move(wire));
  }

 private:
  std::string head_bytes() {
    head_sent_ = true;
    return stream_head(head_, conn_.version(), false);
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
  std::optional<std::uint64_t> length_;
  bool chunked_;
  std::uint64_t written_ = 0;
  bool head_sent_ = false;
  bool closed_ = false;
  bool aborted_ = false;
};

void Connection::run_stream(Request& request, Response& head, StreamProducer& producer) {
  watch_for_hangup();
  ConnectionStreamWriter writer(*this, head);
  try {
    producer(writer);
    writer.finish();
  } catch (const StreamClosed&) {
    // The client went away or the producer aborted; nothing more can be sent.
  } catch (...) {
    // Cut once the head is out: the reader sees an incomplete transfer.
    // Past a stop that gave up waiting the router may be gone.
    if (writer.head_sent() || writes_cancelled()) return;
    Response error = srv_.router.error_response(std::current_exception(), request);
    for (const auto& h : head.headers().items()) {
      if (!iequals(h.name, "Content-Type")) error.headers().set_default(h.name, h.value);
    }
    write_blocking(whole_answer(error, false, version_, false));
  }
}

// The sink of an answer produced by events. Writes queue here and go to the
// socket one at a time on the connection's I/O thread; each write's
// callback runs there once it is done. Its state is guarded by mu_, since
// producers call from any thread.
class ConnectionSink final : public StreamSink,
                             public std::enable_shared_from_this<ConnectionSink> {
 public:
  ConnectionSink(std::shared_ptr<Connection> conn, std::shared_ptr<Request> request,
                 std::shared_ptr<Response> head)
      : conn_(std::move(conn)),
        request_(std::move(request)),
        head_(std::move(head)),
        chunked_(conn_->version() == 11) {}

  ~ConnectionSink() override {
    // A producer that let its last handle go without ending the answer
    // leaves it cut.
    if (!settled_) conn_->end_stream(false);
  }

  void start() override {
    std::lock_guard lock(mu_);
    if (head_sent_ || ended_ || closed_) return;
    queue_.push_back({head_bytes_locked(), {}});
    kick_locked();
  }

  void write(std::vector<std::string> pieces, std::function<void(bool)> written) override {
    std::unique_lock lock(mu_);
    if (ended_ || closed_) {
      lock.unlock();
      if (written) post([written = std::move(written)] { written(false); });
      return;
    }
    std::string wire = head_sent_ ? std::string() : head_bytes_locked();
    for (const auto& piece : pieces) {
      if (!piece.empty()) append_piece(wire, piece, chunked_);
    }
    queue_.push_back({std::move(wire), std::move(written)});
    kick_locked();
  }

  // Each end lets the closed hook go (outside the lock): what it holds may
  // hold this sink.
  void finish() override {
    std::function<void()> hook;
    std::unique_lock lock(mu_);
    if (ended_) return;
    ended_ = true;
    hook = std::move(closed_hook_);
    if (!closed_) {
      std::string wire = head_sent_ ? std::string() : head_bytes_locked();
      if (chunked_) wire += "0\r\n\r\n";
      if (!wire.empty()) queue_.push_back({std::move(wire), {}});
      kick_locked();
    }
    settle_if_drained(lock);
  }

  void abort() override {
    std::function<void()> hook;
    std::unique_lock lock(mu_);
    if (ended_) return;
    ended_ = true;
    hook = std::move(closed_hook_);
    settle_if_drained(lock);
  }

  void fail(std::exception_ptr error) override {
    std::function<void()> hook;
    std::unique_lock lock(mu_);
    if (ended_) return;
    hook = std::move(closed_hook_);
    if (head_sent_ || closed_) {
      ended_ = true;
      return settle_if_drained(lock);
    }
    ended_ = true;
    answering_error_ = true;
    lock.unlock();
    // The layers the error answer passes may block (a log write).
    run_blocking([self = shared_from_this(), error] { self->answer_error(error); });
  }

  bool head_sent() const override {
    std::lock_guard lock(mu_);
    return head_sent_;
  }

  void on_closed(std::function<void()> hook) override {
    std::unique_lock lock(mu_);
    if (ended_) return;
    if (!closed_) {
      closed_hook_ = std::move(hook);
      return;
    }
    lock.unlock();
    post(std::move(hook));
  }

  void run_blocking(std::function<void()> task) override {
    conn_->srv_.run_producer(std::move(task));
  }

  // From the connection once it closed (its I/O thread, or the stop).
  void connection_closed() {
    std::deque<Item> dropped;
    std::function<void()> hook;
    {
      std::unique_lock lock(mu_);
      if (closed_) return;
      closed_ = true;
      dropped.swap(queue_);
      if (!ended_) hook = std::move(closed_hook_);
      closed_hook_ = nullptr;
    }
    for (auto& item : dropped) {
      if (item.written) item.written(false);
    }
    if (hook) hook();
    std::unique_lock lock(mu_);
    settle_if_drained(lock);
  }

 private:
  struct Item {
    std::string wire;
    std::function<void(bool)> written;
  };

  std::string head_bytes_locked() {
    head_sent_ = true;
    return stream_head(*head_, conn_->version(), false);
  }

  void post(std::function<void()> task) {
    asio::post(conn_->sock_.get_executor(), std::move(task));
  }

  void kick_locked() {
    if (writing_ || queue_.empty() || closed_) return;
    writing_ = true;
    post([self = shared_from_this()] { self->write_next(); });
  }

  // On the I/O thread.
  void write_next() {
    Item item;
    {
      std::unique_lock lock(mu_);
      if (queue_.empty() || closed_) {
        writing_ = false;
        return settle_if_drained(lock);
      }
      item = std::move(queue_.front());
      queue_.pop_front();
    }
    in_flight_ = std::move(item.written);
    if (conn_->closed_) return written_out(asio::error::operation_aborted);
    conn_->write_out(std::make_shared<const std::string>(std::move(item.wire)), 0,
                     [self = shared_from_this()](beast::error_code ec) { self->written_out(ec); });
  }

  // On the I/O thread, once a write is done.
  void written_out(beast::error_code ec) {
    if (ec) {
      conn_->hung_up_ = true;
      conn_->close();
    }
    auto written = std::move(in_flight_);
    in_flight_ = nullptr;
    bool next = false;
    {
      std::unique_lock lock(mu_);
      writing_ = false;
      if (!queue_.empty() && !closed_) {
        writing_ = true;
        next = true;
      }
    }
    if (written) written(!ec);
    if (next) return write_next();
    std::unique_lock lock(mu_);
    settle_if_drained(lock);
  }

  // On a lane thread: the error answer of a producer that failed before its
  // head, passed through the layers as a producer's throw would be.
  void answer_error(std::exception_ptr error) {
    std::string wire;
    // Past a stop that gave up waiting the router may be gone.
    if (!conn_->writes_cancelled()) {
      Response answer = conn_->srv_.router.error_response(error, *request_);
      for (const auto& h : head_->headers().items()) {
        if (!iequals(h.name, "Content-Type")) answer.headers().set_default(h.name, h.value);
      }
      wire = whole_answer(answer, false, conn_->version(), false);
    }
    std::unique_lock lock(mu_);
    answering_error_ = false;
    if (!wire.empty() && !closed_) {
      head_sent_ = true;
      queue_.push_back({std::move(wire), {}});
      kick_locked();
    }
    settle_if_drained(lock);
  }

  // Once the producer has ended and every write is out (or never will be),
  // the connection ends and the answer stops counting as under way. Called
  // with mu_ held; releases it.
  void settle_if_drained(std::unique_lock<std::mutex>& lock) {
    if (settled_ || !ended_ || writing_ || answering_error_ || (!queue_.empty() && !closed_)) {
      return;
    }
    settled_ = true;
    const bool hard = closed_;
    lock.unlock();
    conn_->end_stream(hard);
  }

  std::shared_ptr<Connection> conn_;
  std::shared_ptr<Request> request_;
  std::shared_ptr<Response> head_;
  const bool chunked_;
  std::function<void(bool)> in_flight_;  // the I/O thread's alone

  mutable std::mutex mu_;
  std::deque<Item> queue_;
  std::function<void()> closed_hook_;
  bool head_sent_ = false;
  bool writing_ = false;  // a write is posted or on the socket
  bool ended_ = false;    // the producer ended the answer
  bool answering_error_ = false;
  bool closed_ = false;  // the connection closed under the answer
  bool settled_ = false;
};

void Connection::tell_sink_closed() {
  std::shared_ptr<ConnectionSink> sink;
  {
    std::lock_guard lock(write_mu_);
    sink = sink_.lock();
  }
  if (sink) sink->connection_closed();
}

void Connection::begin_evented(const std::shared_ptr<ConnectionSink>& sink) {
  bool cancelled;
  {
    std::lock_guard lock(write_mu_);
    sink_ = sink;
    cancelled = writes_cancelled_;
  }
  if (cancelled) return sink->connection_closed();
  asio::post(sock_.get_executor(), [self = shared_from_this(), sink] {
    self->end_handling_watch();
    if (self->closed_) return sink->connection_closed();
    self->watch_read();
  });
}

void Connection::start_evented(std::shared_ptr<Request> request, Response response) {
  StreamStart start = response.take_start();
  auto sink = std::make_shared<ConnectionSink>(shared_from_this(), std::move(request),
                                               std::make_shared<Response>(std::move(response)));
  begin_evented(sink);
  try {
    start(sink);
  } catch (...) {
    sink->fail(std::current_exception());
  }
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

}  // namespace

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
    s.io_threads.emplace_back([&s] { s.ioc.run(); });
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
