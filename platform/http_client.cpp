#include "platform/http_client.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace tessaron::platform {

void init_http_client() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      throw std::runtime_error("libcurl cannot be initialised");
    }
  });
}

// ---- Lines ------------------------------------------------------------------

// Lines are taken from pending_ by moving read_ forward; the consumed part is
// dropped only when a block is appended, so a block of many lines costs one
// pass over it, not one move of its rest per line.
bool is_http_client_error(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const HttpClientError&) {
    return true;
  } catch (...) {
    return false;
  }
}

void LineSplitter::feed(std::string_view block) {
  if (block.empty()) return;
  pending_.erase(0, read_);
  scanned_ -= std::min(scanned_, read_);
  read_ = 0;
  pending_.append(block);
}

std::optional<std::string> LineSplitter::next(std::size_t max_line_bytes) {
  if (skip_lf_ && read_ < pending_.size()) {
    if (pending_[read_] == '\n') ++read_;
    skip_lf_ = false;
  }
  // The part before scanned_ holds no terminator: a long line arriving in
  // many blocks is searched once.
  auto at = pending_.find_first_of("\r\n", std::max(read_, scanned_));
  if (at != std::string::npos) {
    if (at - read_ > max_line_bytes) {
      throw HttpClientError(HttpClientError::Kind::kLineTooLong, "streamed line is too long");
    }
    std::string line = pending_.substr(read_, at - read_);
    skip_lf_ = pending_[at] == '\r';
    read_ = scanned_ = at + 1;
    return line;
  }
  scanned_ = pending_.size();
  if (pending_.size() - read_ > max_line_bytes) {
    throw HttpClientError(HttpClientError::Kind::kLineTooLong, "streamed line is too long");
  }
  return std::nullopt;
}

std::optional<std::string> LineSplitter::last(std::size_t max_line_bytes) {
  if (auto line = next(max_line_bytes)) return line;
  std::string rest = pending_.substr(read_);
  pending_.clear();
  read_ = scanned_ = 0;
  if (rest.empty()) return std::nullopt;
  return rest;
}

std::string LineSplitter::take_unread(bool& skip_lf) {
  if (skip_lf_ && read_ < pending_.size()) {
    if (pending_[read_] == '\n') ++read_;
    skip_lf_ = false;
  }
  std::string rest = pending_.substr(read_);
  skip_lf = skip_lf_;
  pending_.clear();
  read_ = scanned_ = 0;
  skip_lf_ = false;
  return rest;
}

// ---- HttpStream -------------------------------------------------------------

std::optional<std::string> HttpStream::next_line(std::size_t max_line_bytes) {
  while (true) {
    if (ended_) return lines_.last(max_line_bytes);
    if (auto line = lines_.next(max_line_bytes)) return line;
    auto block = next_block();
    if (!block) {
      ended_ = true;
    } else {
      lines_.feed(*block);
    }
  }
}

std::string HttpStream::read_all(std::size_t max_bytes) {
  // The LF of a CRLF that ended the last line read belongs to that line.
  bool skip_lf = false;
  std::string body = lines_.take_unread(skip_lf);
  while (auto block = next_block()) {
    if (skip_lf && !block->empty()) {
      if (block->front() == '\n') block->erase(0, 1);
      skip_lf = false;
    }
    if (body.size() + block->size() > max_bytes) {
      close();
      throw HttpClientError(HttpClientError::Kind::kTooLarge, "answer body is too large");
    }
    body += *block;
  }
  return body;
}

LineSplitter HttpStream::take_lines() { return std::exchange(lines_, LineSplitter{}); }

std::shared_ptr<BodyReading> HttpStream::read_natively_by_events(std::string,
                                                                 std::shared_ptr<BodyEvents>) {
  return nullptr;
}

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

// ---- libcurl ----------------------------------------------------------------

namespace {

using Kind = HttpClientError::Kind;

// CURL and CURLM are the same type to C++, so each needs a deleter of its own.
struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* h) const { curl_multi_cleanup(h); }
};
struct CurlDeleter {
  void operator()(curl_slist* h) const { curl_slist_free_all(h); }
  void operator()(CURLU* h) const { curl_url_cleanup(h); }
};
struct X509StoreDeleter {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};

