#pragma once

// What route code sees of HTTP: requests, answers, errors, the router with its
// middleware chain, and the writer a streamed answer is produced through.
// Nothing here knows about sockets; platform/http_server.hpp serves a Router.

#include <sys/types.h>

#include <atomic>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http_text.hpp"
#include "protocol/bytes.hpp"

namespace tessaron::protocol {
class RecordDescriptor;
}  // namespace tessaron::protocol

namespace tessaron::platform {

class Logger;  // platform/log.hpp
struct RouteOptions;

// A legal sealed chat request is well over 1.4 MB of text, so the default has
// to leave room for it.
inline constexpr std::size_t kDefaultMaxBodyBytes = 4 * 1024 * 1024;

inline constexpr std::string_view kJsonMediaType = "application/json";
inline constexpr std::string_view kNotFoundDetail = "Not Found";
inline constexpr std::string_view kMethodNotAllowedDetail = "Method Not Allowed";
inline constexpr std::string_view kInternalErrorDetail = "Internal Server Error";
inline constexpr std::string_view kBodyTooLargeDetail = "Request body is too large";
inline constexpr std::string_view kHeaderTooLargeDetail = "Request Header Fields Too Large";
inline constexpr std::string_view kBadRequestDetail = "Bad Request";
inline constexpr std::string_view kNotImplementedDetail = "Not Implemented";
inline constexpr std::string_view kUnsupportedMediaTypeDetail = "Unsupported Media Type";

using QueryItems = std::vector<std::pair<std::string, std::string>>;

// What a layer learnt about the connection a request came on, kept for the
// connection's later requests. They are handled one after another, never at
// once, so a layer reads and fills it without a lock.
struct ConnectionMemo {
  // The user holding the peer's socket. A socket's owner is fixed when it is
  // made, so one answer holds for as long as the connection is open.
  std::optional<uid_t> peer_owner;
};

// What the server knows about one request before routing.
struct RequestInit {
  std::string method;  // upper case as sent
  std::string target;  // path and query exactly as sent
  Headers headers;
  std::string body;
  std::string peer_address;
  std::uint16_t peer_port = 0;
  // Our end of the connection: with the peer's, it names the socket.
  std::string local_address;
  std::uint16_t local_port = 0;
  bool tls = false;
  int http_version = 11;  // 10 or 11
  // Set by the server once the client has gone away; none for a request
  // built in code.
  std::shared_ptr<const std::atomic<bool>> client_gone;
  // The server's, one per connection; none for a request built in code.
  std::shared_ptr<ConnectionMemo> connection_memo;
};

class Request {
 public:
  explicit Request(RequestInit init);

  const std::string& method() const { return init_.method; }
  const std::string& target() const { return init_.target; }
  // The path as sent, still percent-encoded.
  const std::string& path() const { return path_; }
  // Percent-decoded query value; the first of repeated names wins. A routed
  // request whose names or values do not decode to UTF-8 is refused with 422
  // before its handler runs.
  std::optional<std::string> query(std::string_view name) const;
  const QueryItems& query_items() const { return query_; }

  const Headers& headers() const { return init_.headers; }
  std::optional<std::string_view> header(std::string_view name) const;
  std::string_view host() const;  // "" without a Host header
  std::optional<std::string> cookie(std::string_view name) const;

  // Raw body bytes, also for GET.
  const std::string& body() const { return init_.body; }
  protocol::ByteView body_bytes() const { return protocol::as_byte_view(init_.body); }

  const std::string& peer_address() const { return init_.peer_address; }
  std::uint16_t peer_port() const { return init_.peer_port; }
  const std::string& local_address() const { return init_.local_address; }
  std::uint16_t local_port() const { return init_.local_port; }
  bool is_tls() const { return init_.tls; }
  int http_version() const { return init_.http_version; }
  // True once the client closed its side while the request was being
  // handled. A client that has already sent its next request is taken to be
  // there: its bytes are left unread for that request.
  bool client_disconnected() const {
    return init_.client_gone && init_.client_gone->load(std::memory_order_relaxed);
  }
  // Null for a request built in code.
  ConnectionMemo* connection_memo() { return init_.connection_memo.get(); }

