#include "platform/http_client.hpp"

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <stop_token>
#include <thread>
#include <utility>

#include "platform/http_client_internal.hpp"

namespace tessaron::platform {

using curl_client::CurlHandles;
using curl_client::Kind;

void init_http_client() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      throw std::runtime_error("libcurl cannot be initialised");
    }
  });
}

bool is_http_client_error(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const HttpClientError&) {
    return true;
  } catch (...) {
    return false;
  }
}

// ---- Any stream read by events ----------------------------------------------

namespace {

// A reader that split lines without taking them ended on a CR whose LF is
// still to come: it is part of that line, not the start of the next.
class SkipFirstLf final : public BodyEvents {
 public:
  explicit SkipFirstLf(std::shared_ptr<BodyEvents> inner) : inner_(std::move(inner)) {}
  bool on_block(std::string_view block) override {
    if (!decided_ && !block.empty()) {
      if (block.front() == '\n') block.remove_prefix(1);
      decided_ = true;
      if (block.empty()) return true;
    }
    return inner_->on_block(block);
  }
  void on_end(std::exception_ptr failure) override { inner_->on_end(std::move(failure)); }

 private:
  std::shared_ptr<BodyEvents> inner_;
  bool decided_ = false;
};

// Reads a stream that has no event loop of its own on a thread of the
// reading's own, blocking on it as any reader would. Tests and scripted
// answers come this way; the thread ends with the transfer.
class ThreadReading final : public BodyReading {
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    // Counted, not flagged: a resume may come from another thread before
    // the on_block that asked for it has returned.
    std::uint64_t resumes = 0;
    bool closed = false;
  };

 public:
  static std::shared_ptr<BodyReading> start(std::unique_ptr<HttpStream> stream, std::string first,
                                            std::shared_ptr<BodyEvents> events) {
    auto state = std::make_shared<State>();
    std::thread([state, stream = std::move(stream), first = std::move(first),
                 events = std::move(events)]() mutable {
      pump(*state, *stream, std::move(first), *events);
      stream->close();
    }).detach();
    return std::make_shared<ThreadReading>(std::move(state));
  }

  explicit ThreadReading(std::shared_ptr<State> state) : state_(std::move(state)) {}
  ~ThreadReading() override { close(); }

  void resume() override {
    std::lock_guard lock(state_->mu);
    ++state_->resumes;
    state_->cv.notify_all();
  }
  void close() override {
    std::lock_guard lock(state_->mu);
    state_->closed = true;
    state_->cv.notify_all();
  }

 private:
  // Gives `block` until the events take it; false once the reading closed.
  static bool give(State& s, std::string_view block, BodyEvents& events) {
    while (true) {
      std::uint64_t seen = 0;
      {
        std::lock_guard lock(s.mu);
        if (s.closed) return false;
        seen = s.resumes;
      }
      if (events.on_block(block)) return true;
      std::unique_lock lock(s.mu);
      s.cv.wait(lock, [&] { return s.closed || s.resumes != seen; });
    }
  }

  static void pump(State& s, HttpStream& stream, std::string first, BodyEvents& events) {
    if (!first.empty() && !give(s, first, events)) return;
    std::exception_ptr failure;
    try {
      while (auto block = stream.next_block()) {
        if (block->empty()) continue;
        if (!give(s, *block, events)) return;
      }
    } catch (...) {
      failure = std::current_exception();
    }
    {
      std::lock_guard lock(s.mu);
      if (s.closed) return;
    }
    events.on_end(std::move(failure));
  }

  std::shared_ptr<State> state_;
};

}  // namespace

std::shared_ptr<BodyReading> read_by_events(std::unique_ptr<HttpStream> stream,
                                            std::shared_ptr<BodyEvents> events) {
  bool skip_lf = false;
  std::string first = stream->lines_.take_unread(skip_lf);
  if (skip_lf) events = std::make_shared<SkipFirstLf>(std::move(events));
  if (auto native = stream->read_natively_by_events(first, events)) return native;
  return ThreadReading::start(std::move(stream), std::move(first), std::move(events));
}

HttpAnswer HttpTransport::send(const HttpCall& call) {
  auto stream = open(call);
  HttpAnswer answer;
  answer.status = stream->status();
  answer.headers = stream->headers();
  answer.body = stream->read_all(call.max_body_bytes);
  return answer;
}

