#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/tcp_socket_table.hpp"

namespace tessaron::desktop {

// Set by the build, which also writes it where scripts/run reads it.
inline constexpr std::string_view kClientBuildId = TESSARON_CLIENT_BUILD_ID;

inline constexpr std::chrono::milliseconds kPortTestConnectTimeout{250};
inline constexpr std::chrono::milliseconds kProbeConnectTimeout{350};
inline constexpr std::chrono::milliseconds kProbeIoTimeout{650};
inline constexpr std::size_t kProbeReadLimit = 8192;

inline constexpr std::string_view kStatusInvalidEndpoint = "invalid_endpoint";
inline constexpr std::string_view kStatusStarting = "starting";
inline constexpr std::string_view kStatusPortConflict = "port_conflict";
inline constexpr std::string_view kStatusStaleConnector = "stale_connector";
inline constexpr std::string_view kStatusReady = "ready";

inline constexpr std::string_view kDetailInvalidEndpoint = "本地 Connector 地址无效。";
inline constexpr std::string_view kDetailStarting = "本地 Connector 尚未监听端口。";
inline constexpr std::string_view kDetailStale =
    "检测到旧版 Tessaron Connector。当前构建会尝试启动备用端口；WorkBuddy 请使用页面显示的 Base "
    "URL。";
inline constexpr std::string_view kDetailReady = "本地 Connector 已就绪。";
inline constexpr std::string_view kDetailSendFailed =
    "端口已被占用，但无法读取 Connector 健康信息。";
inline constexpr std::string_view kDetailReadFailed = "端口已被占用，但健康检查响应无效。";
inline constexpr std::string_view kDetailEmptyAnswer = "端口已被占用，但健康检查没有返回内容。";
inline constexpr std::string_view kDetailNotConnector = "端口已被占用，但不是 Tessaron Connector。";

struct ConnectorHealth {
  bool ready = false;
  std::string status;
  std::string detail;
  bool stale = false;

  bool operator==(const ConnectorHealth&) const = default;
};

ConnectorHealth connector_health_state(bool ready, std::string_view status, std::string_view detail,
                                       bool stale);

using platform::SocketAddress;

// "a.b.c.d:port" or "[v6]:port". Host names, an unbracketed IPv6 literal and
// anything around the two parts are refused.
std::optional<SocketAddress> parse_socket_address(std::string_view text);

// True when a TCP connection to "{host}:{port}" succeeds within 250 ms.
bool is_port_open(std::string_view host, std::uint16_t port);

// One raw GET /health; blocks for at most about 1.65 s.
ConnectorHealth connector_health_report(std::string_view host, std::uint16_t port);

// Judges the bytes of the single read. Does not check who owns the listener.
ConnectorHealth classify_health_answer(std::string_view answer_bytes);

// The probe and the port test as one seam, so the endpoint choice and the
// supervisor can be driven without sockets.
class ConnectorProbe {
 public:
  virtual ~ConnectorProbe() = default;
  virtual ConnectorHealth health(std::string_view host, std::uint16_t port) = 0;
  virtual bool port_open(std::string_view host, std::uint16_t port) = 0;
};

class SocketProbe final : public ConnectorProbe {
 public:
  ConnectorHealth health(std::string_view host, std::uint16_t port) override {
    return connector_health_report(host, port);
  }
  bool port_open(std::string_view host, std::uint16_t port) override {
    return is_port_open(host, port);
  }
};

}  // namespace tessaron::desktop