// One transfer's handles. The multi handle holds the connection once the
// transfer is done, so handing both to the next call to the same peer hands
// it the open connection (and its TLS session) as well.
struct CurlHandles {
  std::unique_ptr<CURLM, MultiDeleter> multi;
  std::unique_ptr<CURL, EasyDeleter> easy;
};

// Idle handles kept per transport, and how long one may wait: under the
// keep-alive time of servers such as ours (60 s), so a kept connection is
// seldom one its server has already given up.
constexpr std::size_t kMaxIdleHandles = 32;
constexpr std::chrono::seconds kIdleLifetime{50};

// The authorities TLS peers are checked against, built once: libcurl would
// otherwise parse the whole bundle again for every new connection. Null when
// there is nothing to load it from, which leaves libcurl's own handling.
std::unique_ptr<X509_STORE, X509StoreDeleter> load_authorities(const std::string& pem) {
  std::unique_ptr<X509_STORE, X509StoreDeleter> store(X509_STORE_new());
  if (!store) return nullptr;
  if (!pem.empty()) {
    std::unique_ptr<BIO, BioDeleter> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) return nullptr;
    int added = 0;
    while (std::unique_ptr<X509, X509Deleter> cert{
        PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)}) {
      if (X509_STORE_add_cert(store.get(), cert.get()) == 1) ++added;
    }
    ERR_clear_error();  // the end of the text reads as an error
    if (added == 0) return nullptr;
  } else {
    std::unique_ptr<CURL, EasyDeleter> probe(curl_easy_init());
    char* bundle = nullptr;
    char* folder = nullptr;
    if (!probe) return nullptr;
    curl_easy_getinfo(probe.get(), CURLINFO_CAINFO, &bundle);
    curl_easy_getinfo(probe.get(), CURLINFO_CAPATH, &folder);
    if (!bundle && !folder) return nullptr;
    bool loaded = false;
    if (bundle) loaded = X509_STORE_load_file(store.get(), bundle) == 1 || loaded;
    if (folder) loaded = X509_STORE_load_path(store.get(), folder) == 1 || loaded;
    ERR_clear_error();
    if (!loaded) return nullptr;
  }
  // The flags libcurl sets on the store it would have built.
  X509_STORE_set_flags(store.get(), X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
  return store;
}

CURLcode use_authorities(CURL*, void* ssl_ctx, void* store) {
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), static_cast<X509_STORE*>(store));
  return CURLE_OK;
}

bool header_value_sendable(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c < 0x20 || c == 0x7f;
  });
}

Kind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return Kind::kTimeout;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
      return Kind::kConnect;
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_HTTP2_STREAM:
    case CURLE_GOT_NOTHING:
      return Kind::kIncomplete;
    case CURLE_UNSUPPORTED_PROTOCOL:
      return Kind::kRefused;
    case CURLE_PEER_FAILED_VERIFICATION:
      return Kind::kUntrustedPeer;
    default:
      return Kind::kTransport;
  }
}

[[noreturn]] void fail(CURLcode code) {
  throw HttpClientError(kind_of(code), std::string("HTTP call failed: ") + curl_easy_strerror(code),
                        static_cast<int>(code));
}

std::string get_part(CURLU* url, CURLUPart part, unsigned flags = 0) {
  char* out = nullptr;
  if (curl_url_get(url, part, &out, flags) != CURLUE_OK || !out) return {};
  std::string text(out);
  curl_free(out);
  return text;
}

bool is_numeric_address(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

std::vector<std::string> system_resolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* result = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &result) != 0) return {};
  std::vector<std::string> out;
  for (auto* ai = result; ai; ai = ai->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* addr =
        ai->ai_family == AF_INET
            ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr)
            : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr);
    if (inet_ntop(ai->ai_family, addr, text, sizeof text)) {
      if (std::find(out.begin(), out.end(), text) == out.end()) out.emplace_back(text);
    }
  }
  freeaddrinfo(result);
  return out;
}

// Canonical numeric text of a socket address, for comparing with the
// addresses the policy checked.
std::string address_text(const sockaddr* sa) {
  char text[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, text, sizeof text);
  } else if (sa->sa_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, text, sizeof text);
  }
  return text;
}

