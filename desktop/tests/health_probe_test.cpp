/*
 * Checks how the client judges whatever holds the connector's port, from parsing the address up to
 * probing a real process run by another user. The same altered health bodies go first straight
 * into classify_health_answer and then through a socket into connector_health_report, so a
 * difference between the two paths shows up as a failure in one of them. Listener ownership is
 * tested on fixed kernel tables, then end to end with the fake connector, which needs root. The
 * expected reports are shared constants compared as whole values.
 */
#include "desktop/health_probe.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "desktop/child_process.hpp"
#include "desktop/listener_owner.hpp"
#include "desktop/tests/canned_server.hpp"
#include "desktop/tests/health_answers.hpp"
#include "desktop/tests/test_support.hpp"

namespace tessaron::desktop {
namespace {

using testing::CannedScript;
using testing::CannedServer;
using testing::health_body_with;
using testing::HealthBody;
using testing::http_answer;
using testing::http_head;

// The user-facing texts, typed here independently of the code under test.
const std::string kNotConnector = "端口已被占用，但不是 Tessaron Connector。";
const std::string kStale =
    "检测到旧版 Tessaron Connector。当前构建会尝试启动备用端口；WorkBuddy 请使用页面显示的 Base "
    "URL。";
// These reports take their texts from kNotConnector and kStale, which must be defined above them:
// objects in one source file are initialised in order of definition. The last field is true for
// the stale report alone.
const ConnectorHealth kReady{true, "ready", "本地 Connector 已就绪。", false};
const ConnectorHealth kStaleHealth{false, "stale_connector", kStale, true};
const ConnectorHealth kForeign{false, "port_conflict", kNotConnector, false};
const ConnectorHealth kEmpty{false, "port_conflict", "端口已被占用，但健康检查没有返回内容。",
                             false};
const ConnectorHealth kUnreadable{false, "port_conflict", "端口已被占用，但健康检查响应无效。",
                                  false};
const ConnectorHealth kStarting{false, "starting", "本地 Connector 尚未监听端口。", false};
const ConnectorHealth kInvalid{false, "invalid_endpoint", "本地 Connector 地址无效。", false};

std::string ok(const std::string& body) { return http_answer("HTTP/1.1 200 OK", body); }

struct BodyCase {
  std::string name;
  std::string body;
  ConnectorHealth expected;
};

// Bodies of a 200 answer that differ from a current connector's in one part,
// judged the same whether the text is handed over or read from a socket.
std::vector<BodyCase> one_part_changed_bodies() {
  // Without secret_handling the answer counts as a foreign program, whereas a wrong build,
  // protocol or required flag still counts as a connector, but a stale one. The suffix case
  // appends one digit to the accepted build id, so a comparison by prefix would wrongly pass it.
  std::vector<BodyCase> cases = {
      {"no secret_handling",
       health_body_with([](HealthBody& b) { b.with_secret_handling = false; }), kForeign},
      {"another build", health_body_with([](HealthBody& b) { b.build_id = "development"; }),
       kStaleHealth},
      {"build id with a suffix",
       health_body_with([](HealthBody& b) { b.build_id = "0575a5aed9849a12d5601"; }), kStaleHealth},
      {"another runtime protocol",
       health_body_with([](HealthBody& b) { b.protocol = "tessaron-local-connector-v2"; }),
       kStaleHealth},
      // A flag the client does not require may be false.
      {"unrequired flag false",
       health_body_with([](HealthBody& b) { b.false_flag = "localhost_cors"; }), kReady},
  };
  // Each required flag is tried both absent and false, giving ten cases. With false the name is
  // still in the body, so a check that looks for the name alone would fail here.
  for (const char* flag :
       {"account_token_error_hint", "local_admin_cookie_auth", "openai_developer_role_compat",
        "desktop_system_clipboard", "desktop_workspace_auto_login"}) {
    cases.push_back({std::string(flag) + " missing",
                     health_body_with([&](HealthBody& b) { b.missing_flag = flag; }),
                     kStaleHealth});
    cases.push_back({std::string(flag) + " false",
                     health_body_with([&](HealthBody& b) { b.false_flag = flag; }), kStaleHealth});
  }
  return cases;
}

TEST(SocketAddressParser, AcceptsOnlyIpLiteralsWithAPort) {
  struct Case {
    const char* name;
    std::string text;
    bool parses;
    bool ipv6 = false;
    // Rejected texts leave ipv6 and port at these defaults, which are then not compared.
    std::uint16_t port = 0;
  };
  const Case cases[] = {
      {"ipv4 and port", "127.0.0.1:18997", true, false, 18997},
      {"port zero", "127.0.0.1:0", true, false, 0},
      {"highest port", "10.1.2.3:65535", true, false, 65535},
      {"bracketed ipv6", "[::1]:8080", true, true, 8080},
      {"bracketed mapped ipv4", "[::ffff:127.0.0.1]:80", true, true, 80},
      {"unbracketed ipv6 is not an address with a port", "::1:8080", false},
      {"host name", "localhost:18997", false},
      {"empty host", ":18997", false},
      {"no port", "127.0.0.1", false},
      {"empty port", "127.0.0.1:", false},
      {"port too large", "127.0.0.1:65536", false},
      {"signed port", "127.0.0.1:+80", false},
      {"brackets without port", "[::1]", false},
      {"brackets around ipv4", "[127.0.0.1]:80", false},
      {"leading blank", " 127.0.0.1:80", false},
      {"three octets", "127.0.1:80", false},
      {"octet with leading zero", "127.0.0.01:80", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = parse_socket_address(c.text);
    // Has to be an ASSERT: the lines below dereference the result, which is empty if a text that
    // should parse did not.
    ASSERT_EQ(parsed.has_value(), c.parses);
    if (!c.parses) continue;
    EXPECT_EQ(parsed->ipv6, c.ipv6);
    EXPECT_EQ(parsed->port, c.port);
  }
  // The table compares family and port only. Four different octets show here that the address
  // bytes are stored first to last in written order.
  const auto v4 = parse_socket_address("192.168.7.9:1");
  ASSERT_TRUE(v4);
  EXPECT_EQ(
      (std::array<std::uint8_t, 4>{v4->address[0], v4->address[1], v4->address[2], v4->address[3]}),
      (std::array<std::uint8_t, 4>{192, 168, 7, 9}));
}

TEST(HealthAnswer, IsJudgedBySubstringsAfterRemovingWhiteSpace) {
  struct Case {
    std::string name;
    std::string answer;
    ConnectorHealth expected;
  };
  const std::string body = HealthBody{}.text();
  // body.substr(10) starts at the comma after {"ok":true, so the "ok false" case changes that
  // value alone. "HTTP/1.1 200" is 8 + 1 + 3 = 12 characters, the shortest text with a full
  // version and status code; it is refused for lacking the body, and must not be read past its
  // end.
  std::vector<Case> cases = {
      {"compact body", ok(body), kReady},
      {"blank after every colon and comma", ok(testing::spaced_json(body)), kReady},
      {"HTTP/1.0 status line", http_answer("HTTP/1.0 200 OK", body), kReady},
      {"reason phrase is not examined", http_answer("HTTP/1.1 200 Whatever", body), kReady},
      {"ideographic and no-break spaces are white space",
       ok(std::string(R"({"ok":)") + "\u3000\u00a0" + "true," + body.substr(10)), kReady},
      {"not found", http_answer("HTTP/1.1 404 Not Found", body), kForeign},
      {"HTTP/2 status line", http_answer("HTTP/2 200", body), kForeign},
      {"lower-case status line", http_answer("http/1.1 200 OK", body), kForeign},
      {"ok false", ok("{\"ok\":false" + body.substr(10)), kForeign},
      {"head without body", http_head("HTTP/1.1 200 OK", body.size()), kForeign},
      {"status line only, exactly 12 bytes", "HTTP/1.1 200", kForeign},
      {"invalid UTF-8 is replaced, not refused", ok(body + "\xff\xfe"), kReady},
  };
  // Wrapped in a 200 answer here, the same bodies are served over a socket in
  // JudgesWhatTheFirstReadReturns.
  for (const BodyCase& b : one_part_changed_bodies()) {
    cases.push_back({b.name, ok(b.body), b.expected});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(classify_health_answer(c.answer), c.expected);
  }
}

TEST(HealthProbe, JudgesWhatTheFirstReadReturns) {
  struct Case {
    std::string name;
    CannedScript script;
    ConnectorHealth expected;
  };
  const std::string body = HealthBody{}.text();
  // Longer than 8192 on its own, so the body begins past that point while the status line stays at
  // the front.
  const std::string padding(8300, 'x');
  // The 300 ms pause keeps head and body from arriving together, so the first read holds the head
  // alone and the report is foreign although a complete answer follows. A peer that closes without
  // sending gets its own report, kEmpty.
  std::vector<Case> cases = {
      {"ready", {{ok(body)}}, kReady},
      {"ready with blanks", {{ok(testing::spaced_json(body))}}, kReady},
      {"not found",
       {{http_answer("HTTP/1.1 404 Not Found", "{\"detail\":\"Not Found\"}")}},
       kForeign},
      {"head and body in two writes",
       {{http_head("HTTP/1.1 200 OK", body.size()), body}, std::chrono::milliseconds(300)},
       kForeign},
      {"needed parts beyond 8192 bytes",
       {{"HTTP/1.1 200 OK\r\nx-padding: " + padding + "\r\n\r\n" + body}},
       kForeign},
      {"closes without a byte", {{}}, kEmpty},
  };
  for (const BodyCase& b : one_part_changed_bodies()) {
    cases.push_back({b.name, {{ok(b.body)}}, b.expected});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CannedServer server(c.script);
    EXPECT_EQ(connector_health_report("127.0.0.1", server.port()), c.expected);
    // Compared in full, so any change to the probe's header order, spelling or line ends fails
    // here, as does a Host without the port.
    EXPECT_EQ(server.last_request(),
              "GET /health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                  "\r\nAccept: application/json\r\nConnection: close\r\n\r\n");
  }
}

TEST(HealthProbe, SilentPeerEndsTheReadAfterItsTimeOut) {
  // The connection stays open with nothing sent, so only the probe's own time-out can end the
  // read. That gives kUnreadable, unlike a peer that closes at once, which gives kEmpty.
  CannedServer server({.chunks = {}, .hold_open = true});
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(connector_health_report("127.0.0.1", server.port()), kUnreadable);
  const auto took = std::chrono::steady_clock::now() - began;
  // The lower bound shows that the probe really waited; the upper one leaves a second of slack for
  // a busy machine while still catching a read that hangs.
  EXPECT_GE(took, std::chrono::milliseconds(600));
  EXPECT_LT(took, std::chrono::milliseconds(1600));
}

TEST(HealthProbe, NothingListeningAndInvalidEndpoints) {
  std::uint16_t free_port;
  {
    // The listener lives only inside this block, so the probe gets a port number that was just
    // usable and now has nobody listening.
    const auto listener = testing::listen_on(0);
    free_port = listener.port;
  }
  EXPECT_EQ(connector_health_report("127.0.0.1", free_port), kStarting);
  EXPECT_FALSE(is_port_open("127.0.0.1", free_port));

  // Hosts must be plain IP literals: a name is refused even if it would resolve, as are IPv6
  // without brackets and a trailing blank. The port test answers false for them.
  for (const char* host : {"localhost", "", "::1", "127.0.0.1 "}) {
    SCOPED_TRACE(host);
    EXPECT_EQ(connector_health_report(host, 18997), kInvalid);
    EXPECT_FALSE(is_port_open(host, 18997));
  }
}

TEST(HealthProbe, PortTestSeesAListenerThatNeverAnswers) {
  // Nothing accepts here. The kernel completes the connection from the listen queue, which is
  // enough for the port to count as open.
  const auto listener = testing::listen_on(0);
  EXPECT_TRUE(is_port_open("127.0.0.1", listener.port));
}

TEST(HealthProbe, BracketedIpv6Endpoint) {
  // Held in an optional so that the constructor can throw inside the try block while the server
  // outlives it.
  std::optional<CannedServer> server;
  try {
    server.emplace(CannedScript{{ok(HealthBody{}.text())}}, "::1");
  } catch (const std::runtime_error&) {
    // A failure to set up the server on ::1 skips the test, since a machine may have IPv6 turned
    // off.
    GTEST_SKIP() << "no IPv6 loopback here";
  }
  EXPECT_EQ(connector_health_report("[::1]", server->port()), kReady);
  EXPECT_NE(server->last_request().find("Host: [::1]:" + std::to_string(server->port()) + "\r\n"),
            std::string::npos);
  // Last: the port test is a second connection, which the server records as well.
  EXPECT_TRUE(is_port_open("[::1]", server->port()));
}

// Columns as the kernel prints them; addresses worked out by hand from the
// little-endian words (127.0.0.1 is 0100007F, ::1 is ...01000000).
constexpr std::string_view kTcpTable =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
    "inode\n"
    "   0: 0100007F:4A35 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 11 "
    "1 0 100 0 0 10 0\n"
    "   1: 00000000:4A36 00000000:0000 0A 00000000:00000000 00:00000000 00000000  2000        0 12 "
    "1 0 100 0 0 10 0\n"
    "   2: 0100007F:4A37 0100007F:9C40 01 00000000:00000000 00:00000000 00000000  3000        0 13 "
    "1 0 100 0 0 10 0\n"
    "   3: 0200007F:4A38 00000000:0000 0A 00000000:00000000 00:00000000 00000000  4000        0 14 "
    "1 0 100 0 0 10 0\n";
constexpr std::string_view kTcp6Table =
    "  sl  local_address                         remote_address                        st tx_queue "
    "rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 00000000000000000000000001000000:4A39 00000000000000000000000000000000:0000 0A "
    "00000000:00000000 00:00000000 00000000  5000        0 21 1\n"
    "   1: 00000000000000000000000000000000:4A3A 00000000000000000000000000000000:0000 0A "
    "00000000:00000000 00:00000000 00000000  6000        0 22 1\n"
    "   2: 0000000000000000FFFF00000100007F:4A3B 00000000000000000000000000000000:0000 0A "
    "00000000:00000000 00:00000000 00000000  7000        0 23 1\n";

// Every row in the two tables has its own uid, so the uid returned tells which row matched.
TEST(ListenerOwner, FindsTheListenersThatTakeTheTarget) {
  struct Case {
    const char* name;
    std::string target;
    std::vector<uid_t> v4_owners;
    std::vector<uid_t> v6_owners;
  };
  const Case cases[] = {
      {"exact ipv4 listener", "127.0.0.1:18997", {1000}, {}},
      {"ipv4 wildcard listener", "127.0.0.1:18998", {2000}, {}},
      {"an established connection is no listener", "127.0.0.1:18999", {}, {}},
      {"another address on the same port", "127.0.0.1:19000", {}, {}},
      {"exact ipv6 listener", "[::1]:19001", {}, {5000}},
      {"ipv6 wildcard takes ipv4 too", "127.0.0.1:19002", {}, {6000}},
      {"ipv6 wildcard takes ipv6", "[::1]:19002", {}, {6000}},
      {"ipv4-mapped listener", "127.0.0.1:19003", {}, {7000}},
      {"ipv4 listener does not take ipv6", "[::1]:18997", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto target = parse_socket_address(c.target);
    ASSERT_TRUE(target);
    // Both tables are searched for each target, because an IPv4 target can be held by a row of the
    // IPv6 table.
    EXPECT_EQ(listener_owners_in_table(kTcpTable, false, *target), c.v4_owners);
    EXPECT_EQ(listener_owners_in_table(kTcp6Table, true, *target), c.v6_owners);
  }
}

// Starts `program` (the fake connector) as `uid` (fork, setuid, exec), ready
// on `port`.
pid_t start_fake_connector_as(uid_t uid, std::uint16_t port, const std::string& program) {
  // This is the child's whole environment; nothing is inherited from the test. The strings must
  // outlive envp, which only points into them.
  std::vector<std::string> env = {"FAKE_CONNECTOR_MODE=ready", "SECURE_CONNECTOR_HOST=127.0.0.1",
                                  "SECURE_CONNECTOR_PORT=" + std::to_string(port),
                                  "SECURE_CONNECTOR_BUILD_ID=0575a5aed9849a12d560"};
  // Built before the fork, so that the child has nothing to allocate and makes only system calls
  // until it is replaced.
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The group goes first: once the user id is no longer root, the process may not change its
    // group. _exit leaves without running the test program's exit handlers or flushing its copied
    // buffers; 126 means the ids could not be set, 127 that the program did not start.
    if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(126);
    ::execve(program.c_str(), argv, envp.data());
    ::_exit(127);
  }
  // Reached by the parent alone; the value is -1 if the fork failed.
  return pid;
}

TEST(HealthProbe, ConnectorOfAnotherUserCountsAsAnotherProgram) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a listener as another user";
  struct Case {
    const char* name;
    uid_t uid;
    ConnectorHealth expected;
  };
  // The test itself runs as root, so uid 0 is the same user. Both cases run the same program with
  // the same answer, which leaves the owner of the listener as the reason for the different
  // reports.
  const Case cases[] = {{"same user", 0, kReady}, {"user nobody", 65534, kForeign}};
  // The other user runs a copy from a directory it may enter: the build
  // tree can sit where only its owner may (root's home is 0700 on Debian).
  testing::TempDir reachable;
  std::filesystem::permissions(reachable.path(), std::filesystem::perms(0755));
  const auto program = reachable.path() / "fake_connector";
  std::filesystem::copy_file(TESSARON_FAKE_CONNECTOR, program);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint16_t port;
    { port = testing::listen_on(0).port; }
    ChildProcess child(start_fake_connector_as(c.uid, port, program.string()));
    // The child still has to start and listen; a probe sent before that would report kStarting.
    ASSERT_TRUE(testing::eventually([&] { return is_port_open("127.0.0.1", port); }));
    EXPECT_EQ(connector_health_report("127.0.0.1", port), c.expected);
  }
}

}  // namespace
}  // namespace tessaron::desktop
