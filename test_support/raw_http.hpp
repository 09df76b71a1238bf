#pragma once

// Loopback helpers for the tests that must see the wire: a raw TCP client
// that sends bytes exactly as written (no path normalisation, no header
// checks) and reads them as they come, the desktop client's probe request,
// and a small answer parser.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessaron::testing {

class RawSocket {
 public:
  // `source` names the loopback address to connect from (any of 127/8), so
  // one test can be several peers.
  explicit RawSocket(std::uint16_t port, int receive_buffer = 0, const char* source = nullptr) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) throw std::runtime_error("socket");
    if (source != nullptr) {
      sockaddr_in from{};
      from.sin_family = AF_INET;
      if (::inet_pton(AF_INET, source, &from.sin_addr) != 1 ||
          ::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
        ::close(fd_);
        throw std::runtime_error("bind");
      }
    }
    if (receive_buffer > 0) {
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    }
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      throw std::runtime_error("connect");
    }
  }
  ~RawSocket() { close(); }
  RawSocket(const RawSocket&) = delete;
  RawSocket& operator=(const RawSocket&) = delete;

  void send_all(std::string_view data) {
    while (!data.empty()) {
      auto n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send");
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // One recv call of at most `max` bytes.
  std::string recv_once(std::size_t max = 8192) {
    std::string buf(max, '\0');
    auto n = ::recv(fd_, buf.data(), buf.size(), 0);
    buf.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return buf;
  }
  std::string recv_until_close() {
    std::string out;
    while (true) {
      auto piece = recv_once(65536);
      if (piece.empty()) return out;
      out += piece;
    }
  }
  std::string recv_all() { return recv_until_close(); }
  // Reads until `marker` has arrived (or the peer closes).
  std::string recv_until(std::string_view marker, std::string& have) {
    while (have.find(marker) == std::string::npos) {
      auto piece = recv_once(65536);
      if (piece.empty()) break;
      have += piece;
    }
    return have;
  }
  // True when bytes (or the end) are waiting to be read within `limit`.
  bool readable(std::chrono::milliseconds limit = std::chrono::milliseconds(0)) const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
  }
  // True once the peer ends the connection (end of stream or a reset)
  // within `limit`; bytes still arriving before the end are discarded.
  bool closed_by_peer(std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (true) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() < 0 || !readable(left)) return false;
      char buf[4096];
      auto n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
    }
  }
  void shutdown_send() { ::shutdown(fd_, SHUT_WR); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// The name the connector tests know the same client by.
using RawConnection = RawSocket;

struct RawAnswer {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;
  bool complete = false;  // Content-Length satisfied

  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (k == name) return v;
    }
    return std::nullopt;
  }
  std::vector<std::string> all(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [k, v] : headers) {
      if (k == name) out.push_back(v);
    }
    return out;
  }
};

inline RawAnswer parse_answer(const std::string& raw) {
  RawAnswer a;
  auto end = raw.find("\r\n\r\n");
  if (end == std::string::npos || raw.size() < 12) return a;
  a.status = std::stoi(raw.substr(9, 3));
  std::size_t pos = raw.find("\r\n") + 2;
  while (pos < end) {
    auto eol = raw.find("\r\n", pos);
    auto line = raw.substr(pos, eol - pos);
    auto colon = line.find(':');
    std::string name = line.substr(0, colon);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    a.headers.emplace_back(name, value);
    pos = eol + 2;
  }
  a.body = raw.substr(end + 4);
  if (auto len = a.header("content-length")) {
    auto n = std::stoul(*len);
    a.complete = a.body.size() >= n;
    if (a.body.size() > n) a.body.resize(n);
  }
  return a;
}

// Reads one answer with a Content-Length (or none, for a bodiless status)
// off a connection that may stay open; bytes past it stay in `have`.
inline RawAnswer read_answer(RawSocket& socket, std::string& have) {
  socket.recv_until("\r\n\r\n", have);
  auto head_end = have.find("\r\n\r\n");
  if (head_end == std::string::npos) return parse_answer(have);
  RawAnswer head = parse_answer(have.substr(0, head_end + 4));
  std::size_t length = 0;
  if (auto value = head.header("content-length")) length = std::stoul(*value);
  std::size_t total = head_end + 4 + length;
  while (have.size() < total) {
    auto piece = socket.recv_once(65536);
    if (piece.empty()) break;
    have += piece;
  }
  RawAnswer answer = parse_answer(have.substr(0, std::min(total, have.size())));
  have.erase(0, std::min(total, have.size()));
  return answer;
}

// The body of a chunked transfer, or nullopt unless it is well formed and
// ends with its terminating chunk.
inline std::optional<std::string> dechunk(std::string_view wire) {
  std::string body;
  while (true) {
    auto eol = wire.find("\r\n");
    if (eol == std::string_view::npos || eol == 0) return std::nullopt;
    std::size_t size = 0;
    for (char c : wire.substr(0, eol)) {
      if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
      size = size * 16 + static_cast<std::size_t>(std::isdigit(static_cast<unsigned char>(c))
                                                      ? c - '0'
                                                      : std::tolower(c) - 'a' + 10);
    }
    wire.remove_prefix(eol + 2);
    if (size == 0) {
      if (wire != "\r\n") return std::nullopt;
      return body;
    }
    if (wire.size() < size + 2 || wire.substr(size, 2) != "\r\n") return std::nullopt;
    body.append(wire.substr(0, size));
    wire.remove_prefix(size + 2);
  }
}

// One request on its own connection, read until the server closes.
inline RawAnswer raw_request(std::uint16_t port, const std::string& method,
                             const std::string& target, const std::string& extra_headers = "",
                             const std::string& body = "") {
  RawSocket s(port);
  std::string req = method + " " + target +
                    " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + extra_headers;
  if (!body.empty() || method == "POST")
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  s.send_all(req);
  return parse_answer(s.recv_until_close());
}

// The desktop client's probe request, byte for byte.
inline std::string probe_request(std::uint16_t port) {
  return "GET /health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nAccept: application/json\r\nConnection: close\r\n\r\n";
}

// Head and body of a whole answer.
inline std::string body_of(const std::string& answer) {
  auto end = answer.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : answer.substr(end + 4);
}

}  // namespace tessaron::testing
