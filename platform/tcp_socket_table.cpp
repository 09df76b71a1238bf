/*
 * Tells which user holds one end of a TCP connection, by two routes that share the same address
 * type. The first route parses the text of /proc/net/tcp and /proc/net/tcp6 into rows and searches
 * them; the second sends the kernel a netlink request for that one socket and reads a single
 * reply. In both, the asked socket is the client's, so its own end is the `peer` the accepting
 * side sees and its other end is `local`. IPv4-mapped IPv6 addresses are reduced to plain IPv4
 * before ends are compared, and a socket with inode 0 yields no owner by either route.
 */
#include "platform/tcp_socket_table.hpp"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/unique_fd.hpp"

namespace tessaron::platform {
namespace {

// The state column is hexadecimal, and the kernel's TCP_LISTEN is state 10.
constexpr std::string_view kListenState = "0A";
// The first 12 bytes of ::ffff:a.b.c.d; the four IPv4 bytes follow them.
constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

// The whole text must be the number: from_chars stops at the first character it can't use, so
// "12x" is caught by the end check. Empty text and a value too large for T come back as errors.
template <typename T>
std::optional<T> parse_number(std::string_view text, int base) {
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The kernel prints each 32-bit word of the address as the integer it holds
// in host memory, so copying the parsed words back gives the network-order bytes.
std::optional<SocketAddress> parse_table_address(std::string_view field, bool ipv6) {
  const auto colon = field.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view hex = field.substr(0, colon);
  const std::size_t words = ipv6 ? 4 : 1;
  // An exact length keeps every 8-digit slice below in range and the copies within the 16-byte
  // array; it also refuses a row from the other family's table.
  if (hex.size() != words * 8) return std::nullopt;
  SocketAddress out;
  out.ipv6 = ipv6;
  for (std::size_t i = 0; i < words; ++i) {
    const auto word = parse_number<std::uint32_t>(hex.substr(i * 8, 8), 16);
    if (!word) return std::nullopt;
    std::memcpy(out.address.data() + i * 4, &*word, 4);
  }
  // The port is printed as a plain number, so it needs no byte swap. It is parsed wider than 16
  // bits so that the range test decides what is too large.
  const auto port = parse_number<std::uint32_t>(field.substr(colon + 1), 16);
  if (!port || *port > 0xFFFF) return std::nullopt;
  out.port = static_cast<std::uint16_t>(*port);
  return out;
}

bool is_mapped_ipv4(const SocketAddress& a) {
  return a.ipv6 && std::memcmp(a.address.data(), kMappedPrefix, 12) == 0;
}

// The IPv4 form of an IPv4-mapped address; any other address as it is.
SocketAddress unmapped(const SocketAddress& a) {
  // The result starts zeroed and gets four bytes, so its 12 unused bytes equal those of an address
  // that was IPv4 from the start. The defaulted == compares all 16 and relies on that.
  if (!is_mapped_ipv4(a)) return a;
  SocketAddress out;
  std::memcpy(out.address.data(), a.address.data() + 12, 4);
  out.port = a.port;
  return out;
}

// Copies the stream to its end instead of asking for a size first, because files under /proc
// report a size of zero.
std::optional<std::string> read_text_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// One exact look-up in one address family.
SocketOwnerAnswer ask_sock_diag(int family, const SocketAddress& own_end,
                                const SocketAddress& other_end) {
  const UniqueFd socket(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!socket) return {};
  const int fd = socket.get();
  // Waits at most 200 ms for the reply; after that recv fails and the result is "not answered"
  // instead of a blocked caller.
  timeval limit{0, 200'000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

  // Header and request leave as one datagram. Zero-initializing the whole leaves the fields not
  // set below, such as the interface, without a constraint.
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  // NLM_F_DUMP is left out, so this asks for one socket by its exact ends and not for a listing.
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.request.sdiag_family = static_cast<std::uint8_t>(family);
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = ~0u;
  // "src" is the asked socket's own end.
  message.request.id.idiag_sport = htons(own_end.port);
  message.request.id.idiag_dport = htons(other_end.port);
  // The asked family, not the address's own flag, decides how many bytes go out, so the caller
  // must pass addresses in the form that family uses.
  const std::size_t length = family == AF_INET ? 4 : 16;
  std::memcpy(message.request.id.idiag_src, own_end.address.data(), length);
  std::memcpy(message.request.id.idiag_dst, other_end.address.data(), length);
  // A cookie would tie the request to one particular socket object; this value matches on
  // addresses and ports alone.
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  // A zero nl_pid addresses the kernel itself.
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &message, sizeof message, 0, reinterpret_cast<const sockaddr*>(&kernel),
               sizeof kernel) != static_cast<ssize_t>(sizeof message)) {
    return {};
  }
  // Aligned because the bytes are read in place as an nlmsghdr.
  alignas(nlmsghdr) char buffer[8192];
  const ssize_t received = ::recv(fd, buffer, sizeof buffer, 0);
  if (received <= 0) return {};
  const auto* reply = reinterpret_cast<const nlmsghdr*>(buffer);
  std::size_t left = static_cast<std::size_t>(received);
  // The header must fit in what arrived, and its claimed length too, before any of its other
  // fields are used.
  if (!NLMSG_OK(reply, left)) return {};
  if (reply->nlmsg_type == NLMSG_ERROR) {
    const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(reply));
    if (reply->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return {};
    // ENOENT is taken as an answer, "no such socket", so `answered` is true. Other errors leave it
    // false.
    if (error->error == -ENOENT) return {true, std::nullopt};
    return {};
  }
  if (reply->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
      reply->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
    return {};
  }
  const auto* socket_info = static_cast<const inet_diag_msg*>(NLMSG_DATA(reply));
  // As in the tables: a socket no process holds any more (time-wait among
  // them) reports uid 0 whoever made it.
  if (socket_info->idiag_inode == 0) return {true, std::nullopt};
  return {true, static_cast<uid_t>(socket_info->idiag_uid)};
}

}  // namespace

SocketOwnerAnswer query_connected_socket_owner(const SocketAddress& peer,
                                               const SocketAddress& local) {
  // The client's socket is IPv4 when both ends have an IPv4 form, else IPv6;
  // an IPv6 socket may still hold mapped IPv4 ends, so that form is asked too.
  const SocketAddress own = unmapped(peer);
  const SocketAddress other = unmapped(local);
  bool asked = false;
  if (!own.ipv6 && !other.ipv6) {
    const auto answer = ask_sock_diag(AF_INET, own, other);
    // An answer without an owner does not end the search: the socket may be held in the other
    // family.
    if (answer.owner) return answer;
    asked = answer.answered;
  }
  if (peer.ipv6 || local.ipv6) {
    const auto answer = ask_sock_diag(AF_INET6, peer, local);
    if (answer.owner) return answer;
    asked = asked || answer.answered;
  }
  // One answered query is enough for `answered`; it is false when no query made here got an
  // answer.
  return {asked, std::nullopt};
}

std::optional<SocketAddress> numeric_socket_address(std::string_view address, std::uint16_t port) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string text(address);
  SocketAddress out;
  out.port = port;
  if (::inet_pton(AF_INET, text.c_str(), out.address.data()) == 1) return out;
  out.ipv6 = true;
  if (::inet_pton(AF_INET6, text.c_str(), out.address.data()) == 1) return out;
  return std::nullopt;
}