// ---- What a transport keeps -------------------------------------------------

namespace {

// Idle handles kept per transport, and how long one may wait: under the
// keep-alive time of servers such as ours (60 s), so a kept connection is
// seldom one its server has already given up.
constexpr std::size_t kMaxIdleHandles = 32;
constexpr std::chrono::seconds kIdleLifetime{50};

}  // namespace

CurlKept::CurlKept(CurlTransportOptions given) : options(std::move(given)) {}

CurlKept::~CurlKept() = default;

std::optional<CurlHandles> CurlKept::take(const std::string& peer) {
  std::vector<CurlHandles> expired;  // closed outside the lock
  std::optional<CurlHandles> found;
  {
    std::lock_guard lock(mu_);
    const auto now = options.now();
    for (auto it = idle_.begin(); it != idle_.end();) {
      if (now - it->since > kIdleLifetime) {
        expired.push_back(std::move(it->handles));
        it = idle_.erase(it);
      } else {
        ++it;
      }
    }
    for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
      if (it->peer != peer) continue;
      found = std::move(it->handles);
      idle_.erase(std::next(it).base());
      break;
    }
  }
  return found;
}

void CurlKept::give(std::string peer, CurlHandles handles) {
  // Options of the last call point at what that call owned.
  curl_easy_reset(handles.easy.get());
  std::optional<CurlHandles> dropped;
  std::lock_guard lock(mu_);
  if (idle_.size() >= kMaxIdleHandles) {
    dropped = std::move(idle_.front().handles);
    idle_.pop_front();
  }
  idle_.push_back({std::move(peer), std::move(handles), options.now()});
}

X509_STORE* CurlKept::authorities() {
  std::call_once(authorities_once_,
                 [this] { authorities_ = curl_client::load_authorities(options.trusted_ca_pem); });
  return authorities_.get();
}

// ---- Calls read on demand ---------------------------------------------------

namespace {

// A call read on demand by the thread that asks: its own multi handle,
// driven while it waits, and kept with its connection for the next call to
// the same peer.
class CurlStream final : public HttpStream, private curl_client::CurlRequest {
 public:
  CurlStream(const HttpCall& call, std::shared_ptr<CurlKept> kept)
      : CurlRequest(call, std::move(kept)), idle_timeout_(call.idle_timeout), stop_(call.stop) {
    if (auto reused = kept_->take(peer_)) {
      multi_ = std::move(reused->multi);
      easy_ = std::move(reused->easy);
    } else {
      easy_.reset(curl_easy_init());
      multi_.reset(curl_multi_init());
      if (!easy_ || !multi_)
        throw HttpClientError(Kind::kTransport, "libcurl handle cannot be created");
      // One transfer at a time runs on these handles: one connection to keep.
      curl_multi_setopt(multi_.get(), CURLMOPT_MAXCONNECTS, 1L);
    }
    configure(easy_.get(), call);
    // A stop wakes the wait for the peer, which lasts until the idle
    // deadline otherwise.
    if (stop_.stop_possible()) {
      stop_wake_.emplace(stop_, [multi = multi_.get()] { curl_multi_wakeup(multi); });
    }
    start_ = now_();
    last_activity_ = start_;
    curl_multi_add_handle(multi_.get(), easy_.get());
    added_ = true;
    while (!head_done_ && !done_) drive(true);
    if (!head_done_) {
      if (result_ != CURLE_OK) curl_client::fail(result_);
      throw HttpClientError(Kind::kIncomplete, "HTTP call ended without an answer");
    }
  }

  ~CurlStream() override {
    // No wake may reach the handles once another call may have them.
    stop_wake_.reset();
    close();
    if (reusable_) kept_->give(std::move(peer_), CurlHandles{std::move(multi_), std::move(easy_)});
  }

  int status() const override { return status_; }
  const Headers& headers() const override { return headers_; }

  std::optional<std::string> next_block() override {
    while (body_.empty() && !done_) drive(false);
    if (!body_.empty()) return std::exchange(body_, std::string());
    if (closed_) return std::nullopt;
    if (result_ != CURLE_OK) curl_client::fail(result_);
    return std::nullopt;
  }

  void close() override {
    if (added_) {
      curl_multi_remove_handle(multi_.get(), easy_.get());
      added_ = false;
    }
    closed_ = true;
    done_ = true;
    body_.clear();
  }

