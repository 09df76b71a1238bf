#pragma once

// One plain-HTTP call to a server on a loopback port, for tests that talk to
// a served application as a client would.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/http_client.hpp"

namespace tessaron::testing {

inline platform::HttpAnswer loopback_call(std::uint16_t port, const std::string& method,
                                          const std::string& path,
                                          std::vector<platform::Header> headers = {},
                                          std::string body = {}) {
  platform::HttpCall call;
  call.method = method;
  call.url = "http://127.0.0.1:" + std::to_string(port) + path;
  call.headers = std::move(headers);
  call.body = std::move(body);
  call.protocols = platform::AllowedProtocols::kHttpAndHttps;
  platform::CurlTransport transport;
  return transport.send(call);
}

}  // namespace tessaron::testing
