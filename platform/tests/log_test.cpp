/*
 * Follows log records from the formatting of a single line to the entries that the HTTP code
 * writes. The first tests format records directly and drive a Logger with a memory sink and a
 * counting clock. Two more send long lines through a real pipe to see that FdLogSink keeps lines
 * whole and does not hold up other threads. The rest give a Router a logger, cause failures in a
 * handler, a stop hook and a server stop, and read the records back from the memory sink.
 */
#include "platform/log.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <thread>

#include "platform/http.hpp"
#include "platform/http_client.hpp"
#include "platform/http_server.hpp"

namespace tessaron::platform {
namespace {

using namespace std::chrono_literals;

// 2024-05-01T12:00:00.123Z: 19844 days after the epoch, plus 12 hours.
constexpr std::int64_t kNoonMay2024 = 19844LL * 86400 * 1000 + 12LL * 3600 * 1000 + 123;

TEST(LogLine, FieldsTypesAndOddInputInOneLine) {
  struct Case {
    const char* name;
    LogRecord record;
    const char* line;
  };
  // A key already in the line gets underscores until it is free: the fields level, kind, kind,
  // level come out as level_, kind, kind_, level__, because the fixed level was there first. Time
  // is split by rounding down, not towards zero, so -1 ms is the last second of 1969 plus 999 ms.
  // Invalid bytes are replaced one by one, which is why c0 af gives two replacement characters.
  const Case cases[] = {
      {"time, level and the fixed keys come first",
       {kNoonMay2024, LogLevel::info, "access", "request_done", {}},
       R"({"ts":"2024-05-01T12:00:00.123Z","level":"info","channel":"access","event":"request_done"})"},
      {"every field kind, in the caller's order",
       {0,
        LogLevel::warning,
        "server",
        "e",
        {{"text", "GET"},
         {"negative", -42},
         {"largest", std::numeric_limits<std::uint64_t>::max()},
         {"flag", true},
         {"ratio", 0.5}}},
       R"({"ts":"1970-01-01T00:00:00.000Z","level":"warning","channel":"server","event":"e",)"
       R"("text":"GET","negative":-42,"largest":18446744073709551615,"flag":true,"ratio":0.5})"},
      {"every part of the time in its place",
       {1953229737006, LogLevel::info, "c", "e", {}},
       R"({"ts":"2031-11-23T19:48:57.006Z","level":"info","channel":"c","event":"e"})"},
      {"past the year 9999 the year takes five digits",
       {253402300799999 + 1, LogLevel::info, "c", "e", {}},
       R"({"ts":"10000-01-01T00:00:00.000Z","level":"info","channel":"c","event":"e"})"},
      {"a time before the epoch still has its milliseconds",
       {-1, LogLevel::debug, "c", "e", {}},
       R"({"ts":"1969-12-31T23:59:59.999Z","level":"debug","channel":"c","event":"e"})"},
      {"a repeated or reserved key never replaces what came before",
       {0, LogLevel::error, "c", "e", {{"level", "x"}, {"kind", 1}, {"kind", 2}, {"level", "y"}}},
       R"({"ts":"1970-01-01T00:00:00.000Z","level":"error","channel":"c","event":"e",)"
       R"("level_":"x","kind":1,"kind_":2,"level__":"y"})"},
      {"bytes that are not UTF-8 are replaced, a line break escaped",
       {0, LogLevel::info, "c", "e\xff", {{"path", "/a\xc0\xaf\nb"}}},
       "{\"ts\":\"1970-01-01T00:00:00.000Z\",\"level\":\"info\",\"channel\":\"c\","
       "\"event\":\"e\xEF\xBF\xBD\",\"path\":\"/a\xEF\xBF\xBD\xEF\xBF\xBD\\nb\"}"},
      {"a number that JSON cannot hold is written as null",
       {0, LogLevel::info, "c", "e", {{"rate", std::numeric_limits<double>::quiet_NaN()}}},
       R"({"ts":"1970-01-01T00:00:00.000Z","level":"info","channel":"c","event":"e","rate":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(format_log_line(c.record), c.line);
  }
}

// Fails on each write, to show that Logger keeps a sink's exception away from the code that logs.
class ThrowingSink final : public LogSink {
 public:
  void write(const LogRecord&) override { throw std::runtime_error("disk full"); }
};

TEST(Logger, ChannelsLevelsClockAndFailingSinks) {
  auto sink = std::make_shared<MemoryLogSink>();
  std::int64_t now = 1000;
  // The clock moves on with each reading, so the times show when it was read: the first kept
  // record has 1000, which means the dropped debug call before it never asked for the time.
  Logger logger(sink, [&now] { return now++; });
  auto server = logger.channel(std::string(kServerLogChannel));
  auto access = logger.channel(std::string(kAccessLogChannel));

  server.debug("below_the_minimum", {{"n", 1}});
  server.error("stop_hook_failed", {{"kind", "std::runtime_error"}});
  access.info("request_done", {{"method", "GET"}, {"status", 200}});
  logger.log(LogLevel::warning, "other", "plain");

  auto records = sink->records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].unix_ms, 1000);
  EXPECT_EQ(records[0].level, LogLevel::error);
  EXPECT_EQ(records[0].channel, "server");
  EXPECT_EQ(records[0].event, "stop_hook_failed");
  ASSERT_EQ(records[0].fields.size(), 1u);
  EXPECT_EQ(records[0].fields[0].key, "kind");
  EXPECT_EQ(std::get<std::string>(records[0].fields[0].value), "std::runtime_error");