std::string canonical_address(const std::string& numeric) {
  sockaddr_storage ss{};
  if (inet_pton(AF_INET, numeric.c_str(), &reinterpret_cast<sockaddr_in*>(&ss)->sin_addr) == 1) {
    ss.ss_family = AF_INET;
  } else if (inet_pton(AF_INET6, numeric.c_str(),
                       &reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr) == 1) {
    ss.ss_family = AF_INET6;
  } else {
    return {};
  }
  return address_text(reinterpret_cast<sockaddr*>(&ss));
}

}  // namespace

namespace {
struct LoopState;
class EventLoop;
}  // namespace

struct CurlKept {
  explicit CurlKept(CurlTransportOptions given) : options(std::move(given)) {}
  ~CurlKept();

  // The most recently kept handles for `peer`, when any are young enough.
  std::optional<CurlHandles> take(const std::string& peer) {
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

  void give(std::string peer, CurlHandles handles) {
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

  // Null when libcurl is left to find the authorities itself.
  X509_STORE* authorities() {
    std::call_once(authorities_once_,
                   [this] { authorities_ = load_authorities(options.trusted_ca_pem); });
    return authorities_.get();
  }

  // The loop for the next call read by events, in turn; the loops start
  // with the first such call.
  std::shared_ptr<LoopState> event_loop();

  const CurlTransportOptions options;

 private:
  struct Idle {
    std::string peer;
    CurlHandles handles;
    std::chrono::steady_clock::time_point since;
  };
  std::mutex mu_;
  std::deque<Idle> idle_;  // the most recently given last
  std::once_flag authorities_once_;
  std::unique_ptr<X509_STORE, X509StoreDeleter> authorities_;
  std::once_flag loops_once_;
  std::vector<std::unique_ptr<EventLoop>> loops_;
  std::atomic<std::size_t> next_loop_{0};
};

namespace {

// One call's request as libcurl is told it, and its answer's head as it
// arrives: the checks made before any connection is looked for (method,
// headers, URL, scheme, address policy), the easy handle's options, and the
// status and headers.
class CurlRequest {
 public:
  virtual ~CurlRequest() = default;
  CurlRequest(const CurlRequest&) = delete;
  CurlRequest& operator=(const CurlRequest&) = delete;

 protected:
  // Checked before any connection is looked for: a kept connection is only
  // ever one made to the same checked addresses.
  CurlRequest(const HttpCall& call, std::shared_ptr<CurlKept> kept)
      : kept_(std::move(kept)), now_(kept_->options.now) {
    check(call);
  }

  // Sets every option of `h` for the call.
  void configure(CURL* h, const HttpCall& call) {
    const char* protocols = http_ok_ ? "http,https" : "https";
    curl_easy_setopt(h, CURLOPT_CURLU, url_.get());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, protocols);
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (scheme_ == "https") trust(h);
    // Proxies from the environment would connect elsewhere than the checked
    // address; no call here goes through one.
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(call.connect_timeout.count()));
    if (call.total_timeout) {
      curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(call.total_timeout->count()));
    }
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &CurlRequest::on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &CurlRequest::on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, this);

