#include "desktop/listener_owner.hpp"

#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace tessaron::desktop {
namespace {

constexpr std::string_view kListenState = "0A";

std::optional<std::uint32_t> parse_hex32(std::string_view text) {
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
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
  if (hex.size() != words * 8) return std::nullopt;
  SocketAddress out;
  out.ipv6 = ipv6;
  for (std::size_t i = 0; i < words; ++i) {
    const auto word = parse_hex32(hex.substr(i * 8, 8));
    if (!word) return std::nullopt;
    std::memcpy(out.address.data() + i * 4, &*word, 4);
  }
  const auto port = parse_hex32(field.substr(colon + 1));
  if (!port || *port > 0xFFFF) return std::nullopt;
  out.port = static_cast<std::uint16_t>(*port);
  return out;
}

bool all_zero(const SocketAddress& a, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    if (a.address[i] != 0) return false;
  }
  return true;
}

bool is_mapped_ipv4(const SocketAddress& listener, const SocketAddress& v4) {
  static constexpr std::uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  return std::memcmp(listener.address.data(), kPrefix, 12) == 0 &&
         std::memcmp(listener.address.data() + 12, v4.address.data(), 4) == 0;
}

bool accepts(const SocketAddress& listener, const SocketAddress& target) {
  if (listener.port != target.port) return false;
  if (!listener.ipv6) {
    if (target.ipv6) return false;
    return all_zero(listener, 4) ||
           std::memcmp(listener.address.data(), target.address.data(), 4) == 0;
  }
  if (all_zero(listener, 16)) return true;  // [::] also takes IPv4 unless IPV6_V6ONLY
  if (target.ipv6) return listener.address == target.address;
  return is_mapped_ipv4(listener, target);
}

std::string read_text_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

std::vector<uid_t> listener_owners_in_table(std::string_view table, bool table_is_ipv6,
                                            const SocketAddress& target) {
  std::vector<uid_t> owners;
  std::istringstream lines{std::string(table)};
  std::string line;
  std::getline(lines, line);  // column titles
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid_text;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >>
          uid_text)) {
      continue;
    }
    if (state != kListenState) continue;
    const auto listener = parse_table_address(local, table_is_ipv6);
    if (!listener || !accepts(*listener, target)) continue;
    uid_t uid = 0;
    const auto [end, ec] = std::from_chars(uid_text.data(), uid_text.data() + uid_text.size(), uid);
    if (ec != std::errc{} || end != uid_text.data() + uid_text.size()) continue;
    owners.push_back(uid);
  }
  return owners;
}

bool listener_belongs_to(const SocketAddress& target, uid_t uid) {
  std::vector<uid_t> owners =
      listener_owners_in_table(read_text_file("/proc/net/tcp"), false, target);
  const std::vector<uid_t> v6 =
      listener_owners_in_table(read_text_file("/proc/net/tcp6"), true, target);
  owners.insert(owners.end(), v6.begin(), v6.end());
  if (owners.empty()) return false;
  for (const uid_t owner : owners) {
    if (owner != uid) return false;
  }
  return true;
}

}  // namespace tessaron::desktop