  EXPECT_EQ(records[1].unix_ms, 1001);
  EXPECT_EQ(records[1].channel, "access");
  EXPECT_EQ(format_log_line(records[1]),
            R"({"ts":"1970-01-01T00:00:01.001Z","level":"info","channel":"access",)"
            R"("event":"request_done","method":"GET","status":200})");
  EXPECT_EQ(records[2].level, LogLevel::warning);
  EXPECT_EQ(records[2].channel, "other");

  // This logger shares the sink, which already holds three records, but has its own minimum level.
  // Its debug record is therefore the fourth, while the first logger still refuses debug.
  Logger verbose(
      sink, [] { return std::int64_t{0}; }, LogLevel::debug);
  EXPECT_TRUE(verbose.enabled(LogLevel::debug));
  EXPECT_FALSE(logger.enabled(LogLevel::debug));
  verbose.channel("c").debug("kept");
  EXPECT_EQ(sink->records().size(), 4u);

  Logger failing(std::make_shared<ThrowingSink>());
  EXPECT_NO_THROW(failing.channel("c").error("lost"));

  // Every logger of the process that writes to standard error shares one lock.
  EXPECT_EQ(stderr_log_sink(), stderr_log_sink());
}

// A thread that appends what `fd` delivers to `into` until its writing end
// is closed.
std::thread read_until_closed(int fd, std::string& into) {
  // The string is shared by reference without a lock, so the caller must keep it alive and look at
  // it only after joining the thread.
  return std::thread([fd, &into] {
    char buf[65536];
    while (true) {
      auto n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      into.append(buf, static_cast<std::size_t>(n));
    }
  });
}

// While one line waits on a destination that takes nothing, other threads
// that log return at once; their lines follow it, whole and in order, once
// the destination reads again.
TEST(FdLogSink, ThreadsDoNotWaitBehindAWriteInProgress) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // With a pipe of about 4096 bytes and nobody reading, the 65536-byte filler cannot fit, so the
  // write of the large line has to block.
  ASSERT_GT(::fcntl(fds[1], F_SETPIPE_SZ, 4096), 0);
  Logger logger(std::make_shared<FdLogSink>(fds[1]));
  const std::string filler(64 * 1024, 'x');
  auto blocked = std::async(std::launch::async, [&] {
    logger.log(LogLevel::info, "server", "large", {{"filler", filler}});
  });
  // The pipe is full once the large line's write is under way.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int queued = 0;
  while (std::chrono::steady_clock::now() < until) {
    ::ioctl(fds[0], FIONREAD, &queued);
    // FIONREAD gives the number of bytes waiting in the pipe; 4096 of them show that the large
    // write has begun and has not been drained.
    if (queued >= 4096) break;
    std::this_thread::yield();
  }
  ASSERT_GE(queued, 4096);
  constexpr int kSmall = 50;
  auto small = std::async(std::launch::async, [&] {
    for (int i = 0; i < kSmall; ++i) logger.log(LogLevel::info, "access", "small", {{"seq", i}});
  });
  // Nothing reads the pipe yet, so the 50 calls can finish only if they leave their lines behind
  // without waiting for the blocked write.
  EXPECT_EQ(small.wait_for(std::chrono::seconds(5)), std::future_status::ready)
      << "a logging thread waited for another's write";