    if (call.method == "HEAD") {
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (call.method != "GET" || !call.body.empty()) {
      if (call.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, call.method.c_str());
      body_out_ = call.body;
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, body_out_.data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_out_.size()));
    }
    curl_slist* list = nullptr;
    for (const auto& hd : call.headers) {
      list = curl_slist_append(list, (hd.name + ": " + hd.value).c_str());
    }
    // Without this libcurl waits for a 100 Continue before large bodies.
    list = curl_slist_append(list, "Expect:");
    header_list_.reset(list);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);

    if (call.address_policy) pin(h);
  }

  // The body as it arrives; what libcurl's write callback answers.
  virtual std::size_t take_body(char* data, std::size_t size) = 0;
  // The head is whole: a final status and its blank line, or the body began.
  virtual void head_complete() {}

  // Whether the answer has been silent for longer than `idle`, counted from
  // the connection (a call still connecting has the connect time-out).
  bool idle_expired(CURL* easy, std::chrono::milliseconds idle) const {
    curl_off_t connected_us = 0;
    long sent_bytes = 0;
    curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connected_us);
    curl_easy_getinfo(easy, CURLINFO_REQUEST_SIZE, &sent_bytes);
    // Still connecting: the connect time-out applies. A kept connection is
    // connected from the start, and its connect time may still read zero.
    if (connected_us == 0 && sent_bytes == 0) return false;
    auto connected_at = start_ + std::chrono::microseconds(connected_us);
    auto since = std::max(connected_at, last_activity_);
    return now_() - since > idle;
  }

  // The head has come.
  void mark_head_done() {
    if (head_done_) return;
    head_done_ = true;
    head_complete();
  }

  std::shared_ptr<CurlKept> kept_;
  MonotonicClock now_;
  std::string peer_;  // what a connection of this call reaches
  Headers headers_;
  int status_ = 0;
  bool head_done_ = false;
  // Header lines after the head (trailers) are left out, so the head may
  // be read on another thread while the body still comes.
  bool freeze_head_ = false;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point last_activity_;

 private:
  void check(const HttpCall& call) {
    init_http_client();
    if (!is_token(call.method)) throw HttpClientError(Kind::kRefused, "HTTP method is not a token");
    for (const auto& h : call.headers) {
      if (!is_token(h.name) || !header_value_sendable(h.value)) {
        throw HttpClientError(Kind::kRefused, "header cannot be sent");
      }
    }
    url_.reset(curl_url());
    if (curl_url_set(url_.get(), CURLUPART_URL, call.url.c_str(), 0) != CURLUE_OK) {
      throw HttpClientError(Kind::kRefused, "URL is malformed");
    }
    scheme_ = get_part(url_.get(), CURLUPART_SCHEME);
    http_ok_ = call.protocols == AllowedProtocols::kHttpAndHttps;
    if (scheme_ != "https" && !(http_ok_ && scheme_ == "http")) {
      throw HttpClientError(Kind::kRefused, "URL scheme is not allowed");
    }
    host_ = get_part(url_.get(), CURLUPART_HOST);
    port_ = get_part(url_.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (call.address_policy) pinned_ = check_addresses(*call.address_policy, host_);
    peer_ = scheme_ + "://" + host_ + ":" + port_;
    if (call.address_policy) {
      peer_ += " pinned";
      for (const auto& a : allowed_) peer_ += " " + a;
    }
  }

  // The peer's certificate is checked against the transport's authorities,
  // loaded once; a libcurl that cannot take them loads its own.
  void trust(CURL* h) {
    X509_STORE* authorities = kept_->authorities();
    if (authorities &&
        curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &use_authorities) == CURLE_OK) {
      curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, authorities);
      curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
      curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
      return;
    }
    const std::string& pem = kept_->options.trusted_ca_pem;
    if (pem.empty()) return;
    curl_blob blob{const_cast<char*>(pem.data()), pem.size(), CURL_BLOB_COPY};
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
    // The blob replaces the bundle file but not the certificate folder,
    // which would still let the system's authorities in.
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  }

  // Resolves and checks the host; returns the checked addresses in the form
  // CURLOPT_RESOLVE takes, and keeps them in allowed_.
  std::string check_addresses(const AddressPolicy& policy, const std::string& host) {
    const std::string bare = bare_host(host);
    const std::vector<std::string> addresses = policy_addresses(policy, bare);
    if (addresses.empty()) throw HttpClientError(Kind::kConnect, "host cannot be resolved");
    std::string pinned;
    for (const auto& a : addresses) {
      std::string canonical = canonical_address(a);
      if (canonical.empty())
        throw HttpClientError(Kind::kConnect, "resolver gave no numeric address");
      if (!policy.is_blocked || policy.is_blocked(canonical)) {
        throw HttpClientError(Kind::kBlockedAddress, "host address is not allowed");
      }
      allowed_.insert(canonical);
      if (!pinned.empty()) pinned += ',';
      pinned += canonical.find(':') != std::string::npos ? "[" + canonical + "]" : canonical;
    }
    return pinned;
  }

  void pin(CURL* h) {
    const std::string bare = bare_host(host_);
    if (!is_numeric_address(bare)) {
      resolve_list_.reset(curl_slist_append(nullptr, (bare + ":" + port_ + ":" + pinned_).c_str()));
      curl_easy_setopt(h, CURLOPT_RESOLVE, resolve_list_.get());
    }
    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &CurlRequest::on_open_socket);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, this);
  }

  static std::string bare_host(const std::string& host) {
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
      return host.substr(1, host.size() - 2);
    return host;
  }

  // Second line of defence: whatever libcurl was about to connect to must be
  // one of the addresses the policy checked.
  static curl_socket_t on_open_socket(void* self_ptr, curlsocktype, curl_sockaddr* address) {
    auto* self = static_cast<CurlRequest*>(self_ptr);
    if (!self->allowed_.count(address_text(&address->addr))) return CURL_SOCKET_BAD;
    return ::socket(address->family, address->socktype, address->protocol);
  }

  static size_t on_header(char* data, size_t size, size_t count, void* self_ptr) {
    auto* self = static_cast<CurlRequest*>(self_ptr);
    std::string_view line(data, size * count);
    self->last_activity_ = self->now_();
    if (self->head_done_ && self->freeze_head_) return size * count;
    if (line.starts_with("HTTP/")) {
      // A new status line (after a 1xx) starts a new head.
      self->headers_ = Headers();
      auto sp = line.find(' ');
      self->status_ =
          sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    } else if (line == "\r\n" || line == "\n") {
      if (self->status_ >= 200) self->mark_head_done();
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      auto value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
      while (!value.empty() &&
             (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) {
        value.remove_suffix(1);
      }
      self->headers_.add(std::string(line.substr(0, colon)), std::string(value));
    }
    return size * count;
  }

  static size_t on_body(char* data, size_t size, size_t count, void* self_ptr) {
    auto* self = static_cast<CurlRequest*>(self_ptr);
    self->last_activity_ = self->now_();
    self->mark_head_done();
    return self->take_body(data, size * count);
  }

  std::unique_ptr<CURLU, CurlDeleter> url_;
  std::string scheme_;
  std::string host_;
  std::string port_;
  std::string pinned_;
  bool http_ok_ = false;
  std::unique_ptr<curl_slist, CurlDeleter> header_list_;
  std::unique_ptr<curl_slist, CurlDeleter> resolve_list_;
  std::set<std::string> allowed_;
  std::string body_out_;
};