  // Set by routing before any middleware runs. The template is "" when no
  // route matched (middleware then logs the raw path).
  const std::string& route_template() const { return route_template_; }
  // Percent-decoded path parameter, always UTF-8 (a segment that does not
  // decode to it matches no template); throws std::out_of_range for a name
  // the template does not declare.
  const std::string& param(std::string_view name) const;
  const QueryItems& path_params() const { return params_; }

 private:
  friend class Router;
  RequestInit init_;
  std::string path_;
  QueryItems query_;
  std::string route_template_;
  QueryItems params_;
  const RouteOptions* route_options_ = nullptr;  // the matched route's
};

// Thrown by StreamWriter once the client is gone or the stream was aborted.
class StreamClosed : public std::runtime_error {
 public:
  StreamClosed() : std::runtime_error("stream closed") {}
};

// Writes one streamed answer. Every piece is sent (and flushed) before
// write() returns, so a producer can never queue more than one piece ahead of
// a slow client. The head goes out with the first piece or start(); until
// then a producer that throws still becomes an ordinary error answer.
class StreamWriter {
 public:
  virtual ~StreamWriter() = default;
  virtual void start() = 0;
  virtual void write(std::string_view piece) = 0;  // throws StreamClosed
  // Ends the answer without its terminating chunk, so the reader sees an
  // incomplete transfer rather than a clean short answer.
  virtual void abort() = 0;
  virtual bool head_sent() const = 0;
  // True once a write would throw StreamClosed: the client left, the stream
  // was aborted, or the server is stopping and its grace period is over. A
  // producer that waits on a slow source checks it between waits.
  virtual bool closed() const { return false; }

  void write_line(std::string_view line);   // line + "\n" (JSON lines)
  void write_event(std::string_view data);  // one server-sent event "data: ...\n\n"
};

// Returning normally ends the answer; throwing after the head went out aborts it.
using StreamProducer = std::function<void(StreamWriter&)>;

// Writes one streamed answer that is produced by events, so no thread waits
// on its client or its source. Safe to call from any thread; it never calls
// back before a call to it returns. Writes queue in order; `written` tells
// when the client took them, which is how a producer keeps from running
// ahead of a slow client. The head goes out with the first write or start();
// until then fail() still becomes an ordinary error answer.
class StreamSink {
 public:
  virtual ~StreamSink() = default;
  virtual void start() = 0;
  // Each piece goes out as one piece of the answer (one chunk). `written`
  // (optional) is called once they are written (true) or never will be
  // (false: the client left, the server stopped or the answer was ended).
  virtual void write(std::vector<std::string> pieces,
                     std::function<void(bool written)> written = {}) = 0;
  // Ends the answer after what was written.
  virtual void finish() = 0;
  // Ends it after what was written without its terminating chunk, so the
  // reader sees an incomplete transfer rather than a clean short answer.
  virtual void abort() = 0;
  // Before the head went out: the error becomes the answer, as a producer
  // that throws before its head makes it. After: abort().
  virtual void fail(std::exception_ptr error) = 0;
  virtual bool head_sent() const = 0;
  // Called once when the client leaves or the server stops while the answer
  // is still under way (at once when it already has); never after the
  // producer ended the answer.
  virtual void on_closed(std::function<void()> hook) = 0;
  // Runs blocking work (a database write) on a thread meant for it, never
  // on an I/O thread. It runs even while the server stops.
  virtual void run_blocking(std::function<void()> task) = 0;
};

// Called once, when the handler has answered, with the answer's sink. It
// should return at once; the answer lives as long as the producer keeps the
// sink and has not ended it (letting the last handle go ends it as cut).
using StreamStart = std::function<void(std::shared_ptr<StreamSink>)>;

struct Cookie {
  std::string name{};
  std::string value{};
  std::optional<std::int64_t> max_age{};
  std::string path = "/";
  bool http_only = false;
  bool secure = false;
  std::string same_site = "Lax";  // "Strict", "Lax", "None", or "" to leave out
};

// What a refusal tells callers that read typed errors (OpenAI-compatible
// clients) besides its detail and status. Never sent by itself: only a layer
// that knows its callers' error form writes it into the body.
struct ErrorKind {
  // A code more telling than the one its status implies, such as a peer's.
  std::optional<std::string> code{};
  // The peer's own words where the refusal passes on a peer's: the error's
  // message then, while the detail keeps our text.
  std::optional<std::string> message{};
  // The request member the refusal is about.
  std::optional<std::string> param{};
};

class Response {
 public:
  Response() = default;

