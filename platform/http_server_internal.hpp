#pragma once

// What the parts of the Beast server share: its worker pools, the server's
// state (http_server.cpp, which also accepts), and the connection, whose
// members live by concern in http_server_connection.cpp (keep-alive,
// time-outs and closing), http_server_read.cpp (reading and parsing a
// request), http_server_dispatch.cpp (handing it to its lane),
// http_server_write.cpp (whole answers) and http_server_stream.cpp
// (streamed answers). Only those files include it, so Beast and Asio stay
// out of every public header.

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

#include "platform/http_server.hpp"
#include "platform/log.hpp"

namespace tessaron::platform {
namespace beast_server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

using Clock = std::chrono::steady_clock;

// A whole answer this large was built from several copies of itself and, for
// a sealed one, from a hundred thousand small pieces; once it is written the
// allocator would keep those pages for itself (glibc raises its threshold for
// giving large blocks back as it goes), so they are handed back at once.
constexpr std::size_t kLargeAnswerBytes = 1024 * 1024;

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

using Message = bhttp::request<bhttp::string_body>;

// The wire text of answers (http_server_write.cpp).
std::string whole_answer(const Response& r, bool head_only, int version, bool keep_alive);
std::string stream_head(const Response& r, int version, bool keep_alive);
void append_piece(std::string& wire, std::string_view piece, bool chunked);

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

  // After a large whole answer went out (http_server.cpp).
  void return_memory_of_large_answer();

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

// One accepted socket, from its accept to its close.
class Connection : public std::enable_shared_from_this<Connection> {
  friend class ConnectionSink;

 public:
  // Keep-alive, time-outs and closing (http_server_connection.cpp).
  Connection(ServerCore& server, tcp::socket socket, std::uint64_t id);
  ~Connection();
  const std::string& peer() const { return peer_; }
  bool claim_slot();
  void begin();
  void close_if_idle();
  void force_close();
  void close_after_stop();
  void cancel_writes();
  void expire_if_due(std::int64_t now_ns);

  // Streamed answers (http_server_stream.cpp; write_blocking in
  // http_server_write.cpp).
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
  bool write_blocking(std::string wire);
  void watch_for_hangup();
  void end_stream(bool hard);
  int version() const { return version_; }

 private:
  // Keep-alive, time-outs and closing (http_server_connection.cpp).
  void arm(std::chrono::milliseconds after);
  void disarm() { deadline_ns_.store(0, std::memory_order_relaxed); }
  void arm_read();
  void head_begins();
  void close();
  void release_slot();
  void linger_close();
  void drain();
  void watch_read();
  void watch_while_handling();
  void end_handling_watch();

  // Reading and parsing a request (http_server_read.cpp).
  void read_next();
  void parse_buffered();
  bool folds(std::size_t used);
  std::size_t next_read_size() const;
  void read_more();
  int framing_refusal(const Message& req) const;
  bool on_header();

  // Handing a request to its lane, or answering it without one
  // (http_server_dispatch.cpp).
  void answer_alone(int status, std::string_view detail);
  void answer_alone(const Response& answer, bool head_only);
  static Response overloaded_answer();
  void shed(bool head_only, bool keep_alive);
  void refuse(int status, std::string_view detail);
  void dispatch();
  void take_turn(Turn turn, RequestInit init, bool head_only);
  void work(RequestInit init, bool head_only);

  // Writing answers (write_out below, write_whole in http_server_write.cpp).
  template <typename Done>
  void write_out(std::shared_ptr<const std::string> wire, std::size_t offset, Done done);
  void write_whole(std::shared_ptr<const std::string> wire, bool keep_alive);

  // Streamed answers (http_server_stream.cpp).
  void run_stream(Request& request, Response& head, StreamProducer& producer);
  void start_evented(std::shared_ptr<Request> request, Response response);
  // The evented answer under way, if any, learns that its client is gone.
  void tell_sink_closed();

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
  // Handed to each of the connection's requests in turn.
  std::shared_ptr<ConnectionMemo> memo_ = std::make_shared<ConnectionMemo>();
  std::atomic<bool> hung_up_{false};

  mutable std::mutex write_mu_;
  bool writes_cancelled_ = false;        // guarded by write_mu_
  std::shared_ptr<WriteWaiter> waiter_;  // the producer's write in flight
  std::weak_ptr<ConnectionSink> sink_;   // guarded by write_mu_
};

// Writes `wire` from `offset` on, one socket write at a time; each write
// that moves bytes arms the write time-out again. A small answer goes out
// whole in the first write.
template <typename Done>
void Connection::write_out(std::shared_ptr<const std::string> wire, std::size_t offset, Done done) {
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

}  // namespace beast_server
}  // namespace tessaron::platform