// A call read on demand by the thread that asks: its own multi handle,
// driven while it waits, and kept with its connection for the next call to
// the same peer.
class CurlStream final : public HttpStream, private CurlRequest {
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
    start_ = now_();
    last_activity_ = start_;
    curl_multi_add_handle(multi_.get(), easy_.get());
    added_ = true;
    while (!head_done_ && !done_) drive(true);
    if (!head_done_) {
      if (result_ != CURLE_OK) fail(result_);
      throw HttpClientError(Kind::kIncomplete, "HTTP call ended without an answer");
    }
  }

  ~CurlStream() override {
    close();
    if (reusable_) kept_->give(std::move(peer_), CurlHandles{std::move(multi_), std::move(easy_)});
  }

  int status() const override { return status_; }
  const Headers& headers() const override { return headers_; }

  std::optional<std::string> next_block() override {
    while (body_.empty() && !done_) drive(false);
    if (!body_.empty()) return std::exchange(body_, std::string());
    if (closed_) return std::nullopt;
    if (result_ != CURLE_OK) fail(result_);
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

  // One round of transfer work; waits (briefly, re-checking the idle
  // time-out) only when nothing the caller waits for has happened.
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
    if (idle_expired(easy_.get(), idle_timeout_)) {
      close();
      throw HttpClientError(Kind::kTimeout, "HTTP call timed out waiting for data");
    }
    curl_multi_poll(multi_.get(), nullptr, 0, 50, nullptr);
  }

  bool reusable_ = false;  // the transfer ended cleanly: its connection may serve again
  std::unique_ptr<CURLM, MultiDeleter> multi_;
  std::unique_ptr<CURL, EasyDeleter> easy_;
  std::string body_;
  bool done_ = false;
  bool added_ = false;
  bool closed_ = false;
  CURLcode result_ = CURLE_OK;
  std::chrono::milliseconds idle_timeout_;
  std::stop_token stop_;
};

