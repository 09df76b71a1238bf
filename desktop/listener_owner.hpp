#pragma once

#include <sys/types.h>

#include <optional>
#include <string_view>
#include <vector>

#include "desktop/health_probe.hpp"

namespace tessaron::desktop {

// Owners (uid column) of the listening sockets in one /proc/net/tcp or
// /proc/net/tcp6 table that accept connections to `target`: the exact
// address, the wildcard address, and in the IPv6 table the IPv4-mapped form.
std::vector<uid_t> listener_owners_in_table(std::string_view table, bool table_is_ipv6,
                                            const SocketAddress& target);

// True when at least one listener for `target` is found and every one of them
// belongs to `uid`. Reads /proc/net/tcp and /proc/net/tcp6.
bool listener_belongs_to(const SocketAddress& target, uid_t uid);

}  // namespace tessaron::desktop
