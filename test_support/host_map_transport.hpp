#pragma once

// For tests of roads that may call only public https hosts: calls to
// https://<mapped name>/... reach a loopback fake over plain HTTP on its
// port, with the Host header still naming the host, through the real
// libcurl transport. Every call is recorded as it was made (its URL, the
// protocols it allowed, whether it carried an address policy and whether
// that policy refuses 127.0.0.1), so a test shows the policy on every
// policed call. Calls to names not mapped go out unchanged.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/http_client.hpp"

namespace tessaron::testing {

class HostMapTransport final : public platform::HttpTransport {
 public:
  struct Call {
    std::string method;
    std::string url;
    platform::AllowedProtocols protocols;
    bool policed;                  // carried an address policy
    bool policy_refuses_loopback;  // and that policy refuses 127.0.0.1
    std::vector<platform::Header> headers;
    std::string body;
  };

  explicit HostMapTransport(platform::CurlTransportOptions options = {});

  // https://<host>[:any port] is served by 127.0.0.1:<loopback_port>.
  void map(std::string host, std::uint16_t loopback_port);
  std::vector<Call> calls() const;

  std::unique_ptr<platform::HttpStream> open(const platform::HttpCall& call) override;

 private:
  platform::CurlTransport inner_;
  mutable std::mutex mu_;
  std::map<std::string, std::uint16_t> hosts_;
  std::vector<Call> calls_;
};

}  // namespace tessaron::testing
