#include "desktop/health_probe.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "desktop/listener_owner.hpp"
#include "desktop/port_text.hpp"
#include "desktop/utf8_text.hpp"
#include "platform/unique_fd.hpp"

namespace tessaron::desktop {
namespace {

constexpr std::string_view kRequiredConnectorParts[] = {
    R"("ok":true)",
    "local_base_url",
    "secret_handling",
};

constexpr std::string_view kRequiredBuildParts[] = {
    R"("runtime_protocol":"tessaron-local-connector-v1")",
    R"("account_token_error_hint":true)",
    R"("local_admin_cookie_auth":true)",
    R"("openai_developer_role_compat":true)",
    R"("desktop_system_clipboard":true)",
    R"("desktop_workspace_auto_login":true)",
};

std::string address_text(std::string_view host, std::uint16_t port) {
  return std::string(host) + ":" + std::to_string(port);
}

socklen_t to_sockaddr(const SocketAddress& address, sockaddr_storage& storage) {
  std::memset(&storage, 0, sizeof storage);
  if (address.ipv6) {
    auto& v6 = reinterpret_cast<sockaddr_in6&>(storage);
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(address.port);
    std::memcpy(&v6.sin6_addr, address.address.data(), 16);
    return sizeof v6;
  }
  auto& v4 = reinterpret_cast<sockaddr_in&>(storage);
  v4.sin_family = AF_INET;
  v4.sin_port = htons(address.port);
  std::memcpy(&v4.sin_addr, address.address.data(), 4);
  return sizeof v4;
}

platform::UniqueFd connect_within(const SocketAddress& address, std::chrono::milliseconds timeout) {
  sockaddr_storage storage;
  const socklen_t length = to_sockaddr(address, storage);
  platform::UniqueFd fd(
      ::socket(address.ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return {};
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&storage), length) != 0) {
    if (errno != EINPROGRESS) return {};
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return {};
      pollfd watch{fd.get(), POLLOUT, 0};
      const int ready = ::poll(&watch, 1, static_cast<int>(left.count()));
      if (ready > 0) break;
      if (ready == 0 || errno != EINTR) return {};
    }
    int error = 0;
    socklen_t error_length = sizeof error;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &error_length) != 0 || error != 0) {
      return {};
    }
  }
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return {};
  return fd;
}

void set_io_timeouts(int fd, std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  // A failure only leaves the default (blocking) behaviour; the probe goes on.
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

template <std::size_t N>
bool contains_all(std::string_view text, const std::string_view (&parts)[N]) {
  for (const auto part : parts) {
    if (text.find(part) == std::string_view::npos) return false;
  }
  return true;
}

ConnectorHealth port_conflict(std::string_view detail) {
  return connector_health_state(false, kStatusPortConflict, detail, false);
}

}  // namespace

ConnectorHealth connector_health_state(bool ready, std::string_view status, std::string_view detail,
                                       bool stale) {
  return ConnectorHealth{ready, std::string(status), std::string(detail), stale};
}

std::optional<SocketAddress> parse_socket_address(std::string_view text) {
  SocketAddress out;
  std::string host;
  std::string_view port_digits;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    host = std::string(text.substr(1, close - 1));
    port_digits = text.substr(close + 2);
    out.ipv6 = true;
    if (::inet_pton(AF_INET6, host.c_str(), out.address.data()) != 1) return std::nullopt;
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = std::string(text.substr(0, colon));
    port_digits = text.substr(colon + 1);
    if (::inet_pton(AF_INET, host.c_str(), out.address.data()) != 1) return std::nullopt;
  }
  const auto port = parse_port_digits(port_digits);
  if (!port) return std::nullopt;
  out.port = *port;
  return out;
}

bool is_port_open(std::string_view host, std::uint16_t port) {
  const auto address = parse_socket_address(address_text(host, port));
  if (!address) return false;
  return static_cast<bool>(connect_within(*address, kPortTestConnectTimeout));
}

ConnectorHealth classify_health_answer(std::string_view answer_bytes) {
  const std::string text = decode_utf8_lossy(answer_bytes);
  const std::string_view view(text);
  const bool status_ok =
      view.size() >= 12 && (view.starts_with("HTTP/1.1 200") || view.starts_with("HTTP/1.0 200"));
  const std::string compact = remove_white_space(text);
  if (!status_ok || !contains_all(compact, kRequiredConnectorParts)) {
    return port_conflict(kDetailNotConnector);
  }
  const std::string build_part = R"("runtime_build_id":")" + std::string(kClientBuildId) + "\"";
  if (contains_all(compact, kRequiredBuildParts) && compact.find(build_part) != std::string::npos) {
    return connector_health_state(true, kStatusReady, kDetailReady, false);
  }
  return connector_health_state(false, kStatusStaleConnector, kDetailStale, true);
}

ConnectorHealth connector_health_report(std::string_view host, std::uint16_t port) {
  const auto address = parse_socket_address(address_text(host, port));
  if (!address) {
    return connector_health_state(false, kStatusInvalidEndpoint, kDetailInvalidEndpoint, false);
  }
  const platform::UniqueFd fd = connect_within(*address, kProbeConnectTimeout);
  if (!fd) return connector_health_state(false, kStatusStarting, kDetailStarting, false);
  set_io_timeouts(fd.get(), kProbeIoTimeout);

  const std::string request = "GET /health HTTP/1.1\r\nHost: " + address_text(host, port) +
                              "\r\nAccept: application/json\r\nConnection: close\r\n\r\n";
  if (!send_all(fd.get(), request)) return port_conflict(kDetailSendFailed);

  std::string answer(kProbeReadLimit, '\0');
  ssize_t received;
  do {
    received = ::recv(fd.get(), answer.data(), answer.size(), 0);
  } while (received < 0 && errno == EINTR);
  if (received < 0) return port_conflict(kDetailReadFailed);
  if (received == 0) return port_conflict(kDetailEmptyAnswer);
  answer.resize(static_cast<std::size_t>(received));

  ConnectorHealth health = classify_health_answer(answer);
  // Reuse hands the user's sign-in and prompts to whoever listens here, so a
  // listener of another user is treated like any other foreign program.
  if (health.status != kStatusPortConflict && !listener_belongs_to(*address, ::geteuid())) {
    return port_conflict(kDetailNotConnector);
  }
  return health;
}

}  // namespace tessaron::desktop
