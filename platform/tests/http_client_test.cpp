#include "platform/http_client.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <stop_token>
#include <thread>

#include "platform/http_server.hpp"
#include "platform/unique_fd.hpp"

namespace tessaron::platform {
namespace {

using namespace std::chrono_literals;
using Kind = HttpClientError::Kind;

class Gate {
 public:
  void open() {
    std::lock_guard l(m_);
    open_ = true;
    cv_.notify_all();
  }
  bool wait(std::chrono::milliseconds limit = 10s) {
    std::unique_lock l(m_);
    return cv_.wait_for(l, limit, [&] { return open_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
};

// The bytes of the counting pattern from `from` on.
std::string pattern(std::size_t from, std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>('a' + (from + i) % 26);
  return out;
}

// A loopback server whose routes the tests below call.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router_.get("/json", [&](Request& r) {
      ++hits_;
      std::lock_guard l(ports_mu_);
      json_ports_.push_back(r.peer_port());
      return Response::json_text(R"({"ok":true})").header("X-Request-Id", "r-1");
    });
    router_.add("PUT", "/echo", [&](Request& r) {
      ++hits_;
      return Response::text(r.method() + "|" + std::string(r.header("X-Trace").value_or("")) + "|" +
                            r.body() + "|" + std::string(r.host()));
    });
    router_.get("/redirect", [&](Request&) {
      ++hits_;
      return Response::redirect("/json", 307);
    });
    router_.get("/sized/{n}", [](Request& r) {
      return Response::text(std::string(std::stoul(r.param("n")), 'x'));
    });
    router_.get("/paced", [&](Request&) {
      return Response::stream("text/event-stream", [&](StreamWriter& w) {
        for (int i = 0; i < kPacedEvents; ++i) {
          std::unique_lock l(pace_mu_);
          if (!pace_cv_.wait_for(l, 10s, [&] { return released_events_ > i; })) return;
          l.unlock();
          w.write_event(std::to_string(i));
        }
      });
    });
    router_.get("/stall", [&](Request&) {
      return Response::stream("text/event-stream", [&](StreamWriter& w) {
        w.write_event("first");
        release_.wait();
      });
    });
    router_.get("/head-first", [&](Request&) {
      return Response::stream("text/plain",
                              [&](StreamWriter& w) {
                                w.start();
                                release_.wait();
                                w.write("late body");
                              })
          .header("X-Kind", "stream");
    });
    router_.get("/lines", [](Request&) {
      return Response::stream("text/plain", [](StreamWriter& w) {
        w.write("a\r");
        w.write("\nb\rc\n\nd");
      });
    });
    router_.get("/cut", [](Request&) {
      return Response::stream("text/plain", [](StreamWriter& w) {
        w.write("partial");
        w.abort();
      });
    });
    router_.get("/endless", [&](Request&) {
      auto guard = std::shared_ptr<void>(nullptr, [&](void*) { cleaned_.open(); });
      return Response::stream("text/plain", [guard](StreamWriter& w) {
        while (true) w.write(std::string(1024, 'e'));
      });
    });
    // Writes the counting pattern, `n` pieces, as fast as the reader takes it.
    router_.get("/pattern/{n}", [this](Request& r) {
      const auto pieces = std::stoul(r.param("n"));
      auto guard = std::shared_ptr<void>(nullptr, [this](void*) { pattern_done_.open(); });
      return Response::stream("application/octet-stream", [this, pieces, guard](StreamWriter& w) {
        for (std::size_t i = 0; i < pieces; ++i) {
          w.write(pattern(i * kPiece, kPiece));
          pattern_written_ += kPiece;
        }
      });
    });
    // A reader that stops taking the answer is let go after a second.
    server_ = std::make_unique<HttpServer>(router_,
                                           ServerOptions{.worker_threads = 2, .write_timeout = 1s});
    server_->start();
  }
  void TearDown() override {
    release_.open();
    server_.reset();
  }

  HttpCall call(std::string target, std::string method = "GET") {
    HttpCall c;
    c.method = std::move(method);
    c.url = "http://127.0.0.1:" + std::to_string(server_->port()) + target;
    c.protocols = AllowedProtocols::kHttpAndHttps;
    return c;
  }
  std::string port() { return std::to_string(server_->port()); }
  // Connections the calls to /json so far came over (by the caller's port).
  std::size_t json_connections() {
    std::lock_guard l(ports_mu_);
    return std::set<std::uint16_t>(json_ports_.begin(), json_ports_.end()).size();
  }

  // Lets the paced stream send its next event.
  void release_event() {
    std::lock_guard l(pace_mu_);
    ++released_events_;
    pace_cv_.notify_all();
  }

  static constexpr int kPacedEvents = 12;
  static constexpr std::size_t kPiece = 64 * 1024;
  Router router_;
  std::unique_ptr<HttpServer> server_;
  std::atomic<int> hits_{0};
  std::mutex ports_mu_;
  std::vector<std::uint16_t> json_ports_;
  std::mutex pace_mu_;
  std::condition_variable pace_cv_;
  int released_events_ = 0;
  Gate release_;
  Gate cleaned_;
  std::atomic<std::size_t> pattern_written_{0};
  Gate pattern_done_;
  CurlTransport transport_;
};

TEST_F(ClientTest, WholeAnswersCarryStatusHeadersAndBody) {
  auto a = transport_.send(call("/json"));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, R"({"ok":true})");
  EXPECT_EQ(a.headers.get("x-request-id").value_or(""), "r-1");