  // A status of 0 leaves the route's success status (200 unless registered
  // otherwise).
  static Response json(const nlohmann::ordered_json& value, int status = 0);
  static Response json(const nlohmann::json& value, int status = 0);
  static Response json_text(std::string json, int status = 0);
  // A record as record_json_text writes it, and a JSON array of records, so
  // route files need protocol/record.hpp and this header, not a JSON library.
  template <typename R>
  requires std::same_as<decltype(R::descriptor()), const protocol::RecordDescriptor&>
  static Response record(const R& value, int status = 0) {
    return record_text(R::descriptor(), &value, status);
  }
  template <typename R>
  requires std::same_as<decltype(R::descriptor()), const protocol::RecordDescriptor&>
  static Response record_list(const std::vector<R>& values, int status = 0) {
    return record_list_text(R::descriptor(), values.data(), sizeof(R), values.size(), status);
  }
  static Response bytes(std::string body, std::string media_type, int status = 0);
  static Response text(std::string body, int status = 0);
  static Response html(std::string body, int status = 0);
  static Response empty(int status = 204);
  static Response redirect(std::string location, int status = 303);
  // Opens the file now, so a missing file throws (an ordinary 500). A small
  // file is read whole and goes out in one write; a larger one is sent from
  // disk piece by piece as the client takes it. An empty media type is
  // guessed from the file name.
  static Response file(const std::filesystem::path& path, std::string media_type = {});
  static Response stream(std::string media_type, StreamProducer producer, int status = 0);
  // A stream produced by events: see StreamSink.
  static Response evented_stream(std::string media_type, StreamStart start, int status = 0);
  // Marks a stream of events as one no cache keeps and no proxy in front of
  // the server holds back: each event must reach the client as it comes.
  Response& unbuffered();
  // A stream whose length is known before it starts: sent with that
  // Content-Length instead of chunks. A producer that ends short of it, or
  // writes past it, cuts the connection so the reader sees an incomplete
  // answer.
  static Response sized_stream(std::string media_type, std::uint64_t length,
                               StreamProducer producer, int status = 0);
  // {"detail": ...} with a detail already rendered as JSON text.
  static Response error_json(int status, std::string detail_json);
  // 500 {"detail":"Internal Server Error"}.
  static Response internal_error();

  int status() const { return status_ == 0 ? 200 : status_; }
  bool has_status() const { return status_ != 0; }
  Response& set_status(int status);
  Headers& headers() { return headers_; }
  const Headers& headers() const { return headers_; }
  Response& header(std::string_view name, std::string value);
  // Set on an error answer from the HttpError it was mapped from.
  const std::optional<ErrorKind>& error_kind() const { return error_kind_; }
  Response& set_error_kind(std::optional<ErrorKind> kind);
  Response& set_cookie(const Cookie& cookie);  // throws std::invalid_argument
  Response& delete_cookie(std::string_view name, std::string_view path = "/");
  // The deletion of `cookie` with its own attributes (HttpOnly, SameSite,
  // Secure, Path): its value and Max-Age are replaced.
  Response& delete_cookie(const Cookie& cookie);
  // Content-Disposition: attachment with a sanitised, quoted file name.
  Response& attachment(std::string_view file_name);

  const std::string& body() const { return body_; }
  std::string& body() { return body_; }
  // Either form of stream.
  bool is_stream() const { return static_cast<bool>(producer_) || static_cast<bool>(start_); }
  bool is_evented_stream() const { return static_cast<bool>(start_); }
  StreamProducer take_producer() { return std::move(producer_); }
  StreamStart take_start() { return std::move(start_); }
  // The announced length of a sized stream.
  std::optional<std::uint64_t> stream_length() const { return stream_length_; }

