/*
 * Tells whether one user owns the listeners behind a local TCP endpoint, by filtering the kernel's
 * socket tables down to the sockets that could take a connection to it and comparing their owners.
 */
#include "desktop/listener_owner.hpp"

#include "platform/tcp_socket_table.hpp"

namespace tessaron::desktop {
namespace {

bool all_zero(const SocketAddress& a, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    if (a.address[i] != 0) return false;
  }
  return true;
}

bool accepts(const SocketAddress& listener, const SocketAddress& target) {
  if (listener.port != target.port) return false;
  // [::] also takes IPv4 unless IPV6_V6ONLY.
  if (listener.ipv6 && all_zero(listener, 16)) return true;
  // An IPv4 wildcard on port 18997 takes an IPv4 target on 18997, but not an IPv6 one.
  if (!listener.ipv6 && all_zero(listener, 4)) return !target.ipv6;
  return platform::same_endpoint(listener, target);
}

}  // namespace

std::vector<uid_t> listener_owners_in_table(std::string_view table, bool table_is_ipv6,
                                            const SocketAddress& target) {
  std::vector<uid_t> owners;
  for (const auto& entry : platform::parse_tcp_table(table, table_is_ipv6)) {
    if (entry.listening && entry.owner && accepts(entry.local, target))
      owners.push_back(*entry.owner);
  }
  return owners;
}

bool listener_belongs_to(const SocketAddress& target, uid_t uid) {
  const auto tables = platform::read_tcp_tables().value_or(platform::TcpTables{});
  std::vector<uid_t> owners = listener_owners_in_table(tables.tcp, false, target);
  const std::vector<uid_t> v6 = listener_owners_in_table(tables.tcp6, true, target);
  owners.insert(owners.end(), v6.begin(), v6.end());
  // Without this check an endpoint nobody listens on would pass the loop below untested and count
  // as owned by any uid.
  if (owners.empty()) return false;
  for (const uid_t owner : owners) {
    if (owner != uid) return false;
  }
  return true;
}

}  // namespace tessaron::desktop
