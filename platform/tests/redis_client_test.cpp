// The Redis client against a real redis-server: URL forms, byte-exact values,
// typed replies, error replies, the pool under threads, credentials,
// a restarted server, time-outs and scripts.

#include "platform/redis_client.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <numeric>
#include <optional>
#include <thread>

#include "platform/unique_fd.hpp"
#include "test_support/redis_server.hpp"

namespace tessaron::platform {
namespace {

using testing::RedisServer;
using RedisKind = RedisError::Kind;
using Transport = RedisUrl::Transport;

// What failed and how, with the texts that must stay out of the message.
void expect_redis_error(const std::function<void()>& call, RedisKind kind,
                        const std::vector<std::string>& absent_texts) {
  try {
    call();
    ADD_FAILURE() << "no RedisError";
  } catch (const RedisError& e) {
    EXPECT_EQ(e.kind(), kind) << e.what();
    for (const auto& text : absent_texts) {
      EXPECT_EQ(std::string(e.what()).find(text), std::string::npos) << e.what();
    }
  }
}

// ---- URLs ----

TEST(RedisUrlParse, ValidFormsGiveTheirParts) {
  struct Case {
    const char* name;
    std::string url;
    Transport transport;
    std::string host;
    std::uint16_t port;
    std::string socket_path;
    std::optional<std::string> user;
    std::optional<std::string> password;
    int db;
  };
  const Case cases[] = {
      {"bare host, default port and database", "redis://localhost", Transport::kTcp, "localhost",
       6379, "", std::nullopt, std::nullopt, 0},
      {"port and database", "redis://127.0.0.1:6380/3", Transport::kTcp, "127.0.0.1", 6380, "",
       std::nullopt, std::nullopt, 3},
      {"empty path is database 0", "redis://cache/", Transport::kTcp, "cache", 6379, "",
       std::nullopt, std::nullopt, 0},
      {"password without user", "redis://:s3cret@cache.internal:6379/0", Transport::kTcp,
       "cache.internal", 6379, "", std::nullopt, "s3cret", 0},
      {"user and password", "redis://alice:s3cret@cache/2", Transport::kTcp, "cache", 6379, "",
       "alice", "s3cret", 2},
      {"user alone sends no password", "redis://alice@cache", Transport::kTcp, "cache", 6379, "",
       "alice", std::nullopt, 0},
      {"empty password is none", "redis://alice:@cache", Transport::kTcp, "cache", 6379, "",
       "alice", std::nullopt, 0},
      {"escaped password", "redis://:p%40ss%3Aw%2Fd@host", Transport::kTcp, "host", 6379, "",
       std::nullopt, "p@ss:w/d", 0},
      {"the last @ ends the password", "redis://:p@ss@host:7000", Transport::kTcp, "host", 7000, "",
       std::nullopt, "p@ss", 0},
      {"bracketed IPv6", "redis://[::1]:7000/1", Transport::kTcp, "::1", 7000, "", std::nullopt,
       std::nullopt, 1},
      {"scheme in capitals", "REDIS://Host", Transport::kTcp, "Host", 6379, "", std::nullopt,
       std::nullopt, 0},
      {"unix socket", "unix:///run/redis/redis.sock", Transport::kUnix, "", 6379,
       "/run/redis/redis.sock", std::nullopt, std::nullopt, 0},
      {"unix with database and escaped password", "unix:///tmp/r%20s.sock?db=4&password=pw%26x",
       Transport::kUnix, "", 6379, "/tmp/r s.sock", std::nullopt, "pw&x", 4},
      {"unix password first", "unix:///tmp/r.sock?password=s3cret&db=1", Transport::kUnix, "", 6379,
       "/tmp/r.sock", std::nullopt, "s3cret", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_redis_url(c.url);
    EXPECT_EQ(parsed.transport, c.transport);
    EXPECT_EQ(parsed.host, c.host);
    EXPECT_EQ(parsed.port, c.port);
    EXPECT_EQ(parsed.socket_path, c.socket_path);
    EXPECT_EQ(parsed.user, c.user);
    EXPECT_EQ(parsed.password, c.password);
    EXPECT_EQ(parsed.db, c.db);
  }
}

TEST(RedisUrlParse, InvalidFormsFailWithoutQuotingTheUrl) {
  const std::string secret = "hunter2pw";
  struct Case {
    const char* name;
    std::string url;
  };
  const Case cases[] = {
      {"empty", ""},
      {"no scheme separator", "redis//:" + secret + "@host"},
      {"another scheme", "http://:" + secret + "@host"},
      {"no host", "redis://:" + secret + "@"},
      {"no host before the port", "redis://:" + secret + "@:6379"},
      {"port 0", "redis://:" + secret + "@host:0"},
      {"port too large", "redis://:" + secret + "@host:65536"},
      {"port not a number", "redis://:" + secret + "@host:12ab"},
      {"empty port", "redis://:" + secret + "@host:"},
      {"database not a number", "redis://:" + secret + "@host/x"},
      {"negative database", "redis://:" + secret + "@host/-1"},
      {"database with a further path", "redis://:" + secret + "@host/1/2"},
      {"query on a TCP URL", "redis://:" + secret + "@host?db=1"},
      {"fragment", "redis://:" + secret + "@host#top"},
      {"space in the host", "redis://:" + secret + "@ho st"},
      {"line break", "redis://:" + secret + "@host\r\n"},
      {"bad percent-escape", "redis://:" + secret + "%zz@host"},
      {"cut percent-escape", "redis://:" + secret + "@host%4"},
      {"unclosed IPv6 bracket", "redis://:" + secret + "@[::1"},
      {"text after the IPv6 bracket", "redis://:" + secret + "@[::1]x"},
      {"unix without a path", "unix://"},
      {"unix with an authority", "unix://host/tmp/r.sock?password=" + secret},
      {"unix database not a number", "unix:///tmp/r.sock?db=x&password=" + secret},
      {"unix unknown parameter", "unix:///tmp/r.sock?password=" + secret + "&token=1"},
      {"unix repeated parameter", "unix:///tmp/r.sock?password=" + secret + "&password=other"},
      {"unix parameter without value", "unix:///tmp/r.sock?password=" + secret + "&db"},
      {"unix NUL in the path", "unix:///tmp/r%00.sock?password=" + secret},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> absent{secret};
    if (!c.url.empty()) absent.push_back(c.url);
    expect_redis_error([&] { parse_redis_url(c.url); }, RedisKind::kInvalidUrl, absent);
  }
}

TEST(RedisUrlParse, TlsUrlIsUnavailableInThisBuild) {
  try {
    RedisClient::connect("rediss://:hunter2pw@cache:6380/0");
    ADD_FAILURE() << "rediss:// accepted";
  } catch (const RedisUnavailable& e) {
    EXPECT_STREQ(e.what(), "client unavailable");
  }
}

// ---- against the shared server ----

std::unique_ptr<RedisClient> shared_client(const RedisOptions& options = {}) {
  return RedisClient::connect(RedisServer::shared().url(), options);
}

// The reply as text: type and value, arrays in brackets.
std::string describe(const RedisReply& reply) {
  switch (reply.type) {
    case RedisReply::Type::kNil:
      return "nil";
    case RedisReply::Type::kInteger:
      return "int:" + std::to_string(reply.integer);
    case RedisReply::Type::kString:
      return "str:" + reply.bytes;
    case RedisReply::Type::kStatus:
      return "status:" + reply.bytes;
    case RedisReply::Type::kArray: {
      std::string out = "[";
      for (std::size_t i = 0; i < reply.elements.size(); ++i) {
        out += (i ? ", " : "") + describe(reply.elements[i]);
      }
      return out + "]";
    }
  }
  return "?";
}

TEST(RedisClient, RepliesKeepTheirTypes) {
  auto client = shared_client();
  const auto prefix = RedisServer::key_prefix();
  const auto list = prefix + ":list";
  struct Case {
    std::vector<std::string> command;
    std::string expected;
  };
  const Case cases[] = {
      {{"PING"}, "status:PONG"},
      {{"SET", prefix + ":k", "v"}, "status:OK"},
      {{"GET", prefix + ":k"}, "str:v"},
      {{"GET", prefix + ":missing"}, "nil"},
      {{"RPUSH", list, "a", "", "c"}, "int:3"},
      {{"LRANGE", list, "0", "-1"}, "[str:a, str:, str:c]"},
      {{"LRANGE", prefix + ":missing", "0", "-1"}, "[]"},
      {{"EVAL", "return {1, 'x', {2, {}}, false}", "0"}, "[int:1, str:x, [int:2, []], nil]"},
      {{"EVAL", "return redis.status_reply('FINE')", "0"}, "status:FINE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command.front() + " " + c.expected);
    EXPECT_EQ(describe(client->command(c.command)), c.expected);
  }
}

TEST(RedisClient, BytesRoundTripExactly) {
  auto client = shared_client();
  const auto prefix = RedisServer::key_prefix();
  std::string every_byte;
  for (int i = 0; i < 256; ++i) every_byte.push_back(static_cast<char>(i));
  struct Case {
    const char* name;
    std::string key;
    std::string value;
  };
  const Case cases[] = {
      {"NUL inside", prefix + ":nul", std::string("a\0b\0", 4)},
      {"CR/LF and a command written in the protocol", prefix + ":crlf",
       "line\r\n*1\r\n$8\r\nFLUSHALL\r\n"},
      {"not UTF-8", prefix + ":latin", "\xff\xfe\x80\xc3("},
      {"empty", prefix + ":empty", ""},
      {"every byte, many times", prefix + ":bytes",
       [&] {
         std::string s;
         for (int i = 0; i < 4096; ++i) s += every_byte;
         return s;
       }()},
      {"binary key", prefix + std::string(":\0\r\n\xff", 5), "v"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    client->set(c.key, c.value);
    // The server's own count shows nothing was cut at a NUL or split at CR/LF.
    EXPECT_EQ(client->command({"STRLEN", c.key}).as_integer(),
              static_cast<long long>(c.value.size()));
    EXPECT_EQ(client->get(c.key), c.value);
  }
  EXPECT_EQ(client->command({"EXISTS", prefix + ":nul"}).as_integer(), 1)
      << "the protocol text ran as a command";
}

TEST(RedisClient, KeyCommandsAnswerWhatHappened) {
  auto client = shared_client();
  const auto key = RedisServer::key_prefix() + ":nonce";
  EXPECT_TRUE(client->set_if_absent(key, "first", std::chrono::seconds(900)));
  EXPECT_FALSE(client->set_if_absent(key, "second", std::chrono::seconds(900)));
  EXPECT_EQ(client->get(key), "first");
  auto ttl = client->command({"TTL", key}).as_integer();
  EXPECT_GT(ttl, 890);
  EXPECT_LE(ttl, 900);
  EXPECT_TRUE(client->expire(key, std::chrono::seconds(30)));
  EXPECT_LE(client->command({"TTL", key}).as_integer(), 30);
  EXPECT_TRUE(client->del(key));
  EXPECT_FALSE(client->del(key));
  EXPECT_FALSE(client->expire(key, std::chrono::seconds(30)));
  client->set(key, "plain", std::chrono::seconds(60));
  EXPECT_GT(client->command({"TTL", key}).as_integer(), 0);
  client->set(key, "no expiry");
  EXPECT_EQ(client->command({"TTL", key}).as_integer(), -1);
  client->ping();
}

TEST(RedisClient, ErrorReplyRaisesAndKeepsTheConnection) {
  RedisOptions one;
  one.max_idle_connections = 1;
  auto client = shared_client(one);
  const auto key = RedisServer::key_prefix() + ":list";
  client->command({"RPUSH", key, "a"});
  const auto id_before = client->command({"CLIENT", "ID"}).as_integer();
  struct Case {
    std::vector<std::string> command;
    std::string code;
  };
  const Case cases[] = {
      {{"NOSUCHCOMMAND", "line\r\nbreak\xff"}, "ERR"},  // quoted back by the server
      {{"GET", key}, "WRONGTYPE"},
      {{"EVAL", "return redis.error_reply('MINE went wrong')", "0"}, "MINE"},
      {{"EVAL", "return {1, redis.error_reply('NESTED inside')}", "0"}, "NESTED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command.front());
    try {
      client->command(c.command);
      ADD_FAILURE() << "no error";
    } catch (const RedisError& e) {
      EXPECT_EQ(e.kind(), RedisKind::kReply) << e.what();
      EXPECT_EQ(e.server_code(), c.code);
      // Fit for one log line whatever the server quoted back.
      const std::string text = e.what();
      EXPECT_TRUE(std::all_of(text.begin(), text.end(), [](char ch) {
        return ch >= 0x20 && ch < 0x7f;
      })) << text;
    }
  }
  expect_redis_error([&] { client->get(key); }, RedisKind::kReply, {});
  expect_redis_error([&] { client->command({"PING"}).as_integer(); }, RedisKind::kUnexpectedReply,
                     {});
  // The same connection answered before and after every error.
  EXPECT_EQ(client->command({"CLIENT", "ID"}).as_integer(), id_before);
  EXPECT_EQ(client->command({"LLEN", key}).as_integer(), 1);
}

TEST(RedisClient, ThreadsShareThePool) {
  auto client = shared_client();
  const auto key = RedisServer::key_prefix() + ":counter";
  constexpr int kThreads = 8;
  constexpr int kEach = 500;
  std::vector<std::vector<long long>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i)
        seen[t].push_back(client->command({"INCR", key}).as_integer());
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(client->get(key), std::to_string(kThreads * kEach));
  // Every answer reached the thread that asked: each count came back once.
  std::vector<long long> all;
  for (const auto& s : seen) all.insert(all.end(), s.begin(), s.end());
  std::sort(all.begin(), all.end());
  std::vector<long long> expected(kThreads * kEach);
  std::iota(expected.begin(), expected.end(), 1);
  EXPECT_EQ(all, expected);
}

// A Lua step the store's kind of caller runs: count, then answer its inputs.
const RedisScript kCountScript(
    "local n = redis.call('INCR', KEYS[1]) return {KEYS[1], ARGV[1], n}");

long long command_calls(RedisClient& client, const std::string& name) {
  auto info = client.command({"INFO", "commandstats"}).as_bytes();
  auto at = info.find("cmdstat_" + name + ":calls=");
  if (at == std::string::npos) return 0;
  return std::stoll(info.substr(at + name.size() + 15));
}

TEST(RedisClient, ScriptRunsByDigestAndIsLoadedWhenTheServerLacksIt) {
  RedisServer server;
  auto client = RedisClient::connect(server.url());
  const auto key = RedisServer::key_prefix() + ":count";
  // The server's digest of the text, independent of the client's.
  auto loaded = client->command({"SCRIPT", "LOAD", kCountScript.source()}).as_bytes();
  EXPECT_EQ(kCountScript.sha1(), loaded);
  client->command({"SCRIPT", "FLUSH"});

  EXPECT_EQ(describe(client->eval(kCountScript, {key}, {"arg"})),
            "[str:" + key + ", str:arg, int:1]");
  EXPECT_EQ(describe(client->eval(kCountScript, {key}, {"again"})),
            "[str:" + key + ", str:again, int:2]");
  // Loaded once after the flush (plus the load above), never sent as EVAL.
  EXPECT_EQ(command_calls(*client, "script|load"), 2);
  EXPECT_EQ(command_calls(*client, "eval"), 0);
  EXPECT_GE(command_calls(*client, "evalsha"), 2);

  // A server that lost its scripts (restart) gets the text again.
  server.stop();
  server.start();
  EXPECT_EQ(describe(client->eval(kCountScript, {key}, {"after"})),
            "[str:" + key + ", str:after, int:1]");

  const RedisScript failing("return redis.call('INCR', KEYS[1], 'extra')");
  expect_redis_error([&] { client->eval(failing, {key}, {}); }, RedisKind::kReply, {});
  client->ping();
}

// ---- dedicated servers ----

TEST(RedisClient, CredentialsAreCheckedAtConnect) {
  RedisServer server({.tcp = true});
  const auto base = "127.0.0.1:" + std::to_string(server.tcp_port());
  {
    auto admin = RedisClient::connect("redis://" + base);
    admin->command({"ACL", "SETUSER", "alice", "on", ">alice-pw-77", "~*", "+@all"});
    admin->command({"CONFIG", "SET", "requirepass", "right-pw-123"});
  }
  struct Case {
    const char* name;
    std::string url;
    std::optional<std::string> user;  // the user the server sees, when accepted
    std::string secret;               // must stay out of any error text
  };
  const Case cases[] = {
      {"no password", "redis://" + base, std::nullopt, "right-pw-123"},
      {"wrong password", "redis://:wrong-pw-456@" + base, std::nullopt, "wrong-pw-456"},
      {"wrong password on the Unix socket", server.url() + "?password=wrong-pw-456", std::nullopt,
       "wrong-pw-456"},
      {"user with the wrong password", "redis://alice:wrong-pw-456@" + base, std::nullopt,
       "wrong-pw-456"},
      {"right password", "redis://:right-pw-123@" + base, "default", ""},
      {"right password on the Unix socket", server.url() + "?password=right-pw-123", "default", ""},
      {"user and password", "redis://alice:alice-pw-77@" + base + "/2", "alice", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.user) {
      expect_redis_error([&] { RedisClient::connect(c.url); }, RedisKind::kAuthentication,
                         {c.secret, c.url, server.socket_path()});
      continue;
    }
    auto client = RedisClient::connect(c.url);
    EXPECT_EQ(client->command({"ACL", "WHOAMI"}).as_bytes(), *c.user);
  }
  // The database of the URL is selected on every pooled connection.
  auto in_two = RedisClient::connect("redis://alice:alice-pw-77@" + base + "/2");
  auto in_zero = RedisClient::connect("redis://alice:alice-pw-77@" + base);
  in_two->set("db-check", "two");
  EXPECT_EQ(in_zero->get("db-check"), std::nullopt);
  std::vector<std::thread> threads;
  std::atomic<int> found{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) found += in_two->get("db-check") == "two";
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(found.load(), 200);
}

TEST(RedisClient, StoppedServerFailsThenTheClientReconnects) {
  RedisServer server;
  auto client = RedisClient::connect(server.url());
  const auto key = RedisServer::key_prefix() + ":k";
  client->set(key, "before");
  server.stop();
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    expect_redis_error([&] { client->get(key); }, RedisKind::kConnection, {server.socket_path()});
  }
  expect_redis_error([&] { RedisClient::connect(server.url()); }, RedisKind::kConnection,
                     {server.socket_path()});
  server.start();
  EXPECT_EQ(client->get(key), std::nullopt);  // a new server, without persistence
  client->set(key, "after");
  EXPECT_EQ(client->get(key), "after");
}

TEST(RedisClient, ServerClosingDuringAWriteRaisesInsteadOfSigpipe) {
  RedisServer server;
  auto client = RedisClient::connect(server.url());
  // The server refuses the value's length at its header and hangs up while
  // the client is still writing the rest: the write meets a closed socket.
  client->command({"CONFIG", "SET", "proto-max-bulk-len", "1048576"});
  const std::string too_long(8 * 1024 * 1024, 'x');
  expect_redis_error([&] { client->set(RedisServer::key_prefix(), too_long); },
                     RedisKind::kConnection, {});
  client->ping();
}

TEST(RedisClient, BusyPoolOpensMoreAndKeepsOnlyItsIdleLimit) {
  RedisServer server;
  RedisOptions two;
  two.max_idle_connections = 2;
  auto client = RedisClient::connect(server.url(), two);
  const auto prefix = RedisServer::key_prefix();
  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each call holds its connection on the server for 100 ms, so all eight
    // are leased at once.
    threads.emplace_back([&, t] {
      client->command({"BLPOP", prefix + ":empty" + std::to_string(t), "0.1"});
    });
  }
  for (auto& t : threads) t.join();
  auto stats = client->command({"INFO", "stats"}).as_bytes();
  auto at = stats.find("total_connections_received:");
  ASSERT_NE(at, std::string::npos);
  // The fixture's readiness probe, the first connection, then one per waiting call.
  EXPECT_GE(std::stoll(stats.substr(at + 27)), 1 + kThreads);
  // The PING's turn on the server comes after the closes the client made
  // before sending it, so the list below sees only the kept connections.
  client->ping();
  auto list = client->command({"CLIENT", "LIST"}).as_bytes();
  EXPECT_EQ(std::count(list.begin(), list.end(), '\n'), 2) << list;
}

TEST(RedisClient, ConnectionClosedWhileIdleIsReplacedWithoutAnError) {
  RedisOptions one;
  one.max_idle_connections = 1;
  auto client = shared_client(one);
  auto other = shared_client();
  const auto id = client->command({"CLIENT", "ID"}).as_integer();
  EXPECT_EQ(other->command({"CLIENT", "KILL", "ID", std::to_string(id)}).as_integer(), 1);
  client->ping();
  EXPECT_NE(client->command({"CLIENT", "ID"}).as_integer(), id);
}

// A TCP port that takes connections into its backlog and never answers.
class SilentListener {
 public:
  SilentListener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(fd_.get(), 8) != 0 ||
        ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("silent listener");
    }
    port_ = ntohs(addr.sin_port);
  }
  std::uint16_t port() const { return port_; }