  std::string received;
  std::thread reader = read_until_closed(fds[0], received);
  // The order matters: both tasks must return before the writing end closes, the close gives the
  // reader its end of file, and only after the join may the received text be read.
  blocked.get();
  small.get();
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);

  std::vector<nlohmann::json> lines;
  std::size_t start = 0;
  while (start < received.size()) {
    auto end = received.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    // With exceptions turned off, a damaged line parses to a discarded value, which the next
    // assertion reports.
    lines.push_back(nlohmann::json::parse(received.substr(start, end - start), nullptr, false));
    ASSERT_FALSE(lines.back().is_discarded()) << "a line was cut or mixed with another";
    start = end + 1;
  }
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kSmall + 1));
  // The large line was under way before the others were logged, so it stands at index 0, and seq 0
  // to 49 follow at indexes 1 to 50.
  EXPECT_EQ(lines[0]["filler"], filler);
  for (int i = 0; i < kSmall; ++i) EXPECT_EQ(lines[i + 1]["seq"], i);
}

// Lines longer than a pipe's atomic write size, from several threads at once,
// arrive whole and each exactly once.
TEST(FdLogSink, LinesFromManyThreadsStayWhole) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string received;
  std::thread reader = read_until_closed(fds[0], received);
  constexpr int kThreads = 8;
  constexpr int kPerThread = 200;
  // On Linux a pipe write is atomic only up to 4096 bytes. At 10000 the kernel may interleave the
  // writes of several threads, so the sink itself has to keep them apart.
  const std::string filler(10000, 'x');
  {
    Logger logger(std::make_shared<FdLogSink>(fds[1]));
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&, t] {
        for (int i = 0; i < kPerThread; ++i) {
          logger.log(LogLevel::info, "server", "busy",
                     {{"thread", t}, {"seq", i}, {"filler", filler}});
        }
      });
    }
    // The writers use the logger by reference, so they are joined before it goes out of scope, and
    // the descriptor is closed only after that.
    for (auto& w : writers) w.join();
  }
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);

  ASSERT_FALSE(received.empty());
  EXPECT_EQ(received.back(), '\n');
  std::set<std::pair<int, int>> seen;
  std::size_t start = 0;
  while (start < received.size()) {
    auto end = received.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    auto line = nlohmann::json::parse(received.substr(start, end - start), nullptr, false);
    ASSERT_FALSE(line.is_discarded()) << "a line was cut or mixed with another";
    EXPECT_EQ(line["filler"], filler);
    // A pair seen before makes emplace return false, so a repeated line fails here. A lost one
    // shows in the size check below, which expects 8 * 200 = 1600 pairs.
    EXPECT_TRUE(seen.emplace(line["thread"].get<int>(), line["seq"].get<int>()).second);
    start = end + 1;
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kPerThread));
}

// An exception type whose message quotes the input, as a parser's would.
class NoteRejected : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::string all_lines(const MemoryLogSink& sink) {
  std::string out;
  for (const auto& r : sink.records()) out += format_log_line(r) + "\n";
  return out;
}

// Meant for text fields only: std::get throws if the value has another type. A missing key gives a
// marker that fails the caller's comparison with a readable message.
std::string field_text(const LogRecord& record, std::string_view key) {
  for (const auto& f : record.fields) {
    if (f.key == key) return std::get<std::string>(f.value);
  }
  return "<missing>";
}

TEST(HttpLogging, UnhandledErrorNamesKindMethodAndRouteButNotItsText) {
  auto sink = std::make_shared<MemoryLogSink>();
  Router router;
  router.set_logger(Logger(sink));
  // The exception's message carries both the request body and the account id from the path, so the
  // searches at the end would find either one if that text reached the log.
  router.post("/accounts/{account_id}/notes", [](Request& req) -> Response {
    throw NoteRejected("bad note: " + req.body() + " for " + req.param("account_id"));
  });
  HttpServer server(router, {});
  server.start();

  CurlTransport client;
  HttpCall call;
  call.method = "POST";
  call.url = "http://127.0.0.1:" + std::to_string(server.port()) + "/accounts/acct-7731/notes";
  call.body = "hunter2-in-the-body";
  call.protocols = AllowedProtocols::kHttpAndHttps;
  auto answer = client.send(call);
  server.stop();

  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(answer.body, R"({"detail":"Internal Server Error"})");
  auto records = sink->records();
  ASSERT_EQ(records.size(), 1u) << all_lines(*sink);
  EXPECT_EQ(records[0].level, LogLevel::error);
  EXPECT_EQ(records[0].channel, kServerLogChannel);
  EXPECT_EQ(records[0].event, "http_unhandled_error");
  EXPECT_EQ(field_text(records[0], "method"), "POST");
  // The route is logged as its template, not as the requested path, which keeps the account id out
  // of the line.
  EXPECT_EQ(field_text(records[0], "route"), "/accounts/{account_id}/notes");
  EXPECT_EQ(field_text(records[0], "kind"),
            "tessaron::platform::(anonymous namespace)::NoteRejected");
  std::string lines = all_lines(*sink);
  EXPECT_EQ(lines.find("hunter2"), std::string::npos) << lines;
  EXPECT_EQ(lines.find("acct-7731"), std::string::npos) << lines;
  EXPECT_EQ(lines.find("bad note"), std::string::npos) << lines;
}