bool is_loopback(const SocketAddress& address) {
  const SocketAddress a = unmapped(address);
  if (!a.ipv6) return a.address[0] == 127;
  static constexpr std::array<std::uint8_t, 16> kIpv6Loopback = {0, 0, 0, 0, 0, 0, 0, 0,
                                                                 0, 0, 0, 0, 0, 0, 0, 1};
  return a.address == kIpv6Loopback;
}

bool same_endpoint(const SocketAddress& a, const SocketAddress& b) {
  return unmapped(a) == unmapped(b);
}

std::vector<TcpTableEntry> parse_tcp_table(std::string_view table, bool table_is_ipv6) {
  std::vector<TcpTableEntry> entries;
  std::istringstream lines{std::string(table)};
  std::string line;
  std::getline(lines, line);  // column titles
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid_text, timeout, inode;
    // Extraction splits on blanks, so the colon-joined queue and timer pairs count as one field
    // each and the inode is the tenth. Columns after it are ignored.
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >>
          uid_text >> timeout >> inode)) {
      continue;
    }
    const auto local_address = parse_table_address(local, table_is_ipv6);
    const auto remote_address = parse_table_address(remote, table_is_ipv6);
    const auto uid = parse_number<uid_t>(uid_text, 10);
    const auto inode_number = parse_number<std::uint64_t>(inode, 10);
    if (!local_address || !remote_address || !uid || !inode_number) continue;
    TcpTableEntry entry{*local_address, *remote_address, state == kListenState, std::nullopt};
    if (*inode_number != 0) entry.owner = *uid;
    entries.push_back(entry);
  }
  return entries;
}

std::optional<TcpTables> read_tcp_tables() {
  auto tcp = read_text_file("/proc/net/tcp");
  auto tcp6 = read_text_file("/proc/net/tcp6");
  // One readable table is enough; the other becomes empty text, which parses to no rows.
  if (!tcp && !tcp6) return std::nullopt;
  return TcpTables{tcp.value_or(""), tcp6.value_or("")};
}

std::optional<uid_t> connected_socket_owner(const TcpTables& tables, const SocketAddress& peer,
                                            const SocketAddress& local) {
  // Pointers keep the table texts from being copied into the pairs; the flag tells the parser how
  // wide the addresses are.
  for (const auto& [table, ipv6] : {std::pair{&tables.tcp, false}, std::pair{&tables.tcp6, true}}) {
    for (const auto& entry : parse_tcp_table(*table, ipv6)) {
      // An ownerless row of an earlier connection may share the four
      // numbers with a live one; only a row with an owner answers.
      if (entry.owner && same_endpoint(entry.local, peer) && same_endpoint(entry.remote, local))
        return entry.owner;
    }
  }
  return std::nullopt;
}

}  // namespace tessaron::platform
