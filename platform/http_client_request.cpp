// A call's request as libcurl is told it, on either way of reading its
// body: the checks made before anything is sent, the trust and address
// pinning of its connection, the parsing of its head, and when its silence
// has lasted too long.

#include <arpa/inet.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <sys/socket.h>

#include <algorithm>
#include <climits>

#include "platform/http_client_internal.hpp"

namespace tessaron::platform {
namespace curl_client {
namespace {

struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};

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

bool header_value_sendable(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c < 0x20 || c == 0x7f;
  });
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

CURLcode use_authorities(CURL*, void* ssl_ctx, void* store) {
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), static_cast<X509_STORE*>(store));
  return CURLE_OK;
}

std::string bare_host(const std::string& host) {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    return host.substr(1, host.size() - 2);
  return host;
}

}  // namespace

// Built once per transport: libcurl would otherwise parse the whole bundle
// again for every new connection. Null when there is nothing to load it
// from, which leaves libcurl's own handling.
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

HttpClientError transfer_error(CURLcode code) {
  return HttpClientError(kind_of(code),
                         std::string("HTTP call failed: ") + curl_easy_strerror(code),
                         static_cast<int>(code));
}

void fail(CURLcode code) { throw transfer_error(code); }

int wait_milliseconds(std::chrono::steady_clock::time_point now,
                      std::chrono::steady_clock::time_point until) {
  const auto wait = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
  return static_cast<int>(std::clamp<long long>(wait, 0, INT_MAX));
}

CurlRequest::CurlRequest(const HttpCall& call, std::shared_ptr<CurlKept> kept)
    : kept_(std::move(kept)), now_(kept_->options.now) {
  check(call);
}

void CurlRequest::configure(CURL* h, const HttpCall& call) {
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

std::chrono::steady_clock::time_point CurlRequest::idle_deadline(
    CURL* easy, std::chrono::milliseconds idle) const {
  curl_off_t connected_us = 0;
  long sent_bytes = 0;
  curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connected_us);
  curl_easy_getinfo(easy, CURLINFO_REQUEST_SIZE, &sent_bytes);
  const auto now = now_();
  // Still connecting: the connect time-out applies. A kept connection is
  // connected from the start, and its connect time may still read zero.
  if (connected_us == 0 && sent_bytes == 0) return now + idle + kClockStep;
  const auto connected_at = start_ + std::chrono::microseconds(connected_us);
  return std::max(connected_at, last_activity_) + idle + kClockStep;
}

void CurlRequest::mark_head_done() {
  if (head_done_) return;
  head_done_ = true;
  head_complete();
}

void CurlRequest::check(const HttpCall& call) {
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
void CurlRequest::trust(CURL* h) {
  X509_STORE* authorities = kept_->authorities();
  if (authorities && curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &use_authorities) == CURLE_OK) {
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
std::string CurlRequest::check_addresses(const AddressPolicy& policy, const std::string& host) {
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

void CurlRequest::pin(CURL* h) {
  const std::string bare = bare_host(host_);
  if (!is_numeric_address(bare)) {
    resolve_list_.reset(curl_slist_append(nullptr, (bare + ":" + port_ + ":" + pinned_).c_str()));
    curl_easy_setopt(h, CURLOPT_RESOLVE, resolve_list_.get());
  }
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &CurlRequest::on_open_socket);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, this);
}

// Second line of defence: whatever libcurl was about to connect to must be
// one of the addresses the policy checked.
curl_socket_t CurlRequest::on_open_socket(void* self_ptr, curlsocktype, curl_sockaddr* address) {
  auto* self = static_cast<CurlRequest*>(self_ptr);
  if (!self->allowed_.count(address_text(&address->addr))) return CURL_SOCKET_BAD;
  return ::socket(address->family, address->socktype, address->protocol);
}

std::size_t CurlRequest::on_header(char* data, std::size_t size, std::size_t count,
                                   void* self_ptr) {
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

std::size_t CurlRequest::on_body(char* data, std::size_t size, std::size_t count, void* self_ptr) {
  auto* self = static_cast<CurlRequest*>(self_ptr);
  self->last_activity_ = self->now_();
  self->mark_head_done();
  return self->take_body(data, size * count);
}

}  // namespace curl_client

std::vector<std::string> policy_addresses(const AddressPolicy& policy, const std::string& host) {
  if (curl_client::is_numeric_address(host)) return {host};
  return policy.resolve ? policy.resolve(host) : curl_client::system_resolve(host);
}

}  // namespace tessaron::platform
