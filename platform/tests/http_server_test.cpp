/*
 * Runs a real HTTP server on the loopback interface and checks what a client reads back from it:
 * routing, error answers, parsed bodies and queries, layers, size limits, framing, deadlines,
 * static files, streams, start and stop, and behaviour under load. A typical test fills a Router,
 * wraps it in Served, which starts the server at once, sends bytes through raw_request, RawSocket
 * or libcurl and compares the parsed answer. Handlers and layers run on the server's threads, so
 * what they record reaches the test thread through atomics, mutexes or the Signal, Gate and Sinks
 * helpers. What the handlers capture by reference is declared before the server and so outlives
 * it. The tests that run out of descriptors put the server in a forked child.
 */
#include "platform/http_server.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "platform/http.hpp"
#include "platform/io_thread.hpp"
#include "platform/request_records.hpp"
#include "platform/tests/http_test_support.hpp"
#include "protocol/errors.hpp"
#include "protocol/record.hpp"

namespace tessaron::platform::http_server_test {
namespace {

using testing::parse_answer;
using testing::raw_request;
using testing::RawSocket;
using namespace std::chrono_literals;

// A server around a router, stopped at the end of the test.
struct Served {
  // Starting here gives a test a listening server with a known port as soon as the object exists,
  // so routes, layers and mappers have to be on the router before this runs. If start() throws,
  // the exception leaves the constructor and no half-built object reaches the test.
  explicit Served(Router& router, ServerOptions options = {}) : server(router, options) {
    server.start();
  }
  std::uint16_t port() { return server.port(); }
  // The numeric address avoids a name lookup. The target is appended as it stands, so it must
  // begin with a slash and already be percent-encoded.
  std::string url(std::string_view target) {
    return "http://127.0.0.1:" + std::to_string(port()) + std::string(target);
  }
  HttpServer server;
};

// A flag that one thread sets and another awaits with a generous deadline;
// the deadline only bounds a failing test.
class Signal {
 public:
  // The flag is never cleared: a set() that comes before the wait is not lost, and later waits
  // return at once. Several waiters may be released by one call, hence notify_all.
  void set() {
    std::lock_guard lock(m_);
    set_ = true;
    cv_.notify_all();
  }
  // Returns whether the flag was set. The predicate is checked again after each wake-up, so a
  // spurious one does not end the wait. With a limit of 0ms this is a plain poll, which the stop
  // tests use to ask whether something has already happened.
  bool wait(std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, limit, [&] { return set_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool set_ = false;
};

// One request and what must come back; `body` nullptr leaves the body unchecked.
struct RequestCase {
  const char* name;
  const char* method;
  const char* target;
  int status;
  const char* body;
  // What the X-Template header must say: the template of the route that answered, or "-" when no
  // route took the request. The static-mount table leaves it null and does not compare it.
  const char* tpl = nullptr;
};

// The layer below copies the matched template into a header, so each row checks two things at
// once: the body, which shows the decoded parameter, and the template, which shows which
// registration won.
TEST(HttpRouting, TemplatesCatchAllDecodingAndMethods) {
  Router router;
  router.get("/health", [](Request&) { return Response::text("health"); });
  router.get("/items/{item_id}",
             [](Request& r) { return Response::text("item:" + r.param("item_id")); });
  router.post("/items/{item_id}",
              [](Request& r) { return Response::text("post:" + r.param("item_id")); });
  // Registered after the template that also matches it, so it is never reached.
  router.get("/items/special", [](Request&) { return Response::text("special"); });
  router.get("/files/{rest:path}",
             [](Request& r) { return Response::text("rest:" + r.param("rest")); });
  // One handler under two templates. A request reports the one template it matched, not the list,
  // as the "/one" and "/two" rows check.
  router.add("GET", std::vector<std::string>{"/one", "/two"},
             [](Request&) { return Response::text("shared"); });
  // The status in the route options replaces the 200 that a text answer has otherwise, so the
  // handler itself does not mention 202.
  router.post("/accepted", [](Request&) { return Response::text("queued"); }, {.status = 202});
  // The template is read after next() has returned. It is empty for a request that no route took,
  // so the 404 and 405 rows expect "-".
  router.use([](Request& req, const Next& next) {
    Response r = next(req);
    r.header("X-Template", req.route_template().empty() ? "-" : req.route_template());
    return r;
  });
  Served s(router);

  // The path is cut into segments before it is decoded: "a%2Fb" stays one segment and gives the
  // parameter "a/b", while "he%61lt%68" decodes to the literal "health". In the row with the
  // accented letter the expected text is split before its "f", because a hex escape in C++ takes
  // every hex digit that follows and would swallow that letter.
  const RequestCase cases[] = {
      {"literal", "GET", "/health", 200, "health", "/health"},
      {"literal spelled with escapes", "GET", "/he%61lt%68", 200, "health", "/health"},
      {"param decoded", "GET", "/items/abc%20d%C3%A9f", 200,
       "item:abc d\xC3\xA9"
       "f",
       "/items/{item_id}"},
      {"encoded slash stays in one segment", "GET", "/items/a%2Fb", 200, "item:a/b",
       "/items/{item_id}"},
      {"query is not part of the path", "GET", "/items/7?x=1", 200, "item:7", "/items/{item_id}"},
      {"first registration wins", "GET", "/items/special", 200, "item:special", "/items/{item_id}"},
      {"method picks the route", "POST", "/items/9", 200, "post:9", "/items/{item_id}"},
      {"catch-all takes the rest", "GET", "/files/x/y%20z", 200, "rest:x/y z",
       "/files/{rest:path}"},
      {"catch-all decodes every segment", "GET", "/files/a%2Fb/%C3%A9/", 200, "rest:a/b/\xC3\xA9/",
       "/files/{rest:path}"},
      {"catch-all needs a segment", "GET", "/files", 404, R"({"detail":"Not Found"})", "-"},
      {"empty param segment", "GET", "/items/", 404, R"({"detail":"Not Found"})", "-"},
      {"trailing slash is another path", "GET", "/health/", 404, R"({"detail":"Not Found"})", "-"},
      {"several templates, first", "GET", "/one", 200, "shared", "/one"},
      {"several templates, second", "GET", "/two", 200, "shared", "/two"},
      {"unknown path", "GET", "/nowhere", 404, R"({"detail":"Not Found"})", "-"},
      {"known path, wrong method", "DELETE", "/items/1", 405, R"({"detail":"Method Not Allowed"})",
       "-"},
      {"route success status", "POST", "/accepted", 202, "queued", "/accepted"},
      // Parameters are text: bytes that do not decode to UTF-8 name nothing.
      {"param of a lone continuation byte", "GET", "/items/%FF", 404, R"({"detail":"Not Found"})",
       "-"},
      {"param of an overlong slash", "GET", "/items/%C0%AF", 404, R"({"detail":"Not Found"})", "-"},
      {"param of a three-byte overlong slash", "GET", "/items/%E0%80%AF", 404,
       R"({"detail":"Not Found"})", "-"},
      {"param of a surrogate", "GET", "/items/%ED%A0%80", 404, R"({"detail":"Not Found"})", "-"},
      {"param cut inside a sequence", "GET", "/items/d%C3", 404, R"({"detail":"Not Found"})", "-"},
      {"catch-all not UTF-8", "GET", "/files/x/%C0%AF", 404, R"({"detail":"Not Found"})", "-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = raw_request(s.port(), c.method, c.target);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.body);
    EXPECT_EQ(a.header("x-template").value_or(""), c.tpl);
    if (c.status >= 400) {
      EXPECT_EQ(a.header("content-type").value_or(""), "application/json");
    }
  }

  // The 405 names the methods registered for the path, here the GET and the POST route of the same
  // template.
  auto not_allowed = raw_request(s.port(), "DELETE", "/items/1");
  EXPECT_EQ(not_allowed.header("allow").value_or(""), "GET, POST");

  // HEAD answers a GET route with its head only: the length of the GET body, no bytes.
  RawSocket sock(s.port());
  // Sent by hand so that the raw bytes can be examined. The head must announce 6, the length of
  // "health", and nothing may follow it; with Connection: close the read runs on to the end of the
  // connection, so a stray body would show up.
  sock.send_all("HEAD /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string raw = sock.recv_until_close();
  auto head = parse_answer(raw);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-length").value_or(""), "6");
  EXPECT_TRUE(head.body.empty()) << raw;
}

// The handler writes down what each accessor returned and the test compares the whole text, which
// works because ordered_json keeps the keys in the order they were added.
TEST(HttpRouting, RequestAccessors) {
  Router router;
  router.get("/echo", [](Request& r) {
    nlohmann::ordered_json j;
    j["q"] = r.query("q").value_or("<none>");
    j["plus"] = r.query("p").value_or("<none>");
    j["missing"] = r.query("nope").has_value();
    j["header"] = std::string(r.header("x-custom").value_or("<none>"));
    j["cookie"] = r.cookie("tn_session").value_or("<none>");
    j["other_cookie"] = r.cookie("b").value_or("<none>");
    j["host"] = std::string(r.host());
    j["body"] = r.body();
    j["peer"] = r.peer_address();
    j["tls"] = r.is_tls();
    return Response::json(j);
  });
  Served s(router);
  // The first value of a repeated query name is taken, and "a+b%2B" becomes "a b+": a plus sign
  // stands for a space, an encoded one for itself. The header is sent in capitals and asked for in
  // lower case, and the blank after "abc.def" is not part of the cookie's value.
  auto a = raw_request(s.port(), "GET", "/echo?q=first&q=second&p=a+b%2B",
                       "X-CUSTOM: v1\r\nCookie: a=1; tn_session=abc.def ; b=2\r\n", "get-body");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(
      a.body,
      R"({"q":"first","plus":"a b+","missing":false,"header":"v1","cookie":"abc.def",)"
      R"("other_cookie":"2","host":"127.0.0.1","body":"get-body","peer":"127.0.0.1","tls":false})");
}

// Both ends of the connection, so that a layer can name the socket; a
// refusal the server decides once the head is known carries them too.
TEST(HttpRouting, RequestsNameBothEndsOfTheirConnection) {
  Router router;
  router.get("/ends", [](Request&) { return Response::text("ok"); });
  struct Ends {
    std::string peer;
    std::uint16_t peer_port;
    std::string local;
    std::uint16_t local_port;
  };
  std::vector<Ends> seen;
  std::mutex mu;
  // The lock covers only the recording and is given up before next(req), so the rest of the chain
  // runs without it.
  router.use([&](Request& req, const Next& next) {
    {
      std::lock_guard l(mu);
      seen.push_back({req.peer_address(), req.peer_port(), req.local_address(), req.local_port()});
    }
    return next(req);
  });
  Served s(router, {.max_header_bytes = 4096});
  // The second request announces 4194305 bytes, which is 4 MiB plus one and thus one past the
  // default limit. The server can refuse it from the head alone, so the test sends no body.
  const std::string requests[] = {
      "GET /ends HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
      "GET /ends HTTP/1.1\r\nHost: x\r\nContent-Length: 4194305\r\n\r\n",
  };
  for (const auto& request : requests) {
    SCOPED_TRACE(request.substr(0, 40));
    {
      std::lock_guard l(mu);
      seen.clear();
    }
    RawSocket sock(s.port());
    sockaddr_in own{};
    socklen_t len = sizeof own;
    // Asks the kernel for the client's own end of the connection, which is what the server must
    // report as the peer. The port comes in network byte order, hence ntohs in the comparison
    // below.
    ASSERT_EQ(::getsockname(sock.fd(), reinterpret_cast<sockaddr*>(&own), &len), 0);
    sock.send_all(request);
    // Once the answer has been read the layer has run, so the list can be checked. The lock is
    // taken after this read; held across the request it would block the layer.
    sock.recv_until_close();
    std::lock_guard l(mu);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].peer, "127.0.0.1");
    EXPECT_EQ(seen[0].peer_port, ntohs(own.sin_port));
    EXPECT_EQ(seen[0].local, "127.0.0.1");
    EXPECT_EQ(seen[0].local_port, s.port());
  }
}

// A failure type of the application's own. It derives from std::runtime_error, so without the
// mapper registered for it the test would see the same 500 as for "/crash".
struct InsufficientCredit : std::runtime_error {
  InsufficientCredit() : std::runtime_error("credit") {}
};

// A described record, read through the same mechanism the routes use.
struct NamedBody {
  std::string name;
  // The initialisers are the values a record keeps when the input leaves the field out.
  // has_default() in the descriptor allows that; name has neither, so a body without it is refused
  // as "missing".
  std::int64_t count = 1;
  std::optional<std::string> note;
  static const protocol::RecordDescriptor& descriptor();
};

const protocol::RecordDescriptor& NamedBody::descriptor() {
  using R = NamedBody;
  // A function-local static is built on first use, and the language makes that initialisation
  // thread-safe, which matters because server threads read bodies at the same time. The range is
  // inclusive: a count of 10 passes and 11 is refused as not "less than or equal to 10".
  static const auto d = protocol::RecordDescriptor::of<R>(
      "NamedBody", {
                       protocol::field<&R::name>("name").max_length(8),
                       protocol::field<&R::count>("count").range(1, 10).has_default(),
                       protocol::field<&R::note>("note").has_default(),
                   });
  return d;
}

// Query values arrive as text, and the type of the field decides how they are read. A scalar takes
// the first of several values, a vector takes them all in order, so "id=3&id=-4" gives [3,-4].
// Only q has to be present.
struct PageQuery {
  std::string q;
  std::optional<std::int64_t> page;
  std::int64_t page_size = 6;
  bool newest_first = false;
  double min_score = 0;
  std::vector<std::string> tag;
  std::vector<std::int64_t> id;
  static const protocol::RecordDescriptor& descriptor();
};

const protocol::RecordDescriptor& PageQuery::descriptor() {
  using R = PageQuery;
  // page_size takes 1 to 20: "%2B10" decodes to "+10" and is read as 10, while 0 is refused. The
  // other fields marked has_default() fall back to the initialisers in the struct.
  static const auto d = protocol::RecordDescriptor::of<R>(
      "PageQuery", {
                       protocol::field<&R::q>("q"),
                       protocol::field<&R::page>("page").has_default(),
                       protocol::field<&R::page_size>("page_size").range(1, 20).has_default(),
                       protocol::field<&R::newest_first>("newest_first").has_default(),
                       protocol::field<&R::min_score>("min_score").has_default(),
                       protocol::field<&R::tag>("tag").has_default(),
                       protocol::field<&R::id>("id").has_default(),
                   });
  return d;
}

// Each case checks the answer and also the status the layer saw. Failures are turned into answers
// inside the chain, so the layer sees 404, 409, 402 or 500 as a returned response and the -1
// recorded for an escaping exception must not turn up. The layer and the on_unhandled hook both
// write under seen_mu.
TEST(HttpErrors, EveryFailureBecomesADetailAnswer) {
  Router router;
  std::atomic<int> handled{0};
  router.post("/typed", with_body<NamedBody>([&](Request&, NamedBody body) {
                ++handled;
                return Response::json(nlohmann::ordered_json{{"name", body.name}});
              }));
  router.get("/http-error",
             [](Request&) -> Response { throw HttpError(404, "channel not found"); });
  // with_json_detail places the object itself under "detail", where the plain constructor used
  // above places its text as a string.
  router.get("/json-detail", [](Request&) -> Response {
    throw HttpError::with_json_detail(409, nlohmann::ordered_json{{"code", "busy"}, {"n", 2}});
  });
  router.get("/credit", [](Request&) -> Response { throw InsufficientCredit(); });
  // The text of this exception is a marker: it may appear neither in the answer nor in the kind
  // passed to on_unhandled, which the last check of the test searches for "secret".
  router.get("/crash", [](Request&) -> Response { throw std::runtime_error("secret-token-123"); });
  // A CR LF written out unchanged would end the header line and let the rest of the value pass for
  // a header of its own. The whole answer becomes a 500 instead, and the loop checks that neither
  // X-Bad nor Set-Cookie is on it.
  router.get("/crlf",
             [](Request&) { return Response::text("x").header("X-Bad", "a\r\nSet-Cookie: y=1"); });
  router.get("/lf", [](Request&) { return Response::text("x").header("X-Bad", "a\nb"); });
  // The length is given because a string built from the literal alone would stop at the NUL and
  // hold just "a", which is a valid value.
  router.get("/nul",
             [](Request&) { return Response::text("x").header("X-Bad", std::string("a\0b", 3)); });
  // error_json takes the detail as JSON text, not as plain text, so the quotes inside the raw
  // string are needed to make it a JSON string.
  router.map_error<InsufficientCredit>([](const InsufficientCredit&) {
    return Response::error_json(402, R"("insufficient unified credit")");
  });
  std::vector<int> seen;
  std::mutex seen_mu;
  router.use([&](Request& req, const Next& next) {
    try {
      Response r = next(req);
      std::lock_guard lock(seen_mu);
      seen.push_back(r.status());
      return r;
    } catch (...) {
      std::lock_guard lock(seen_mu);
      seen.push_back(-1);  // a failure that passed the layer as an exception
      throw;
    }
  });
  std::vector<std::string> kinds;
  router.on_unhandled([&](const Request&, std::string_view kind) {
    std::lock_guard lock(seen_mu);
    kinds.emplace_back(kind);
  });
  Served s(router);

  struct Case {
    const char* name;
    const char* method;
    const char* target;
    std::string body;
    int status;
    const char* answer;
    int layer_saw;
  };
  const Case cases[] = {
      {"typed body accepted", "POST", "/typed", R"({"name":"ann"})", 200, R"({"name":"ann"})", 200},
      {"typed body refused before the work", "POST", "/typed", R"({"nom":"x"})", 422,
       R"({"detail":[{"type":"missing","loc":["body","name"],"msg":"Field required"}]})", 422},
      {"thrown HTTP error", "GET", "/http-error", "", 404, R"({"detail":"channel not found"})",
       404},
      {"JSON detail", "GET", "/json-detail", "", 409, R"({"detail":{"code":"busy","n":2}})", 409},
      {"application-wide mapping", "GET", "/credit", "", 402,
       R"({"detail":"insufficient unified credit"})", 402},
      {"unmapped failure leaks nothing and passes the layer as its answer", "GET", "/crash", "",
       500, R"({"detail":"Internal Server Error"})", 500},
      {"CR LF in a header value", "GET", "/crlf", "", 500, R"({"detail":"Internal Server Error"})",
       500},
      {"bare LF in a header value", "GET", "/lf", "", 500, R"({"detail":"Internal Server Error"})",
       500},
      {"NUL in a header value", "GET", "/nul", "", 500, R"({"detail":"Internal Server Error"})",
       500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // The lock is given up before the request goes out. The layer takes the same mutex while it
      // answers, so holding it across raw_request would leave the two waiting for each other.
      std::lock_guard lock(seen_mu);
      seen.clear();
    }
    auto a = raw_request(s.port(), c.method, c.target, "", c.body);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.answer);
    EXPECT_FALSE(a.header("x-bad").has_value());
    EXPECT_FALSE(a.header("set-cookie").has_value());
    std::lock_guard lock(seen_mu);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], c.layer_saw);
  }
  // Two cases post to "/typed", but the one without a name is refused while its body is being
  // read, so the handler has run once.
  EXPECT_EQ(handled.load(), 1);
  std::lock_guard lock(seen_mu);
  ASSERT_FALSE(kinds.empty());
  for (const auto& k : kinds) EXPECT_EQ(k.find("secret"), std::string::npos);
}

// A mapper that takes the route's options words one failure per route, also
// when a stream fails before its head went out.
TEST(HttpErrors, AMapperReadsTheOptionsOfTheRouteThatRaised) {
  // An empty type that does not derive from std::exception: the mapper is found by the thrown type
  // alone, and here it needs nothing from the exception, only the route's options.
  struct Missing {};
  Router router;
  const auto raise = [](Request&) -> Response { throw Missing{}; };
  router.get("/plain", raise);
  router.get("/worded", raise, {.not_found_detail = "widget not found", .refusal_wording = 2});
  router.get("/stream",
             [](Request&) {
               // The producer throws before it writes or starts anything, so no byte of the 200
               // head has been sent and the mapped answer can still take its place.
               return Response::stream("text/plain", [](StreamWriter&) { throw Missing{}; });
             },
             {.not_found_detail = "stream not found", .refusal_wording = 3});
  // Adding refusal_wording to 404 merely makes the option visible in the status: 0 for the route
  // without options gives 404, 2 gives 406 and 3 gives 407. The detail is put in quotes because
  // error_json expects JSON text.
  router.map_error<Missing>([](const Missing&, const RouteOptions& options) {
    const std::string detail = options.not_found_detail.empty() ? "none" : options.not_found_detail;
    return Response::error_json(404 + options.refusal_wording, "\"" + detail + "\"");
  });
  Served s(router);
  struct Case {
    const char* name;
    const char* target;
    int status;
    const char* answer;
  };
  const Case cases[] = {
      {"a route without options", "/plain", 404, R"({"detail":"none"})"},
      {"a route that words it", "/worded", 406, R"({"detail":"widget not found"})"},
      {"a stream failing before its head", "/stream", 407, R"({"detail":"stream not found"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = raw_request(s.port(), "GET", c.target, "", "");
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.answer);
  }
}

// with_body and with_query read the record first and call the handler with a finished value. The
// handlers write that value straight back as JSON, so an accepted row shows what each field ended
// up as, defaults included, and a refused row must leave the handled counter alone.
TEST(HttpRecords, BodiesAndQueriesAreReadAsRecordsBeforeTheHandler) {
  Router router;
  std::atomic<int> handled{0};
  router.post("/named", with_body<NamedBody>([&](Request&, NamedBody body) {
                ++handled;
                return Response::json_text(protocol::record_json_text(body));
              }));
  router.get("/pages", with_query<PageQuery>([&](Request&, PageQuery query) {
               ++handled;
               return Response::json_text(protocol::record_json_text(query));
             }));
  Served s(router);

  struct Case {
    const char* name;
    const char* method;
    std::string target;
    std::string body;
    int status;
    std::string answer;
  };
  // The common tail of the answers in which nothing after page was set. It includes the closing
  // brace, so a row has to append it last.
  const std::string page_defaults =
      R"("page_size":6,"newest_first":false,"min_score":0.0,"tag":[],"id":[]})";
  // A violation's loc leads to the offending place: "body" or "query", then the field, then the
  // index for a list item, so "id=3&id=x" reports index 1. All wrong types are listed together.
  // Encoding is judged before the value: "%C1%B1" in a number field is reported as bad text, not
  // as a bad number. Two badly encoded items of one list field still give a single entry.
  const Case cases[] = {
      {"body accepted with its defaults", "POST", "/named", R"({"name":"ann","extra":1})", 200,
       R"({"name":"ann","count":1,"note":null})"},
      {"body field missing", "POST", "/named", R"({"count":2})", 422,
       R"({"detail":[{"type":"missing","loc":["body","name"],"msg":"Field required"}]})"},
      {"every wrong type is listed", "POST", "/named", R"({"name":5,"count":"2"})", 422,
       R"({"detail":[{"type":"string_type","loc":["body","name"],"msg":"Input should be a valid string"},)"
       R"({"type":"int_type","loc":["body","count"],"msg":"Input should be a valid integer"}]})"},
      {"body constraint", "POST", "/named", R"({"name":"ann","count":11})", 422,
       R"({"detail":[{"type":"less_than_equal","loc":["body","count"],"msg":"Input should be less than or equal to 10"}]})"},
      {"body not an object", "POST", "/named", "[1]", 422,
       R"({"detail":[{"type":"model_type","loc":["body"],"msg":"Input should be an object"}]})"},
      {"no body at all", "POST", "/named", "", 422,
       R"({"detail":[{"type":"missing","loc":["body"],"msg":"Field required"}]})"},
      {"query text, numbers, flags and lists", "GET",
       "/pages?q=x&page=2&page_size=%2B10&newest_first=Yes&min_score=0.5&tag=a&tag=b&id=3&id=-4",
       "", 200,
       R"({"q":"x","page":2,"page_size":10,"newest_first":true,"min_score":0.5,"tag":["a","b"],"id":[3,-4]})"},
      {"query defaults", "GET", "/pages?q=x", "", 200, R"({"q":"x","page":null,)" + page_defaults},
      {"a digit string stays text for a text field", "GET", "/pages?q=123", "", 200,
       R"({"q":"123","page":null,)" + page_defaults},
      {"first of a repeated scalar wins", "GET", "/pages?q=x&page=1&page=oops", "", 200,
       R"({"q":"x","page":1,)" + page_defaults},
      {"one value for a list field", "GET", "/pages?q=x&id=7", "", 200,
       R"({"q":"x","page":null,"page_size":6,"newest_first":false,"min_score":0.0,"tag":[],"id":[7]})"},
      {"query field missing", "GET", "/pages?page=1", "", 422,
       R"({"detail":[{"type":"missing","loc":["query","q"],"msg":"Field required"}]})"},
      {"query integer that is not one", "GET", "/pages?q=x&page=two", "", 422,
       R"({"detail":[{"type":"int_parsing","loc":["query","page"],)"
       R"("msg":"Input should be a valid integer, unable to parse string as an integer"}]})"},
      {"query integer out of range", "GET", "/pages?q=x&page_size=0", "", 422,
       R"({"detail":[{"type":"greater_than_equal","loc":["query","page_size"],)"
       R"("msg":"Input should be greater than or equal to 1"}]})"},
      {"query flag that is not one", "GET", "/pages?q=x&newest_first=maybe", "", 422,
       R"({"detail":[{"type":"bool_parsing","loc":["query","newest_first"],)"
       R"("msg":"Input should be a valid boolean, unable to interpret input"}]})"},
      {"query number that is not one", "GET", "/pages?q=x&min_score=high", "", 422,
       R"({"detail":[{"type":"float_parsing","loc":["query","min_score"],)"
       R"("msg":"Input should be a valid number, unable to parse string as a number"}]})"},
      {"one bad item of a list", "GET", "/pages?q=x&id=3&id=x", "", 422,
       R"({"detail":[{"type":"int_parsing","loc":["query","id",1],)"
       R"("msg":"Input should be a valid integer, unable to parse string as an integer"}]})"},
      {"query text that is not UTF-8", "GET", "/pages?q=%FF", "", 422,
       R"({"detail":[{"type":"string_unicode","loc":["query","q"],)"
       R"("msg":"Input should be a valid string, unable to parse raw data as a unicode string"}]})"},
      {"overlong form in a list item, once per field", "GET",
       "/pages?q=x&tag=a&tag=%C0%AF&tag=%E0%80%AF", "", 422,
       R"({"detail":[{"type":"string_unicode","loc":["query","tag"],)"
       R"("msg":"Input should be a valid string, unable to parse raw data as a unicode string"}]})"},
      {"overlong form in a number field", "GET", "/pages?q=x&page=%C1%B1", "", 422,
       R"({"detail":[{"type":"string_unicode","loc":["query","page"],)"
       R"("msg":"Input should be a valid string, unable to parse raw data as a unicode string"}]})"},
      {"query name that is not UTF-8", "GET", "/pages?q=x&%FF=1", "", 422,
       R"({"detail":[{"type":"string_unicode","loc":["query"],)"
       R"("msg":"Input should be a valid string, unable to parse raw data as a unicode string"}]})"},
      {"decoded multi-byte text passes", "GET", "/pages?q=d%C3%A9j%C3%A0", "", 200,
       "{\"q\":\"d\xC3\xA9j\xC3\xA0\",\"page\":null," + page_defaults},
  };
  int accepted = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = raw_request(s.port(), c.method, c.target, "", c.body);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.answer);
    if (c.status == 200) ++accepted;
  }
  EXPECT_EQ(handled.load(), accepted) << "no refused request reaches its handler";

  // Text that is not JSON: one violation at the body and a position in it.
  auto broken = raw_request(s.port(), "POST", "/named", "", "{name");
  EXPECT_EQ(broken.status, 422);
  auto detail = nlohmann::json::parse(broken.body)["detail"];
  // Only the shape is checked: one violation, located at the body and at a number within it. The
  // exact number is left open, so a parser that counts positions differently would still pass.
  ASSERT_EQ(detail.size(), 1u);
  EXPECT_EQ(detail[0]["type"], "json_invalid");
  ASSERT_EQ(detail[0]["loc"].size(), 2u);
  EXPECT_EQ(detail[0]["loc"][0], "body");
  EXPECT_TRUE(detail[0]["loc"][1].is_number_integer());
}