 private:
  std::size_t take_body(char* data, std::size_t size) override {
    body_.append(data, size);
    return size;
  }

  // One round of transfer work; when nothing the caller waits for has
  // happened, waits for the peer until the idle deadline (libcurl wakes
  // sooner for its own time-outs, a stop wakes it at once).
  void drive(bool want_head) {
    if (stop_.stop_requested()) {
      close();
      throw HttpClientError(Kind::kCancelled, "HTTP call was cancelled");
    }
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi_.get(), &running);
    if (mc != CURLM_OK) throw HttpClientError(Kind::kTransport, "libcurl multi interface failed");
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_.get(), &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        done_ = true;
        result_ = msg->data.result;
        reusable_ = result_ == CURLE_OK;
        head_done_ = head_done_ || (result_ == CURLE_OK && status_ >= 200);
      }
    }
    if (done_ || !body_.empty() || (want_head && head_done_)) return;
    const auto deadline = idle_deadline(easy_.get(), idle_timeout_);
    const auto now = now_();
    if (now >= deadline) {
      close();
      throw HttpClientError(Kind::kTimeout, "HTTP call timed out waiting for data");
    }
    curl_multi_poll(multi_.get(), nullptr, 0, curl_client::wait_milliseconds(now, deadline),
                    nullptr);
  }

  bool reusable_ = false;  // the transfer ended cleanly: its connection may serve again
  std::unique_ptr<CURLM, curl_client::MultiDeleter> multi_;
  std::unique_ptr<CURL, curl_client::EasyDeleter> easy_;
  std::string body_;
  bool done_ = false;
  bool added_ = false;
  bool closed_ = false;
  CURLcode result_ = CURLE_OK;
  std::chrono::milliseconds idle_timeout_;
  std::stop_token stop_;
  std::optional<std::stop_callback<std::function<void()>>> stop_wake_;
};

}  // namespace

CurlTransport::CurlTransport(MonotonicClock now)
    : CurlTransport(CurlTransportOptions{.now = std::move(now), .trusted_ca_pem = {}}) {}

CurlTransport::CurlTransport(CurlTransportOptions options)
    : kept_(std::make_shared<CurlKept>(std::move(options))) {
  init_http_client();
}

// Streams may outlive the transport, but those let go before it are taken
// off their loops first: none of them reads the transport's clock, which
// its owner may end with it.
CurlTransport::~CurlTransport() { kept_->let_loops_catch_up(); }

std::unique_ptr<HttpStream> CurlTransport::open(const HttpCall& call) {
  if (!call.read_by_events) return std::make_unique<CurlStream>(call, kept_);
  return curl_client::open_on_event_loop(call, kept_);
}

// ---- ScriptedTransport ------------------------------------------------------

namespace {

class ScriptedStream final : public HttpStream {
 public:
  explicit ScriptedStream(ScriptedTransport::Answer answer) : answer_(std::move(answer)) {}
  int status() const override { return answer_.status; }
  const Headers& headers() const override { return answer_.headers; }
  std::optional<std::string> next_block() override {
    if (closed_) return std::nullopt;
    if (next_ < answer_.blocks.size()) return answer_.blocks[next_++];
    if (answer_.fail_at_end) {
      closed_ = true;
      throw HttpClientError(*answer_.fail_at_end, "scripted failure");
    }
    return std::nullopt;
  }
  void close() override { closed_ = true; }

 private:
  ScriptedTransport::Answer answer_;
  std::size_t next_ = 0;
  bool closed_ = false;
};

}  // namespace

void ScriptedTransport::push(Answer answer) {
  std::lock_guard lock(mu_);
  answers_.push_back(std::move(answer));
}

std::vector<HttpCall> ScriptedTransport::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::unique_ptr<HttpStream> ScriptedTransport::open(const HttpCall& call) {
  Answer answer;
  {
    std::lock_guard lock(mu_);
    calls_.push_back(call);
    if (answers_.empty()) throw std::logic_error("no scripted answer left");
    answer = std::move(answers_.front());
    answers_.pop_front();
  }
  if (answer.fail_on_open) throw HttpClientError(*answer.fail_on_open, "scripted failure");
  return std::make_unique<ScriptedStream>(std::move(answer));
}

}  // namespace tessaron::platform
