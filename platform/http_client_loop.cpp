// The event loops of a transport, which run the calls read by events.
//
// One loop is one thread with libcurl's socket interface over epoll, and a
// LoopState that its thread and its transfers share. Every transfer of a
// loop is driven on the loop's thread: libcurl's callbacks, the events a
// reader is given, pausing and resuming, time-outs and removal. Other
// threads reach a loop only through LoopState::post(), which queues a task
// under the state's mutex and wakes the thread with an eventfd; that mutex
// guards the queue and the flags stopping and ended, and nothing is called
// under it. A caller thread shares three things with a transfer: the head,
// which the loop leaves alone once it is whole; a PulledBody (the head's
// arrival, bytes pulled ahead for a reader on demand, the end) under a
// mutex of its own, which is never held while the loop calls out; and an
// atomic flag saying the caller closed it. Everything else of a transfer is
// the loop thread's alone, and the loop's functions assert that they run
// there.
//
// A turn of the loop costs what its ready sockets, its queued tasks and its
// due deadlines need, never a pass over every transfer: each transfer's
// idle time-out is a deadline of its own in an ordered map, and the loop
// sleeps until the nearest of them or of libcurl's timer. A deadline is set
// when a transfer joins and moved only when it comes due (activity since
// then moves it later, never earlier), so bytes arriving cost no set work.

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <cassert>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <utility>

#include "platform/http_client_internal.hpp"
#include "platform/io_thread.hpp"

namespace tessaron::platform {
namespace curl_client {
namespace {

class LoopTransfer;
// The transfers of a loop by the instant their silence is looked at next.
using Deadlines = std::multimap<std::chrono::steady_clock::time_point, LoopTransfer*>;

}  // namespace

// One event loop's state, shared by its thread and its transfers.
// Everything but post() and stop() is the loop thread's alone.
struct LoopState {
  explicit LoopState(MonotonicClock clock) : now(std::move(clock)) {
    init_http_client();
    epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
    wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    multi.reset(curl_multi_init());
    if (epoll_fd < 0 || wake_fd < 0 || !multi) {
      throw HttpClientError(Kind::kTransport, "event loop cannot be created");
    }
    epoll_event wake{};
    wake.events = EPOLLIN;
    wake.data.fd = wake_fd;
    ::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, wake_fd, &wake);
    curl_multi_setopt(multi.get(), CURLMOPT_SOCKETFUNCTION, &LoopState::on_socket);
    curl_multi_setopt(multi.get(), CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi.get(), CURLMOPT_TIMERFUNCTION, &LoopState::on_timer);
    curl_multi_setopt(multi.get(), CURLMOPT_TIMERDATA, this);
    // Each transfer has a connection of its own (see HttpCall::read_by_events).
    curl_multi_setopt(multi.get(), CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_NOTHING));
  }
  ~LoopState() {
    multi.reset();
    if (wake_fd >= 0) ::close(wake_fd);
    if (epoll_fd >= 0) ::close(epoll_fd);
  }

  // Runs `task` on the loop thread after what was posted before it; false
  // (and the task dropped) once the loop has ended.
  bool post(std::function<void()> task) {
    {
      std::lock_guard lock(mu);
      if (ended) return false;
      tasks.push_back(std::move(task));
    }
    wake();
    return true;
  }

  void stop() {
    {
      std::lock_guard lock(mu);
      stopping = true;
    }
    wake();
  }

  bool on_loop_thread() const { return std::this_thread::get_id() == thread; }

  void run();
  void add(std::shared_ptr<LoopTransfer> transfer);
  void remove(LoopTransfer& transfer);
  // Looks at `transfer`'s silence again at `when`, on the transfers' clock.
  void look_again_at(LoopTransfer& transfer, std::chrono::steady_clock::time_point when);

  // The transfers' clock, which their idle deadlines are read on.
  const MonotonicClock now;
  int epoll_fd = -1;
  int wake_fd = -1;
  std::unique_ptr<CURLM, MultiDeleter> multi;
  // Set by the loop's thread before its first turn.
  std::thread::id thread;