  auto c = call("/echo", "PUT");
  c.headers = {{"X-Trace", "t-9"}};
  c.body = "payload";
  auto e = transport_.send(c);
  EXPECT_EQ(e.body, "PUT|t-9|payload|127.0.0.1:" + port());
}

TEST_F(ClientTest, CallsToOnePeerShareOneConnectionUntilOneBreaksOff) {
  for (int i = 0; i < 5; ++i) EXPECT_EQ(transport_.send(call("/json")).status, 200);
  auto put = call("/echo", "PUT");
  put.body = "payload";
  EXPECT_EQ(transport_.send(put).body, "PUT||payload|127.0.0.1:" + port());
  EXPECT_EQ(transport_.send(call("/json")).status, 200);
  EXPECT_EQ(hits_.load(), 7);
  EXPECT_EQ(json_connections(), 1u);

  // A transfer that did not end cleanly leaves its connection in no state a
  // next call could trust: that one gets a new connection.
  auto cut = transport_.open(call("/cut"));
  EXPECT_EQ(cut->next_block().value_or(""), "partial");
  EXPECT_THROW(cut->next_block(), HttpClientError);
  cut.reset();
  EXPECT_EQ(transport_.send(call("/json")).status, 200);
  EXPECT_EQ(json_connections(), 2u);
  auto left = transport_.open(call("/endless"));
  ASSERT_TRUE(left->next_block().has_value());
  left->close();
  left.reset();
  EXPECT_EQ(transport_.send(call("/json")).status, 200);
  EXPECT_EQ(json_connections(), 3u);
}

TEST_F(ClientTest, AKeptConnectionServesOnlyACallCheckedTheSameWay) {
  // 127.0.0.2 is loopback too, but nothing listens there: a call pinned to
  // it that gets an answer was handed the connection to 127.0.0.1.
  auto resolving_to = [](std::string address) {
    return [address](const std::string&) { return std::vector<std::string>{address}; };
  };
  auto only = [](std::string address) {
    return [address](std::string_view a) { return a != address; };
  };
  const AddressPolicy to_first{only("127.0.0.1"), resolving_to("127.0.0.1")};
  const AddressPolicy to_second{only("127.0.0.2"), resolving_to("127.0.0.2")};
  const AddressPolicy loopback_refused{[](std::string_view a) { return a.starts_with("127."); },
                                       resolving_to("127.0.0.1")};
  struct Case {
    const char* name;
    std::string host;
    std::optional<AddressPolicy> first;
    std::optional<AddressPolicy> second;
    std::optional<Kind> second_fails;  // none: answered, on the first call's connection
  };
  const Case cases[] = {
      {"unchecked, then pinned to another address", "localhost", std::nullopt, to_second,
       Kind::kConnect},
      {"pinned, then pinned to another address", "relay.test", to_first, to_second, Kind::kConnect},
      {"pinned, then refused by its policy", "relay.test", to_first, loopback_refused,
       Kind::kBlockedAddress},
      {"pinned the same way twice", "relay.test", to_first, to_first, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CurlTransport transport;
    const auto hits_before = hits_.load();
    auto first = call("/json");
    first.url = "http://" + c.host + ":" + port() + "/json";
    first.address_policy = c.first;
    ASSERT_EQ(transport.send(first).status, 200);
    auto second = first;
    second.address_policy = c.second;
    second.connect_timeout = 2s;
    try {
      EXPECT_EQ(transport.send(second).status, 200);
      EXPECT_FALSE(c.second_fails) << "reached the server";
    } catch (const HttpClientError& e) {
      EXPECT_EQ(std::optional<Kind>(e.kind()), c.second_fails);
    }
    EXPECT_EQ(hits_.load() - hits_before, c.second_fails ? 1 : 2);
  }
  // The last case's two calls came over one connection, every first call over its own.
  EXPECT_EQ(json_connections(), std::size(cases));
}

TEST_F(ClientTest, RedirectsAreNeverFollowed) {
  auto a = transport_.send(call("/redirect"));
  EXPECT_EQ(a.status, 307);
  EXPECT_EQ(a.headers.get("Location").value_or(""), "/json");
  EXPECT_EQ(hits_.load(), 1);
}

TEST_F(ClientTest, WholeAnswersAreCappedByTheCaller) {
  auto c = call("/sized/10");
  c.max_body_bytes = 10;
  EXPECT_EQ(transport_.send(c).body.size(), 10u);
  c = call("/sized/11");
  c.max_body_bytes = 10;
  try {
    transport_.send(c);
    FAIL() << "an answer over its cap must be refused";
  } catch (const HttpClientError& e) {
    EXPECT_EQ(e.kind(), Kind::kTooLarge);
  }
}

// The idle time-out is read on a clock the test moves, so neither case
// depends on how fast this machine runs.
class ManualClock {
 public:
  std::chrono::steady_clock::time_point now() const {
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ns_.load()));
  }
  void advance(std::chrono::milliseconds by) { ns_ += std::chrono::nanoseconds(by).count(); }

 private:
  std::atomic<std::int64_t> ns_{std::chrono::nanoseconds(std::chrono::hours(1)).count()};
};