// ---- The event loop ----------------------------------------------------------

class LoopTransfer;

// How often the loop looks for transfers that have been silent too long.
constexpr std::chrono::milliseconds kIdleSweep{50};
// What a transfer read on demand buffers before it waits for its reader.
constexpr std::size_t kPulledAheadBytes = 64 * 1024;

// One event loop's state, shared by its thread and its transfers: libcurl's
// socket interface over epoll, so a turn of the loop costs what its ready
// sockets need, never a pass over every transfer. Everything but post() is
// the loop thread's alone.
struct LoopState {
  LoopState() {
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
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd, &one, sizeof one);
    return true;
  }

  void stop() {
    {
      std::lock_guard lock(mu);
      stopping = true;
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd, &one, sizeof one);
  }

  void run();
  void add(std::shared_ptr<LoopTransfer> transfer);
  void remove(LoopTransfer& transfer);

  int epoll_fd = -1;
  int wake_fd = -1;
  std::unique_ptr<CURLM, MultiDeleter> multi;
  std::thread::id thread;

 private:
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

  void run_tasks();
  void finish_done();
  void sweep();
  void end();

  std::mutex mu;
  std::vector<std::function<void()>> tasks;  // guarded by mu
  bool stopping = false;                     // guarded by mu
  bool ended = false;                        // guarded by mu
  std::map<CURL*, std::shared_ptr<LoopTransfer>> transfers;
  std::optional<std::chrono::steady_clock::time_point> timer_due;
};