 private:
  void wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd, &one, sizeof one);
  }

  static int on_socket(CURL*, curl_socket_t socket, int what, void* self_ptr, void*) {
    auto* self = static_cast<LoopState*>(self_ptr);
    if (what == CURL_POLL_REMOVE) {
      ::epoll_ctl(self->epoll_fd, EPOLL_CTL_DEL, socket, nullptr);
      return 0;
    }
    epoll_event wanted{};
    wanted.events =
        ((what & CURL_POLL_IN) ? EPOLLIN : 0u) | ((what & CURL_POLL_OUT) ? EPOLLOUT : 0u);
    wanted.data.fd = socket;
    if (::epoll_ctl(self->epoll_fd, EPOLL_CTL_MOD, socket, &wanted) != 0 && errno == ENOENT) {
      ::epoll_ctl(self->epoll_fd, EPOLL_CTL_ADD, socket, &wanted);
    }
    return 0;
  }

  static int on_timer(CURLM*, long timeout_ms, void* self_ptr) {
    auto* self = static_cast<LoopState*>(self_ptr);
    if (timeout_ms < 0) {
      self->timer_due.reset();
    } else {
      self->timer_due = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    }
    return 0;
  }

  // Milliseconds until libcurl's timer or the nearest deadline; -1 (no
  // limit) when neither is set.
  int milliseconds_to_wait() const;
  void run_tasks();
  void finish_done();
  void pass_due_deadlines();
  void end();

  std::mutex mu;
  std::vector<std::function<void()>> tasks;  // guarded by mu
  bool stopping = false;                     // guarded by mu
  bool ended = false;                        // guarded by mu
  std::map<CURL*, std::shared_ptr<LoopTransfer>> transfers;
  Deadlines deadlines;                                             // one per transfer in the loop
  std::optional<std::chrono::steady_clock::time_point> timer_due;  // libcurl's, on the real clock
};

namespace {

// What a transfer read on demand buffers before it waits for its reader.
constexpr std::size_t kPulledAheadBytes = 64 * 1024;

// The events of a transfer until a reader hands it events of its own: the
// head, the bytes pulled ahead for a caller reading on demand, and the end,
// for that caller to wait on. The loop gives, the caller waits; they meet
// under mu_.
class PulledBody final : public BodyEvents {
 public:
  // ---- the loop's side

  void head_ready() {
    {
      std::lock_guard lock(mu_);
      head_ = true;
    }
    cv_.notify_all();
  }

  bool on_block(std::string_view block) override {
    {
      std::lock_guard lock(mu_);
      if (buffer_.size() >= kPulledAheadBytes) {
        full_ = true;
        return false;
      }
      buffer_.append(block);
    }
    cv_.notify_all();
    return true;
  }

  void on_end(std::exception_ptr failure) override {
    {
      std::lock_guard lock(mu_);
      ended_ = true;
      failure_ = std::move(failure);
    }
    cv_.notify_all();
  }

  // What was pulled and not taken, for the events the body goes to next.
  std::string take_rest() {
    std::lock_guard lock(mu_);
    full_ = false;
    return std::exchange(buffer_, std::string());
  }

  // ---- the caller's side

  // Waits for the head; raises what ended the call before it.
  void await_head() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return head_ || ended_; });
    if (head_) return;
    if (failure_) std::rethrow_exception(failure_);
    throw HttpClientError(Kind::kIncomplete, "HTTP call ended without an answer");
  }

  // The next bytes; nullopt at a clean end or once closed. `refused` tells
  // whether the loop left bytes untaken for want of room, which taking
  // these has made.
  std::optional<std::string> next(bool& refused) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !buffer_.empty() || ended_ || closed_; });
    if (closed_) return std::nullopt;
    if (!buffer_.empty()) {
      refused = std::exchange(full_, false);
      return std::exchange(buffer_, std::string());
    }
    if (failure_) std::rethrow_exception(failure_);
    return std::nullopt;
  }

  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      buffer_.clear();
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_.
  std::string buffer_;
  bool full_ = false;  // a block was left untaken: the transfer waits for room
  bool head_ = false;
  bool ended_ = false;
  bool closed_ = false;
  std::exception_ptr failure_;
};