TEST_F(ClientTest, IdleTimeOutCutsSilenceButNotASteadyStream) {
  ManualClock clock;
  CurlTransport transport([&clock] { return clock.now(); });

  // Every event comes 150 ms after the one before: far longer than the
  // idle time-out in total, never silent for as long as it.
  auto steady = call("/paced");
  steady.idle_timeout = 200ms;
  std::mutex mu;
  std::condition_variable cv;
  int events = 0;
  bool ended = false;
  std::string body;
  std::optional<Kind> failure;
  std::thread reader([&] {
    try {
      auto s = transport.open(steady);
      while (auto block = s->next_block()) {
        std::lock_guard l(mu);
        body += *block;
        events = static_cast<int>(std::count(body.begin(), body.end(), '\n') / 2);
        cv.notify_all();
      }
    } catch (const HttpClientError& e) {
      std::lock_guard l(mu);
      failure = e.kind();
    }
    std::lock_guard l(mu);
    ended = true;
    cv.notify_all();
  });
  for (int i = 0; i < kPacedEvents; ++i) {
    release_event();
    std::unique_lock l(mu);
    cv.wait_for(l, 10s, [&] { return events > i || ended; });
    if (events <= i) {
      ADD_FAILURE() << "event " << i << " never arrived";
      break;
    }
    l.unlock();
    clock.advance(150ms);
  }
  for (int i = 0; i < kPacedEvents; ++i) release_event();  // a stalled producer ends
  reader.join();
  EXPECT_FALSE(failure.has_value());
  EXPECT_EQ(body.substr(0, 9), "data: 0\n\n");
  EXPECT_NE(body.find("data: 11\n\n"), std::string::npos);

  auto silent = call("/stall");
  silent.idle_timeout = 200ms;
  auto t = transport.open(silent);
  EXPECT_EQ(t->next_block().value_or(""), "data: first\n\n");
  clock.advance(201ms);
  try {
    t->next_block();
    FAIL() << "a silent stream must time out";
  } catch (const HttpClientError& e) {
    EXPECT_EQ(e.kind(), Kind::kTimeout);
  }
}

TEST_F(ClientTest, AStopEndsTheCallWhileItWaits) {
  // Waiting for a body held back and for a stream that has gone quiet:
  // neither would end before its time-out.
  struct Case {
    const char* name;
    const char* target;
    bool first_block;  // read before the wait
  };
  for (const Case& c : {Case{"body held after the head", "/head-first", false},
                        Case{"stream stalled after an event", "/stall", true}}) {
    SCOPED_TRACE(c.name);
    std::stop_source stop;
    auto stalled = call(c.target);
    stalled.idle_timeout = 60s;
    stalled.stop = stop.get_token();
    auto stream = transport_.open(stalled);
    if (c.first_block) {
      EXPECT_EQ(stream->next_block().value_or(""), "data: first\n\n");
    }
    std::thread stopper([&] {
      std::this_thread::sleep_for(50ms);
      stop.request_stop();
    });
    const auto asked = std::chrono::steady_clock::now();
    try {
      stream->next_block();
      ADD_FAILURE() << "a stopped call must not go on";
    } catch (const HttpClientError& e) {
      EXPECT_EQ(e.kind(), Kind::kCancelled);
    }
    stopper.join();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
  }

  // A stop requested before the call: the open itself is cancelled.
  std::stop_source stopped;
  stopped.request_stop();
  auto never = call("/json");
  never.stop = stopped.get_token();
  try {
    transport_.open(never);
    ADD_FAILURE() << "a stopped call was sent";
  } catch (const HttpClientError& e) {
    EXPECT_EQ(e.kind(), Kind::kCancelled);
  }
}

TEST_F(ClientTest, HeadIsKnownBeforeTheBodyArrives) {
  auto s = transport_.open(call("/head-first"));
  EXPECT_EQ(s->status(), 200);
  EXPECT_EQ(s->headers().get("x-kind").value_or(""), "stream");
  release_.open();
  EXPECT_EQ(s->read_all(100), "late body");
}

TEST_F(ClientTest, LinesAcrossRealBlocksAndACutTransfer) {
  auto s = transport_.open(call("/lines"));
  std::vector<std::string> lines;
  while (auto line = s->next_line(100)) lines.push_back(*line);
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "b", "c", "", "d"}));

  auto cut = transport_.open(call("/cut"));
  EXPECT_EQ(cut->next_block().value_or(""), "partial");
  try {
    cut->next_block();
    FAIL() << "a transfer cut before its end must not end normally";
  } catch (const HttpClientError& e) {
    EXPECT_EQ(e.kind(), Kind::kIncomplete);
  }
}

TEST_F(ClientTest, ConsumerStoppingEndsTheServersProducer) {
  auto s = transport_.open(call("/endless"));
  ASSERT_TRUE(s->next_block().has_value());
  s->close();
  EXPECT_FALSE(s->next_block().has_value());
  EXPECT_TRUE(cleaned_.wait());
}