 private:
  static Response record_text(const protocol::RecordDescriptor& descriptor, const void* record,
                              int status);
  // `count` records of `stride` bytes each, starting at `first`.
  static Response record_list_text(const protocol::RecordDescriptor& descriptor, const void* first,
                                   std::size_t stride, std::size_t count, int status);

  int status_ = 0;
  Headers headers_;
  std::string body_;
  StreamProducer producer_;
  StreamStart start_;
  std::optional<std::uint64_t> stream_length_;
  std::optional<ErrorKind> error_kind_;
};

// The error routes throw: answered as its status with {"detail": ...}.
class HttpError : public std::runtime_error {
 public:
  HttpError(int status, std::string detail);
  static HttpError with_json_detail(int status, const nlohmann::ordered_json& detail);

  int status() const { return status_; }
  const std::string& detail_json() const { return detail_json_; }
  HttpError& with_header(std::string_view name, std::string value);
  const Headers& headers() const { return headers_; }
  HttpError& with_error_code(std::optional<std::string> code,
                             std::optional<std::string> message = std::nullopt);
  const std::optional<ErrorKind>& kind() const { return kind_; }

 private:
  struct JsonDetail {};
  HttpError(JsonDetail, int status, std::string detail_json);
  int status_;
  std::string detail_json_;
  Headers headers_;
  std::optional<ErrorKind> kind_;
};

// Throws the HttpError that refuses the request: answered as `status` with
// {"detail": detail}.
[[noreturn]] void raise_http_error(int status, std::string_view detail);

using Handler = std::function<Response(Request&)>;
using Next = std::function<Response(Request&)>;
// Sees the request (with its matched template) and the answer head of every
// answer: streams, mapped errors, the 500 of a failure nothing maps and the
// server's own refusal of an oversized body included. The one exception it
// sees is a failure after the client left, which it may rethrow or turn
// into an answer. A stream whose producer fails before its head went
// out passes the chain a second time, with the error answer that replaces
// it. Requests the server cannot frame (an oversized or malformed head, an
// unknown transfer coding) and requests shed under overload are answered by
// the server alone: no layer could trust such a head, and none should run
// when there is no thread free to run it.
using Middleware = std::function<Response(Request&, const Next&)>;

struct RouteOptions {
  int status = 200;  // success status when the handler leaves it open
  std::size_t max_body_bytes = kDefaultMaxBodyBytes;
  // The 413's detail when the body passes max_body_bytes; empty: the
  // server's own kBodyTooLargeDetail.
  std::string body_too_large_detail{};
  bool listed = true;  // shown in a generated API description
  // The handler waits on slow peers (a whole upstream chat answer): it runs
  // on the server's long-running lane instead of the small worker pool, so
  // that quick routes never queue behind it.
  bool long_running = false;
  // A liveness or readiness probe: served by the server's own small probe
  // pool, so slow handlers on the workers can never keep it waiting. Its
  // handler must be quick.
  bool probe = false;
  // Read by error mappers that take the route's options: the text this
  // route gives a missing record (empty: it names none), and which wording
  // of the application's refusals it uses (0: the application's default).
  std::string not_found_detail{};
  int refusal_wording = 0;
  // The handler and every layer it passes never block (no database, no
  // outgoing call, no child process, no lock held by blocking work): the
  // server answers it on the I/O thread that read it, without a hand-off to
  // a worker. A stream it returns is still produced on the long-running
  // lane. A probe marked so keeps its place in the connection reserve.
  bool non_blocking = false;
};

struct RouteInfo {
  std::string method;
  std::string path_template;
  bool listed;
};

class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Templates: literal segments, "{name}" (one non-empty segment) and a
  // final "{name:path}" (the rest, at least one segment). Registration order
  // decides among overlapping templates. GET routes also answer HEAD.
  void add(std::string_view method, std::string_view path_template, Handler handler,
           RouteOptions options = {});
  void add(std::string_view method, std::vector<std::string> path_templates, Handler handler,
           RouteOptions options = {});
  void get(std::string_view t, Handler h, RouteOptions o = {}) { add("GET", t, std::move(h), o); }
  void post(std::string_view t, Handler h, RouteOptions o = {}) { add("POST", t, std::move(h), o); }
  void put(std::string_view t, Handler h, RouteOptions o = {}) { add("PUT", t, std::move(h), o); }
  void patch(std::string_view t, Handler h, RouteOptions o = {}) {
    add("PATCH", t, std::move(h), o);
  }
  void del(std::string_view t, Handler h, RouteOptions o = {}) {
    add("DELETE", t, std::move(h), o);
  }