// One call on an event loop. Its events are a PulledBody until a reader
// hands over events of its own, so a body read on demand and one read by
// events are given, held back and ended in one way. The caller awaits the
// head on its own thread; see the head of this file for who may touch what.
class LoopTransfer final : public CurlRequest, public std::enable_shared_from_this<LoopTransfer> {
 public:
  LoopTransfer(const HttpCall& call, std::shared_ptr<CurlKept> kept,
               std::shared_ptr<LoopState> loop)
      : CurlRequest(call, std::move(kept)),
        loop_(std::move(loop)),
        idle_timeout_(call.idle_timeout),
        pulled_(std::make_shared<PulledBody>()),
        events_(pulled_) {
    easy_.reset(curl_easy_init());
    if (!easy_) throw HttpClientError(Kind::kTransport, "libcurl handle cannot be created");
    freeze_head_ = true;
    configure(easy_.get(), call);
    // The loop's connection cache matches connections by host and port, not
    // by the addresses a policy pinned: every call gets a connection of its
    // own and none is left for another.
    curl_easy_setopt(easy_.get(), CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(easy_.get(), CURLOPT_FORBID_REUSE, 1L);
  }

  // ---- the caller's side

  // Puts the transfer on its loop and waits for the head; a failure before
  // it is raised as the blocking transport raises it.
  void begin(const std::stop_token& stop) {
    start_ = now_();
    last_activity_ = start_;
    std::weak_ptr<LoopTransfer> weak = weak_from_this();
    if (!loop_->post([weak] {
          if (auto self = weak.lock()) self->loop_->add(self);
        })) {
      throw HttpClientError(Kind::kTransport, "event loop has ended");
    }
    if (stop.stop_possible()) {
      stop_watch_.emplace(stop, [weak] {
        if (auto self = weak.lock()) {
          self->loop_->post([weak] {
            if (auto again = weak.lock())
              again->fail_on_loop(Kind::kCancelled, "HTTP call was cancelled");
          });
        }
      });
    }
    pulled_->await_head();
  }

  int status() const { return status_; }
  const Headers& headers() const { return headers_; }

  std::optional<std::string> next_block() {
    bool refused = false;
    auto block = pulled_->next(refused);
    if (refused) resume();
    return block;
  }

  // The rest of the body goes to `events`, `first` before what was pulled.
  void hand_over(std::string first, std::shared_ptr<BodyEvents> events) {
    post_self([first = std::move(first), events = std::move(events)](LoopTransfer& self) mutable {
      if (self.closed_) return;
      // Pulled bytes are only ever added on this thread: none can come
      // between taking them and the events taking over.
      self.held_ = std::move(first) + self.pulled_->take_rest();
      self.events_ = std::move(events);
      self.ended_given_ = false;
      self.resume_on_loop();
    });
  }

  void resume() {
    post_self([](LoopTransfer& self) { self.resume_on_loop(); });
  }

  void close() {
    if (closed_.exchange(true)) return;
    pulled_->close();
    post_self([](LoopTransfer& self) {
      if (self.in_loop_) self.loop_->remove(self);
      self.events_.reset();
    });
  }

  // ---- the loop's side

  CURL* easy() const { return easy_.get(); }
  bool in_loop_ = false;
  // Its entry in the loop's deadlines.
  std::optional<Deadlines::iterator> deadline_;

  // The instant its silence could first be too long, from its joining on.
  std::chrono::steady_clock::time_point first_deadline() const {
    return idle_deadline(easy_.get(), idle_timeout_);
  }

  void on_done(CURLcode result) {
    assert(loop_->on_loop_thread());
    if (result == CURLE_OK && status_ >= 200) mark_head_done();
    done_ = true;
    result_ = result;
    give_end_on_loop();
  }

  void fail_on_loop(Kind kind, const char* message) {
    assert(loop_->on_loop_thread());
    if (in_loop_) loop_->remove(*this);
    if (done_) return;
    done_ = true;
    failure_ = std::make_exception_ptr(HttpClientError(kind, message));
    give_end_on_loop();
  }

  // Its deadline came: silence past the idle time-out ends it; else it is
  // looked at again at the first instant its silence could be too long.
  void on_deadline() {
    assert(loop_->on_loop_thread());
    if (!in_loop_) return;
    // Silence while the reader holds the transfer back is not the peer's.
    if (curl_paused_ || events_paused_) last_activity_ = now_();
    const auto deadline = idle_deadline(easy_.get(), idle_timeout_);
    if (now_() >= deadline) {
      fail_on_loop(Kind::kTimeout, "HTTP call timed out waiting for data");
      return;
    }
    loop_->look_again_at(*this, deadline);
  }

  // The loop ended under the transfer: a caller waiting on it is let go.
  void abandon() {
    assert(loop_->on_loop_thread());
    in_loop_ = false;
    if (!done_) {
      done_ = true;
      failure_ = std::make_exception_ptr(HttpClientError(Kind::kCancelled, "event loop ended"));
    }
    // The events a reader handed over are dropped without an end.
    if (events_ == pulled_) give_end_on_loop();
    events_.reset();
  }

 private:
  void post_self(std::function<void(LoopTransfer&)> task) {
    loop_->post([self = shared_from_this(), task = std::move(task)] { task(*self); });
  }

  void head_complete() override { pulled_->head_ready(); }

  std::size_t take_body(char* data, std::size_t size) override {
    assert(loop_->on_loop_thread());
    // Its removal is on its way; libcurl ends the transfer meanwhile.
    if (closed_ || !events_) return 0;
    if (events_paused_ || !held_.empty()) {
      curl_paused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    if (events_->on_block(std::string_view(data, size))) return size;
    events_paused_ = true;
    curl_paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }

  void unpause_on_loop() {
    if (!curl_paused_ || !in_loop_) return;
    curl_paused_ = false;
    // The silence so far was the reader's, not the peer's.
    last_activity_ = now_();
    curl_easy_pause(easy_.get(), CURLPAUSE_CONT);
  }

  void resume_on_loop() {
    assert(loop_->on_loop_thread());
    if (!events_ || closed_) return;
    events_paused_ = false;
    if (!held_.empty()) {
      std::string held = std::exchange(held_, std::string());
      if (!events_->on_block(held)) {
        events_paused_ = true;
        held_ = std::move(held);
        return;
      }
    }
    if (!give_end_on_loop()) unpause_on_loop();
  }

  // Gives the end once everything before it was taken; true when it did.
  bool give_end_on_loop() {
    if (!events_ || closed_ || !done_ || ended_given_ || !held_.empty()) return false;
    ended_given_ = true;
    std::exception_ptr failure = failure_;
    if (!failure && result_ != CURLE_OK) failure = std::make_exception_ptr(transfer_error(result_));
    auto events = std::move(events_);
    events->on_end(std::move(failure));
    return true;
  }

  std::shared_ptr<LoopState> loop_;
  std::unique_ptr<CURL, EasyDeleter> easy_;
  std::chrono::milliseconds idle_timeout_;
  std::optional<std::stop_callback<std::function<void()>>> stop_watch_;
  const std::shared_ptr<PulledBody> pulled_;
  // Set by the caller, read by both sides.
  std::atomic<bool> closed_{false};

  // The loop thread's alone.
  std::shared_ptr<BodyEvents> events_;
  std::string held_;            // bytes the events have yet to take, before libcurl's
  bool events_paused_ = false;  // the events left a block untaken
  bool curl_paused_ = false;    // libcurl holds a block back for us
  bool done_ = false;
  bool ended_given_ = false;  // the present events have had the end
  CURLcode result_ = CURLE_OK;
  std::exception_ptr failure_;  // a time-out or cancel of our own
};

}  // namespace

void LoopState::run() {
  std::array<epoll_event, 128> ready{};
  while (true) {
    const int n = ::epoll_wait(epoll_fd, ready.data(), static_cast<int>(ready.size()),
                               milliseconds_to_wait());
    int running = 0;
    for (int i = 0; i < n; ++i) {
      const int fd = ready[i].data.fd;
      if (fd == wake_fd) {
        std::uint64_t count = 0;
        [[maybe_unused]] auto got = ::read(wake_fd, &count, sizeof count);
        continue;
      }
      int flags = 0;
      if (ready[i].events & EPOLLIN) flags |= CURL_CSELECT_IN;
      if (ready[i].events & EPOLLOUT) flags |= CURL_CSELECT_OUT;
      if (ready[i].events & (EPOLLERR | EPOLLHUP)) flags |= CURL_CSELECT_ERR;
      curl_multi_socket_action(multi.get(), fd, flags, &running);
    }
    if (timer_due && *timer_due <= std::chrono::steady_clock::now()) {
      timer_due.reset();
      curl_multi_socket_action(multi.get(), CURL_SOCKET_TIMEOUT, 0, &running);
    }
    finish_done();
    run_tasks();
    finish_done();
    pass_due_deadlines();
    std::lock_guard lock(mu);
    if (stopping) break;
  }
  end();
}

int LoopState::milliseconds_to_wait() const {
  std::optional<int> wait;
  if (timer_due) {
    wait = curl_client::wait_milliseconds(std::chrono::steady_clock::now(), *timer_due);
  }
  if (!deadlines.empty()) {
    const int until_deadline = curl_client::wait_milliseconds(now(), deadlines.begin()->first);
    wait = wait ? std::min(*wait, until_deadline) : until_deadline;
  }
  return wait.value_or(-1);
}

void LoopState::run_tasks() {
  assert(on_loop_thread());
  std::vector<std::function<void()>> batch;
  {
    std::lock_guard lock(mu);
    batch.swap(tasks);
  }
  for (auto& task : batch) {
    task();
    task = nullptr;  // what it held goes now, on this thread
  }
}

void LoopState::finish_done() {
  assert(on_loop_thread());
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued)) {
    if (msg->msg != CURLMSG_DONE) continue;
    // The message does not outlive the handle's removal.
    CURL* easy = msg->easy_handle;
    const CURLcode result = msg->data.result;
    auto it = transfers.find(easy);
    if (it == transfers.end()) continue;
    auto transfer = it->second;
    remove(*transfer);
    transfer->on_done(result);
  }
}

