#pragma once

// The kernel's tables of TCP sockets (/proc/net/tcp and /proc/net/tcp6) and
// what they tell about who holds a socket: the desktop client asks who
// listens on the connector's port, the connector who holds the other end of
// a connection it accepted.

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaron::platform {

// An IP socket address; `address` holds 4 (IPv4) or 16 (IPv6) bytes in network order.
struct SocketAddress {
  bool ipv6 = false;
  std::array<std::uint8_t, 16> address{};
  std::uint16_t port = 0;

  bool operator==(const SocketAddress&) const = default;
};

// A numeric IPv4 or IPv6 address ("127.0.0.1", "::1", "::ffff:127.0.0.1")
// with a port; none for anything else (a name, an IPv6 zone, "").
std::optional<SocketAddress> numeric_socket_address(std::string_view address, std::uint16_t port);

// 127.0.0.0/8, ::1, or 127.0.0.0/8 in its IPv4-mapped IPv6 form.
bool is_loopback(const SocketAddress& address);

// Equal, with an IPv4 address and its IPv4-mapped IPv6 form taken as one:
// each side of a connection may see the other in either form.
bool same_endpoint(const SocketAddress& a, const SocketAddress& b);

// One row of a table.
struct TcpTableEntry {
  SocketAddress local;
  SocketAddress remote;
  bool listening = false;
  // The uid column, for a socket that a process still holds. A socket whose
  // process has closed it (inode 0, time-wait rows among them) is printed
  // with uid 0 whoever made it, so it names no owner.
  std::optional<uid_t> owner;
};

// The rows of one table as the kernel prints it (a title line, then one
// socket per line); a row that does not parse is skipped.
std::vector<TcpTableEntry> parse_tcp_table(std::string_view table, bool table_is_ipv6);

struct TcpTables {
  std::string tcp;   // /proc/net/tcp
  std::string tcp6;  // /proc/net/tcp6, empty without IPv6
};

// Both tables of this process's network namespace; none when neither can
// be read (no /proc).
std::optional<TcpTables> read_tcp_tables();

// The owner of the socket whose own end is `peer` and whose other end is
// `local`, in either table: the client's side of a connection accepted at
// `local` from `peer`. None when there is no such row or it names no owner.
std::optional<uid_t> connected_socket_owner(const TcpTables& tables, const SocketAddress& peer,
                                            const SocketAddress& local);

// The same owner asked of the kernel for that one socket (sock_diag
// netlink), without reading whole tables: a busy machine's tables hold
// thousands of rows, and the connector asks on every connection. `answered` is
// false when the kernel cannot be asked this way; `owner` is none when there
// is no such socket or it names no owner.
struct SocketOwnerAnswer {
  bool answered = false;
  std::optional<uid_t> owner;
};
SocketOwnerAnswer query_connected_socket_owner(const SocketAddress& peer,
                                               const SocketAddress& local);

}  // namespace tessaron::platform