// A layer added later runs further out, so the second use() below is entered first. set_default
// fills in a header only when it is absent: the SAMEORIGIN set by the "/ok" handler survives,
// while the 404 and the stream get DENY.
TEST(HttpMiddleware, LaterLayersWrapEarlierOnesAndSeeEveryHead) {
  Router router;
  router.get("/ok",
             [](Request&) { return Response::text("ok").header("X-Frame-Options", "SAMEORIGIN"); });
  router.get("/stream", [](Request&) {
    return Response::stream("text/event-stream", [](StreamWriter& w) { w.write_event("1"); });
  });
  std::vector<std::string> order;
  std::mutex mu;
  router.use([&](Request& req, const Next& next) {
    {
      std::lock_guard l(mu);
      order.push_back("inner");
    }
    Response r = next(req);
    r.headers().set_default("X-Inner", "1");
    return r;
  });
  router.use([&](Request& req, const Next& next) {
    {
      std::lock_guard l(mu);
      order.push_back("outer");
    }
    // A preflight answered before routing reaches any handler.
    if (req.method() == "OPTIONS")
      return Response::empty(204).header("Access-Control-Allow-Private-Network", "true");
    Response r = next(req);
    r.headers().set_default("X-Frame-Options", "DENY");
    // Runs after next() has returned, so it shows whether the inner layer had already put its
    // header on the answer. The "/missing" row expects "yes" too: a 404 comes back through both
    // layers.
    r.headers().set_default("X-Saw-Inner", r.headers().contains("X-Inner") ? "yes" : "no");
    return r;
  });
  Served s(router);
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* frame;
  };
  for (const Case& c : {Case{"GET", "/ok", 200, "SAMEORIGIN"}, Case{"GET", "/missing", 404, "DENY"},
                        Case{"GET", "/stream", 200, "DENY"}}) {
    SCOPED_TRACE(c.target);
    auto a = raw_request(s.port(), c.method, c.target);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.header("x-frame-options").value_or(""), c.frame);
    EXPECT_EQ(a.header("x-saw-inner").value_or(""), "yes");
  }
  auto pre = raw_request(s.port(), "OPTIONS", "/ok");
  EXPECT_EQ(pre.status, 204);
  EXPECT_EQ(pre.header("access-control-allow-private-network").value_or(""), "true");
  std::lock_guard l(mu);
  // Only the first two entries matter, those of the first request. Later requests add more, and
  // the preflight adds an "outer" without an "inner", because the outer layer answers it without
  // calling next().
  ASSERT_GE(order.size(), 2u);
  EXPECT_EQ(order[0], "outer");
  EXPECT_EQ(order[1], "inner");
}

// The layer records the status and template of every pass. A stream first passes with the 200 its
// handler returned; if the producer then fails before writing, the error answer passes as well, so
// the layer saw {200, 502} while the client reads just the 502.
TEST(HttpMiddleware, RefusalsAndLateFailuresPassTheChainWithTheirRealStatus) {
  Router router;
  router.post("/upload",
              [](Request& r) { return Response::text(std::to_string(r.body().size())); });
  router.get("/unsafe", [](Request&) { return Response::text("x").header("X-Bad", "a\r\nb"); });
  router.get("/fails-before-head", [](Request&) {
    return Response::stream("text/event-stream",
                            [](StreamWriter&) { throw HttpError(502, "upstream failed"); });
  });
  router.get("/crashes-before-head", [](Request&) {
    return Response::stream("text/event-stream",
                            [](StreamWriter&) { throw std::runtime_error("unmapped"); });
  });
  router.get("/crash", [](Request&) -> Response { throw std::runtime_error("unmapped"); });
  struct Seen {
    int status;
    std::string tpl;
  };
  std::vector<Seen> seen;
  std::mutex mu;
  router.use([&](Request& req, const Next& next) {
    Response r = next(req);
    {
      std::lock_guard l(mu);
      seen.push_back({r.status(), req.route_template()});
    }
    r.headers().set_default("X-Content-Type-Options", "nosniff");
    return r;
  });
  // The limit of 4096 bytes is what the "head too large" row breaks with its 8192 bytes of
  // padding; the other heads stay far below it.
  Served s(router, {.max_header_bytes = 4096});

  struct Case {
    const char* name;
    std::string request;
    int status;
    std::vector<int> layer_saw;  // every pass through the chain, in order
    const char* tpl;
  };
  const Case cases[] = {
      {"body announced too large",
       "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 4194305\r\n\r\n",
       413,
       {413},
       "/upload"},
      // No layer can trust a head the server could not read whole: the
      // server answers it alone (see HttpFraming).
      {"head too large",
       "GET /upload HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(8192, 'p') + "\r\n\r\n",
       431,
       {},
       ""},
      {"unwritable header value",
       "GET /unsafe HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       500,
       {500},
       "/unsafe"},
      // The head the handler returned, then the error answer that replaced it.
      {"stream failing before its head",
       "GET /fails-before-head HTTP/1.1\r\nHost: x\r\n\r\n",
       502,
       {200, 502},
       "/fails-before-head"},
      // Answered inside the chain, so the layer's header is on it too.
      {"failure nothing maps",
       "GET /crash HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       500,
       {500},
       "/crash"},
      {"stream failing before its head with a failure nothing maps",
       "GET /crashes-before-head HTTP/1.1\r\nHost: x\r\n\r\n",
       500,
       {200, 500},
       "/crashes-before-head"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard l(mu);
      seen.clear();
    }
    RawSocket sock(s.port());
    sock.send_all(c.request);
    auto a = parse_answer(sock.recv_until_close());
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.header("x-content-type-options").value_or(""), c.layer_saw.empty() ? "" : "nosniff")
        << "the layer's header is on the answer it saw";
    std::lock_guard l(mu);
    std::vector<int> statuses;
    for (const auto& v : seen) statuses.push_back(v.status);
    EXPECT_EQ(statuses, c.layer_saw);
    // For the 431 row the layer is expected to have seen nothing, so there is no template to
    // compare.
    if (!seen.empty()) {
      EXPECT_EQ(seen.back().tpl, c.tpl);
    }
  }
}