TEST_F(ClientTest, UnsendableCallsAreRefusedBeforeAnythingIsSent) {
  struct Case {
    const char* name;
    std::string method;
    std::string url;
    std::vector<Header> headers;
    AllowedProtocols protocols;
  };
  std::string base = "http://127.0.0.1:" + port() + "/json";
  const Case cases[] = {
      {"CR LF in a value", "GET", base, {{"X-A", "a\r\nX-B: b"}}, AllowedProtocols::kHttpAndHttps},
      {"bare LF", "GET", base, {{"X-A", "a\nb"}}, AllowedProtocols::kHttpAndHttps},
      {"NUL", "GET", base, {{"X-A", std::string("a\0b", 3)}}, AllowedProtocols::kHttpAndHttps},
      {"other control character", "GET", base, {{"X-A", "a\x01"}}, AllowedProtocols::kHttpAndHttps},
      {"DEL", "GET", base, {{"X-A", "a\x7f"}}, AllowedProtocols::kHttpAndHttps},
      {"name with a blank", "GET", base, {{"X A", "v"}}, AllowedProtocols::kHttpAndHttps},
      {"method with a blank", "GE T", base, {}, AllowedProtocols::kHttpAndHttps},
      {"http on an https-only call", "GET", base, {}, AllowedProtocols::kHttpsOnly},
      {"another scheme",
       "GET",
       "ftp://127.0.0.1:" + port() + "/json",
       {},
       AllowedProtocols::kHttpAndHttps},
      {"not a URL", "GET", "http://exa mple.com/", {}, AllowedProtocols::kHttpAndHttps},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpCall hc;
    hc.method = c.method;
    hc.url = c.url;
    hc.headers = c.headers;
    hc.protocols = c.protocols;
    try {
      transport_.send(hc);
      ADD_FAILURE() << "sent";
    } catch (const HttpClientError& e) {
      EXPECT_EQ(e.kind(), Kind::kRefused);
    }
  }
  EXPECT_EQ(hits_.load(), 0);
}

TEST_F(ClientTest, AddressPolicyRefusesBlockedHostsAndPinsTheChecked) {
  std::vector<std::string> asked;
  auto resolver = [&](const std::string& host) -> std::vector<std::string> {
    asked.push_back(host);
    if (host == "two.test") return {"127.0.0.1", "10.1.2.3"};
    return {"127.0.0.1"};
  };
  auto loopback_blocked = [](std::string_view a) { return a.starts_with("127."); };
  auto private_blocked = [](std::string_view a) { return a.starts_with("10."); };

  struct Case {
    const char* name;
    std::string host;
    std::function<bool(std::string_view)> blocked;
    bool resolves;
  };
  const Case refused[] = {
      {"name resolving to loopback", "upstream.test", loopback_blocked, true},
      {"decimal IPv4 spelling", "2130706433", loopback_blocked, false},
      {"hex IPv4 spelling", "0x7f.1", loopback_blocked, false},
      {"short IPv4 spelling", "127.1", loopback_blocked, false},
      {"one blocked address among several", "two.test", private_blocked, true},
      {"no predicate fails closed", "upstream.test", nullptr, true},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    asked.clear();
    auto hc = call("/json");
    hc.url = "http://" + c.host + ":" + port() + "/json";
    hc.address_policy = AddressPolicy{c.blocked, resolver};
    try {
      transport_.send(hc);
      ADD_FAILURE() << "reached the host";
    } catch (const HttpClientError& e) {
      EXPECT_EQ(e.kind(), Kind::kBlockedAddress);
    }
    EXPECT_EQ(asked.size(), c.resolves ? 1u : 0u);
  }
  EXPECT_EQ(hits_.load(), 0);

  // A name that no DNS knows reaches the server only through the pinned,
  // checked address; the Host header still names the host.
  auto pinned = call("/echo", "PUT");
  pinned.url = "http://pinned.test:" + port() + "/echo";
  pinned.address_policy = AddressPolicy{private_blocked, resolver};
  auto a = transport_.send(pinned);
  EXPECT_EQ(a.body, "PUT|||pinned.test:" + port());
}

