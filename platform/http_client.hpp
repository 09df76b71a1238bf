#pragma once

// Outgoing HTTP calls. Every call is configured by itself: TLS peers are
// always verified and no redirect is ever followed. A transport keeps the
// connection of a finished call for the next call to the same peer, but only
// for one reached the same way (same scheme, host and port, and for a call
// under an address policy the same checked addresses), and loads the
// authorities it checks peers against once. Services take an HttpTransport,
// so tests can script answers or reach real loopback servers.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http_text.hpp"

namespace tessaron::platform {

// Initialises libcurl for the process. Program mains call it before they
// start threads; later calls do nothing.
void init_http_client();

enum class AllowedProtocols { kHttpsOnly, kHttpAndHttps };

// For calls that must reach only public hosts. The host of the URL is parsed
// by libcurl's URL API (so numeric spellings such as 2130706433 are seen as
// the address they are), resolved, and refused when any address is blocked;
// the connection is then pinned to the checked addresses, so a second DNS
// answer cannot slip another one in.
struct AddressPolicy {
  // True for an address (numeric text, "203.0.113.7" or "2001:db8::1") that
  // must not be reached.
  std::function<bool(std::string_view address)> is_blocked;
  // Numeric addresses for a host name; empty uses the system resolver.
  std::function<std::vector<std::string>(const std::string& host)> resolve;
};

// The addresses a call under `policy` is judged by for `host` (an IPv6
// literal without brackets): a numeric host stands for itself, a name is
// resolved by the policy's resolver or the system's. Empty when the name
// does not resolve.
std::vector<std::string> policy_addresses(const AddressPolicy& policy, const std::string& host);

struct HttpCall {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  std::string body;
  std::chrono::milliseconds connect_timeout{10'000};
  // Longest silence allowed while the answer is awaited or read; a long
  // stream that keeps sending is never cut by it.
  std::chrono::milliseconds idle_timeout{30'000};
  std::optional<std::chrono::milliseconds> total_timeout;  // none unless a caller needs one
  AllowedProtocols protocols = AllowedProtocols::kHttpsOnly;
  std::size_t max_body_bytes = 8 * 1024 * 1024;  // whole answers (send)
  std::optional<AddressPolicy> address_policy;
  // A requested stop ends the call (kCancelled) at the next round of
  // transfer work, so a caller shutting down need not wait out a time-out.
  std::stop_token stop;
  // The body will be read by events (read_by_events): the transfer runs on
  // the transport's event loop from its start, on a connection of its own
  // that is never kept (the loop's transfers share one connection cache,
  // which does not tell calls pinned to other addresses apart). Reading it
  // on demand still works, with a hand-over per block.
  bool read_by_events = false;
};

struct HttpAnswer {
  int status = 0;
  Headers headers;
  std::string body;
};

class HttpClientError : public std::runtime_error {
 public:
  enum class Kind {
    kRefused,         // refused before sending: URL, scheme, method or header value
    kBlockedAddress,  // the address policy refused the host
    kConnect,         // no connection (resolution or connect failed)
    kUntrustedPeer,   // the TLS peer's certificate did not verify (issuer, dates or name)
    kTimeout,         // connect, idle or total time-out
    kIncomplete,      // the answer was cut off before its end
    kTooLarge,        // a whole answer over its cap
    kLineTooLong,     // a streamed line over its cap
    kTransport,       // any other transfer failure
    kCancelled,       // the call's stop token was triggered
  };
  HttpClientError(Kind kind, std::string message, int transport_code = 0)
      : std::runtime_error(std::move(message)), kind_(kind), transport_code_(transport_code) {}
  Kind kind() const { return kind_; }
  // libcurl's result code when libcurl reported the failure, else 0.
  int transport_code() const { return transport_code_; }

 private:
  Kind kind_;
  int transport_code_;
};

// Whether `failure` (not null) is an HttpClientError: the call or its
// transfer failed, not what was read from it.
bool is_http_client_error(const std::exception_ptr& failure);

// Splits a body into lines (ended by LF, CRLF or CR) as its blocks come.
// A line arriving in many blocks is searched once, and taking lines moves a
// mark forward, so a block of many lines costs one pass over it.
class LineSplitter {
 public:
  void feed(std::string_view block);
  // The next whole line without its terminator; nullopt until one is
  // buffered. Throws kLineTooLong past `max_line_bytes`, also for a line
  // still unfinished.
  std::optional<std::string> next(std::size_t max_line_bytes);
  // At the body's clean end: the last line when it had no terminator, once.
  std::optional<std::string> last(std::size_t max_line_bytes);
  // What was fed and not yet taken as lines. `skip_lf` tells whether a LF
  // that comes next still belongs to the CR that ended the last line.
  std::string take_unread(bool& skip_lf);

 private:
  std::string pending_;
  std::size_t read_ = 0;     // where the unread part of pending_ starts
  std::size_t scanned_ = 0;  // pending_ holds no line end from read_ to here
  bool skip_lf_ = false;
};

// What a body read by events is told (see read_by_events). Calls come one
// at a time, on the reading's own thread (the transport's event loop).
class BodyEvents {
 public:
  virtual ~BodyEvents() = default;
  // The next bytes of the body. False leaves them untaken and pauses the
  // transfer: they come again after BodyReading::resume().
  virtual bool on_block(std::string_view block) = 0;
  // The end: clean (null), or the transfer's failure (HttpClientError).
  // Nothing follows it.
  virtual void on_end(std::exception_ptr failure) = 0;
};

// A body being read by events. Both calls are safe from any thread and
// never call the events back before they return.
class BodyReading {
 public:
  virtual ~BodyReading() = default;
  // Goes on after on_block gave false.
  virtual void resume() = 0;
  // Ends the transfer; no event comes after it returns. Letting the last
  // handle go does the same.
  virtual void close() = 0;
};

// An answer whose head has arrived and whose body is read on demand.
class HttpStream {
 public:
  virtual ~HttpStream() = default;
  virtual int status() const = 0;
  virtual const Headers& headers() const = 0;
  // The next bytes of the body as they arrive; nullopt only at a complete
  // end. A cut-off transfer throws HttpClientError (kIncomplete), never ends.
  virtual std::optional<std::string> next_block() = 0;
  // Stops the transfer; later reads end.
  virtual void close() = 0;

  // The next line without its terminator (LF, CRLF or CR); a last line
  // without terminator counts. Throws kLineTooLong past `max_line_bytes`.
  std::optional<std::string> next_line(std::size_t max_line_bytes);
  // The rest of the body; throws kTooLarge past `max_bytes`.
  std::string read_all(std::size_t max_bytes);
  // The lines read so far and what is buffered after them, for a reader that
  // goes on splitting the rest of the body itself (read by events).
  LineSplitter take_lines();

 protected:
  // The transport's own way of reading the rest by events, with `first`
  // given before anything the transport still has; null when it has none
  // (the body is then read on a thread of the reading's own).
  virtual std::shared_ptr<BodyReading> read_natively_by_events(std::string first,
                                                               std::shared_ptr<BodyEvents> events);

 private:
  friend std::shared_ptr<BodyReading> read_by_events(std::unique_ptr<HttpStream> stream,
                                                     std::shared_ptr<BodyEvents> events);
  LineSplitter lines_;
  bool ended_ = false;
};

// Hands the rest of `stream`'s body to `events`, so that no thread waits on
// it: bytes next_line buffered and nobody took come first. A stream opened
// with HttpCall::read_by_events on CurlTransport is read by the transport's
// event loop; any other by a thread of its own (tests, scripted answers).
std::shared_ptr<BodyReading> read_by_events(std::unique_ptr<HttpStream> stream,
                                            std::shared_ptr<BodyEvents> events);

class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  // Returns once the status and headers are known.
  virtual std::unique_ptr<HttpStream> open(const HttpCall& call) = 0;
  // A whole answer, capped at call.max_body_bytes.
  HttpAnswer send(const HttpCall& call);
};

// Reads the monotonic clock the idle time-out is measured on.
using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

struct CurlTransportOptions {
  MonotonicClock now = &std::chrono::steady_clock::now;
  // PEM certificates of the only authorities TLS peers are checked against,
  // in place of the system's store (a test authority, a private relay's).
  // Empty: the system's store. Set by the program that builds the transport,
  // never read from the environment, so no variable can widen whom a call
  // trusts.
  std::string trusted_ca_pem;
  // Threads of the event loop that runs the calls read by events, started
  // at the first of them; each call stays on one. What readers do on its
  // events (parse, seal) runs there too, so a loop per core spreads them.
  std::size_t event_threads = 1;
};

// The libcurl state a transport keeps between calls: idle connections and
// the loaded authorities.
struct CurlKept;

// The real transport, on libcurl. Safe to call from many threads at once;
// its streams may outlive it.
class CurlTransport final : public HttpTransport {
 public:
  explicit CurlTransport(MonotonicClock now = &std::chrono::steady_clock::now);
  explicit CurlTransport(CurlTransportOptions options);
  ~CurlTransport() override;
  CurlTransport(const CurlTransport&) = delete;
  CurlTransport& operator=(const CurlTransport&) = delete;
  std::unique_ptr<HttpStream> open(const HttpCall& call) override;

 private:
  std::shared_ptr<CurlKept> kept_;
};

// Answers from a script, in order, and a record of every call it received.
class ScriptedTransport final : public HttpTransport {
 public:
  struct Answer {
    int status = 200;
    Headers headers{};
    std::vector<std::string> blocks{};  // the body, in the blocks it arrives in
    // Thrown by open() instead of answering (a connect failure, a time-out).
    std::optional<HttpClientError::Kind> fail_on_open{};
    // Thrown after the last block instead of a clean end (a cut stream).
    std::optional<HttpClientError::Kind> fail_at_end{};
  };
  void push(Answer answer);
  std::vector<HttpCall> calls() const;
  std::unique_ptr<HttpStream> open(const HttpCall& call) override;

 private:
  mutable std::mutex mu_;
  std::deque<Answer> answers_;
  std::vector<HttpCall> calls_;
};

}  // namespace tessaron::platform
