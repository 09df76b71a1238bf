#pragma once

// What the parts of the libcurl transport share: the handles, a call's
// request as libcurl is told it (http_client_request.cpp), the state a
// transport keeps between calls (http_client.cpp), and the event loops that
// run the calls read by events (http_client_loop.cpp). Only those files
// include it, so libcurl and OpenSSL stay out of every public header.

#include <curl/curl.h>
#include <openssl/x509.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/http_client.hpp"

namespace tessaron::platform {
namespace curl_client {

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

// One transfer's handles. The multi handle holds the connection once the
// transfer is done, so handing both to the next call to the same peer hands
// it the open connection (and its TLS session) as well.
struct CurlHandles {
  std::unique_ptr<CURLM, MultiDeleter> multi;
  std::unique_ptr<CURL, EasyDeleter> easy;
};

// The failure of a transfer libcurl ended with `code` (not CURLE_OK).
HttpClientError transfer_error(CURLcode code);
[[noreturn]] void fail(CURLcode code);

// The authorities TLS peers are checked against, from `pem` or, when it is
// empty, from libcurl's own bundle; null when there is nothing to load.
std::unique_ptr<X509_STORE, X509StoreDeleter> load_authorities(const std::string& pem);

// The steps of a monotonic clock: an instant one step past another is the
// first that comes after it.
inline constexpr std::chrono::steady_clock::duration kClockStep{1};

// Milliseconds to wait until `until` as `now` reads, for poll and epoll:
// rounded up, so a wait never ends before its instant.
int wait_milliseconds(std::chrono::steady_clock::time_point now,
                      std::chrono::steady_clock::time_point until);

class EventLoop;
struct LoopState;

}  // namespace curl_client

// The libcurl state a transport keeps between calls: idle connections, the
// loaded authorities and the event loops.
struct CurlKept {
  explicit CurlKept(CurlTransportOptions given);
  ~CurlKept();

  // The most recently kept handles for `peer`, when any are young enough.
  std::optional<curl_client::CurlHandles> take(const std::string& peer);
  void give(std::string peer, curl_client::CurlHandles handles);

  // Null when libcurl is left to find the authorities itself.
  X509_STORE* authorities();

  // The loop for the next call read by events, in turn; the loops start
  // with the first such call.
  std::shared_ptr<curl_client::LoopState> event_loop();
  // Returns once every loop has run what was posted to it so far, so that
  // the transfers of streams let go before are off their loops.
  void let_loops_catch_up();

  const CurlTransportOptions options;

 private:
  struct Idle {
    std::string peer;
    curl_client::CurlHandles handles;
    std::chrono::steady_clock::time_point since;
  };
  std::mutex mu_;
  std::deque<Idle> idle_;  // the most recently given last
  std::once_flag authorities_once_;
  std::unique_ptr<X509_STORE, curl_client::X509StoreDeleter> authorities_;
  std::once_flag loops_once_;
  std::vector<std::unique_ptr<curl_client::EventLoop>> loops_;
  std::atomic<std::size_t> next_loop_{0};
};

namespace curl_client {

// One call's request as libcurl is told it, and its answer's head as it
// arrives: the checks made before any connection is looked for (method,
// headers, URL, scheme, address policy), the easy handle's options, the
// status and headers, and when the answer's silence has lasted too long.
class CurlRequest {
 public:
  virtual ~CurlRequest() = default;
  CurlRequest(const CurlRequest&) = delete;
  CurlRequest& operator=(const CurlRequest&) = delete;

 protected:
  // Checked before any connection is looked for: a kept connection is only
  // ever one made to the same checked addresses.
  CurlRequest(const HttpCall& call, std::shared_ptr<CurlKept> kept);

  // Sets every option of `h` for the call.
  void configure(CURL* h, const HttpCall& call);

  // The body as it arrives; what libcurl's write callback answers.
  virtual std::size_t take_body(char* data, std::size_t size) = 0;
  // The head is whole: a final status and its blank line, or the body began.
  virtual void head_complete() {}

  // The first instant at which the answer has been silent for longer than
  // `idle`, counted from the connection: a call still connecting has the
  // connect time-out, so its silence cannot run out before `idle` from now.
  std::chrono::steady_clock::time_point idle_deadline(CURL* easy,
                                                      std::chrono::milliseconds idle) const;

  // The head has come.
  void mark_head_done();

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
  void check(const HttpCall& call);
  void trust(CURL* h);
  std::string check_addresses(const AddressPolicy& policy, const std::string& host);
  void pin(CURL* h);
  static curl_socket_t on_open_socket(void* self_ptr, curlsocktype, curl_sockaddr* address);
  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self_ptr);
  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self_ptr);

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

// The thread of one event loop. Its state outlives it while transfers hold
// it.
class EventLoop {
 public:
  explicit EventLoop(MonotonicClock now);
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  const std::shared_ptr<LoopState>& state() const { return state_; }

 private:
  std::shared_ptr<LoopState> state_;
  std::thread thread_;
};

// A call read by events, on one of `kept`'s loops: returns once its head has
// come, raising what ended the call before it as a call read on demand does.
std::unique_ptr<HttpStream> open_on_event_loop(const HttpCall& call,
                                               std::shared_ptr<CurlKept> kept);

}  // namespace curl_client
}  // namespace tessaron::platform