 private:
  UniqueFd fd_;
  std::uint16_t port_ = 0;
};

TEST(RedisClient, SilentServerTimesOutWithinTheConfiguredTime) {
  SilentListener listener;
  RedisOptions options;
  options.connect_timeout = std::chrono::milliseconds(200);
  options.command_timeout = std::chrono::milliseconds(200);
  struct Case {
    const char* name;
    std::string url;
  };
  const Case cases[] = {
      {"first command is PING", "redis://127.0.0.1:" + std::to_string(listener.port())},
      {"first command is AUTH",
       "redis://:hunter2pw@127.0.0.1:" + std::to_string(listener.port()) + "/1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto started = std::chrono::steady_clock::now();
    expect_redis_error([&] { RedisClient::connect(c.url, options); }, RedisKind::kTimeout,
                       {"hunter2pw", c.url});
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, std::chrono::milliseconds(150));
    // Without the time-out the call never returns; the bound only has to
    // stay clear of a loaded machine.
    EXPECT_LT(took, std::chrono::milliseconds(5000));
  }
}

TEST(RedisClient, CommandTimeOutDropsTheConnectionAndItsLateReply) {
  RedisOptions options;
  options.command_timeout = std::chrono::milliseconds(200);
  options.max_idle_connections = 1;
  auto client = shared_client(options);
  const auto prefix = RedisServer::key_prefix();
  client->set(prefix + ":k", "v");
  // The server holds the answer for a second; the client gives up first.
  expect_redis_error(
      [&] {
        client->command({"BLPOP", prefix + ":empty", "1"});
      },
      RedisKind::kTimeout, {});
  // A reused connection would hand this call the late BLPOP answer.
  EXPECT_EQ(client->get(prefix + ":k"), "v");
}

}  // namespace
}  // namespace tessaron::platform