  // Read-only files under `directory`, served by name, never listed. Mounts
  // are matched before routes.
  void mount_static(std::string_view prefix, const std::filesystem::path& directory);

  // Each layer added wraps the ones added before it.
  void use(Middleware middleware);

  // Application-wide mapping of one exception type to an answer; mappers
  // are tried in the order they were added, so a derived type goes first.
  template <typename E>
  void map_error(std::function<Response(const E&)> mapper) {
    map_error<E>(
        [mapper = std::move(mapper)](const E& e, const RouteOptions&) { return mapper(e); });
  }
  // The same, with the options of the route that raised it (the defaults
  // when no route matched).
  template <typename E>
  void map_error(std::function<Response(const E&, const RouteOptions&)> mapper) {
    map_error<E>(
        [mapper = std::move(mapper)](const E& e, const Request&, const RouteOptions& options) {
          return mapper(e, options);
        });
  }
  // The same, with the request whose handler raised it, for a mapping that
  // depends on who asked (the caller's source).
  template <typename E>
  void map_error(std::function<Response(const E&, const Request&, const RouteOptions&)> mapper) {
    add_error_mapper(
        [mapper = std::move(mapper)](std::exception_ptr error, const Request& request,
                                     const RouteOptions& options) -> std::optional<Response> {
          try {
            std::rethrow_exception(error);
          } catch (const E& e) {
            return mapper(e, request, options);
          } catch (...) {
            return std::nullopt;
          }
        });
  }
  using ErrorMapper = std::function<std::optional<Response>(std::exception_ptr, const Request&,
                                                            const RouteOptions&)>;
  void add_error_mapper(ErrorMapper mapper);

  // Called with the kind of an exception no mapping answered (never its
  // message). It replaces the default report: an error record
  // "http_unhandled_error" on the logger's server channel with the method,
  // the route template and the kind.
  void on_unhandled(std::function<void(const Request&, std::string_view kind)> reporter);

  // Where this layer's own records go (kServerLogChannel): unhandled errors,
  // failing stop hooks and the server's stop report. Set before serving;
  // standard error until then.
  void set_logger(Logger logger);
  const Logger& logger() const;

  // Start hooks run in order before the server accepts; a throwing hook stops
  // the start. Stop hooks run in reverse order after the last answer.
  void on_start(std::function<void()> hook);
  void on_stop(std::function<void()> hook);
  void run_start_hooks() const;
  void run_stop_hooks() const;
  // Drain hooks run when a stop's grace period ends with answers still under
  // way, before their connections close: they tell handlers waiting on their
  // own sources to give up, so those can still answer (see ServerOptions).
  // run_drain_hooks() tells whether there were any.
  void on_drain(std::function<void()> hook);
  bool run_drain_hooks() const;

  // The whole pipeline for one request: routing, middleware, handler, error
  // mapping. Never throws; every header value of the answer is safe to write.
  Response handle(Request& request) const;
  // The answer for an exception raised after handle() returned (a stream
  // producer failing before its head went out), passed through the chain.
  Response error_response(std::exception_ptr error, Request& request) const;
  // A refusal the server decides before any handler runs (413): the answer
  // {"detail": detail} passed through the chain.
  Response refuse(Request& request, int status, std::string_view detail) const;
  // Options of the route a request will reach (the defaults when none).
  RouteOptions route_options(std::string_view method, std::string_view target) const;
  std::vector<RouteInfo> routes() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The Content-Disposition value for a download.
std::string attachment_disposition(std::string_view file_name);
std::string guess_media_type(const std::filesystem::path& path);

}  // namespace tessaron::platform
