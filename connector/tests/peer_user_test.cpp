// Loopback peers of other local users are refused before anything else
// runs, /login and its admin cookie included: through a lookup seam for the
// rules, and through real sockets for the kernel's answer.

#include <arpa/inet.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "connector/local_auth.hpp"
#include "connector/tests/served_connector.hpp"
#include "test_support/raw_http.hpp"

namespace tessaron::connector {
namespace {

using nlohmann::json;

struct Ends {
  std::string peer;
  std::uint16_t peer_port;
  std::string local;
  std::uint16_t local_port;
};

platform::Response get_login(const platform::Router& router, const Ends& ends,
                             const std::string& host = "127.0.0.1:18997") {
  platform::RequestInit init;
  init.method = "GET";
  init.target = "/login";
  init.headers.add("Host", host);
  init.peer_address = ends.peer;
  init.peer_port = ends.peer_port;
  init.local_address = ends.local;
  init.local_port = ends.local_port;
  platform::Request request(std::move(init));
  return router.handle(request);
}

bool hands_out_the_cookie(const platform::Response& r) {
  auto cookie = r.headers().get("Set-Cookie");
  return cookie && cookie->starts_with(std::string(LOCAL_ADMIN_COOKIE_NAME) + "=");
}

TEST(PeerUserCheck, RefusesLoopbackPeersOfOtherUsersOnly) {
  const uid_t own = ::geteuid();
  const uid_t other = own + 1000;
  struct Case {
    const char* name;
    Ends ends;
    std::optional<uid_t> owner;
    bool asked;  // the lookup is consulted
    bool refused;
    std::string host = "127.0.0.1:18997";
  };
  const Case cases[] = {
      {"another user's socket", {"127.0.0.1", 50000, "127.0.0.1", 18997}, other, true, true},
      {"our own socket", {"127.0.0.1", 50000, "127.0.0.1", 18997}, own, true, false},
      {"root's socket", {"127.0.0.1", 50000, "127.0.0.1", 18997}, 0, true, false},
      {"an owner that cannot be told",
       {"127.0.0.1", 50000, "127.0.0.1", 18997},
       std::nullopt,
       true,
       false},
      {"another loopback address", {"127.9.9.9", 50000, "127.0.0.1", 18997}, other, true, true},
      {"IPv6 loopback", {"::1", 50000, "::1", 18997}, other, true, true},
      {"IPv4 loopback in mapped form",
       {"::ffff:127.0.0.1", 50000, "::ffff:127.0.0.1", 18997},
       other,
       true,
       true},
      // Only a listener the user opened to the network is reached from there.
      {"a peer on another host", {"192.0.2.7", 50000, "192.0.2.1", 18997}, other, false, false},
      {"a request from no socket", {"127.0.0.1", 0, "", 0}, other, false, false},
      // Outermost: its answer comes before the Host check's.
      {"another user with a refused Host",
       {"127.0.0.1", 50000, "127.0.0.1", 18997},
       other,
       true,
       true,
       "rebound.example:18997"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<platform::SocketAddress, platform::SocketAddress>> asked;
    auto app = testing::make_app({.socket_owner = [&](const platform::SocketAddress& peer,
                                                      const platform::SocketAddress& local) {
      asked.emplace_back(peer, local);
      return c.owner;
    }});
    auto r = get_login(*app.router, c.ends, c.host);
    ASSERT_EQ(asked.size(), c.asked ? 1u : 0u);
    if (c.asked) {
      EXPECT_EQ(asked[0].first, platform::numeric_socket_address(c.ends.peer, c.ends.peer_port));
      EXPECT_EQ(asked[0].second, platform::numeric_socket_address(c.ends.local, c.ends.local_port));
    }
    if (c.refused) {
      EXPECT_EQ(r.status(), 403);
      EXPECT_EQ(testing::detail_of(r), kOtherUserDetail);
      EXPECT_FALSE(hands_out_the_cookie(r));
    } else if (c.host == "127.0.0.1:18997") {
      EXPECT_EQ(r.status(), 200) << r.body();
      EXPECT_TRUE(hands_out_the_cookie(r));
    }
  }
}

// A keep-alive connection is asked about once; its answer never stands in
// for another connection's, and a refused one stays refused.
TEST(PeerUserCheck, AConnectionIsAskedAboutOnceItsOwnerIsTold) {
  const uid_t own = ::geteuid();
  const uid_t other = own + 1000;
  constexpr int kRequests = 3;  // on each connection
  struct Connection {
    std::optional<uid_t> owner;  // what the lookup answers while it is open
    int status;
    int lookups;
  };
  struct Case {
    const char* name;
    std::vector<Connection> connections;
  };
  const Case cases[] = {
      {"our own connections, one after another", {{own, 200, 1}, {own, 200, 1}}},
      {"another user's connection stays refused", {{other, 403, 1}}},
      {"another user after our own is asked anew", {{own, 200, 1}, {other, 403, 1}}},
      {"our own after another user's is let in", {{other, 403, 1}, {own, 200, 1}}},
      {"an owner that cannot be told is asked again", {{std::nullopt, 200, kRequests}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<uid_t> answer;
    int lookups = 0;
    testing::ServedConnector served(
        {.socket_owner = [&](const platform::SocketAddress&, const platform::SocketAddress&) {
          ++lookups;
          return answer;
        }});
    const std::string request =
        "GET /login HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(served.port()) + "\r\n\r\n";
    for (std::size_t i = 0; i < c.connections.size(); ++i) {
      SCOPED_TRACE("connection " + std::to_string(i + 1));
      const auto& conn = c.connections[i];
      answer = conn.owner;
      lookups = 0;
      tessaron::testing::RawSocket socket(served.port());
      std::string have;
      for (int r = 0; r < kRequests; ++r) {
        socket.send_all(request);
        auto reply = tessaron::testing::read_answer(socket, have);
        EXPECT_EQ(reply.status, conn.status) << "request " << r + 1;
        EXPECT_EQ(reply.header("connection"), std::nullopt) << "the connection stays open";
      }
      EXPECT_EQ(lookups, conn.lookups);
    }
  }
}

TEST(PeerUserCheck, ARealConnectionOfThisProcessPasses) {
  testing::ServedConnector served({});
  auto login = served.send("GET", "/login");
  EXPECT_EQ(login.status, 200);
  auto cookie = login.headers.get("Set-Cookie");
  ASSERT_TRUE(cookie);
  EXPECT_TRUE(cookie->starts_with(std::string(LOCAL_ADMIN_COOKIE_NAME) + "="));
}

// Only root can make a socket of another user; elsewhere the lookup table
// above stands in.
TEST(PeerUserCheck, ARealConnectionOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  const passwd* nobody = ::getpwnam("nobody");
  const uid_t uid = nobody ? nobody->pw_uid : 65534;
  const gid_t gid = nobody ? nobody->pw_gid : 65534;
  testing::ServedConnector served({});

  // Everything the child needs is made before the fork: it may only make
  // system calls.
  const std::string request =
      "GET /login HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(served.port()) +
      "\r\nConnection: close\r\n\r\n";
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(served.port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(out[0]);
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(2);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
      ::_exit(3);
    if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size()))
      ::_exit(4);
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {
      if (::write(out[1], buffer, static_cast<std::size_t>(n)) != n) ::_exit(5);
    }
    ::_exit(0);
  }
  ::close(out[1]);
  std::string answer;
  char buffer[4096];
  ssize_t n = 0;
  while ((n = ::read(out[0], buffer, sizeof buffer)) > 0)
    answer.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "the child could not act as " << uid;

  EXPECT_TRUE(answer.starts_with("HTTP/1.1 403")) << answer;
  const auto body = answer.substr(answer.find("\r\n\r\n") + 4);
  EXPECT_EQ(json::parse(body, nullptr, false).value("detail", ""), kOtherUserDetail);
  EXPECT_EQ(answer.find(std::string(LOCAL_ADMIN_COOKIE_NAME) + "="), std::string::npos);
  // The refusal is for that user only.
  EXPECT_EQ(served.send("GET", "/login").status, 200);
}

}  // namespace
}  // namespace tessaron::connector
