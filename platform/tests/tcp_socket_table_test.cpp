#include "platform/tcp_socket_table.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <iostream>
#include <optional>
#include <string>
#include <vector>

namespace tessaron::platform {
namespace {

SocketAddress at(const std::string& address, std::uint16_t port) {
  auto parsed = numeric_socket_address(address, port);
  if (!parsed) throw std::invalid_argument("not a numeric address: " + address);
  return *parsed;
}

TEST(SocketAddressText, NumericFormsAndLoopback) {
  struct Case {
    const char* text;
    bool parses;
    bool ipv6 = false;
    bool loopback = false;
  };
  const Case cases[] = {
      {"127.0.0.1", true, false, true},
      {"127.3.4.5", true, false, true},
      {"::1", true, true, true},
      {"::ffff:127.0.0.1", true, true, true},
      {"10.0.0.1", true, false, false},
      {"128.0.0.1", true, false, false},
      {"::ffff:10.0.0.1", true, true, false},
      {"::", true, true, false},
      {"0.0.0.0", true, false, false},
      {"::2", true, true, false},
      {"localhost", false},
      {"fe80::1%eth0", false},
      {"127.0.0.1:80", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = numeric_socket_address(c.text, 80);
    ASSERT_EQ(parsed.has_value(), c.parses);
    if (!parsed) continue;
    EXPECT_EQ(parsed->ipv6, c.ipv6);
    EXPECT_EQ(parsed->port, 80);
    EXPECT_EQ(is_loopback(*parsed), c.loopback);
  }
  EXPECT_EQ(at("127.0.0.1", 5).address[0], 127) << "network byte order";
  EXPECT_TRUE(same_endpoint(at("::ffff:127.0.0.1", 5), at("127.0.0.1", 5)));
  EXPECT_FALSE(same_endpoint(at("::ffff:127.0.0.1", 5), at("127.0.0.1", 6)));
  EXPECT_FALSE(same_endpoint(at("::1", 5), at("127.0.0.1", 5)));
}

// Columns as the kernel prints them; addresses worked out by hand from the
// little-endian words (127.0.0.1 is 0100007F, ::1 is ...01000000, ::ffff:
// 127.0.0.1 is ...FFFF00000100007F). A server on 127.0.0.1:18997 (4A35) and
// one on [::1]:18998 (4A36).
constexpr std::string_view kTcpTable =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
    "inode\n"
    // The listener and the server's own end of a connection.
    "   0: 0100007F:4A35 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 11 "
    "1 0 100 0 0 10 0\n"
    "   1: 0100007F:4A35 0100007F:C350 01 00000000:00000000 00:00000000 00000000  1000        0 12 "
    "1 0 100 0 0 10 0\n"
    // The client's end, from 127.0.0.1:50000.
    "   2: 0100007F:C350 0100007F:4A35 01 00000000:00000000 00:00000000 00000000  2000        0 13 "
    "1 0 100 0 0 10 0\n"
    // A client that has closed its socket: a time-wait row, uid 0 for anyone.
    "   3: 0100007F:C351 0100007F:4A35 06 00000000:00000000 03:0000117C 00000000     0        0 0 "
    "3 0000000000000000\n"
    // A client from 127.0.0.2:50002.
    "   4: 0200007F:C352 0100007F:4A35 01 00000000:00000000 00:00000000 00000000  3000        0 14 "
    "1 0 100 0 0 10 0\n"
    // A time-wait row of an earlier connection with the same numbers as a
    // live one in the other table.
    "   5: 0100007F:C370 0100007F:4A35 06 00000000:00000000 03:0000117C 00000000     0        0 0 "
    "3 0000000000000000\n";
constexpr std::string_view kTcp6Table =
    "  sl  local_address                         remote_address                        st tx_queue "
    "rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    // A client from [::1]:50016 of the IPv6 server.
    "   0: 00000000000000000000000001000000:C360 00000000000000000000000001000000:4A36 01 "
    "00000000:00000000 00:00000000 00000000  4000        0 21 1\n"
    // An IPv6 socket that reached the IPv4 server, from 127.0.0.1:50032.
    "   1: 0000000000000000FFFF00000100007F:C370 0000000000000000FFFF00000100007F:4A35 01 "
    "00000000:00000000 00:00000000 00000000  5000        0 22 1\n";

TEST(TcpSocketTable, FindsTheOwnerOfAConnectionsOtherEnd) {
  const TcpTables tables{std::string(kTcpTable), std::string(kTcp6Table)};
  struct Case {
    const char* name;
    SocketAddress peer;
    SocketAddress local;
    std::optional<uid_t> owner;
  };
  const Case cases[] = {
      // Not the row before it, the server's own end with the same two ends swapped.
      {"an IPv4 client", at("127.0.0.1", 50000), at("127.0.0.1", 18997), 2000},
      {"the same client seen by a dual-stack server in mapped form", at("::ffff:127.0.0.1", 50000),
       at("::ffff:127.0.0.1", 18997), 2000},
      {"another loopback address", at("127.0.0.2", 50002), at("127.0.0.1", 18997), 3000},
      {"an IPv6 client", at("::1", 50016), at("::1", 18998), 4000},
      // Past an ownerless time-wait row with the same numbers.
      {"an IPv6 socket in mapped form reaching an IPv4 server", at("127.0.0.1", 50032),
       at("127.0.0.1", 18997), 5000},
      {"the right peer at another server port", at("127.0.0.1", 50000), at("127.0.0.1", 18998),
       std::nullopt},
      {"a peer port in no row", at("127.0.0.1", 50099), at("127.0.0.1", 18997), std::nullopt},
      {"the same numbers over IPv6 are another address", at("::1", 50000), at("::1", 18997),
       std::nullopt},
      {"a closed client's time-wait row names no owner", at("127.0.0.1", 50001),
       at("127.0.0.1", 18997), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(connected_socket_owner(tables, c.peer, c.local), c.owner);
  }
  EXPECT_EQ(
      connected_socket_owner({std::string(kTcpTable), ""}, at("::1", 50016), at("::1", 18998)),
      std::nullopt)
      << "without the IPv6 table";
}

TEST(TcpSocketTable, RowsThatDoNotParseAreSkipped) {
  const std::string title = std::string(kTcpTable.substr(0, kTcpTable.find('\n') + 1));
  const std::string tail = " 00000000:00000000 00:00000000 00000000  1000        0 11 1\n";
  struct Case {
    const char* name;
    std::string row;
    bool kept;
  };
  const Case cases[] = {
      {"a well-formed row", "   0: 0100007F:4A35 0100007F:C350 01" + tail, true},
      {"an IPv6-length address in the IPv4 table",
       "   0: 00000000000000000000000001000000:4A35 0100007F:C350 01" + tail, false},
      {"an address that is not hex", "   0: 0100007G:4A35 0100007F:C350 01" + tail, false},
      {"a port past 16 bits", "   0: 0100007F:14A35 0100007F:C350 01" + tail, false},
      {"no port", "   0: 0100007F 0100007F:C350 01" + tail, false},
      {"a uid that is not a number",
       "   0: 0100007F:4A35 0100007F:C350 01 00000000:00000000 "
       "00:00000000 00000000  u1000        0 11 1\n",
       false},
      {"a row cut before its inode",
       "   0: 0100007F:4A35 0100007F:C350 01 00000000:00000000 00:00000000 00000000  1000\n",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rows = parse_tcp_table(title + c.row, false);
    ASSERT_EQ(rows.size(), c.kept ? 1u : 0u);
    if (!c.kept) continue;
    EXPECT_EQ(rows[0].local, at("127.0.0.1", 18997));
    EXPECT_EQ(rows[0].remote, at("127.0.0.1", 50000));
    EXPECT_FALSE(rows[0].listening);
    EXPECT_EQ(rows[0].owner, 1000u);
  }
  EXPECT_TRUE(parse_tcp_table(title.substr(0, title.size() - 1), false).empty())
      << "the title line is no row";
}

// The kernel's own text: a connection of this process, looked up from the
// server's side as a server sees it.
TEST(TcpSocketTable, AConnectionOfThisProcessBelongsToItsUser) {
  auto tables = read_tcp_tables();
  if (!tables) GTEST_SKIP() << "no /proc/net here";
  int server = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(server, 1), 0);
  ASSERT_EQ(::getsockname(server, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  int client = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  sockaddr_in peer{};
  len = sizeof peer;
  int accepted = ::accept(server, reinterpret_cast<sockaddr*>(&peer), &len);
  ASSERT_GE(accepted, 0);

  tables = read_tcp_tables();
  ASSERT_TRUE(tables);
  const SocketAddress local = at("127.0.0.1", ntohs(addr.sin_port));
  const SocketAddress from = at("127.0.0.1", ntohs(peer.sin_port));
  EXPECT_EQ(connected_socket_owner(*tables, from, local), ::geteuid());

  // The kernel asked for the one socket agrees with its tables, also when
  // the ends come in their IPv4-mapped form; the server's own end (the
  // reverse pair) is a socket too, and a port nobody uses is none.
  if (auto answer = query_connected_socket_owner(from, local); answer.answered) {
    EXPECT_EQ(answer.owner, ::geteuid());
    const SocketAddress mapped_from = at("::ffff:127.0.0.1", from.port);
    const SocketAddress mapped_local = at("::ffff:127.0.0.1", local.port);
    EXPECT_EQ(query_connected_socket_owner(mapped_from, mapped_local).owner, ::geteuid());
    EXPECT_EQ(query_connected_socket_owner(local, from).owner, ::geteuid());
    const SocketAddress nobody = at("127.0.0.1", static_cast<std::uint16_t>(from.port ^ 1));
    const auto none = query_connected_socket_owner(nobody, local);
    EXPECT_TRUE(none.answered);
    EXPECT_EQ(none.owner, std::nullopt);
  } else {
    std::cout << "sock_diag netlink is not available here; only the tables were checked\n";
  }
  ::close(accepted);
  ::close(client);
  ::close(server);
}

}  // namespace
}  // namespace tessaron::platform