// A single read has to return the head and the body together. If they were sent separately, a
// reader could now and then catch the head alone; since that depends on timing, the test repeats
// it a thousand times, each on a new connection. The filler makes the body at least 1900 bytes,
// still well within the 8192 asked for.
TEST(HttpAnswers, WholeAnswerArrivesInOneRead) {
  Router router;
  nlohmann::ordered_json health;
  health["ok"] = true;
  health["filler"] = std::string(1900, 'x');
  router.get("/health", [&](Request&) { return Response::json(health); });
  Served s(router, {.worker_threads = 2});
  for (int i = 0; i < 1000; ++i) {
    RawSocket sock(s.port());
    sock.send_all("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    auto a = parse_answer(sock.recv_once(8192));
    ASSERT_EQ(a.status, 200) << "attempt " << i;
    ASSERT_TRUE(a.complete) << "attempt " << i;
    ASSERT_GE(a.body.size(), 1900u);
  }
}

TEST(HttpAnswers, KeepAliveServesSeveralRequestsOnOneConnection) {
  Router router;
  router.get("/n/{i}", [](Request& r) { return Response::text(r.param("i")); });
  Served s(router);
  RawSocket sock(s.port());
  for (int i = 0; i < 3; ++i) {
    sock.send_all("GET /n/" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string have;
    // This waits for the blank line that ends the head, yet the body is then expected in the same
    // buffer. It leans on the property tested just above, that a small answer arrives in one
    // piece.
    sock.recv_until("\r\n\r\n", have);
    auto a = parse_answer(have);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, std::to_string(i));
  }
}

TEST(HttpAnswers, HeadersCookiesRedirectsBytesAndFiles) {
  // The process id in the name keeps test processes that run side by side out of each other's
  // files.
  auto dir =
      std::filesystem::temp_directory_path() / ("tessaron-answers-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  { std::ofstream(dir / "report.pdf", std::ios::binary) << std::string("%PDF\0bin", 8); }
  Router router;
  // The two cookies differ in every attribute but the path. One without max_age gets no Max-Age,
  // which makes it a session cookie, and the attributes come out in a fixed order, Max-Age, Path,
  // HttpOnly, SameSite, Secure, since the test compares the whole header text.
  router.get("/login", [](Request&) {
    return Response::html("<p>x</p>")
        .set_cookie({.name = "tessaron_local_admin",
                     .value = "tok",
                     .max_age = 43200,
                     .path = "/",
                     .http_only = true,
                     .secure = false,
                     .same_site = "Strict"})
        .set_cookie({.name = "s",
                     .value = "v",
                     .max_age = std::nullopt,
                     .path = "/",
                     .http_only = false,
                     .secure = true,
                     .same_site = "None"});
  });
  router.post("/logout", [](Request&) { return Response::empty(204).delete_cookie("tn_session"); });
  // The value "tns_x" and the max_age of 99 do not reach the client: a deletion goes out with an
  // empty value, Max-Age=0 and an Expires in the past, and takes over only the name, path and
  // remaining attributes.
  router.post("/logout-strict", [](Request&) {
    return Response::empty(204).delete_cookie(Cookie{.name = "tn_session",
                                                     .value = "tns_x",
                                                     .max_age = 99,
                                                     .path = "/",
                                                     .http_only = true,
                                                     .secure = true,
                                                     .same_site = "Strict"});
  });
  // Without a status a redirect is a 303, which tells the client to fetch the target with GET. The
  // 307 on the next route keeps the method and the body of the original request.
  router.get("/go", [](Request&) { return Response::redirect("/login"); });
  router.get("/docs-local", [](Request&) { return Response::redirect("/docs", 307); });
  router.get("/peer", [](Request&) {
    return Response::bytes(std::string("\x00\x01raw", 5), "application/x-custom", 418)
        .header("Cache-Control", "no-store");
  });
  // The name carries characters a quoted header value cannot hold. In the plain filename each such
  // byte becomes an underscore, so the two UTF-8 bytes of the accented letter give "r__port" and
  // the quote, CR and LF before the dot give three more. filename* percent-encodes the original
  // bytes, and a client that reads it gets the exact name.
  router.get("/download", [&](Request&) {
    return Response::file(dir / "report.pdf").attachment("r\xC3\xA9port \"x\"\r\n.pdf");
  });
  // The route matches but the file behind it does not exist. That is answered 500, not 404.
  router.get("/gone", [&](Request&) { return Response::file(dir / "missing.bin"); });
  Served s(router);

  auto login = raw_request(s.port(), "GET", "/login");
  EXPECT_EQ(login.all("set-cookie"),
            (std::vector<std::string>{
                "tessaron_local_admin=tok; Max-Age=43200; Path=/; HttpOnly; SameSite=Strict",
                "s=v; Path=/; SameSite=None; Secure"}));
  EXPECT_EQ(login.header("content-type").value_or(""), "text/html; charset=utf-8");

  auto logout = raw_request(s.port(), "POST", "/logout");
  EXPECT_EQ(logout.status, 204);
  EXPECT_EQ(logout.header("set-cookie").value_or(""),
            "tn_session=; Max-Age=0; Path=/; SameSite=Lax; Expires=Thu, 01 Jan 1970 00:00:00 GMT");
  // HTTP does not allow Content-Length on a 204, so the header has to be absent, not zero.
  EXPECT_FALSE(logout.header("content-length").has_value());
  // A deletion that dropped HttpOnly, SameSite or Secure would not match the
  // cookie a browser holds under those attributes.
  EXPECT_EQ(raw_request(s.port(), "POST", "/logout-strict").header("set-cookie").value_or(""),
            "tn_session=; Max-Age=0; Path=/; HttpOnly; SameSite=Strict; Secure; "
            "Expires=Thu, 01 Jan 1970 00:00:00 GMT");

  auto go = raw_request(s.port(), "GET", "/go");
  EXPECT_EQ(go.status, 303);
  EXPECT_EQ(go.header("location").value_or(""), "/login");
  EXPECT_EQ(raw_request(s.port(), "GET", "/docs-local").status, 307);

  auto peer = raw_request(s.port(), "GET", "/peer");
  EXPECT_EQ(peer.status, 418);
  EXPECT_EQ(peer.header("content-type").value_or(""), "application/x-custom");
  EXPECT_EQ(peer.header("cache-control").value_or(""), "no-store");
  EXPECT_EQ(peer.body, std::string("\x00\x01raw", 5));

  auto file = raw_request(s.port(), "GET", "/download");
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(file.body, std::string("%PDF\0bin", 8));
  EXPECT_EQ(file.header("content-type").value_or(""), "application/pdf");
  EXPECT_EQ(file.header("content-disposition").value_or(""),
            "attachment; filename=\"r__port _x___.pdf\"; "
            "filename*=UTF-8''r%C3%A9port%20%22x%22%0D%0A.pdf");

  EXPECT_EQ(raw_request(s.port(), "GET", "/gone").status, 500);
  std::filesystem::remove_all(dir);
}

// set_cookie throws at the call, so a bad value fails in the handler that made it and not later
// while the head is written. A semicolon would end the value and start an attribute, and a CR LF
// would start another header line.
TEST(HttpAnswers, CookieValuesThatCannotBeSentAreRefused) {
  for (std::string bad : std::vector<std::string>{"a;b", "a b", "a\"b", "a\r\nb"}) {
    SCOPED_TRACE(bad);
    Response r;
    EXPECT_THROW(r.set_cookie({.name = "n", .value = bad}), std::invalid_argument);
  }
  Response r;
  EXPECT_THROW(r.set_cookie({.name = "bad name", .value = "v"}), std::invalid_argument);
}

TEST(HttpBodies, FourMebibytesAcceptedMoreRefused) {
  Router router;
  auto size_of = [](Request& r) { return Response::text(std::to_string(r.body().size())); };
  router.post("/upload", size_of);
  router.post("/small", size_of, {.max_body_bytes = 16});
  router.post("/large", size_of, {.max_body_bytes = 6 * 1024 * 1024});
  Served s(router);

  struct Case {
    const char* name;
    const char* target;
    std::size_t size;
    bool chunked;
    // A long because CURLINFO_RESPONSE_CODE writes through a pointer to long; a narrower variable
    // would be overrun.
    long status;
    bool wait_for_continue = false;  // libcurl's Expect: 100-continue
  };
  const Case cases[] = {
      {"exactly the default limit", "/upload", kDefaultMaxBodyBytes, false, 200},
      {"one byte over the default", "/upload", kDefaultMaxBodyBytes + 1, false, 413},
      {"chunked over the default", "/upload", kDefaultMaxBodyBytes + 1, true, 413},
      {"a route with a larger limit", "/large", kDefaultMaxBodyBytes + 1, false, 200},
      {"chunked within a larger limit", "/large", kDefaultMaxBodyBytes + 1, true, 200},
      {"per-route limit met", "/small", 16, false, 200},
      {"per-route limit passed", "/small", 17, false, 413},
      {"sender waits for 100 Continue", "/upload", kDefaultMaxBodyBytes, false, 200, true},
      {"refused instead of 100 Continue", "/upload", kDefaultMaxBodyBytes + 1, false, 413, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string body(c.size, 'a');
    std::string answer;
    CURL* curl = curl_easy_init();
    // libcurl copies the URL, so the temporary string may go. It does not copy CURLOPT_POSTFIELDS
    // on the next line: body has to live until the transfer is over.
    curl_easy_setopt(curl, CURLOPT_URL, s.url(c.target).c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    // libcurl can add "Expect: 100-continue" to a large POST by itself. An entry with a name and
    // no value removes the header, so the rows that do not test the handshake send their body
    // straight away.
    curl_slist* headers = c.wait_for_continue ? curl_slist_append(nullptr, "Expect: 100-continue")
                                              : curl_slist_append(nullptr, "Expect:");
    // In the chunked case no size is set, so libcurl takes the length with strlen. That works
    // because the body holds nothing but the letter "a" and std::string ends it with a NUL.
    if (c.chunked) {
      headers = curl_slist_append(headers, "Transfer-Encoding: chunked");
    } else {
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    }
    // libcurl keeps the pointer and not a copy of the list, which is why the list is freed only
    // after curl_easy_perform has returned.
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    // The unary plus turns the lambda into a plain function pointer. curl_easy_setopt is variadic
    // and would otherwise be handed the closure object itself. Returning n reports the whole block
    // as taken; any other value makes libcurl abort the transfer.
    curl_easy_setopt(
        curl, CURLOPT_WRITEFUNCTION, +[](char* p, size_t, size_t n, void* out) {
          static_cast<std::string*>(out)->append(p, n);
          return n;
        });
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
    CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    // A refusal is an answer the sender reads, never a dropped connection.
    ASSERT_EQ(rc, CURLE_OK) << curl_easy_strerror(rc);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(answer, c.status == 200 ? std::to_string(c.size)
                                      : R"({"detail":"Request body is too large"})");
  }

  // A head that announces too much is answered before a single body byte
  // is sent.
  RawSocket sock(s.port());
  sock.send_all("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 4194305\r\n\r\n");
  auto refused = parse_answer(sock.recv_until_close());
  EXPECT_EQ(refused.status, 413);
  EXPECT_EQ(refused.header("content-type").value_or(""), "application/json");
  EXPECT_EQ(refused.header("connection").value_or(""), "close");
  EXPECT_TRUE(refused.complete);
  EXPECT_EQ(refused.body, R"({"detail":"Request body is too large"})");
  EXPECT_EQ(raw_request(s.port(), "POST", "/small", "", std::string(100, 'b')).status, 413);
}

// A route that names its own refusal text gets it both from the head and
// from a chunked body cut at the limit; other routes keep the server's.
TEST(HttpBodies, RouteNamesItsOwnTooLargeDetail) {
  Router router;
  auto size_of = [](Request& r) { return Response::text(std::to_string(r.body().size())); };
  router.post("/own", size_of, {.max_body_bytes = 16, .body_too_large_detail = "own text"});
  router.post("/plain", size_of, {.max_body_bytes = 16});
  Served s(router);

  struct Case {
    const char* name;
    std::string wire;
    int status;
    std::string body;
  };
  // The chunk size is hexadecimal: 11 means 17 bytes, one past the 16 these routes allow. The
  // zero-size chunk after it ends the body, so only its length is wrong with it.
  const std::string chunk17 = "11\r\n" + std::string(17, 'c') + "\r\n0\r\n\r\n";
  const Case cases[] = {
      {"announced length over the limit",
       "POST /own HTTP/1.1\r\nHost: x\r\nContent-Length: 17\r\n\r\n", 413,
       R"({"detail":"own text"})"},
      {"chunked body passing the limit",
       "POST /own HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk17, 413,
       R"({"detail":"own text"})"},
      {"a route without its own text",
       "POST /plain HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk17, 413,
       R"({"detail":"Request body is too large"})"},
      {"exactly the limit",
       "POST /own HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 16\r\n\r\n" +
           std::string(16, 'a'),
       200, "16"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawSocket sock(s.port());
    sock.send_all(c.wire);
    const auto answer = parse_answer(sock.recv_until_close());
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.body);
  }
}

// Read and write time-outs measure silence: a peer that keeps moving bytes
// is never cut, however long the whole transfer takes.
TEST(HttpBodies, SlowButSteadyPeersAreNotCut) {
  // Used for the idle and the write time-out alike. Each transfer is paced to last more than twice
  // this long, so a limit on the whole transfer would cut it, while no single pause comes near the
  // limit.
  constexpr auto kTimeout = 1000ms;
  constexpr std::size_t kAnswerBytes = 8 * 1024 * 1024;
  constexpr std::size_t kUploadBytes = 2 * 1024 * 1024;
  // The letters are shifted from one 4096-byte block to the next: the first begins with "a", the
  // second with "v", since 4096 * 7 + 1 = 28673 leaves 21 when divided by 26. A dropped block or
  // two neighbours swapped would therefore show in the comparison.
  std::string content(kAnswerBytes, '\0');
  for (std::size_t i = 0; i < content.size(); ++i)
    content[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  auto dir =
      std::filesystem::temp_directory_path() / ("tessaron-slow-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  { std::ofstream(dir / "client.dmg", std::ios::binary) << content; }

  Router router;
  router.get("/whole",
             [&](Request&) { return Response::bytes(content, "application/octet-stream"); });
  router.get("/file",
             [&](Request&) { return Response::file(dir / "client.dmg").attachment("client.dmg"); });
  router.post("/upload",
              [](Request& r) { return Response::text(std::to_string(r.body().size())); });
  Served s(router, {.idle_timeout = kTimeout, .write_timeout = kTimeout});

  // At most 16 KiB per 4 ms: never quiet for long, yet at least two seconds
  // for 8 MiB. A small receive buffer keeps the kernel from taking the
  // whole answer at once.
  auto download = [&](const char* target) {
    RawSocket sock(s.port(), 64 * 1024);
    sock.send_all(std::string("GET ") + target +
                  " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    std::string raw;
    while (true) {
      auto piece = sock.recv_once(16 * 1024);
      if (piece.empty()) break;
      raw += piece;
      std::this_thread::sleep_for(4ms);
    }
    return parse_answer(raw);
  };
  auto upload = [&] {
    RawSocket sock(s.port());
    sock.send_all("POST /upload HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " +
                  std::to_string(kUploadBytes) + "\r\n\r\n");
    // 2 MiB in pieces of 4096 bytes makes 512 pieces; with a pause of at least 4 ms after each,
    // the upload takes no less than 2048 ms, just over twice the time-out.
    std::string piece(4096, 'u');
    for (std::size_t sent = 0; sent < kUploadBytes; sent += piece.size()) {
      sock.send_all(piece);
      std::this_thread::sleep_for(4ms);
    }
    return parse_answer(sock.recv_until_close());
  };

  auto started = std::chrono::steady_clock::now();
  // std::launch::async puts each transfer on a thread of its own, so the three overlap and the
  // test lasts about as long as the slowest. A deferred future would not start before get(), and
  // they would run one after another.
  auto whole = std::async(std::launch::async, download, "/whole");
  auto file = std::async(std::launch::async, download, "/file");
  auto up = std::async(std::launch::async, upload);
  for (auto* answer : {&whole, &file}) {
    auto a = answer->get();
    EXPECT_EQ(a.status, 200);
    EXPECT_TRUE(a.complete);
    EXPECT_EQ(a.header("content-length").value_or(""), std::to_string(kAnswerBytes));
    // Compared inside EXPECT_TRUE so that a failure reports the size alone; EXPECT_EQ would print
    // both strings of 8 MiB.
    EXPECT_TRUE(a.body == content) << "body of " << a.body.size() << " bytes differs";
  }
  auto u = up.get();
  EXPECT_EQ(u.status, 200);
  EXPECT_EQ(u.body, std::to_string(kUploadBytes));
  EXPECT_GT(std::chrono::steady_clock::now() - started, 2 * kTimeout)
      << "the transfers must outlast the time-outs";
  std::filesystem::remove_all(dir);
}

// What HTTP/1.1 asks of a server whose peer frames a request badly: an
// answer, then the end of the connection, since where the next request
// would begin is unknown. The server gives these answers alone, before any
// layer: a layer that checks the Host (as the connector's does) would
// otherwise answer an oversized head with its own refusal.
TEST(HttpFraming, RequestsThatCannotBeFramedAreAnsweredByTheServerAndClosed) {
  Router router;
  router.post("/echo", [](Request& r) {
    return Response::text(std::to_string(r.body().size()) + ":" + r.body());
  });
  router.get("/health", [](Request&) { return Response::text("ok"); });
  std::atomic<int> layer_runs{0};
  // The counter tells who gave an answer: a refusal made by the server alone leaves it unchanged,
  // one that went through the layers raises it by one. Any Host but "x" is refused here with a
  // body of its own, so an answer from the layer cannot be mistaken for the server's.
  router.use([&](Request& req, const Next& next) {
    ++layer_runs;
    if (req.host() != "x") return Response::error_json(400, R"("host refused")");
    return next(req);
  });
  Served s(router, {.max_header_bytes = 4096});

  const std::string post = "POST /echo HTTP/1.1\r\nHost: x\r\n";
  const std::string chunks = "3\r\nabc\r\n0\r\n\r\n";
  const char* bad = R"({"detail":"Bad Request"})";
  const char* not_implemented = R"({"detail":"Not Implemented"})";
  struct Case {
    const char* name;
    std::string request;
    int status;
    const char* body;
    bool closes;
    // A refusal of what the head asks of the route, not of its framing:
    // the layers see it like any other answer.
    bool layers_see = false;
  };
  const char* encoded = R"({"detail":"Unsupported Media Type"})";
  // Some rows turn on small details. "10000000000000003" has 17 hex digits and is 2^64 + 3;
  // arithmetic that wrapped would read 3 and accept the "abc" after it. With size 3 and data
  // "abcd", the "d" stands where the CR LF must be. "3, 3" states one length twice and is
  // accepted, "3, 4" contradicts itself. A Content-Encoding on an empty body leaves nothing to
  // decode, so that request is served.
  const Case cases[] = {
      {"Content-Length body", post + "Content-Length: 3\r\n\r\nabc", 200, "3:abc", false},
      {"chunked body", post + "Transfer-Encoding: chunked\r\n\r\n" + chunks, 200, "3:abc", false},
      {"chunked in any letter case", post + "Transfer-Encoding: Chunked\r\n\r\n" + chunks, 200,
       "3:abc", false},
      {"one length said twice", post + "Content-Length: 3, 3\r\n\r\nabc", 200, "3:abc", false},
      {"a coding after chunked", post + "Transfer-Encoding: chunked, identity\r\n\r\n" + chunks,
       501, not_implemented, true},
      {"a coding that only contains chunked", post + "Transfer-Encoding: xchunked\r\n\r\n" + chunks,
       501, not_implemented, true},
      {"chunked beneath another coding", post + "Transfer-Encoding: gzip, chunked\r\n\r\n" + chunks,
       501, not_implemented, true},
      {"codings in two fields",
       post + "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks, 501,
       not_implemented, true},
      {"chunked from an HTTP/1.0 peer",
       "POST /echo HTTP/1.0\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks, 400, bad,
       true},
      {"chunked and a length",
       post + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks, 400, bad, true},
      {"negative length", post + "Content-Length: -1\r\n\r\nabc", 400, bad, true},
      {"signed length", post + "Content-Length: +3\r\n\r\nabc", 400, bad, true},
      {"hexadecimal length", post + "Content-Length: 0x3\r\n\r\nabc", 400, bad, true},
      {"two lengths", post + "Content-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", 400, bad, true},
      {"a list of two lengths", post + "Content-Length: 3, 4\r\n\r\nabcd", 400, bad, true},
      {"chunk size that is not hexadecimal",
       post + "Transfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n", 400, bad, true},
      {"chunk size past 64 bits",
       post + "Transfer-Encoding: chunked\r\n\r\n10000000000000003\r\nabc\r\n0\r\n\r\n", 400, bad,
       true},
      {"chunk longer than its size",
       post + "Transfer-Encoding: chunked\r\n\r\n3\r\nabcd\r\n0\r\n\r\n", 400, bad, true},
      {"two Host fields", "GET /health HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", 400, bad, true},
      {"head past the limit, without a Host the layer would refuse",
       "GET /health HTTP/1.1\r\nX-Pad: " + std::string(8192, 'p') + "\r\nHost: x\r\n\r\n", 431,
       R"({"detail":"Request Header Fields Too Large"})", true},
      {"bare LF line endings", "GET /health HTTP/1.1\nHost: x\n\n", 400, bad, true},
      {"one bare LF inside the head", "GET /health HTTP/1.1\r\nHost: x\nX-A: b\r\n\r\n", 400, bad,
       true},
      {"HTTP/1.1 without Host", "GET /health HTTP/1.1\r\nX-A: b\r\n\r\n", 400, bad, true},
      {"an empty Host is there: the layers judge it", "GET /health HTTP/1.1\r\nHost:\r\n\r\n", 400,
       R"({"detail":"host refused"})", false},
      {"a header folded onto a second line", post + "X-A: a\r\n b\r\nContent-Length: 3\r\n\r\nabc",
       400, bad, true},
      {"a header folded with a tab", post + "X-A: a\r\n\tb\r\nContent-Length: 3\r\n\r\nabc", 400,
       bad, true},
      {"a fold as the last field line", post + "Content-Length: 3\r\nX-A: a\r\n b\r\n\r\nabc", 400,
       bad, true},
      {"the Host field folded", "GET /health HTTP/1.1\r\nHost:\r\n x\r\n\r\n", 400, bad, true},
      {"a gzip body", post + "Content-Encoding: gzip\r\nContent-Length: 3\r\n\r\nabc", 415, encoded,
       true, true},
      {"a chunked deflate body",
       post + "Content-Encoding: deflate\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks, 415,
       encoded, true, true},
      {"identity beneath another coding",
       post + "Content-Encoding: identity, br\r\nContent-Length: 3\r\n\r\nabc", 415, encoded, true,
       true},
      {"an identity body", post + "Content-Encoding: Identity\r\nContent-Length: 3\r\n\r\nabc", 200,
       "3:abc", false},
      {"a coding named for an empty body",
       post + "Content-Encoding: gzip\r\nContent-Length: 0\r\n\r\n", 200, "0:", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int runs_before = layer_runs.load();
    RawSocket sock(s.port());
    sock.send_all(c.request);
    // Both reads on this socket, here and in the else branch below, go through the same buffer.
    std::string have;
    auto a = testing::read_answer(sock, have);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.body);
    if (c.closes) {
      EXPECT_EQ(a.header("connection").value_or(""), "close");
      EXPECT_TRUE(sock.closed_by_peer(5s));
      // The 415 rows close the connection too, but they are decided on what the route accepts, so
      // the layers run once for them.
      EXPECT_EQ(layer_runs.load(), runs_before + (c.layers_see ? 1 : 0))
          << "no layer sees a head the server refused";
    } else {
      // A second request on the same connection shows that the first was consumed exactly: a body
      // byte left over would stand in front of this request line and spoil it. The two layer runs
      // expected are the case itself and this follow-up, also for the empty Host that the layer
      // refuses.
      sock.send_all("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
      EXPECT_EQ(testing::read_answer(sock, have).body, "ok") << "the connection goes on";
      EXPECT_EQ(layer_runs.load(), runs_before + 2);
    }
  }
}

// The head must arrive whole within its deadline, counted from its first
// byte: a client that keeps it trickling cannot hold a connection for ever.
// A body is bounded by silence only, and the wait for a request's first byte
// by the idle time-out.
TEST(HttpDeadlines, TheHeadHasADeadlineFromItsFirstByteTheBodyOnlyAnIdleTime) {
  constexpr auto kHeadTimeout = 300ms;
  Router router;
  router.get("/health", [](Request&) { return Response::text("ok"); });
  router.post("/upload",
              [](Request& r) { return Response::text(std::to_string(r.body().size())); });
  Served s(router, {.idle_timeout = 10s, .head_timeout = kHeadTimeout});
  RawSocket idle(s.port());  // no byte yet: only the idle time-out runs

  RawSocket slow(s.port());
  const std::string head =
      "GET /health HTTP/1.1\r\nHost: x\r\nX-Slow: " + std::string(1000, 'a') + "\r\n\r\n";
  auto started = std::chrono::steady_clock::now();
  bool closed = false;
  // Each round sends one byte and then waits up to 20 ms for the server to close. The head is over
  // 1000 bytes long and would need some 20 seconds at that pace, so it cannot be complete before
  // the 300 ms deadline or the loop's own 3 second bound. MSG_NOSIGNAL makes a send to a closed
  // connection return an error where SIGPIPE would end the process.
  for (std::size_t sent = 0;
       !closed && sent < head.size() && std::chrono::steady_clock::now() - started < 3s; ++sent) {
    ::send(slow.fd(), head.data() + sent, 1, MSG_NOSIGNAL);
    closed = slow.closed_by_peer(20ms);  // also paces the bytes: the idle time never runs out
  }
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_TRUE(closed) << "a head still trickling in was never cut";
  // The cut may not come early either. The clock was read before the first byte was sent and the
  // server starts counting when that byte arrives, so the time measured here cannot be shorter
  // than the deadline.
  EXPECT_GE(took, kHeadTimeout);
  EXPECT_LT(took, 3s);

  RawSocket upload(s.port());
  upload.send_all("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 40\r\n\r\n");
  auto body_started = std::chrono::steady_clock::now();
  // readable(20ms) is both the check and the pause. The 39 waits add up to at least 780 ms, more
  // than twice the 300 ms head deadline, so a deadline that also covered the body would cut this
  // upload. After the last byte the answer may arrive at any moment, hence no check there.
  for (int i = 0; i < 40; ++i) {
    upload.send_all("b");
    if (i < 39) {
      EXPECT_FALSE(upload.readable(20ms)) << "cut or answered early, byte " << i;
    }
  }
  std::string have;
  auto answer = testing::read_answer(upload, have);
  EXPECT_EQ(answer.body, "40");
  EXPECT_GT(std::chrono::steady_clock::now() - body_started, 2 * kHeadTimeout);

  idle.send_all("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string idle_have;
  EXPECT_EQ(testing::read_answer(idle, idle_have).body, "ok")
      << "a connection open longer than the head deadline, before its first byte";
}

// Builds a small tree for each test: the folder static is what gets mounted, secret.txt lies
// beside it, and two symbolic links inside static lead out, one to that file and one to the parent
// folder. Serving the word "secret" therefore means a request got out of the mount.
class StaticMount : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ =
        std::filesystem::temp_directory_path() / ("tessaron-static-" + std::to_string(::getpid()));
    // Clears what an interrupted run under the same process id may have left; creating a symbolic
    // link whose name already exists would throw.
    std::filesystem::remove_all(base_);
    std::filesystem::create_directories(base_ / "static" / "sub");
    std::ofstream(base_ / "static" / "app.css") << "body{}";
    std::ofstream(base_ / "static" / "sub" / "b.js") << "b()";
    std::ofstream(base_ / "secret.txt") << "secret";
    std::filesystem::create_symlink(base_ / "secret.txt", base_ / "static" / "link.txt");
    std::filesystem::create_directory_symlink(base_, base_ / "static" / "up");
  }
  // remove_all deletes symbolic links themselves and does not follow them, which matters here
  // because static/up points back at the very folder being removed.
  void TearDown() override { std::filesystem::remove_all(base_); }
  std::filesystem::path base_;
};

TEST_F(StaticMount, ServesFilesByNameAndRefusesEveryWayOut) {
  Router router;
  router.mount_static("/static", base_ / "static");
  router.get("/static-like", [](Request&) { return Response::text("route"); });
  Served s(router);
  // Names are decoded once: "%2e%2e" becomes ".." and is refused, while "%252e%252e" becomes the
  // literal name "%2e%2e", which no file has. A NUL is refused because a C string would end there
  // and "app.css%00.png" would open app.css. The refusals leave the body unchecked, except that
  // "secret" may not appear in it.
  const RequestCase cases[] = {
      {"file", "GET", "/static/app.css", 200, "body{}"},
      {"file below a folder", "GET", "/static/sub/b.js", 200, "b()"},
      {"encoded name", "GET", "/static/%61pp.css", 200, "body{}"},
      {"dot dot", "GET", "/static/../secret.txt", 404, nullptr},
      {"encoded dot dot", "GET", "/static/%2e%2e/secret.txt", 404, nullptr},
      {"encoded slash after dot dot", "GET", "/static/..%2fsecret.txt", 404, nullptr},
      {"deeper dot dot", "GET", "/static/sub/../../secret.txt", 404, nullptr},
      {"single dot", "GET", "/static/./app.css", 404, nullptr},
      {"backslash", "GET", "/static/sub%5c..%5c..%5csecret.txt", 404, nullptr},
      {"raw backslash", "GET", "/static/sub\\b.js", 404, nullptr},
      {"NUL", "GET", "/static/app.css%00.png", 404, nullptr},
      {"double-encoded stays a name", "GET", "/static/%252e%252e/secret.txt", 404, nullptr},
      {"symlink to a file outside", "GET", "/static/link.txt", 404, nullptr},
      {"symlinked folder outside", "GET", "/static/up/secret.txt", 404, nullptr},
      {"folder, no listing", "GET", "/static/sub", 404, nullptr},
      {"mount root, no listing", "GET", "/static/", 404, nullptr},
      {"missing file", "GET", "/static/none.css", 404, nullptr},
      {"read only", "POST", "/static/app.css", 405, nullptr},
      {"prefix is a whole segment", "GET", "/static-like", 200, "route"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = raw_request(s.port(), c.method, c.target);
    EXPECT_EQ(a.status, c.status);
    if (c.body) {
      EXPECT_EQ(a.body, c.body);
    }
    EXPECT_EQ(a.body.find("secret"), std::string::npos);
  }
  EXPECT_EQ(raw_request(s.port(), "GET", "/static/app.css").header("content-type").value_or(""),
            "text/css; charset=utf-8");
}

// Reads a streamed answer with libcurl, handing each received block to `on_block`.
struct CurlRead {
  // How the transfer itself ended, apart from the HTTP status. A stream cut after its head still
  // has status 200, and only this code, CURLE_PARTIAL_FILE, tells it from a whole one.
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
};

// The callback runs on the calling thread, inside curl_easy_perform, so the pointers to locals in
// the context stay valid for as long as they are used. A block is whatever libcurl has received,
// which need not match the pieces the server wrote. The 20 second limit only bounds a failing
// test.
CurlRead curl_get(const std::string& url, std::function<void(std::string_view)> on_block = {}) {
  struct Ctx {
    std::string* body;
    std::function<void(std::string_view)>* on_block;
  };
  CurlRead out;
  Ctx ctx{&out.body, &on_block};
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 20000L);
  curl_easy_setopt(
      curl, CURLOPT_WRITEFUNCTION, +[](char* p, size_t, size_t n, void* data) {
        auto* c = static_cast<Ctx*>(data);
        c->body->append(p, n);
        if (*c->on_block) (*c->on_block)(std::string_view(p, n));
        return n;
      });
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &ctx);
  out.code = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &out.status);
  curl_easy_cleanup(curl);
  return out;
}

TEST(HttpStreaming, EachPieceArrivesBeforeTheNextIsWritten) {
  // The producer waits for the reader to acknowledge each event before it
  // writes the next, so any buffering on the way would stall this test.
  std::mutex mu;
  std::condition_variable cv;
  int acknowledged = 0;
  std::vector<std::chrono::steady_clock::time_point> written, received;
  Router router;
  router.get("/events", [&](Request&) {
    return Response::stream("text/event-stream",
                            [&](StreamWriter& w) {
                              for (int i = 1; i <= 5; ++i) {
                                {
                                  // Both time lists are shared between the producer and the
                                  // reading thread and are filled under mu. The time is taken
                                  // before the write, so it can be no later than the moment the
                                  // reader sees the event.
                                  std::lock_guard l(mu);
                                  written.push_back(std::chrono::steady_clock::now());
                                }
                                w.write_event("{\"n\":" + std::to_string(i) + "}");
                                std::unique_lock l(mu);
                                // The predicate compares with i, so an acknowledgement that
                                // arrived before the wait began counts as well. If none comes
                                // within 10 seconds the exception cuts the stream and the test
                                // fails without hanging.
                                if (!cv.wait_for(l, 10s, [&] { return acknowledged >= i; }))
                                  throw std::runtime_error("no ack");
                              }
                            })
        .header("Cache-Control", "no-cache");
  });
  Served s(router);
  std::string seen;
  auto r = curl_get(s.url("/events"), [&](std::string_view block) {
    seen.append(block);
    std::lock_guard l(mu);
    int events = 0;
    // Counts the blank lines in everything received so far, not in this block alone, because an
    // event may arrive split across two blocks or together with another. The step of two moves
    // past the blank line just found.
    for (std::size_t p = 0; (p = seen.find("\n\n", p)) != std::string::npos; p += 2) ++events;
    // Adds one time for each event completed by this block and none when the block ends in the
    // middle of an event.
    while (static_cast<int>(received.size()) < events)
      received.push_back(std::chrono::steady_clock::now());
    acknowledged = events;
    cv.notify_all();
  });
  EXPECT_EQ(r.code, CURLE_OK);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            "data: {\"n\":1}\n\ndata: {\"n\":2}\n\ndata: {\"n\":3}\n\ndata: {\"n\":4}\n\ndata: "
            "{\"n\":5}\n\n");
  ASSERT_EQ(received.size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_LE(written[i], received[i]);
    if (i + 1 < 5) {
      EXPECT_LT(received[i], written[i + 1]);
    }
  }
}

// Once the head is out its status can no longer change. An abort or an exception after that is
// shown by leaving out the end of the chunked body, which libcurl reports as CURLE_PARTIAL_FILE
// with status 200. Before the first write the failure can still become a full error answer.
TEST(HttpStreaming, NormalEndAbortAndFailureBeforeTheHead) {
  Router router;
  router.get("/complete", [](Request&) {
    return Response::stream("application/x-ndjson", [](StreamWriter& w) {
      w.write_line("{\"seq\":1}");
      w.write_line("{\"seq\":2}");
    });
  });
  router.get("/aborted", [](Request&) {
    return Response::stream("application/x-ndjson", [](StreamWriter& w) {
      w.write_line("{\"seq\":1}");
      w.abort();
    });
  });
  router.get("/thrown-after-start", [](Request&) {
    return Response::stream("application/x-ndjson", [](StreamWriter& w) {
      w.write_line("{\"seq\":1}");
      throw std::runtime_error("upstream broke");
    });
  });
  router.get("/thrown-before-start", [](Request&) {
    return Response::stream("text/event-stream",
                            [](StreamWriter&) { throw HttpError(502, "upstream failed"); })
        .header("X-Accel-Buffering", "no");
  });
  router.get("/started-empty", [](Request&) {
    // start() sends the head although there is nothing to write. The producer then returns
    // normally, so the client gets a complete, empty stream.
    return Response::stream("text/event-stream", [](StreamWriter& w) { w.start(); });
  });
  Served s(router);

  auto complete = curl_get(s.url("/complete"));
  EXPECT_EQ(complete.code, CURLE_OK);
  EXPECT_EQ(complete.body, "{\"seq\":1}\n{\"seq\":2}\n");

  for (const char* target : {"/aborted", "/thrown-after-start"}) {
    SCOPED_TRACE(target);
    auto cut = curl_get(s.url(target));
    EXPECT_EQ(cut.code, CURLE_PARTIAL_FILE);
    EXPECT_EQ(cut.status, 200);
    EXPECT_EQ(cut.body, "{\"seq\":1}\n");
  }

  auto before = raw_request(s.port(), "GET", "/thrown-before-start");
  EXPECT_EQ(before.status, 502);
  EXPECT_EQ(before.body, R"({"detail":"upstream failed"})");
  EXPECT_EQ(before.header("content-type").value_or(""), "application/json");
  // Headers the handler put on the stream stay on the error answer that replaces it; the content
  // type does change, to JSON.
  EXPECT_EQ(before.header("x-accel-buffering").value_or(""), "no");

  auto empty = curl_get(s.url("/started-empty"));
  EXPECT_EQ(empty.code, CURLE_OK);
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "");
}

TEST(HttpStreaming, SizedStreamsAreCutUnlessTheyMatchTheirLength) {
  Router router;
  // Makes a handler that announces 6 bytes and writes the given pieces. They are captured by value
  // twice because the producer runs after both this lambda's call and the handler have returned.
  // For "/long" the second piece would bring the total to 8, and none of it is sent: the client
  // has "abcd", 4 of the 6 bytes.
  auto sized = [&](std::vector<std::string> pieces) {
    return [pieces](Request&) {
      return Response::sized_stream("application/octet-stream", 6, [pieces](StreamWriter& w) {
        for (const auto& p : pieces) w.write(p);
      });
    };
  };
  router.get("/exact", sized({"abc", "def"}));
  router.get("/short", sized({"abc"}));
  router.get("/long", sized({"abcd", "efgh"}));
  Served s(router);
  struct Case {
    const char* target;
    CURLcode code;
    const char* body;
  };
  for (const Case& c :
       {Case{"/exact", CURLE_OK, "abcdef"}, Case{"/short", CURLE_PARTIAL_FILE, "abc"},
        Case{"/long", CURLE_PARTIAL_FILE, "abcd"}}) {
    SCOPED_TRACE(c.target);
    auto r = curl_get(s.url(c.target));
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.body);
  }
}

TEST(HttpStreaming, HeadGetsTheStreamsOwnHeadWithoutRunningIt) {
  auto dir =
      std::filesystem::temp_directory_path() / ("tessaron-head-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  constexpr std::size_t kFileBytes = 3 * 1024 * 1024;  // sent from disk in pieces
  { std::ofstream(dir / "big.zip", std::ios::binary) << std::string(kFileBytes, 'z'); }
  std::atomic<int> produced{0};
  Router router;
  router.get("/events", [&](Request&) {
    return Response::stream("text/event-stream",
                            [&](StreamWriter& w) {
                              ++produced;
                              w.write_event("x");
                            })
        .header("Cache-Control", "no-cache");
  });
  router.get("/big", [&](Request&) { return Response::file(dir / "big.zip"); });
  Served s(router);

  struct Case {
    const char* target;
    const char* content_type;
    // An empty optional demands that the header be absent. The event stream has no known length
    // and is chunked, the file has a length and is not, and HEAD must say the same as GET in
    // either case.
    std::optional<std::string> length;
    std::optional<std::string> encoding;
  };
  const Case cases[] = {
      {"/events", "text/event-stream", std::nullopt, "chunked"},
      {"/big", "application/zip", std::to_string(kFileBytes), std::nullopt},
  };
  RawSocket sock(s.port());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto get = curl_get(s.url(c.target));
    EXPECT_EQ(get.code, CURLE_OK);
    // Read when the GET has ended, so a later rise could come only from the HEAD request that
    // follows.
    int produced_by_get = produced.load();
    // Both on one kept-alive connection: a HEAD answer carries no body,
    // so whatever follows its head must be the next answer.
    sock.send_all(std::string("HEAD ") + c.target + " HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string have;
    sock.recv_until("\r\n\r\n", have);
    auto head = parse_answer(have);
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("content-type").value_or(""), c.content_type);
    EXPECT_EQ(head.header("content-length"), c.length);
    EXPECT_EQ(head.header("transfer-encoding"), c.encoding);
    EXPECT_TRUE(head.body.empty()) << head.body;
    EXPECT_EQ(produced.load(), produced_by_get) << "HEAD runs no producer";
  }
  sock.send_all("GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string after;
  sock.recv_until("data: x", after);
  EXPECT_NE(after.find("data: x"), std::string::npos) << "the connection stayed usable after HEAD";
  std::filesystem::remove_all(dir);
}

// Two situations a watch on the connection must tell apart. In the first the client closes while
// its handler runs, and the handler and the layer both learn of it. In the second the client just
// sends its next request early, which must neither count as leaving nor be swallowed by the watch.
TEST(HttpRequests, HandlersLearnThatTheirClientLeftWithoutLosingPipelinedRequests) {
  Signal waiting, holding, noticed;
  std::atomic<bool> saw_leave{false};
  std::atomic<int> middleware_status{0};
  Router router;
  router.get("/wait", [&](Request& r) -> Response {
    waiting.set();
    auto until = std::chrono::steady_clock::now() + 10s;
    while (!r.client_disconnected() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(2ms);
    saw_leave = r.client_disconnected();
    throw std::runtime_error("work abandoned");
  });
  router.get("/hold", [&](Request& r) -> Response {
    holding.set();
    // Gives the watch time to see the next request arrive; a watch that
    // consumed it would lose the second answer below.
    auto until = std::chrono::steady_clock::now() + 200ms;
    while (!r.client_disconnected() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(2ms);
    return Response::text(r.client_disconnected() ? "gone" : "here");
  });
  router.get("/n/{i}", [](Request& r) { return Response::text(r.param("i")); });
  router.use([&](Request& req, const Next& next) {
    // An exception becomes a 499 only if the client is gone. With the client still there it is
    // thrown on, so real failures are handled as usual.
    try {
      return next(req);
    } catch (...) {
      if (!req.client_disconnected()) throw;
      middleware_status = 499;
      noticed.set();
      return Response::error_json(499, R"("client disconnected")");
    }
  });
  router.on_unhandled([](const Request&, std::string_view) {});
  Served s(router);

  {
    RawSocket sock(s.port());
    sock.send_all("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n");
    // The socket may close only once the handler is running. A request whose client leaves while
    // it still waits in the queue is not run at all, and the test would then wait for nothing.
    ASSERT_TRUE(waiting.wait());
  }
  ASSERT_TRUE(noticed.wait());
  EXPECT_TRUE(saw_leave.load());
  EXPECT_EQ(middleware_status.load(), 499);

  RawSocket sock(s.port());
  sock.send_all("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(holding.wait());
  sock.send_all("GET /n/2 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string raw = sock.recv_until_close();
  auto first = parse_answer(raw);
  EXPECT_EQ(first.body, "here");
  // Starting at 1 skips the status line of the first answer. Neither body contains this text, so
  // the next place found is where the second answer begins.
  auto second_at = raw.find("HTTP/1.1", 1);
  ASSERT_NE(second_at, std::string::npos) << raw;
  auto second = parse_answer(raw.substr(second_at));
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(second.body, "2");
}

TEST(HttpStreaming, ClientLeavingStopsTheProducerAndRunsItsCleanup) {
  Signal cleaned;
  std::atomic<int> pieces{0};
  Router router;
  router.get("/forever", [&](Request&) {
    // A shared_ptr that owns nothing and is used for its deleter, which runs when the last copy
    // goes, even for a null pointer. The producer's lambda holds a copy, so the signal is set only
    // after the server has destroyed the producer.
    auto guard = std::shared_ptr<void>(nullptr, [&](void*) { cleaned.set(); });
    return Response::stream("text/event-stream", [&, guard](StreamWriter& w) {
      // The loop has no exit of its own; it ends when write_event throws because the connection
      // has closed.
      while (true) {
        w.write_event("tick");
        ++pieces;
      }
    });
  });
  Served s(router);
  {
    RawSocket sock(s.port());
    sock.send_all("GET /forever HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string have;
    sock.recv_until("data: tick", have);
    ASSERT_NE(have.find("data: tick"), std::string::npos);
  }
  ASSERT_TRUE(cleaned.wait());
}

// A client may close its sending side once its request is out and still
// read the answer: while a stream is written only a failed write or a reset
// means it has gone.
TEST(HttpStreaming, ClientThatClosedOnlyItsSendingSideReadsTheWholeStream) {
  Signal first_read;
  // Starts as true so that the final check also fails if the producer never gets as far as asking
  // closed().
  std::atomic<bool> closed_after_end_of_input{true};
  Router router;
  router.get("/events", [&](Request&) {
    return Response::stream("text/event-stream", [&](StreamWriter& w) {
      w.write_event("1");
      // The client's end of input reached the server before this piece did.
      first_read.wait();
      closed_after_end_of_input = w.closed();
      w.write_event("2");
      w.write_event("3");
    });
  });
  Served s(router);
  RawSocket sock(s.port());
  sock.send_all("GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
  sock.shutdown_send();
  std::string have;
  sock.recv_until("data: 1\n\n", have);
  first_read.set();
  // The earlier read may have taken in more than the first event, so its buffer goes in front of
  // what is read now. The chunks can then be decoded from the start of the body.
  std::string raw = have + sock.recv_until_close();
  auto head = parse_answer(raw.substr(0, raw.find("\r\n\r\n") + 4));
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("transfer-encoding").value_or(""), "chunked");
  EXPECT_EQ(testing::dechunk(raw.substr(raw.find("\r\n\r\n") + 4)),
            "data: 1\n\ndata: 2\n\ndata: 3\n\n")
      << "the whole stream with its terminating chunk: " << raw;
  EXPECT_FALSE(closed_after_end_of_input.load());
}

TEST(HttpStreaming, SlowClientHoldsTheProducerBack) {
  // The client never reads; the producer may only get as far as the socket
  // buffers allow before its writes stall and the write time-out ends it.
  constexpr std::size_t kPiece = 64 * 1024;
  // Far more than the sockets can hold. A producer that was not held back would reach 512 MiB,
  // whereas one that stalls has to stay under the 64 MiB checked at the end. The counter grows
  // only after write() has returned, so the piece that stalled is not in it.
  constexpr std::size_t kWanted = 512 * 1024 * 1024;
  Signal cleaned;
  std::atomic<std::size_t> written{0};
  Router router;
  router.get("/flood", [&](Request&) {
    auto guard = std::shared_ptr<void>(nullptr, [&](void*) { cleaned.set(); });
    return Response::stream("application/octet-stream", [&, guard](StreamWriter& w) {
      std::string piece(kPiece, 'z');
      while (written < kWanted) {
        w.write(piece);
        written += piece.size();
      }
    });
  });
  Served s(router, {.write_timeout = 300ms});
  RawSocket sock(s.port(), 4096);
  sock.send_all("GET /flood HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(cleaned.wait(30s));
  EXPECT_LT(written.load(), std::size_t{64} * 1024 * 1024);
}

// The exception thrown by a start hook comes out of start(). The server is then destroyed without
// a stop(), which has to work after a failed start as well.
TEST(HttpServerLifecycle, StartHookFailureServesNothing) {
  Router router;
  router.get("/health", [](Request&) { return Response::text("ok"); });
  router.on_start([] { throw std::runtime_error("database missing"); });
  HttpServer server(router, {});
  EXPECT_THROW(server.start(), std::runtime_error);
}

TEST(HttpServerLifecycle, StartThatCannotListenThrowsAPlainReasonAndLeavesNothingToStop) {
  Router taken_router;
  Served taken(taken_router);
  struct Case {
    const char* name;
    std::string host;
    std::uint16_t port;
    const char* reason_starts;
  };
  const Case cases[] = {
      {"port already taken", "127.0.0.1", taken.port(), "bind: "},
      {"address of no interface here", "192.0.2.1", 0, "bind: "},
      {"host name that does not resolve", "no-such-host.invalid", 0, "resolve: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool stop_hook_ran = false;
    Router router;
    router.on_stop([&] { stop_hook_ran = true; });
    // Held by pointer so that the destructor runs inside the loop, where the test can still check
    // what it did.
    auto server =
        std::make_unique<HttpServer>(router, ServerOptions{.host = c.host, .port = c.port});
    try {
      server->start();
      ADD_FAILURE() << "start did not fail";
    } catch (const std::runtime_error& e) {
      std::string reason = e.what();
      EXPECT_TRUE(reason.starts_with(c.reason_starts)) << reason;
      EXPECT_EQ(reason.find(".hpp"), std::string::npos)
          << "library source locations are noise: " << reason;
    }
    server->stop();
    server.reset();  // must not reach the pools a failed start never made
    EXPECT_FALSE(stop_hook_ran);
  }
}

// "/slow" reports its arrival through entered and then waits for release, so the test knows a
// request is under way when it asks for the stop. The hooks write their names under mu, and the
// order is compared at the end.
TEST(HttpServerLifecycle, StopLetsInFlightAnswersFinishThenRunsStopHooks) {
  Signal entered, release;
  std::vector<std::string> events;
  std::mutex mu;
  Router router;
  router.get("/slow", [&](Request&) {
    entered.set();
    release.wait();
    return Response::text("finished");
  });
  router.on_start([&] {
    std::lock_guard l(mu);
    events.push_back("start");
  });
  router.on_stop([&] {
    std::lock_guard l(mu);
    events.push_back("stop");
  });
  auto server = std::make_unique<HttpServer>(router, ServerOptions{.stop_grace = 10s});
  server->start();
  auto port = server->port();
  RawSocket idle(port);  // an idle keep-alive connection does not hold the stop up
  auto answer = std::async(std::launch::async, [&] { return raw_request(port, "GET", "/slow"); });
  ASSERT_TRUE(entered.wait());
  // stop() blocks until the handler has returned, and the handler waits for the release on the
  // next line. Called on the test's own thread, stop() would wait out the signal's limit first.
  auto stopping = std::async(std::launch::async, [&] { server->stop(); });
  release.set();
  auto a = answer.get();
  stopping.get();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "finished");
  EXPECT_TRUE(idle.recv_once().empty());
  std::lock_guard l(mu);
  EXPECT_EQ(events, (std::vector<std::string>{"start", "stop"}));
  // Nothing listens on the port any more, so the connection is refused and the constructor throws.
  EXPECT_THROW(RawSocket{port}, std::runtime_error);
}

// Three producers are stuck in three ways: one waits for data that does not come, one writes to a
// client that does not read, one polls closed(). stop() can reach the last two through their
// stream. It has no means to wake the first, so it has to give up on it after the join limit.
TEST(HttpServerLifecycle, StopIsBoundedEvenWhenAProducerNeverGetsItsData) {
  // Shared with the producers: the one blocked on its source outlives the
  // server and is only let go at the end of the test.
  struct Shared {
    Signal source;  // never released while the server stops
    Signal source_entered, unread_entered, polling_entered;
    Signal source_done, unread_done, polling_done;
    std::atomic<bool> source_write_failed{false};
  };
  auto shared = std::make_shared<Shared>();
  std::atomic<bool> stop_hook_ran{false};
  Router router;
  router.get("/source", [shared](Request&) {
    return Response::stream("text/event-stream", [shared](StreamWriter& w) {
      shared->source_entered.set();
      // The server cannot interrupt this wait. When the test sets the signal at the end the write
      // is tried, and StreamClosed is what it must get. The 60 seconds only bound a test that
      // failed earlier.
      shared->source.wait(60s);
      try {
        w.write_event("late");
      } catch (const StreamClosed&) {
        shared->source_write_failed = true;
      }
      shared->source_done.set();
    });
  });
  router.get("/unread", [shared](Request&) {
    return Response::stream("application/octet-stream", [shared](StreamWriter& w) {
      std::string piece(64 * 1024, 'u');
      try {
        shared->unread_entered.set();
        while (true) w.write(piece);
      } catch (const StreamClosed&) {
        shared->unread_done.set();
        throw;
      }
    });
  });
  router.get("/polling", [shared](Request&) {
    return Response::stream("text/event-stream", [shared](StreamWriter& w) {
      w.write_event("first");
      shared->polling_entered.set();
      while (!w.closed()) shared->source.wait(5ms);
      shared->polling_done.set();
    });
  });
  router.on_stop([&] { stop_hook_ran = true; });
  auto server = std::make_unique<HttpServer>(
      router, ServerOptions{.stop_grace = 100ms, .stop_join_limit = 2000ms});
  server->start();
  auto port = server->port();
  // The small receive buffer on the unread connection makes its producer stall after little data.
  RawSocket source(port), unread(port, 4096), polling(port);
  source.send_all("GET /source HTTP/1.1\r\nHost: x\r\n\r\n");
  unread.send_all("GET /unread HTTP/1.1\r\nHost: x\r\n\r\n");
  polling.send_all("GET /polling HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(shared->source_entered.wait());
  ASSERT_TRUE(shared->unread_entered.wait());
  ASSERT_TRUE(shared->polling_entered.wait());

  auto started = std::chrono::steady_clock::now();
  server->stop();
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_LT(took, 10s) << "grace plus join limit, with room for a loaded machine";
  EXPECT_TRUE(stop_hook_ran.load());
  // Both learnt of the stop within the join limit, so stop() waited for them.
  EXPECT_TRUE(shared->unread_done.wait(0ms)) << "a producer blocked on a write fails";
  EXPECT_TRUE(shared->polling_done.wait(0ms)) << "a producer polling closed() ends";
  // Still blocked: stop() returned without waiting for this producer to end.
  EXPECT_FALSE(shared->source_done.wait(0ms));
  // Its connection is closed all the same: the client reads the end at once
  // rather than waiting out its own receive time-out.
  auto read_from = std::chrono::steady_clock::now();
  EXPECT_TRUE(source.recv_until_close().empty());
  EXPECT_LT(std::chrono::steady_clock::now() - read_from, 5s);
  // A producer is still running on a thread at this point, so the server has to be destroyed
  // without waiting for it, and the writer that thread holds must remain usable for the attempt
  // that follows.
  server.reset();

  // The producer left behind finds its stream closed once its data comes.
  shared->source.set();
  ASSERT_TRUE(shared->source_done.wait());
  EXPECT_TRUE(shared->source_write_failed.load());
}

// The server has a single worker and "/slow" is marked long-running. Three such calls inside the
// handler at once show that they do not use that worker, and "/health", an ordinary route, is then
// answered while all three are still held.
TEST(HttpServerLifecycle, LongRunningHandlersLeaveTheWorkersToQuickRoutes) {
  constexpr int kSlowCalls = 3;
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  Signal release;
  Router router;
  router.post("/slow",
              [&](Request&) {
                {
                  std::lock_guard l(mu);
                  ++inside;
                  cv.notify_all();
                }
                release.wait();
                return Response::text("slow done");
              },
              {.long_running = true});
  router.get("/health", [](Request&) { return Response::text("ok"); });
  Served s(router, {.worker_threads = 1});

  std::vector<std::future<testing::RawAnswer>> slow;
  for (int i = 0; i < kSlowCalls; ++i) {
    slow.push_back(
        std::async(std::launch::async, [&] { return raw_request(s.port(), "POST", "/slow"); }));
  }
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, 10s, [&] { return inside == kSlowCalls; }))
        << "more slow calls than workers run at once";
  }
  auto health =
      std::async(std::launch::async, [&] { return raw_request(s.port(), "GET", "/health"); });
  ASSERT_EQ(health.wait_for(10s), std::future_status::ready)
      << "a quick route does not wait for slow ones";
  EXPECT_EQ(health.get().body, "ok");
  release.set();
  for (auto& f : slow) EXPECT_EQ(f.get().body, "slow done");
}

// Counts how many calls are inside a handler and holds them there until
// released.
class Gate {
 public:
  // Counts first and blocks afterwards, so a test that sees the count knows the thread is held or
  // about to be. The count never falls, and the gate never shuts again: calls that come after
  // release() pass straight through.
  void enter() {
    {
      std::lock_guard l(mu_);
      ++inside_;
      cv_.notify_all();
    }
    release_.wait(30s);
  }
  // Waits until at least n calls have entered since the gate was made and returns false after 10
  // seconds, which the tests treat as a failure.
  bool wait_inside(int n) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, 10s, [&] { return inside_ >= n; });
  }
  void release() { release_.set(); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int inside_ = 0;
  Signal release_;
};

constexpr const char* kGetSlow = "GET /slow HTTP/1.1\r\nHost: x\r\n\r\n";
constexpr const char* kGetHealth = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";

// The index of the first socket with something to read, within `limit`.
std::optional<std::size_t> first_readable(const std::vector<std::unique_ptr<RawSocket>>& socks,
                                          std::chrono::milliseconds limit) {
  std::vector<pollfd> fds;
  for (const auto& s : socks) fds.push_back({s->fd(), POLLIN, 0});
  // poll returns 0 when the time runs out and -1 on an error; both mean that nothing was found.
  // Any event counts below, so a socket the peer has closed is found as well as one with data.
  if (::poll(fds.data(), fds.size(), static_cast<int>(limit.count())) <= 0) return std::nullopt;
  for (std::size_t i = 0; i < fds.size(); ++i) {
    if (fds[i].revents != 0) return i;
  }
  return std::nullopt;
}

// Six requests meet two workers and a queue of three. With the gate shut two run, three wait and
// one is refused. Which one it is depends on the order in which the server reads the connections,
// so the test looks for the socket that has an answer and does not assume the last.
TEST(HttpOverload, RequestsPastTheQueueAreAnswered503AndTheQueuedOnesRunInTurn) {
  constexpr std::size_t kWorkers = 2;
  constexpr std::size_t kQueue = 3;
  Gate gate;
  std::atomic<int> ran{0};
  Router router;
  router.get("/slow", [&](Request&) {
    ++ran;
    gate.enter();
    return Response::text("slow done");
  });
  Served s(router, {.worker_threads = kWorkers, .max_queued_requests = kQueue});

  std::vector<std::unique_ptr<RawSocket>> socks;
  for (std::size_t i = 0; i < 1 + kQueue + kWorkers; ++i) {
    socks.push_back(std::make_unique<RawSocket>(s.port()));
    socks.back()->send_all(kGetSlow);
  }
  ASSERT_TRUE(gate.wait_inside(kWorkers));
  // Only the one past the queue can be answered while the gate is shut.
  auto shed = first_readable(socks, 10s);
  ASSERT_TRUE(shed.has_value());
  std::string have;
  auto refused = testing::read_answer(*socks[*shed], have);
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.header("retry-after").value_or(""), "1");
  EXPECT_EQ(refused.body, R"({"detail":"Service Unavailable"})");

  gate.release();
  for (std::size_t i = 0; i < socks.size(); ++i) {
    if (i == *shed) continue;
    SCOPED_TRACE(i);
    std::string got;
    EXPECT_EQ(testing::read_answer(*socks[i], got).body, "slow done");
  }
  // Counted before the refused client asks again: two that ran at once and three from the queue
  // make five, so the refused request did not run.
  EXPECT_EQ(ran.load(), static_cast<int>(kWorkers + kQueue));
  // The refused client's connection stays usable once the load is gone.
  socks[*shed]->send_all("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(testing::read_answer(*socks[*shed], have).body, "slow done");
}

// Routes for a server with one worker: /slow holds it at the gate, so a
// request for /counted waits in the queue; /health answers on the probe lane.
struct HeldWorker {
  // The handlers keep a pointer to this object, so it has to stay where it is and outlive the
  // server; the tests declare it first.
  HeldWorker() {
    router.get("/slow", [this](Request&) {
      gate.enter();
      return Response::text("slow done");
    });
    // Answers with the count including itself, so the first request that really runs gets "1". An
    // earlier one that ran when it should not have would show in the number.
    router.get("/counted", [this](Request&) { return Response::text(std::to_string(++counted)); });
    router.get("/health", [](Request&) { return Response::text("ok"); }, {.probe = true});
  }
  // A round trip through the probe lane: by its answer the server has read
  // what reached it before, and queued what it had to.
  static std::string probe(std::uint16_t port) {
    RawSocket sock(port);
    sock.send_all(kGetHealth);
    std::string have;
    return testing::read_answer(sock, have).body;
  }

  Gate gate;
  std::atomic<int> counted{0};
  Router router;
};

TEST(HttpOverload, RequestWhoseClientLeftWhileItWaitedNeverRuns) {
  HeldWorker held;
  Served s(held.router, {.worker_threads = 1});
  RawSocket busy(s.port());
  busy.send_all(kGetSlow);
  ASSERT_TRUE(held.gate.wait_inside(1));
  {
    RawSocket leaving(s.port());
    leaving.send_all("GET /counted HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  // Makes sure the abandoned request has been read and queued before the gate opens. Without this
  // round trip it might arrive only after the worker is free, and the test would no longer cover a
  // request that waits.
  ASSERT_EQ(HeldWorker::probe(s.port()), "ok");

  held.gate.release();
  std::string have;
  EXPECT_EQ(testing::read_answer(busy, have).body, "slow done");
  // Queued behind the one that left, so it would see its count.
  EXPECT_EQ(raw_request(s.port(), "GET", "/counted").body, "1");
  EXPECT_EQ(held.counted.load(), 1);
}

TEST(HttpOverload, ConnectionsPastTheCapAreClosedAtOnce) {
  Router router;
  router.get("/health", [](Request&) { return Response::text("ok"); });
  Served s(router, {.max_connections = 2});
  std::vector<std::unique_ptr<RawSocket>> held;
  for (int i = 0; i < 2; ++i) {
    held.push_back(std::make_unique<RawSocket>(s.port()));
    held.back()->send_all(kGetHealth);
    std::string have;
    // An answer proves that the server has accepted this connection and counts it. A connect alone
    // can succeed in the kernel's backlog before the server knows of it.
    ASSERT_EQ(testing::read_answer(*held.back(), have).body, "ok");
  }
  RawSocket third(s.port());
  EXPECT_TRUE(third.closed_by_peer(5s)) << "a connection past the cap is closed unasked";

  // Frees one of the two places. The attempts below are new connections, and one that comes too
  // early is closed without an answer, so its body is not "ok" and the loop goes on.
  held.front()->close();
  // The server learns of the freed place from the closed socket; retried
  // until it has.
  bool served = false;
  auto until = std::chrono::steady_clock::now() + 10s;
  while (!served && std::chrono::steady_clock::now() < until) {
    RawSocket next(s.port());
    next.send_all(kGetHealth);
    std::string have;
    served = testing::read_answer(next, have).body == "ok";
  }
  EXPECT_TRUE(served);
}

// A stop lets handlers under way finish, but a request still waiting for a
// worker is answered 503 and never runs.
TEST(HttpOverload, StopAnswersWaitingRequestsWithoutRunningThem) {
  HeldWorker held;
  HttpServer server(held.router, ServerOptions{.worker_threads = 1, .stop_grace = 10s});
  server.start();
  RawSocket busy(server.port());
  busy.send_all("GET /slow HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(held.gate.wait_inside(1));
  RawSocket waiting(server.port());
  waiting.send_all("GET /counted HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_EQ(HeldWorker::probe(server.port()), "ok");

  // stop() waits for "/slow", which is held at the gate, so it needs a thread of its own. The
  // waiting request has to get its 503 while the gate is still shut; the release comes only after
  // that answer has been read.
  auto stopping = std::async(std::launch::async, [&] { server.stop(); });
  std::string have;
  auto shed = testing::read_answer(waiting, have);
  EXPECT_EQ(shed.status, 503);
  EXPECT_EQ(shed.header("connection").value_or(""), "close");
  held.gate.release();
  std::string busy_have;
  EXPECT_EQ(testing::read_answer(busy, busy_have).body, "slow done");
  stopping.get();
  EXPECT_EQ(held.counted.load(), 0);
}

// Every worker held by an unflagged slow route: a probe route still answers
// at once from its own lane, while a quick unflagged route waits its turn.
TEST(HttpOverload, ProbesAnswerWhileEveryWorkerIsBusy) {
  constexpr std::size_t kWorkers = 2;
  Gate gate;
  Router router;
  router.get("/slow", [&](Request&) {
    gate.enter();
    return Response::text("slow done");
  });
  router.get("/quick", [](Request&) { return Response::text("quick"); });
  router.get("/health", [](Request&) { return Response::text("ok"); }, {.probe = true});
  Served s(router, {.worker_threads = kWorkers});

  std::vector<std::unique_ptr<RawSocket>> slow;
  for (std::size_t i = 0; i < kWorkers; ++i) {
    slow.push_back(std::make_unique<RawSocket>(s.port()));
    slow.back()->send_all(kGetSlow);
  }
  // Both workers have to be inside the handler before "/quick" is sent, otherwise it could find
  // one free and be answered at once.
  ASSERT_TRUE(gate.wait_inside(kWorkers));
  RawSocket quick(s.port());
  quick.send_all("GET /quick HTTP/1.1\r\nHost: x\r\n\r\n");

  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    RawSocket probe(s.port());
    auto sent = std::chrono::steady_clock::now();
    probe.send_all(kGetHealth);
    std::string have;
    auto a = testing::read_answer(probe, have);
    // Without its own lane the probe waits until the gate opens; the bound
    // leaves room for a loaded two-core machine.
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 200ms);
    EXPECT_EQ(a.body, "ok");
  }
  EXPECT_FALSE(quick.readable()) << "the quick route is really stuck behind the workers";
  gate.release();
  std::string have;
  EXPECT_EQ(testing::read_answer(quick, have).body, "quick");
  for (auto& sock : slow) {
    std::string got;
    EXPECT_EQ(testing::read_answer(*sock, got).body, "slow done");
  }
}

// With every lane's threads held, routes marked non-blocking (and mounted
// files) are still answered, by the I/O thread that read them; an unmarked
// route is not, so nothing else answers there.
TEST(HttpOverload, NonBlockingRoutesAnswerOnTheIoThreadWhileEveryLaneIsHeld) {
  Gate gate;
  auto hold = [&](Request&) {
    gate.enter();
    return Response::text("held");
  };
  std::atomic<int> inline_runs{0};
  std::thread::id inline_thread;
  Router router;
  router.get("/slow", hold);
  router.get("/slow-probe", hold, {.probe = true});
  router.get("/slow-long", hold, {.long_running = true});
  router.get("/quick", [](Request&) { return Response::text("quick"); });
  router.get("/key",
             [&](Request&) {
               // A plain variable written on a server thread. The test thread reads it only after
               // loading inline_runs, which is raised after this write, and that pair orders the
               // two accesses; swapping these two lines would make the read a data race.
               inline_thread = std::this_thread::get_id();
               ++inline_runs;
               return Response::text("key");
             },
             {.non_blocking = true});
  auto dir =
      std::filesystem::temp_directory_path() / ("tessaron-inline-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "page.html") << "<p>page</p>";
  router.mount_static("/static", dir);
  // One thread for each of the three lanes, so one held request is enough to block a lane
  // completely.
  Served s(router, {.worker_threads = 1, .long_running_threads = 1, .probe_threads = 1});

  std::vector<std::unique_ptr<RawSocket>> held;
  for (const char* target : {"/slow", "/slow-probe", "/slow-long"}) {
    held.push_back(std::make_unique<RawSocket>(s.port()));
    held.back()->send_all(std::string("GET ") + target + " HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  ASSERT_TRUE(gate.wait_inside(3));
  RawSocket quick(s.port());
  quick.send_all("GET /quick HTTP/1.1\r\nHost: x\r\n\r\n");

  RawSocket sock(s.port());
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    std::string have;
    sock.send_all("GET /key HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(testing::read_answer(sock, have).body, "key");
    sock.send_all("GET /static/page.html HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(testing::read_answer(sock, have).body, "<p>page</p>");
  }
  EXPECT_EQ(inline_runs.load(), 3);
  EXPECT_NE(inline_thread, std::this_thread::get_id());
  EXPECT_FALSE(quick.readable()) << "an unmarked route waits for its worker";
  gate.release();
  std::string have;
  EXPECT_EQ(testing::read_answer(quick, have).body, "quick");
  for (auto& h : held) {
    std::string got;
    EXPECT_EQ(testing::read_answer(*h, got).body, "held");
  }
  std::filesystem::remove_all(dir);
}

// A handler can tell whether it runs on an I/O thread, where nothing may
// block (code that may asserts it is not on one): only the routes answered
// inline do; every lane's thread and the caller's own are not.
TEST(HttpOverload, OnlyInlineRoutesRunOnAnIoThread) {
  struct Lane {
    std::string target;
    RouteOptions options;
    bool io_thread;
  };
  // One route for each place a handler can run. Empty options mean an ordinary worker route.
  const std::vector<Lane> lanes{{"/inline", {.non_blocking = true}, true},
                                {"/worker", {}, false},
                                {"/long", {.long_running = true}, false},
                                {"/probe", {.probe = true}, false}};
  Router router;
  for (const auto& lane : lanes) {
    router.get(
        lane.target,
        [](Request&) { return Response::text(on_io_thread() ? "io thread" : "lane thread"); },
        lane.options);
  }
  Served s(router);
  RawSocket sock(s.port());
  std::string have;
  for (const auto& lane : lanes) {
    SCOPED_TRACE(lane.target);
    sock.send_all("GET " + lane.target + " HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(testing::read_answer(sock, have).body, lane.io_thread ? "io thread" : "lane thread");
  }
  EXPECT_FALSE(on_io_thread());
}

// Threads of this process now.
std::size_t thread_count() {
  // Linux reports the number on a line such as "Threads:" followed by a tab and the count. The
  // label is 8 characters long and stoul skips the blank space after it. If the line is not found
  // the result is 0.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoul(line.substr(8));
  }
  return 0;
}

// Reads, within `limit`, the answers that sockets not yet answered have
// ready, until `want` of them are in; what each got goes into `got`.
std::size_t collect_answers(std::vector<std::unique_ptr<RawSocket>>& socks,
                            std::vector<std::optional<testing::RawAnswer>>& got, std::size_t want,
                            std::chrono::milliseconds limit) {
  // The caller keeps this list between calls: answers already in it are counted and their sockets
  // are skipped. want is therefore the total to reach, not the number still to come.
  got.resize(socks.size());
  auto until = std::chrono::steady_clock::now() + limit;
  std::size_t have = 0;
  for (const auto& g : got) have += g.has_value();
  while (have < want && std::chrono::steady_clock::now() < until) {
    for (std::size_t i = 0; i < socks.size(); ++i) {
      if (got[i] || !socks[i]->readable(1ms)) continue;
      // Reads to the end of the connection, so the requests must have asked for Connection: close;
      // on a kept-alive connection this would wait long after the answer was in.
      got[i] = parse_answer(socks[i]->recv_until_close());
      ++have;
    }
  }
  return have;
}

// A burst of slow calls, whole and streamed, on the long-running lane keeps
// the lane at its threads: as many run as it has, its queue holds what it
// may, the rest is answered 503, and no thread is left behind.
TEST(HttpOverload, LongRunningBurstKeepsTheLaneAtItsThreads) {
  // Three calls run and four wait, so of the burst of 40 the other 33 are refused. Even numbers
  // ask for the whole answer and odd ones for the stream, whose producer has to hold a lane thread
  // in the same way.
  constexpr std::size_t kThreads = 3;
  constexpr std::size_t kQueue = 4;
  constexpr std::size_t kBurst = 40;
  Gate gate;
  Router router;
  router.get("/slow",
             [&](Request&) {
               gate.enter();
               return Response::text("slow done");
             },
             {.long_running = true});
  router.get("/stream",
             [&](Request&) {
               return Response::stream("text/plain", [&](StreamWriter& w) {
                 gate.enter();
                 w.write("streamed");
               });
             },
             {.long_running = true});
  Served s(router, {.long_running_threads = kThreads, .max_queued_requests = kQueue});
  // Taken with the server already running, so its own threads are included. The checks below allow
  // kThreads more, which leaves room for lane threads that start only with the first calls.
  const std::size_t before = thread_count();

  std::vector<std::unique_ptr<RawSocket>> socks;
  for (std::size_t i = 0; i < kBurst; ++i) {
    socks.push_back(std::make_unique<RawSocket>(s.port()));
    socks.back()->send_all(std::string("GET ") + (i % 2 ? "/stream" : "/slow") +
                           " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  }
  ASSERT_TRUE(gate.wait_inside(kThreads));
  std::vector<std::optional<testing::RawAnswer>> got;
  const std::size_t shed = kBurst - kThreads - kQueue;
  EXPECT_EQ(collect_answers(socks, got, shed, 10s), shed);
  // The gate is still shut, so no accepted call can have finished and whatever has been answered
  // by now must be a refusal.
  for (const auto& a : got) {
    if (a) {
      EXPECT_EQ(a->status, 503);
    }
  }
  EXPECT_LE(thread_count(), before + kThreads) << "the lane grew past its threads";

  gate.release();
  EXPECT_EQ(collect_answers(socks, got, kBurst, 10s), kBurst);
  std::size_t served = 0;
  for (const auto& a : got) {
    if (a && a->status == 200) ++served;
  }
  EXPECT_EQ(served, kThreads + kQueue);
  EXPECT_LE(thread_count(), before + kThreads) << "the burst left threads behind";
}

// One source holding its share of connections is refused more, while
// another source is served; with every ordinary slot taken, a probe still
// gets through on the reserve and any other request there is answered 503.
TEST(HttpOverload, OneSourcePastItsCapIsRefusedWhileOthersAndProbesAreServed) {
  Router router;
  router.get("/quick", [](Request&) { return Response::text("quick"); });
  router.get("/health", [](Request&) { return Response::text("ok"); }, {.probe = true});
  Served s(router,
           {.max_connections = 6, .max_connections_per_source = 2, .probe_reserve_connections = 2});
  // Returns the socket still open, so that it goes on holding its place. The answer is read first
  // because only then is it certain that the server has counted the connection.
  auto open_served = [&](const char* source) {
    auto sock = std::make_unique<RawSocket>(s.port(), 0, source);
    sock->send_all("GET /quick HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string have;
    EXPECT_EQ(testing::read_answer(*sock, have).body, "quick") << source;
    return sock;
  };
  // A reserve slot is free again once the server has seen the last one
  // close; a connection closed unanswered for that is tried again.
  auto ask = [&](const char* source, const char* target) {
    testing::RawAnswer answer;
    auto until = std::chrono::steady_clock::now() + 10s;
    // A status of 0 means that no answer was read and makes the loop try again. Any real answer
    // ends it, a 503 included, since that is what some callers expect.
    while (answer.status == 0 && std::chrono::steady_clock::now() < until) {
      RawSocket sock(s.port(), 0, source);
      sock.send_all(std::string("GET ") + target +
                    " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
      answer = parse_answer(sock.recv_until_close());
    }
    return answer;
  };

  std::vector<std::unique_ptr<RawSocket>> held;
  held.push_back(open_served("127.0.0.2"));
  held.push_back(open_served("127.0.0.2"));
  auto past_cap = ask("127.0.0.2", "/quick");
  EXPECT_EQ(past_cap.status, 503) << "the source is at its cap";
  EXPECT_EQ(past_cap.header("retry-after").value_or(""), "1");
  EXPECT_EQ(past_cap.header("connection").value_or(""), "close");
  EXPECT_EQ(ask("127.0.0.2", "/health").body, "ok") << "its probe still answers";
  EXPECT_EQ(ask("127.0.0.3", "/quick").body, "quick") << "another source is served";

  // The four ordinary slots all taken, by two sources.
  held.push_back(open_served("127.0.0.3"));
  held.push_back(open_served("127.0.0.3"));
  EXPECT_EQ(ask("127.0.0.4", "/quick").status, 503);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(ask("127.0.0.4", "/health").body, "ok") << "the reserve keeps the probe served";
  }

  held.front()->close();
  // The server learns of the freed place from the closed socket; retried
  // until it has.
  bool served = false;
  auto until = std::chrono::steady_clock::now() + 10s;
  while (!served && std::chrono::steady_clock::now() < until) {
    served = ask("127.0.0.2", "/quick").body == "quick";
  }
  EXPECT_TRUE(served) << "a freed place is the source's again";
}

// A server in a child process, so that a test can lower its descriptor
// limit without touching the test runner's. It serves /health until the
// parent closes the control pipe (or dies).
class ChildServer {
 public:
  // The child may open `spare` descriptors beyond those open before its
  // server is made; the server's own come out of them too.
  ChildServer(ServerOptions options, int spare) {
    // The first pipe carries the port from the child to the parent. Nothing is ever written to the
    // second: the parent holds its write end, and closing that is the order to end.
    int port_pipe[2];
    int control[2];
    if (::pipe(port_pipe) != 0 || ::pipe(control) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    // The child closes the ends it does not use. This matters for the control pipe: if it kept its
    // own copy of the write end, its read would never see the end of the pipe and the child would
    // not stop.
    if (pid_ == 0) {
      ::close(port_pipe[0]);
      ::close(control[1]);
      serve(options, spare, port_pipe[1], control[0]);
    }
    ::close(port_pipe[1]);
    ::close(control[0]);
    control_ = control[1];
    // Blocks until the child has its port. If the child ends before that, the read finds the pipe
    // closed, because the parent gave up its own copy of the write end just above, and the port
    // stays 0 for the test to notice.
    if (::read(port_pipe[0], &port_, sizeof port_) != sizeof port_) port_ = 0;
    ::close(port_pipe[0]);
  }
  // Closing the pipe comes first, since it is what makes the child exit; waitpid in front of it
  // would wait for ever. The wait also collects the child so that no zombie is left.
  ~ChildServer() {
    ::close(control_);
    ::waitpid(pid_, nullptr, 0);
  }
  ChildServer(const ChildServer&) = delete;
  ChildServer& operator=(const ChildServer&) = delete;

  std::uint16_t port() const { return port_; }

  // User and system time the child has used so far.
  std::chrono::milliseconds cpu_time() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The second field is the program name in parentheses, and it may itself contain blanks or
    // parentheses, so counting starts after the last closing one. What follows is field 3;
    // skipping 11 fields leads to 14 and 15, the user and system time.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string skip;
    for (int i = 3; i < 14; ++i) fields >> skip;  // state .. cmajflt
    long utime = 0, stime = 0;
    fields >> utime >> stime;
    // The kernel counts in clock ticks: at 100 ticks per second, 25 ticks are 250 ms.
    return std::chrono::milliseconds((utime + stime) * 1000 / ::sysconf(_SC_CLK_TCK));
  }

 private:
  // Does not return into the copy of the test program. It leaves through _exit, which skips exit
  // handlers and does not flush output buffers inherited from the parent, so nothing is printed
  // twice. The exit code tells which step failed.
  [[noreturn]] static void serve(const ServerOptions& options, int spare, int port_fd,
                                 int control_fd) {
    try {
      // RLIMIT_NOFILE is an upper bound on descriptor numbers, so those already in use have to be
      // added to the spare ones. The listing itself holds a descriptor while it runs, and that one
      // is counted too.
      std::size_t open = 0;
      for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)entry;
        ++open;
      }
      rlimit limit{open + static_cast<rlim_t>(spare), open + static_cast<rlim_t>(spare)};
      if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(2);
      Router router;
      router.get("/health", [](Request&) { return Response::text("ok"); });
      HttpServer server(router, options);
      server.start();
      std::uint16_t port = server.port();
      if (::write(port_fd, &port, sizeof port) != sizeof port) ::_exit(3);
      char byte;
      // Blocks for as long as the parent holds its end of the pipe. The kernel closes that end
      // when the parent dies, so the child does not outlive a crashed test.
      while (::read(control_fd, &byte, 1) > 0) {
      }
    } catch (...) {
      ::_exit(1);
    }
    ::_exit(0);
  }

  pid_t pid_ = -1;
  int control_ = -1;
  std::uint16_t port_ = 0;
};

// Out of descriptors, the server must neither spin on the acceptor nor stop
// for good: it waits, and accepts again once connections end.
TEST(HttpOverload, OutOfDescriptorsTheServerPausesAcceptingAndServesOnceSomeAreFree) {
  constexpr int kSpare = 16;
  // 48 clients come for 16 spare descriptors. Their connects still succeed, because the kernel
  // completes a connection before the server accepts it. The connection cap is set far out of
  // reach, so the descriptors are what runs out.
  ChildServer child({.max_connections = 100'000}, kSpare);
  ASSERT_NE(child.port(), 0);
  std::vector<std::unique_ptr<RawSocket>> clients;
  for (int i = 0; i < 3 * kSpare; ++i) {
    clients.push_back(std::make_unique<RawSocket>(child.port()));
    clients.back()->send_all(kGetHealth);
  }
  std::string have;
  ASSERT_EQ(testing::read_answer(*clients.front(), have).body, "ok");

  // A server spinning on its acceptor burns a whole core over this time.
  auto cpu_before = child.cpu_time();
  auto wall_before = std::chrono::steady_clock::now();
  EXPECT_FALSE(clients.back()->readable(500ms)) << "the last client is beyond the descriptors";
  auto wall = std::chrono::steady_clock::now() - wall_before;
  // Over the 500 ms wait this allows about 100 ms of processor time, where a loop that kept trying
  // to accept would use close to all of it.
  EXPECT_LT(child.cpu_time() - cpu_before, wall / 5);

  // Closes all but the last client. That one sent its request long ago, so it must be answered
  // without doing anything more.
  for (std::size_t i = 0; i + 1 < clients.size(); ++i) clients[i]->close();
  std::string last;
  EXPECT_EQ(testing::read_answer(*clients.back(), last).body, "ok");
}

// 1,100 half-sent requests against a limit of 1,024 descriptors, scaled
// down: each keeps its head trickling in, which no idle time-out ends. Once
// their deadline passes the server answers again.
TEST(HttpOverload, TricklingHeadsAtTheDescriptorLimitLeaveTheServerAnsweringAfterTheirDeadline) {
  constexpr int kSpare = 64;
  // More than the 64 spare descriptors, so the half-sent requests alone use up what the child may
  // open.
  constexpr int kHalfSent = 70;
  ChildServer child({.head_timeout = 500ms}, kSpare);
  ASSERT_NE(child.port(), 0);
  std::vector<std::unique_ptr<RawSocket>> half;
  for (int i = 0; i < kHalfSent; ++i) {
    half.push_back(std::make_unique<RawSocket>(child.port()));
    half.back()->send_all("GET /health HTTP/1.1\r\nHost: x\r\nX-Slow: ");
  }
  std::atomic<bool> trickling{true};
  // The thread has to be joined before the function returns, since destroying a joinable
  // std::thread ends the process. The checks between here and the join are therefore EXPECTs,
  // which do not leave the test. MSG_DONTWAIT keeps a full socket from holding up the others, and
  // MSG_NOSIGNAL keeps a closed one from raising SIGPIPE.
  std::thread trickle([&] {
    while (trickling) {
      for (auto& h : half) ::send(h->fd(), "a", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      std::this_thread::sleep_for(50ms);
    }
  });

  auto started = std::chrono::steady_clock::now();
  bool served = false;
  // Each round is a new connection. One that gets no answer within 200 ms is dropped and tried
  // again, because at first it cannot be accepted at all.
  while (!served && std::chrono::steady_clock::now() - started < 10s) {
    RawSocket probe(child.port());
    probe.send_all(kGetHealth);
    if (!probe.readable(200ms)) continue;
    std::string have;
    served = testing::read_answer(probe, have).body == "ok";
  }
  EXPECT_TRUE(served) << "/health never answered";
  auto until = std::chrono::steady_clock::now() + 5s;
  for (std::size_t i = 0; i < half.size(); ++i) {
    // All the connections share one deadline of 5 seconds, so a run of failures does not add up to
    // minutes. max() keeps the remaining time from turning negative once it has passed.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    EXPECT_TRUE(half[i]->closed_by_peer(std::max(left, 0ms)))
        << "half-sent request " << i << " still open";
  }
  trickling = false;
  trickle.join();
}
// ---- Streamed answers produced by events: they hold no thread of the
// server while they wait, keep to the pace of their client, end as the
// blocking form ends (whole, cut, or an error answer before the head), and
// hear when their client leaves or the server stops.

std::string url(const HttpServer& server, std::string_view target) {
  return "http://127.0.0.1:" + std::to_string(server.port()) + std::string(target);
}

// Sinks that tests write to from a thread of their own, as an event loop
// would.
class Sinks {
 public:
  void add(std::shared_ptr<StreamSink> sink) {
    std::lock_guard lock(mu_);
    sinks_.push_back(std::move(sink));
    cv_.notify_all();
  }
  bool wait_for(std::size_t n, std::chrono::milliseconds limit = 20s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return sinks_.size() >= n; });
  }
  // Hands over every sink collected so far and leaves the list empty, so the caller may now hold
  // the last reference. A sink that is let go unfinished cuts its stream, as the "/let-go" route
  // below shows.
  std::vector<std::shared_ptr<StreamSink>> take() {
    std::lock_guard lock(mu_);
    return std::exchange(sinks_, {});
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<StreamSink>> sinks_;
};

TEST(EventedStreams, EndWholeCutOrAsAnErrorAnswerBeforeTheHead) {
  Router router;
  // Builds routes that write the same two lines and differ only in what they do with the sink
  // afterwards. The body is the same each time, and the test can look at the ending alone.
  const auto lines = [](std::function<void(StreamSink&)> end) {
    return [end](Request&) {
      return Response::evented_stream("application/x-ndjson",
                                      [end](std::shared_ptr<StreamSink> sink) {
                                        sink->write({"{\"seq\":1}\n", "{\"seq\":2}\n"});
                                        end(*sink);
                                      });
    };
  };
  router.get("/complete", lines([](StreamSink& s) { s.finish(); }));
  router.get("/aborted", lines([](StreamSink& s) { s.abort(); }));
  router.get("/failed-after-start", lines([](StreamSink& s) {
               s.fail(std::make_exception_ptr(std::runtime_error("x")));
             }));
  // Neither finishes nor aborts. The last reference goes when the start function returns, and the
  // client must see a cut stream, not a complete one.
  router.get("/let-go", lines([](StreamSink&) {}));
  router.get("/failed-before-start", [](Request&) {
    return Response::evented_stream(
               "text/event-stream",
               [](std::shared_ptr<StreamSink> sink) {
                 sink->fail(std::make_exception_ptr(HttpError(502, "upstream failed")));
               })
        .header("X-Accel-Buffering", "no");
  });
  // An exception out of the start function is answered like a fail() before the head: the client
  // reads a full 504.
  router.get("/thrown-at-start", [](Request&) {
    return Response::evented_stream("text/event-stream", [](std::shared_ptr<StreamSink>) {
      throw HttpError(504, "upstream timed out");
    });
  });
  router.get("/started-empty", [](Request&) {
    return Response::evented_stream("text/event-stream", [](std::shared_ptr<StreamSink> sink) {
      sink->start();
      sink->finish();
    });
  });
  std::atomic<bool> started{false};
  router.get("/unstarted", [&](Request&) {
    return Response::evented_stream("text/event-stream", [&](std::shared_ptr<StreamSink> sink) {
      started = true;
      sink->finish();
    });
  });
  // The layers see every head once, and the error answer a second time.
  std::vector<int> seen;
  std::mutex seen_mu;
  router.use([&](Request& r, const Next& next) {
    Response answer = next(r);
    std::lock_guard lock(seen_mu);
    seen.push_back(answer.status());
    return answer;
  });
  HttpServer server(router, {});
  server.start();

  auto complete = curl_get(url(server, "/complete"));
  EXPECT_EQ(complete.code, CURLE_OK);
  EXPECT_EQ(complete.body, "{\"seq\":1}\n{\"seq\":2}\n");
  for (const char* target : {"/aborted", "/failed-after-start", "/let-go"}) {
    SCOPED_TRACE(target);
    auto cut = curl_get(url(server, target));
    EXPECT_EQ(cut.code, CURLE_PARTIAL_FILE);
    EXPECT_EQ(cut.status, 200);
    EXPECT_EQ(cut.body, "{\"seq\":1}\n{\"seq\":2}\n");
  }
  {
    // Cleared so that the check below covers a single request: the 200 head the handler returned,
    // then the 502 that took its place.
    std::lock_guard lock(seen_mu);
    seen.clear();
  }
  auto before = raw_request(server.port(), "GET", "/failed-before-start");
  EXPECT_EQ(before.status, 502);
  EXPECT_EQ(before.body, R"({"detail":"upstream failed"})");
  EXPECT_EQ(before.header("content-type").value_or(""), "application/json");
  EXPECT_EQ(before.header("x-accel-buffering").value_or(""), "no");
  {
    std::lock_guard lock(seen_mu);
    EXPECT_EQ(seen, (std::vector<int>{200, 502}));
  }
  auto thrown = raw_request(server.port(), "GET", "/thrown-at-start");
  EXPECT_EQ(thrown.status, 504);
  EXPECT_EQ(thrown.body, R"({"detail":"upstream timed out"})");

  auto empty = curl_get(url(server, "/started-empty"));
  EXPECT_EQ(empty.code, CURLE_OK);
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "");

  // HEAD gets the head without the stream being started.
  auto head = raw_request(server.port(), "HEAD", "/unstarted");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-type").value_or(""), "text/event-stream");
  EXPECT_FALSE(started.load());
}

// Many streams at once on a long-running lane of two threads: none waits for
// another, since no handler or producer keeps a thread past its answer's
// start (the queue takes the burst of arrivals; a blocking producer would
// keep the other streams from ever starting).
TEST(EventedStreams, ManyStreamsRunAtOnceOnTwoThreads) {
  // Two lane threads serve 48 streams. The queue of 64 is large enough for the whole burst, so no
  // request is refused, and a lane thread is free again as soon as the start function has put its
  // sink aside.
  constexpr std::size_t kStreams = 48;
  constexpr int kPieces = 5;
  Sinks sinks;
  Router router;
  router.get("/events",
             [&](Request&) {
               return Response::evented_stream(
                   "text/event-stream",
                   [&](std::shared_ptr<StreamSink> sink) { sinks.add(std::move(sink)); });
             },
             {.long_running = true});
  HttpServer server(router, {.long_running_threads = 2, .max_queued_requests = 64});
  server.start();

  std::vector<std::future<CurlRead>> reads;
  for (std::size_t i = 0; i < kStreams; ++i) {
    reads.push_back(
        std::async(std::launch::async, [&] { return curl_get(url(server, "/events")); }));
  }
  // Every stream is under way before any gets a piece.
  ASSERT_TRUE(sinks.wait_for(kStreams));
  auto all = sinks.take();
  for (int piece = 0; piece < kPieces; ++piece) {
    // Written from the test's thread, not from one of the server's. The streams advance in step,
    // piece by piece, which would be impossible if one had to end before another could begin.
    for (auto& sink : all) sink->write({"data: " + std::to_string(piece) + "\n\n"});
  }
  for (auto& sink : all) sink->finish();
  std::string expected;
  for (int piece = 0; piece < kPieces; ++piece)
    expected += "data: " + std::to_string(piece) + "\n\n";
  for (auto& read : reads) {
    auto r = read.get();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.code, CURLE_OK);
    EXPECT_EQ(r.body, expected);
  }
}

// A producer that writes the next piece only once the last was written
// never runs ahead of a client that does not read: the socket buffers fill,
// the write time-out closes the connection, and it is told so.
TEST(EventedStreams, AClientThatDoesNotReadHoldsTheProducerBack) {
  constexpr std::size_t kPiece = 64 * 1024;
  struct Flood {
    std::shared_ptr<StreamSink> sink;
    std::atomic<std::size_t> written{0};
    Signal closed;
    Signal refused;
    // Writes one piece and goes on from the callback, so at most one piece is outstanding. The
    // callback gets false once the connection is closed, which ends the chain. It holds a bare
    // pointer to this object, which the shared_ptr in the test keeps alive.
    void next() {
      sink->write({std::string(kPiece, 'z')}, [this](bool ok) {
        if (!ok) return refused.set();
        written += kPiece;
        next();
      });
    }
  };
  auto flood = std::make_shared<Flood>();
  Router router;
  router.get("/flood", [&](Request&) {
    return Response::evented_stream("application/octet-stream",
                                    [flood](std::shared_ptr<StreamSink> sink) {
                                      flood->sink = sink;
                                      sink->on_closed([flood] { flood->closed.set(); });
                                      flood->next();
                                    });
  });
  HttpServer server(router, {.write_timeout = 300ms});
  server.start();
  RawSocket sock(server.port(), 4096);
  sock.send_all("GET /flood HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(flood->closed.wait(30s));
  ASSERT_TRUE(flood->refused.wait());
  EXPECT_LT(flood->written.load(), std::size_t{64} * 1024 * 1024);
  // The flood holds the sink and the sink's on_closed hook holds the flood. Resetting the sink
  // here breaks that ring, and does so while the server still exists; the flood was declared
  // earlier and would be destroyed after it.
  flood->sink->abort();
  flood->sink.reset();
}

// A client that leaves (a reset) is noticed while the stream waits for its
// source, and writes after that are refused.
TEST(EventedStreams, AClientThatLeavesIsHeardOfWhileTheStreamWaits) {
  Sinks sinks;
  Signal closed;
  Router router;
  router.get("/waits", [&](Request&) {
    return Response::evented_stream("text/event-stream", [&](std::shared_ptr<StreamSink> sink) {
      sink->write({"data: first\n\n"});
      sink->on_closed([&] { closed.set(); });
      sinks.add(std::move(sink));
    });
  });
  HttpServer server(router, {});
  server.start();
  {
    RawSocket sock(server.port());
    sock.send_all("GET /waits HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string have;
    sock.recv_until("data: first", have);
    ASSERT_NE(have.find("data: first"), std::string::npos);
    // Lingering for zero seconds makes close() send a reset in place of an ordinary end of input.
    // The difference matters, because a client that has merely ended its sending side may still be
    // reading the answer.
    const linger reset{1, 0};
    ::setsockopt(sock.fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  }
  ASSERT_TRUE(closed.wait());
  ASSERT_TRUE(sinks.wait_for(1));
  auto sink = sinks.take().front();
  // The callback may run on another thread, so its result comes through a promise, and get() waits
  // for it. The promise must outlive the callback, which this wait ensures.
  std::promise<bool> written;
  sink->write({"data: late\n\n"}, [&](bool ok) { written.set_value(ok); });
  EXPECT_FALSE(written.get_future().get());
  sink->abort();
}

// At a stop the drain hooks tell producers waiting on their own sources to
// end; one that does not is told its connection closed, and the stop keeps
// its bounds.
TEST(EventedStreams, StopEndsStreamsThatWaitOnTheirSources) {
  Sinks drained, ignoring;
  Signal ignored_closed;
  Router router;
  router.get("/drained", [&](Request&) {
    return Response::evented_stream("text/event-stream", [&](std::shared_ptr<StreamSink> sink) {
      sink->write({"data: first\n\n"});
      drained.add(std::move(sink));
    });
  });
  router.get("/ignoring", [&](Request&) {
    return Response::evented_stream("text/event-stream", [&](std::shared_ptr<StreamSink> sink) {
      sink->write({"data: first\n\n"});
      // The hook keeps the sink, as a producer would keep its state.
      sink->on_closed([&, sink] {
        ignored_closed.set();
        sink->abort();
      });
      ignoring.add(std::move(sink));
    });
  });
  // Called during stop(). The producer writes its last piece and finishes, so its client gets a
  // complete stream. The sinks for "/ignoring" are left alone here on purpose of the comparison:
  // that stream ends only by having its connection closed.
  router.on_drain([&] {
    for (auto& sink : drained.take()) {
      sink->write({"data: stopping\n\n"});
      sink->finish();
    }
  });
  auto server = std::make_unique<HttpServer>(
      router, ServerOptions{.stop_grace = 100ms, .stop_join_limit = 2000ms});
  server->start();
  RawSocket drained_client(server->port()), ignoring_client(server->port());
  drained_client.send_all("GET /drained HTTP/1.1\r\nHost: x\r\n\r\n");
  ignoring_client.send_all("GET /ignoring HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(drained.wait_for(1));
  ASSERT_TRUE(ignoring.wait_for(1));
  const auto started = std::chrono::steady_clock::now();
  server->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  // Polled without waiting: by the time stop() returns the producer must already have been told.
  EXPECT_TRUE(ignored_closed.wait(0ms));
  // Read after the server has stopped. The last piece and the end of the stream were sent before
  // the connection closed, so they are still there to be read.
  const auto raw = drained_client.recv_until_close();
  EXPECT_EQ(testing::dechunk(raw.substr(raw.find("\r\n\r\n") + 4)),
            "data: first\n\ndata: stopping\n\n")
      << raw;
  // Lets go of the sink while the server still exists. Left to the end of the test it would be
  // released later, since the server is declared after the lists and is destroyed before them.
  ignoring.take();
}

}  // namespace
}  // namespace tessaron::platform::http_server_test