// What a caller checks before it stores a URL is what the transport checks
// at call time: numeric hosts stand for themselves, names go to the policy's
// resolver.
TEST(PolicyAddresses, NumericHostsSkipTheResolverAndNamesUseIt) {
  std::vector<std::string> asked;
  const AddressPolicy policy{
      .is_blocked = [](std::string_view) { return false; },
      .resolve = [&](const std::string& host) -> std::vector<std::string> {
        asked.push_back(host);
        if (host == "nowhere.test") return {};
        return {"203.0.113.9", "::ffff:10.0.0.1"};
      },
  };
  struct Case {
    const char* host;
    std::vector<std::string> addresses;
    bool resolver_asked;
  };
  const Case cases[] = {
      {"10.0.0.5", {"10.0.0.5"}, false},
      {"::1", {"::1"}, false},
      {"::ffff:127.0.0.1", {"::ffff:127.0.0.1"}, false},
      {"upstream.test", {"203.0.113.9", "::ffff:10.0.0.1"}, true},
      {"nowhere.test", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    asked.clear();
    EXPECT_EQ(policy_addresses(policy, c.host), c.addresses);
    EXPECT_EQ(asked.size(), c.resolver_asked ? 1u : 0u);
  }
  // Without a resolver of its own the system's answers: localhost is a
  // loopback address on every host the tests run on.
  const auto local = policy_addresses(AddressPolicy{}, "localhost");
  ASSERT_FALSE(local.empty());
  for (const auto& address : local)
    EXPECT_TRUE(address == "127.0.0.1" || address == "::1") << address;
}

TEST(HttpLines, SplitTable) {
  struct Case {
    const char* name;
    std::vector<std::string> blocks;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"LF", {"a\nb\n"}, {"a", "b"}},
      {"CRLF", {"a\r\nb\r\n"}, {"a", "b"}},
      {"CR", {"a\rb\r"}, {"a", "b"}},
      {"CRLF split between blocks", {"a\r", "\nb"}, {"a", "b"}},
      {"CR then an empty line", {"a\r\r\nb"}, {"a", "", "b"}},
      {"last line without terminator", {"a\nlast"}, {"a", "last"}},
      {"line over several blocks", {"da", "ta: x", "\n"}, {"data: x"}},
      {"empty lines kept", {"\n\n"}, {"", ""}},
      {"no body", {}, {}},
      {"empty blocks", {"", "a", "", "\n"}, {"a"}},
      {"CRLF split after lines of the block", {"x\ny\r", "\nz"}, {"x", "y", "z"}},
      {"line over blocks after lines", {"a\nb", "c", "d\ne"}, {"a", "bcd", "e"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedTransport t;
    t.push({.status = 200, .blocks = c.blocks});
    auto s = t.open(HttpCall{});
    std::vector<std::string> lines;
    while (auto line = s->next_line(16)) lines.push_back(*line);
    EXPECT_EQ(lines, c.lines);
  }
}

TEST(HttpLines, LineCapAndCutStreams) {
  struct Case {
    const char* name;
    std::vector<std::string> blocks;
    std::optional<Kind> fail_at_end;
    std::size_t good_lines;
    Kind error;
  };
  const Case cases[] = {
      {"terminated line over the cap", {"12345\n"}, std::nullopt, 0, Kind::kLineTooLong},
      {"unterminated line over the cap", {"123", "456"}, std::nullopt, 0, Kind::kLineTooLong},
      {"cut after a line", {"ok\npart"}, Kind::kIncomplete, 1, Kind::kIncomplete},
      {"over the cap after a line", {"ok\n123", "45"}, std::nullopt, 1, Kind::kLineTooLong},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedTransport t;
    t.push({.status = 200, .blocks = c.blocks, .fail_at_end = c.fail_at_end});
    auto s = t.open(HttpCall{});
    std::size_t good = 0;
    try {
      while (s->next_line(4)) ++good;
      ADD_FAILURE() << "ended normally";
    } catch (const HttpClientError& e) {
      EXPECT_EQ(e.kind(), c.error);
    }
    EXPECT_EQ(good, c.good_lines);
  }
  // Exactly at the cap is still a line.
  ScriptedTransport t;
  t.push({.status = 200, .blocks = {"1234\n"}});
  EXPECT_EQ(t.open(HttpCall{})->next_line(4).value_or(""), "1234");
}

// A fast peer hands over megabytes in one block; every line of it comes out
// in order, and what the lines leave is the rest of the body.
TEST(HttpLines, ManyLinesOfOneLargeBlockAndTheRestAfterThem) {
  const char* terminators[] = {"\n", "\r\n", "\r"};
  std::string block;
  std::vector<std::string> expected;
  for (int i = 0; i < 200'000; ++i) {
    expected.push_back("data: " + std::to_string(i));
    block += expected.back() + terminators[i % 3];
  }
  ScriptedTransport t;
  t.push({.status = 200, .blocks = {block + "tail", "\nafter"}});
  auto s = t.open(HttpCall{});
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < expected.size(); ++i) lines.push_back(s->next_line(64).value_or("?"));
  EXPECT_EQ(lines, expected);
  EXPECT_EQ(s->read_all(64), "tail\nafter");
}

TEST(ScriptedTransportTest, RecordsCallsAndPlaysFailures) {
  ScriptedTransport t;
  t.push({.status = 502, .blocks = {R"({"detail":"x"})"}});
  t.push({.fail_on_open = Kind::kTimeout});
  HttpCall c;
  c.url = "https://upstream.example/v1/chat";
  auto a = t.send(c);
  EXPECT_EQ(a.status, 502);
  EXPECT_EQ(a.body, R"({"detail":"x"})");
  try {
    t.send(c);
    FAIL();
  } catch (const HttpClientError& e) {
    EXPECT_EQ(e.kind(), Kind::kTimeout);
  }
  ASSERT_EQ(t.calls().size(), 2u);
  EXPECT_EQ(t.calls()[0].url, "https://upstream.example/v1/chat");
}

// ---- Calls whose body is read by events: on the transport's event loop,
// paused and resumed by their reader, with the same time-outs, stops, caps
// and address checks as calls read on demand, and no thread waiting on any
// of them.

// What a reading was told, as a test waits for it.
class Recorder final : public BodyEvents {
 public:
  // Refuses blocks while held (they come again after resume()).
  void hold(bool held) {
    std::lock_guard l(mu_);
    held_ = held;
  }
  bool on_block(std::string_view block) override {
    std::lock_guard l(mu_);
    if (held_) {
      ++refused_;
      cv_.notify_all();
      return false;
    }
    body_.append(block);
    ++blocks_;
    cv_.notify_all();
    return true;
  }
  void on_end(std::exception_ptr failure) override {
    std::lock_guard l(mu_);
    ++ends_;
    if (failure) {
      try {
        std::rethrow_exception(failure);
      } catch (const HttpClientError& e) {
        failure_ = e.kind();
      }
    }
    cv_.notify_all();
  }
  // Waits (bounded only for a failing test) until `done` holds.
  bool wait(const std::function<bool(const Recorder&)>& done, std::chrono::seconds limit = 10s) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, limit, [&] { return done(*this); });
  }
  std::string body() const {
    std::lock_guard l(mu_);
    return body_;
  }
  int ends() const {
    std::lock_guard l(mu_);
    return ends_;
  }
  int refused() const {
    std::lock_guard l(mu_);
    return refused_;
  }
  std::optional<Kind> failure() const {
    std::lock_guard l(mu_);
    return failure_;
  }

  // For wait(): called with mu_ held.
  std::size_t bytes_locked() const { return body_.size(); }
  int refused_locked() const { return refused_; }
  int ends_locked() const { return ends_; }
  int blocks_locked() const { return blocks_; }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string body_;
  bool held_ = false;
  int blocks_ = 0;
  int refused_ = 0;
  int ends_ = 0;
  std::optional<Kind> failure_;
};