void LoopState::pass_due_deadlines() {
  assert(on_loop_thread());
  // The clock is the transport's: once the last call is gone, the transport
  // (and what its clock reads) may be gone too, while this turn ends.
  if (deadlines.empty()) return;
  const auto due = now();
  while (!deadlines.empty() && deadlines.begin()->first <= due) {
    LoopTransfer& transfer = *deadlines.begin()->second;
    deadlines.erase(deadlines.begin());
    transfer.deadline_.reset();
    // Ending it may drop the loop's reference, the last one.
    auto held = transfer.shared_from_this();
    transfer.on_deadline();
  }
}

void LoopState::look_again_at(LoopTransfer& transfer, std::chrono::steady_clock::time_point when) {
  assert(on_loop_thread());
  if (transfer.deadline_) deadlines.erase(*transfer.deadline_);
  transfer.deadline_ = deadlines.emplace(when, &transfer);
}

void LoopState::add(std::shared_ptr<LoopTransfer> transfer) {
  assert(on_loop_thread());
  CURL* easy = transfer->easy();
  if (curl_multi_add_handle(multi.get(), easy) != CURLM_OK) {
    transfer->fail_on_loop(Kind::kTransport, "libcurl multi interface failed");
    return;
  }
  transfer->in_loop_ = true;
  look_again_at(*transfer, transfer->first_deadline());
  transfers.emplace(easy, std::move(transfer));
}

