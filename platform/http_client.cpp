#include "platform/http_client.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sys/socket.h>

#include <algorithm>
#include <mutex>
#include <set>

namespace tessaron::platform {

void init_http_client() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      throw std::runtime_error("libcurl cannot be initialised");
    }
  });
}

// ---- HttpStream -------------------------------------------------------------

// Lines are taken from pending_ by moving read_ forward; the consumed part is
// dropped only when a block is appended, so a block of many lines costs one
// pass over it, not one move of its rest per line.
std::optional<std::string> HttpStream::next_line(std::size_t max_line_bytes) {
  while (true) {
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
    if (ended_) {
      std::string rest = pending_.substr(read_);
      pending_.clear();
      read_ = scanned_ = 0;
      if (rest.empty()) return std::nullopt;
      return rest;
    }
    auto block = next_block();
    if (!block) {
      ended_ = true;
    } else {
      pending_.erase(0, read_);
      scanned_ -= read_;
      read_ = 0;
      pending_ += *block;
    }
  }
}

std::string HttpStream::read_all(std::size_t max_bytes) {
  // The LF of a CRLF that ended the last line read belongs to that line.
  if (skip_lf_ && read_ < pending_.size() && pending_[read_] == '\n') ++read_;
  std::string body = pending_.substr(read_);
  pending_.clear();
  read_ = scanned_ = 0;
  bool skip_lf = skip_lf_ && body.empty();
  skip_lf_ = false;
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

struct CurlKept {
  explicit CurlKept(CurlTransportOptions given) : options(std::move(given)) {}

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
};

namespace {

class CurlStream final : public HttpStream {
 public:
  CurlStream(const HttpCall& call, std::shared_ptr<CurlKept> kept)
      : kept_(std::move(kept)),
        idle_timeout_(call.idle_timeout),
        stop_(call.stop),
        now_(kept_->options.now) {
    prepare(call);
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
  void prepare(const HttpCall& call) {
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
    std::string scheme = get_part(url_.get(), CURLUPART_SCHEME);
    bool http_ok = call.protocols == AllowedProtocols::kHttpAndHttps;
    if (scheme != "https" && !(http_ok && scheme == "http")) {
      throw HttpClientError(Kind::kRefused, "URL scheme is not allowed");
    }
    const char* protocols = http_ok ? "http,https" : "https";

    // Checked before any connection is looked for: a kept connection is
    // only ever one made to the same checked addresses.
    std::string host = get_part(url_.get(), CURLUPART_HOST);
    std::string port = get_part(url_.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
    std::string pinned;
    if (call.address_policy) pinned = check_addresses(*call.address_policy, host);
    peer_ = scheme + "://" + host + ":" + port;
    if (call.address_policy) {
      peer_ += " pinned";
      for (const auto& a : allowed_) peer_ += " " + a;
    }

    if (auto kept = kept_->take(peer_)) {
      multi_ = std::move(kept->multi);
      easy_ = std::move(kept->easy);
    } else {
      easy_.reset(curl_easy_init());
      multi_.reset(curl_multi_init());
      if (!easy_ || !multi_)
        throw HttpClientError(Kind::kTransport, "libcurl handle cannot be created");
      // One transfer at a time runs on these handles: one connection to keep.
      curl_multi_setopt(multi_.get(), CURLMOPT_MAXCONNECTS, 1L);
    }
    CURL* h = easy_.get();
    curl_easy_setopt(h, CURLOPT_CURLU, url_.get());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, protocols);
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (scheme == "https") trust(h);
    // Proxies from the environment would connect elsewhere than the checked
    // address; no call here goes through one.
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(call.connect_timeout.count()));
    if (call.total_timeout) {
      curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(call.total_timeout->count()));
    }
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &CurlStream::on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &CurlStream::on_body);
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

    if (call.address_policy) pin(host, port, pinned);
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

  void pin(const std::string& host, const std::string& port, const std::string& pinned) {
    const std::string bare = bare_host(host);
    if (!is_numeric_address(bare)) {
      resolve_list_.reset(curl_slist_append(nullptr, (bare + ":" + port + ":" + pinned).c_str()));
      curl_easy_setopt(easy_.get(), CURLOPT_RESOLVE, resolve_list_.get());
    }
    curl_easy_setopt(easy_.get(), CURLOPT_OPENSOCKETFUNCTION, &CurlStream::on_open_socket);
    curl_easy_setopt(easy_.get(), CURLOPT_OPENSOCKETDATA, this);
  }

  static std::string bare_host(const std::string& host) {
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
      return host.substr(1, host.size() - 2);
    return host;
  }

  // Second line of defence: whatever libcurl was about to connect to must be
  // one of the addresses the policy checked.
  static curl_socket_t on_open_socket(void* self_ptr, curlsocktype, curl_sockaddr* address) {
    auto* self = static_cast<CurlStream*>(self_ptr);
    if (!self->allowed_.count(address_text(&address->addr))) return CURL_SOCKET_BAD;
    return ::socket(address->family, address->socktype, address->protocol);
  }

  static size_t on_header(char* data, size_t size, size_t count, void* self_ptr) {
    auto* self = static_cast<CurlStream*>(self_ptr);
    std::string_view line(data, size * count);
    self->last_activity_ = self->now_();
    if (line.starts_with("HTTP/")) {
      // A new status line (after a 1xx) starts a new head.
      self->headers_ = Headers();
      auto sp = line.find(' ');
      self->status_ =
          sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    } else if (line == "\r\n" || line == "\n") {
      if (self->status_ >= 200) self->head_done_ = true;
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
    auto* self = static_cast<CurlStream*>(self_ptr);
    self->last_activity_ = self->now_();
    self->head_done_ = true;
    self->body_.append(data, size * count);
    return size * count;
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
    check_idle();
    curl_multi_poll(multi_.get(), nullptr, 0, 50, nullptr);
  }

  void check_idle() {
    curl_off_t connected_us = 0;
    long sent_bytes = 0;
    curl_easy_getinfo(easy_.get(), CURLINFO_CONNECT_TIME_T, &connected_us);
    curl_easy_getinfo(easy_.get(), CURLINFO_REQUEST_SIZE, &sent_bytes);
    // Still connecting: the connect time-out applies. A kept connection is
    // connected from the start, and its connect time may still read zero.
    if (connected_us == 0 && sent_bytes == 0) return;
    auto connected_at = start_ + std::chrono::microseconds(connected_us);
    auto since = std::max(connected_at, last_activity_);
    if (now_() - since > idle_timeout_) {
      close();
      throw HttpClientError(Kind::kTimeout, "HTTP call timed out waiting for data");
    }
  }

  std::shared_ptr<CurlKept> kept_;
  std::string peer_;       // what a connection of this call reaches
  bool reusable_ = false;  // the transfer ended cleanly: its connection may serve again
  std::unique_ptr<CURLU, CurlDeleter> url_;
  std::unique_ptr<CURLM, MultiDeleter> multi_;
  std::unique_ptr<CURL, EasyDeleter> easy_;
  std::unique_ptr<curl_slist, CurlDeleter> header_list_;
  std::unique_ptr<curl_slist, CurlDeleter> resolve_list_;
  std::set<std::string> allowed_;
  std::string body_out_;
  std::string body_;
  Headers headers_;
  int status_ = 0;
  bool head_done_ = false;
  bool done_ = false;
  bool added_ = false;
  bool closed_ = false;
  CURLcode result_ = CURLE_OK;
  std::chrono::milliseconds idle_timeout_;
  std::stop_token stop_;
  MonotonicClock now_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point last_activity_;
};

}  // namespace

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
  return std::make_unique<CurlStream>(call, kept_);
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