TEST(HttpLogging, FailingStopHookIsLoggedAndTheOthersStillRun) {
  auto sink = std::make_shared<MemoryLogSink>();
  Router router;
  router.set_logger(Logger(sink));
  bool first_ran = false;
  router.on_stop([&] { first_ran = true; });
  // run_stop_hooks has to keep this exception to itself, since one that escaped would end the test
  // before its checks. The message holds a key name that must not appear in the log.
  router.on_stop([] { throw std::logic_error("release failed for key k-123"); });
  router.run_stop_hooks();

  EXPECT_TRUE(first_ran);
  auto records = sink->records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, LogLevel::error);
  EXPECT_EQ(records[0].channel, kServerLogChannel);
  EXPECT_EQ(records[0].event, "http_stop_hook_failed");
  EXPECT_EQ(field_text(records[0], "kind"), "std::logic_error");
  EXPECT_EQ(all_lines(*sink).find("k-123"), std::string::npos);
}

TEST(HttpLogging, StopReportsHandlersLeftRunning) {
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool entered = false;
    bool released = false;
  };
  // The handler can outlive this test, so it holds its own shared pointer, which keeps the mutex
  // and the condition variable alive for it.
  auto shared = std::make_shared<Shared>();
  auto sink = std::make_shared<MemoryLogSink>();
  // The handler left running still passes through the router after this
  // test returns, so the router lives until the process ends.
  Router& router = *new Router;
  router.set_logger(Logger(sink));
  router.get("/stuck", [shared](Request&) {
    std::unique_lock lock(shared->mu);
    shared->entered = true;
    shared->cv.notify_all();
    // Waiting gives up the lock, so the test can take it to see `entered` and to set `released`.
    // The limit of 10 seconds lets the handler end even if the release never comes.
    shared->cv.wait_for(lock, 10s, [&] { return shared->released; });
    return Response::text("late");
  });
  ServerOptions options;
  // With both limits at zero, stop() gives the handler no time to finish, so it is still running
  // when the threads are counted.
  options.stop_grace = 0ms;
  options.stop_join_limit = 0ms;
  HttpServer server(router, options);
  server.start();

  std::thread client([port = server.port()] {
    CurlTransport transport;
    HttpCall call;
    call.url = "http://127.0.0.1:" + std::to_string(port) + "/stuck";
    call.protocols = AllowedProtocols::kHttpAndHttps;
    try {
      transport.send(call);
    } catch (const HttpClientError&) {
      // The server cuts the connection when it stops.
    }
  });
  {
    std::unique_lock lock(shared->mu);
    // A stop before the request reached the handler might find no thread at work, so the test
    // waits until the handler reports that it is inside.
    ASSERT_TRUE(shared->cv.wait_for(lock, 10s, [&] { return shared->entered; }));
  }
  server.stop();
  {
    // The release comes only after stop() has returned; any earlier, the handler could finish and
    // would not be counted.
    std::lock_guard lock(shared->mu);
    shared->released = true;
    shared->cv.notify_all();
  }
  client.join();

  auto records = sink->records();
  ASSERT_EQ(records.size(), 1u) << all_lines(*sink);
  EXPECT_EQ(records[0].level, LogLevel::warning);
  EXPECT_EQ(records[0].channel, kServerLogChannel);
  EXPECT_EQ(records[0].event, "http_server_stop_left_running");
  ASSERT_EQ(records[0].fields.size(), 1u);
  EXPECT_EQ(records[0].fields[0].key, "threads");
  // Idle workers that had no time to wake up are counted too.
  EXPECT_GE(std::get<std::uint64_t>(records[0].fields[0].value), 1u);
}

}  // namespace
}  // namespace tessaron::platform