// The same call, with its body to be read by events.
HttpCall evented(HttpCall c) {
  c.read_by_events = true;
  return c;
}

// A reader that takes nothing holds the transfer back: the server can only
// write what the socket buffers hold before its writes stall and its write
// time-out ends it, and the reading never buffers more than it was given.
TEST_F(ClientTest, AReaderThatTakesNothingHoldsThePeerBack) {
  auto recorder = std::make_shared<Recorder>();
  recorder->hold(true);
  // Far more than any socket buffer: 512 MiB.
  auto reading = read_by_events(transport_.open(evented(call("/pattern/8192"))), recorder);
  ASSERT_TRUE(recorder->wait([](const Recorder& r) { return r.refused_locked() >= 1; }));
  ASSERT_TRUE(pattern_done_.wait(30s)) << "the server's producer never stalled";
  EXPECT_LT(pattern_written_.load(), std::size_t{64} * 1024 * 1024);
  EXPECT_EQ(recorder->body(), "");
  EXPECT_EQ(recorder->refused(), 1) << "a held block is not offered again unasked";
  reading->close();
}

// Paused and resumed at every other block, the body still arrives whole and
// in order.
TEST_F(ClientTest, PausesAndResumesKeepEveryByteInOrder) {
  constexpr std::size_t kPieces = 64;  // 4 MiB
  auto recorder = std::make_shared<Recorder>();
  auto reading = read_by_events(
      transport_.open(evented(call("/pattern/" + std::to_string(kPieces)))), recorder);
  int resumed = 0;
  while (recorder->ends() == 0) {
    recorder->hold(true);
    if (!recorder->wait([&](const Recorder& r) {
          return r.refused_locked() > resumed || r.ends_locked() > 0;
        })) {
      FAIL() << "the reading neither offered a block nor ended";
    }
    ++resumed;
    recorder->hold(false);
    reading->resume();
  }
  EXPECT_EQ(recorder->ends(), 1);
  EXPECT_FALSE(recorder->failure().has_value())
      << "failed with kind " << static_cast<int>(recorder->failure().value_or(Kind::kRefused));
  const auto body = recorder->body();
  EXPECT_EQ(body.size(), kPieces * kPiece);
  EXPECT_TRUE(body == pattern(0, kPieces * kPiece)) << "the bytes came out of order";
  EXPECT_GT(resumed, 1);
}

// A listener that answers each call with the head and one event of a
// stream, then holds every connection open until released; one thread for
// all of them.
class ParkingServer {
 public:
  explicit ParkingServer(int expected) : expected_(expected) {
    listener_ = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    ::setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_.get(), 1024) != 0) {
      throw std::runtime_error("cannot listen");
    }
    socklen_t len = sizeof addr;
    ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~ParkingServer() {
    release_.open();
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  bool all_parked() { return parked_.wait(); }
  void release() { release_.open(); }

 private:
  void serve() {
    std::vector<UniqueFd> held;
    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n"
        "e\r\ndata: parked\n\n\r\n";
    while (static_cast<int>(held.size()) < expected_) {
      UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn) return;
      // The request head, read up to its blank line (the calls send no body).
      std::string request;
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const auto n = ::recv(conn.get(), buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
      ::send(conn.get(), head.data(), head.size(), MSG_NOSIGNAL);
      held.push_back(std::move(conn));
    }
    parked_.open();
    release_.wait(60s);
    const std::string end = "f\r\ndata: released\n\r\n0\r\n\r\n";
    for (auto& conn : held) ::send(conn.get(), end.data(), end.size(), MSG_NOSIGNAL);
  }

  int expected_;
  UniqueFd listener_;
  std::uint16_t port_ = 0;
  std::thread thread_;
  Gate parked_;
  Gate release_;
};