// The thread of one loop. Its state outlives it while transfers hold it.
class EventLoop {
 public:
  EventLoop() : state_(std::make_shared<LoopState>()) {
    thread_ = std::thread([state = state_] {
      state->thread = std::this_thread::get_id();
      state->run();
    });
  }
  ~EventLoop() {
    state_->stop();
    // The last handle of a transport may go on this very thread.
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  const std::shared_ptr<LoopState>& state() const { return state_; }

 private:
  std::shared_ptr<LoopState> state_;
  std::thread thread_;
};

// One call on an event loop. The caller awaits its head (and may read its
// body on demand) on its own thread; read by events, every event comes on
// the loop thread. Its state is guarded by mu_ where both sides meet.
class LoopTransfer final : public CurlRequest, public std::enable_shared_from_this<LoopTransfer> {
 public:
  LoopTransfer(const HttpCall& call, std::shared_ptr<CurlKept> kept,
               std::shared_ptr<LoopState> loop)
      : CurlRequest(call, std::move(kept)),
        loop_(std::move(loop)),
        idle_timeout_(call.idle_timeout) {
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
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return head_ready_ || done_; });
    if (head_ready_) return;
    if (failure_) std::rethrow_exception(failure_);
    if (result_ != CURLE_OK) fail(result_);
    throw HttpClientError(Kind::kIncomplete, "HTTP call ended without an answer");
  }

  int status() const { return status_; }
  const Headers& headers() const { return headers_; }

  std::optional<std::string> next_block() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !buffer_.empty() || done_ || closed_; });
    if (closed_) return std::nullopt;
    if (!buffer_.empty()) {
      std::string block = std::exchange(buffer_, std::string());
      if (pulled_full_) {
        pulled_full_ = false;
        lock.unlock();
        post_self([](LoopTransfer& self) { self.unpause_on_loop(); });
      }
      return block;
    }
    if (failure_) std::rethrow_exception(failure_);
    if (result_ != CURLE_OK) fail(result_);
    return std::nullopt;
  }

  void hand_over(std::string first, std::shared_ptr<BodyEvents> events) {
    {
      std::lock_guard lock(mu_);
      buffer_.insert(0, first);
      pulled_full_ = false;
    }
    post_self([events = std::move(events)](LoopTransfer& self) mutable {
      {
        std::lock_guard lock(self.mu_);
        if (self.closed_) return;
      }
      self.events_ = std::move(events);
      self.resume_on_loop();
    });
  }

  void resume() {
    post_self([](LoopTransfer& self) { self.resume_on_loop(); });
  }

  void close() {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
    }
    cv_.notify_all();
    post_self([](LoopTransfer& self) {
      if (self.in_loop_) self.loop_->remove(self);
      self.events_.reset();
    });
  }

  // ---- the loop's side

  CURL* easy() const { return easy_.get(); }
  bool in_loop_ = false;

  void on_done(CURLcode result) {
    if (result == CURLE_OK && status_ >= 200) mark_head_done();
    {
      std::lock_guard lock(mu_);
      done_ = true;
      result_ = result;
    }
    cv_.notify_all();
    give_end_on_loop();
  }

  void fail_on_loop(Kind kind, const char* message) {
    if (in_loop_) loop_->remove(*this);
    {
      std::lock_guard lock(mu_);
      if (done_) return;
      done_ = true;
      failure_ = std::make_exception_ptr(HttpClientError(kind, message));
    }
    cv_.notify_all();
    give_end_on_loop();
  }

  void check_idle_on_loop() {
    if (!in_loop_) return;
    // Silence while the reader holds the transfer back is not the peer's.
    if (curl_paused_ || events_paused_) {
      last_activity_ = now_();
      return;
    }
    if (idle_expired(easy_.get(), idle_timeout_)) {
      fail_on_loop(Kind::kTimeout, "HTTP call timed out waiting for data");
    }
  }

  // The loop ended under the transfer: a caller waiting on it is let go.
  void abandon() {
    in_loop_ = false;
    {
      std::lock_guard lock(mu_);
      if (!done_) {
        done_ = true;
        failure_ = std::make_exception_ptr(HttpClientError(Kind::kCancelled, "event loop ended"));
      }
    }
    cv_.notify_all();
    events_.reset();
  }

 private:
  void post_self(std::function<void(LoopTransfer&)> task) {
    loop_->post([self = shared_from_this(), task = std::move(task)] { task(*self); });
  }

  void head_complete() override {
    {
      std::lock_guard lock(mu_);
      head_ready_ = true;
    }
    cv_.notify_all();
  }

  std::size_t take_body(char* data, std::size_t size) override {
    std::unique_lock lock(mu_);
    // Its removal is on its way; libcurl ends the transfer meanwhile.
    if (closed_) return 0;
    if (!events_) {
      if (buffer_.size() >= kPulledAheadBytes) {
        pulled_full_ = true;
        curl_paused_ = true;
        return CURL_WRITEFUNC_PAUSE;
      }
      buffer_.append(data, size);
      lock.unlock();
      cv_.notify_all();
      return size;
    }
    if (events_paused_ || !buffer_.empty()) {
      curl_paused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    lock.unlock();
    if (events_->on_block(std::string_view(data, size))) return size;
    events_paused_ = true;
    curl_paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }

  void unpause_on_loop() {
    if (!curl_paused_ || !in_loop_) return;
    curl_paused_ = false;
    curl_easy_pause(easy_.get(), CURLPAUSE_CONT);
  }

  void resume_on_loop() {
    if (!events_) return;
    events_paused_ = false;
    std::string held;
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      held = std::exchange(buffer_, std::string());
    }
    if (!held.empty() && !events_->on_block(held)) {
      events_paused_ = true;
      std::lock_guard lock(mu_);
      buffer_.insert(0, held);
      return;
    }
    if (!give_end_on_loop()) unpause_on_loop();
  }

  // Gives the end once everything before it was taken; true when it did.
  bool give_end_on_loop() {
    if (!events_) return false;
    std::exception_ptr failure;
    {
      std::lock_guard lock(mu_);
      if (closed_ || !done_ || ended_given_ || !buffer_.empty()) return false;
      ended_given_ = true;
      failure = failure_;
      if (!failure && result_ != CURLE_OK) {
        failure = std::make_exception_ptr(HttpClientError(
            kind_of(result_), std::string("HTTP call failed: ") + curl_easy_strerror(result_),
            static_cast<int>(result_)));
      }
    }
    auto events = std::move(events_);
    events->on_end(std::move(failure));
    return true;
  }

  std::shared_ptr<LoopState> loop_;
  std::unique_ptr<CURL, EasyDeleter> easy_;
  std::chrono::milliseconds idle_timeout_;
  std::optional<std::stop_callback<std::function<void()>>> stop_watch_;

  // The loop thread's alone.
  std::shared_ptr<BodyEvents> events_;
  bool events_paused_ = false;  // the events left a block untaken
  bool curl_paused_ = false;    // libcurl holds a block back for us

  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_.
  std::string buffer_;  // read ahead for the reader, or held back from the events
  bool pulled_full_ = false;
  bool head_ready_ = false;
  bool done_ = false;
  bool closed_ = false;
  bool ended_given_ = false;
  CURLcode result_ = CURLE_OK;
  std::exception_ptr failure_;  // a time-out or cancel of our own
};