void LoopState::remove(LoopTransfer& transfer) {
  assert(on_loop_thread());
  if (!transfer.in_loop_) return;
  transfer.in_loop_ = false;
  if (transfer.deadline_) {
    deadlines.erase(*transfer.deadline_);
    transfer.deadline_.reset();
  }
  curl_multi_remove_handle(multi.get(), transfer.easy());
  transfers.erase(transfer.easy());  // may be the last reference: nothing follows
}

void LoopState::end() {
  assert(on_loop_thread());
  std::vector<std::function<void()>> dropped;
  {
    std::lock_guard lock(mu);
    ended = true;
    dropped.swap(tasks);
  }
  dropped.clear();
  deadlines.clear();
  auto left = std::move(transfers);
  transfers.clear();
  for (auto& [easy, transfer] : left) {
    curl_multi_remove_handle(multi.get(), easy);
    transfer->deadline_.reset();
    transfer->abandon();
  }
}

EventLoop::EventLoop(MonotonicClock now) : state_(std::make_shared<LoopState>(std::move(now))) {
  thread_ = std::thread([state = state_] {
    const IoThreadMark loop;
    state->thread = std::this_thread::get_id();
    state->run();
  });
}

EventLoop::~EventLoop() {
  state_->stop();
  // The last handle of a transport may go on this very thread.
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

namespace {

// A call on the loop as the stream its caller opened.
class LoopStream final : public HttpStream {
 public:
  LoopStream(std::shared_ptr<LoopTransfer> transfer, std::shared_ptr<CurlKept> kept)
      : transfer_(std::move(transfer)), kept_(std::move(kept)) {}
  ~LoopStream() override {
    if (transfer_) transfer_->close();
  }

  int status() const override { return transfer_->status(); }
  const Headers& headers() const override { return transfer_->headers(); }
  std::optional<std::string> next_block() override { return transfer_->next_block(); }
  void close() override { transfer_->close(); }

 protected:
  std::shared_ptr<BodyReading> read_natively_by_events(std::string first,
                                                       std::shared_ptr<BodyEvents> events) override;

 private:
  std::shared_ptr<LoopTransfer> transfer_;
  std::shared_ptr<CurlKept> kept_;  // the loop lives as long as its calls
};

class LoopReading final : public BodyReading {
 public:
  LoopReading(std::shared_ptr<LoopTransfer> transfer, std::shared_ptr<CurlKept> kept)
      : transfer_(std::move(transfer)), kept_(std::move(kept)) {}
  ~LoopReading() override { transfer_->close(); }
  void resume() override { transfer_->resume(); }
  void close() override { transfer_->close(); }

 private:
  std::shared_ptr<LoopTransfer> transfer_;
  std::shared_ptr<CurlKept> kept_;
};

std::shared_ptr<BodyReading> LoopStream::read_natively_by_events(
    std::string first, std::shared_ptr<BodyEvents> events) {
  auto transfer = std::move(transfer_);
  transfer->hand_over(std::move(first), std::move(events));
  return std::make_shared<LoopReading>(std::move(transfer), std::move(kept_));
}

}  // namespace

std::unique_ptr<HttpStream> open_on_event_loop(const HttpCall& call,
                                               std::shared_ptr<CurlKept> kept) {
  auto transfer = std::make_shared<LoopTransfer>(call, kept, kept->event_loop());
  transfer->begin(call.stop);
  return std::make_unique<LoopStream>(std::move(transfer), std::move(kept));
}

}  // namespace curl_client

std::shared_ptr<curl_client::LoopState> CurlKept::event_loop() {
  std::call_once(loops_once_, [this] {
    const std::size_t count = std::max<std::size_t>(1, options.event_threads);
    for (std::size_t i = 0; i < count; ++i) {
      loops_.push_back(std::make_unique<curl_client::EventLoop>(options.now));
    }
  });
  return loops_[next_loop_.fetch_add(1) % loops_.size()]->state();
}

void CurlKept::let_loops_catch_up() {
  for (const auto& loop : loops_) {
    const auto& state = loop->state();
    // A loop's own thread (a reader letting the transport go) cannot wait
    // for itself.
    if (state->on_loop_thread()) continue;
    auto caught_up = std::make_shared<std::promise<void>>();
    auto done = caught_up->get_future();
    // The task holds the only promise: dropped unrun (the loop ended), it
    // breaks it, which ends the wait as well.
    if (state->post([caught_up = std::move(caught_up)] { caught_up->set_value(); })) done.wait();
  }
}

}  // namespace tessaron::platform