std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
    ++n;
  return n;
}

// Streams parked on a silent peer cost the process no thread each: the
// loop's own thread is all that is added, however many there are.
TEST(EventLoop, StreamsWaitingOnTheirPeerHoldNoThread) {
  constexpr int kStreams = 64;
  ParkingServer server(kStreams);
  CurlTransport transport;
  const std::size_t before = thread_count();
  std::vector<std::shared_ptr<Recorder>> recorders;
  std::vector<std::shared_ptr<BodyReading>> readings;
  for (int i = 0; i < kStreams; ++i) {
    HttpCall c;
    c.url = "http://127.0.0.1:" + std::to_string(server.port()) + "/events";
    c.protocols = AllowedProtocols::kHttpAndHttps;
    c.read_by_events = true;
    recorders.push_back(std::make_shared<Recorder>());
    readings.push_back(read_by_events(transport.open(c), recorders.back()));
  }
  ASSERT_TRUE(server.all_parked());
  for (auto& r : recorders) {
    ASSERT_TRUE(r->wait([](const Recorder& x) { return x.bytes_locked() > 0; }));
  }
  EXPECT_LE(thread_count(), before + 1) << "the event loop's thread, nothing per stream";
  server.release();
  for (auto& r : recorders) {
    ASSERT_TRUE(r->wait([](const Recorder& x) { return x.ends_locked() > 0; }));
    EXPECT_EQ(r->body(), "data: parked\n\ndata: released\n");
    EXPECT_FALSE(r->failure().has_value());
  }
}

// The idle time-out ends a reading its peer left silent, but never one its
// reader holds back; a stop ends it at once.
TEST_F(ClientTest, SilenceTimesOutUnlessTheReaderHoldsItBackAndAStopEndsIt) {
  ManualClock clock;
  CurlTransport transport([&clock] { return clock.now(); });
  auto silent_call = evented(call("/stall"));
  silent_call.idle_timeout = 200ms;

  auto held = std::make_shared<Recorder>();
  held->hold(true);
  auto held_reading = read_by_events(transport.open(silent_call), held);
  ASSERT_TRUE(held->wait([](const Recorder& r) { return r.refused_locked() == 1; }));

  auto silent = std::make_shared<Recorder>();
  auto silent_reading = read_by_events(transport.open(silent_call), silent);
  ASSERT_TRUE(silent->wait([](const Recorder& r) { return r.blocks_locked() == 1; }));
  clock.advance(1s);
  ASSERT_TRUE(silent->wait([](const Recorder& r) { return r.ends_locked() == 1; }));
  EXPECT_EQ(silent->failure(), Kind::kTimeout);
  // The loop has passed over the held reading since: one more call through
  // it comes after that pass.
  transport.open(evented(call("/json")))->read_all(100);
  EXPECT_EQ(held->ends(), 0);
  held->hold(false);
  held_reading->resume();
  ASSERT_TRUE(held->wait([](const Recorder& r) { return r.blocks_locked() == 1; }));
  EXPECT_EQ(held->body(), "data: first\n\n");
  EXPECT_EQ(held->ends(), 0);

  std::stop_source stop;
  auto stoppable = evented(call("/stall"));
  stoppable.stop = stop.get_token();
  auto stopped = std::make_shared<Recorder>();
  auto stopped_reading = read_by_events(transport_.open(stoppable), stopped);
  ASSERT_TRUE(stopped->wait([](const Recorder& r) { return r.blocks_locked() == 1; }));
  stop.request_stop();
  ASSERT_TRUE(stopped->wait([](const Recorder& r) { return r.ends_locked() == 1; }));
  EXPECT_EQ(stopped->failure(), Kind::kCancelled);
}

// A transfer's idle time-out is a deadline of its own: the loop's first turn
// after the clock passes it ends the transfer, with no periodic look over
// every transfer to wait for, and no turn before then does. A call through
// the loop is such a turn, and whatever that turn ends ends before the call
// has its head.
TEST_F(ClientTest, TheLoopsTurnAfterTheDeadlineEndsASilentTransfer) {
  ManualClock clock;
  CurlTransport transport([&clock] { return clock.now(); });
  auto silent_call = evented(call("/stall"));
  silent_call.idle_timeout = 200ms;
  auto silent = std::make_shared<Recorder>();
  auto reading = read_by_events(transport.open(silent_call), silent);
  ASSERT_TRUE(silent->wait([](const Recorder& r) { return r.blocks_locked() == 1; }));

  // Silent for exactly the time-out: not longer than it.
  clock.advance(200ms);
  transport.open(evented(call("/json")))->read_all(100);
  EXPECT_EQ(silent->ends(), 0);

  clock.advance(800ms);
  transport.open(evented(call("/json")))->read_all(100);
  EXPECT_EQ(silent->ends(), 1);
  EXPECT_EQ(silent->failure(), Kind::kTimeout);
}