void LoopState::run() {
  std::array<epoll_event, 128> ready{};
  auto next_sweep = std::chrono::steady_clock::now() + kIdleSweep;
  while (true) {
    const auto now = std::chrono::steady_clock::now();
    auto due = next_sweep;
    if (timer_due && *timer_due < due) due = *timer_due;
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(due - now).count();
    const int n = ::epoll_wait(epoll_fd, ready.data(), static_cast<int>(ready.size()),
                               static_cast<int>(std::clamp<long long>(wait, 0, 1000)));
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
    if (std::chrono::steady_clock::now() >= next_sweep) {
      sweep();
      next_sweep = std::chrono::steady_clock::now() + kIdleSweep;
    }
    std::lock_guard lock(mu);
    if (stopping) break;
  }
  end();
}

void LoopState::run_tasks() {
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

void LoopState::sweep() {
  std::vector<std::shared_ptr<LoopTransfer>> live;
  live.reserve(transfers.size());
  for (auto& [easy, transfer] : transfers) live.push_back(transfer);
  for (auto& transfer : live) transfer->check_idle_on_loop();
}

void LoopState::add(std::shared_ptr<LoopTransfer> transfer) {
  CURL* easy = transfer->easy();
  if (curl_multi_add_handle(multi.get(), easy) != CURLM_OK) {
    transfer->fail_on_loop(Kind::kTransport, "libcurl multi interface failed");
    return;
  }
  transfer->in_loop_ = true;
  transfers.emplace(easy, std::move(transfer));
}

void LoopState::remove(LoopTransfer& transfer) {
  if (!transfer.in_loop_) return;
  transfer.in_loop_ = false;
  curl_multi_remove_handle(multi.get(), transfer.easy());
  transfers.erase(transfer.easy());  // may be the last reference: nothing follows
}

void LoopState::end() {
  std::vector<std::function<void()>> dropped;
  {
    std::lock_guard lock(mu);
    ended = true;
    dropped.swap(tasks);
  }
  dropped.clear();
  auto left = std::move(transfers);
  transfers.clear();
  for (auto& [easy, transfer] : left) {
    curl_multi_remove_handle(multi.get(), easy);
    transfer->abandon();
  }
}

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

CurlKept::~CurlKept() = default;

std::shared_ptr<LoopState> CurlKept::event_loop() {
  std::call_once(loops_once_, [this] {
    const std::size_t count = std::max<std::size_t>(1, options.event_threads);
    for (std::size_t i = 0; i < count; ++i) loops_.push_back(std::make_unique<EventLoop>());
  });
  return loops_[next_loop_.fetch_add(1) % loops_.size()]->state();
}

std::vector<std::string> policy_addresses(const AddressPolicy& policy, const std::string& host) {
  if (is_numeric_address(host)) return {host};
  return policy.resolve ? policy.resolve(host) : system_resolve(host);
}

CurlTransport::CurlTransport(MonotonicClock now)
    : CurlTransport(CurlTransportOptions{.now = std::move(now), .trusted_ca_pem = {}}) {}

CurlTransport::CurlTransport(CurlTransportOptions options)
    : kept_(std::make_shared<CurlKept>(std::move(options))) {
  init_http_client();
}

CurlTransport::~CurlTransport() = default;

std::unique_ptr<HttpStream> CurlTransport::open(const HttpCall& call) {
  if (!call.read_by_events) return std::make_unique<CurlStream>(call, kept_);
  auto transfer = std::make_shared<LoopTransfer>(call, kept_, kept_->event_loop());
  transfer->begin(call.stop);
  return std::make_unique<LoopStream>(std::move(transfer), kept_);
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
