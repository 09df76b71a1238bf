/*
 * Runs a small TCP server on its own thread for tests that need fixed answers. The constructor
 * returns once the socket is listening, so port() is valid at once; serve() then handles one
 * connection at a time, stores the request under the mutex and sends the script's chunks. The
 * destructor ends the thread through a stop pipe that every wait also watches.
 */
#include "desktop/tests/canned_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace tessaron::desktop::testing {
namespace {

// Waits for `fd` or the stop pipe; false when the server is stopping.
bool wait_readable(int fd, int stop, int timeout_ms) {
  pollfd watch[2] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
  const int ready = ::poll(watch, 2, timeout_ms);
  // The stop pipe wins when both are ready. A hangup counts as readable, so the following recv can
  // see the end of the connection.
  return ready > 0 && !(watch[1].revents & POLLIN) && (watch[0].revents & (POLLIN | POLLHUP));
}

}  // namespace

CannedServer::CannedServer(CannedScript script, const std::string& host, std::uint16_t port)
    : script_(std::move(script)) {
  // A colon occurs in IPv6 literals such as ::1 but not in dotted IPv4 addresses.
  const bool v6 = host.find(':') != std::string::npos;
  listener_ = platform::UniqueFd(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_storage storage{};
  socklen_t length;
  if (v6) {
    auto& a = reinterpret_cast<sockaddr_in6&>(storage);
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    ::inet_pton(AF_INET6, host.c_str(), &a.sin6_addr);
    length = sizeof a;
  } else {
    auto& a = reinterpret_cast<sockaddr_in&>(storage);
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    length = sizeof a;
  }
  const int yes = 1;
  ::setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  // With port 0 the kernel picks a free port; getsockname writes it back into storage, where port_
  // is read from.
  if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&storage), length) != 0 ||
      ::listen(listener_.get(), 16) != 0 ||
      ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
    throw std::runtime_error("canned server cannot listen");
  }
  port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6&>(storage).sin6_port
                   : reinterpret_cast<sockaddr_in&>(storage).sin_port);
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  stop_read_ = platform::UniqueFd(pipe_fds[0]);
  stop_write_ = platform::UniqueFd(pipe_fds[1]);
  // Started last, because serve() uses the listener and the stop pipe.
  thread_ = std::thread([this] { serve(); });
}

// The byte is never read, so the pipe stays readable and every later wait sees the stop too.
CannedServer::~CannedServer() {
  (void)!::write(stop_write_.get(), "x", 1);
  thread_.join();
}

std::string CannedServer::last_request() const {
  std::lock_guard lock(mutex_);
  return last_request_;
}

void CannedServer::serve() {
  std::vector<platform::UniqueFd> held;
  while (wait_readable(listener_.get(), stop_read_.get(), -1)) {
    platform::UniqueFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!client) continue;
    ++connections_;
    std::string request;
    char buffer[1024];
    // Reading ends at the blank line after the headers, after 200 ms of silence, or when the peer
    // closes; the answer is sent in each case unless a stop arrives during a gap.
    while (request.find("\r\n\r\n") == std::string::npos &&
           wait_readable(client.get(), stop_read_.get(), 200)) {
      const ssize_t got = ::recv(client.get(), buffer, sizeof buffer, 0);
      if (got <= 0) break;
      request.append(buffer, static_cast<std::size_t>(got));
    }
    {
      std::lock_guard lock(mutex_);
      last_request_ = request;
    }
    for (std::size_t i = 0; i < script_.chunks.size(); ++i) {
      if (i > 0 && script_.gap.count() > 0) {
        pollfd stop{stop_read_.get(), POLLIN, 0};
        if (::poll(&stop, 1, static_cast<int>(script_.gap.count())) > 0) return;
      }
      const std::string& chunk = script_.chunks[i];
      (void)!::send(client.get(), chunk.data(), chunk.size(), MSG_NOSIGNAL);
    }
    // Held connections close when serve() returns; others close at the end of this pass.
    if (script_.hold_open) held.push_back(std::move(client));
  }
}

}  // namespace tessaron::desktop::testing