// What a call read by events meets before and at the end of its body is
// what a call read on demand meets: the same refusals at open, the same
// pinned address, the same cut.
TEST_F(ClientTest, RefusalsPinningAndCutsAreThoseOfCallsReadOnDemand) {
  auto loopback_blocked = [](std::string_view a) { return a.starts_with("127."); };
  auto private_blocked = [](std::string_view a) { return a.starts_with("10."); };
  auto to_loopback = [](const std::string&) { return std::vector<std::string>{"127.0.0.1"}; };
  struct Case {
    const char* name;
    std::function<void(HttpCall&)> shape;
    Kind kind;
  };
  const Case refused[] = {
      {"a blocked address",
       [&](HttpCall& c) {
         c.url = "http://upstream.test:" + port() + "/json";
         c.address_policy = AddressPolicy{loopback_blocked, to_loopback};
       },
       Kind::kBlockedAddress},
      {"a scheme not allowed", [](HttpCall& c) { c.protocols = AllowedProtocols::kHttpsOnly; },
       Kind::kRefused},
      {"nobody listening", [](HttpCall& c) { c.url = "http://127.0.0.1:1/json"; }, Kind::kConnect},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    auto hc = evented(call("/json"));
    c.shape(hc);
    try {
      transport_.open(hc);
      ADD_FAILURE() << "the call was made";
    } catch (const HttpClientError& e) {
      EXPECT_EQ(e.kind(), c.kind);
    }
  }

  auto pinned = evented(call("/echo", "PUT"));
  pinned.url = "http://pinned.test:" + port() + "/echo";
  pinned.body = "sent";
  pinned.address_policy = AddressPolicy{private_blocked, to_loopback};
  auto answer = transport_.open(pinned);
  EXPECT_EQ(answer->status(), 200);
  EXPECT_EQ(answer->read_all(100), "PUT||sent|pinned.test:" + port());

  auto cut = std::make_shared<Recorder>();
  auto reading = read_by_events(transport_.open(evented(call("/cut"))), cut);
  ASSERT_TRUE(cut->wait([](const Recorder& r) { return r.ends_locked() == 1; }));
  EXPECT_EQ(cut->body(), "partial");
  EXPECT_EQ(cut->failure(), Kind::kIncomplete);
}

// Lines read before the hand-over and after it split as one reader would
// split them, even where a CRLF straddles it.
TEST_F(ClientTest, LinesGoOnAcrossTheHandOver) {
  for (const bool take_lines : {true, false}) {
    SCOPED_TRACE(take_lines ? "the reader takes the lines" : "the bytes are handed on");
    auto stream = transport_.open(evented(call("/lines")));
    ASSERT_EQ(stream->next_line(100).value_or("?"), "a");
    LineSplitter lines = take_lines ? stream->take_lines() : LineSplitter{};
    auto recorder = std::make_shared<Recorder>();
    auto reading = read_by_events(std::move(stream), recorder);
    ASSERT_TRUE(recorder->wait([](const Recorder& r) { return r.ends_locked() == 1; }));
    lines.feed(recorder->body());
    std::vector<std::string> rest;
    while (auto line = lines.next(100)) rest.push_back(*line);
    if (auto last = lines.last(100)) rest.push_back(*last);
    EXPECT_EQ(rest, (std::vector<std::string>{"b", "c", "", "d"}));
  }
}

// Closing ends the peer's transfer and nothing more is told; a call read
// on demand from the loop sees the same body as one read by events.
TEST_F(ClientTest, CloseLetsThePeerGoAndPullingFromTheLoopStillWorks) {
  auto recorder = std::make_shared<Recorder>();
  auto reading = read_by_events(transport_.open(evented(call("/pattern/8192"))), recorder);
  ASSERT_TRUE(recorder->wait([](const Recorder& r) { return r.blocks_locked() >= 1; }));
  reading->close();
  ASSERT_TRUE(pattern_done_.wait()) << "the server still writes to a reader that left";
  EXPECT_LT(pattern_written_.load(), std::size_t{8192} * kPiece);
  EXPECT_EQ(recorder->ends(), 0);

  auto pulled = transport_.open(evented(call("/pattern/16")));
  EXPECT_TRUE(pulled->read_all(std::size_t{16} * kPiece) == pattern(0, 16 * kPiece));
}

// Answers with no loop of their own (scripted ones here) are read by
// events all the same, on a thread of the reading's own.
TEST(ScriptedEvents, ScriptedAnswersAreReadByEventsToo) {
  ScriptedTransport transport;
  transport.push({.status = 200, .headers = {}, .blocks = {"one ", "two"}});
  transport.push({.status = 200,
                  .headers = {},
                  .blocks = {"cut"},
                  .fail_on_open = std::nullopt,
                  .fail_at_end = Kind::kIncomplete});
  struct Case {
    const char* body;
    std::optional<Kind> failure;
  };
  for (const Case& c : {Case{"one two", std::nullopt}, Case{"cut", Kind::kIncomplete}}) {
    SCOPED_TRACE(c.body);
    auto recorder = std::make_shared<Recorder>();
    auto reading = read_by_events(transport.open(HttpCall{}), recorder);
    ASSERT_TRUE(recorder->wait([](const Recorder& r) { return r.ends_locked() == 1; }));
    EXPECT_EQ(recorder->body(), c.body);
    EXPECT_EQ(recorder->failure(), c.failure);
  }
}

}  // namespace
}  // namespace tessaron::platform
