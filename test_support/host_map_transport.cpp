/*
 * Logs each call, then either hands it unchanged to the inner transport or hands over a copy
 * redirected to a loopback port. The mutex guards the host table and the log and is released
 * before the inner open, so a slow connection doesn't hold up other threads.
 */
#include "test_support/host_map_transport.hpp"

#include "platform/url.hpp"

namespace tessaron::testing {

HostMapTransport::HostMapTransport(platform::CurlTransportOptions options)
    : inner_(std::move(options)) {}

void HostMapTransport::map(std::string host, std::uint16_t loopback_port) {
  std::lock_guard lock(mu_);
  hosts_[std::move(host)] = loopback_port;
}

std::vector<HostMapTransport::Call> HostMapTransport::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::unique_ptr<platform::HttpStream> HostMapTransport::open(const platform::HttpCall& call) {
  const bool policed = call.address_policy.has_value();
  // A policy with an empty is_blocked counts as one that does not refuse loopback.
  const bool refuses_loopback =
      policed && call.address_policy->is_blocked && call.address_policy->is_blocked("127.0.0.1");
  std::optional<std::uint16_t> port;
  const auto parts = platform::split_url(call.url);
  {
    std::lock_guard lock(mu_);
    calls_.push_back({call.method, call.url, call.protocols, policed, refuses_loopback,
                      call.headers, call.body});
    // The lookup uses the host without its port, so one mapping serves every port of that name.
    if (parts && parts->scheme == "https") {
      if (auto it = hosts_.find(parts->host); it != hosts_.end()) port = it->second;
    }
  }
  if (!port) return inner_.open(call);

  // The name stays in the URL and is pinned to the loopback address, so the
  // fake sees the Host a real provider would.
  platform::HttpCall local = call;
  // With a.test mapped to 5001, a call to a.test on port 8443 connects to port 5001 but sends Host
  // a.test:8443.
  local.url = "http://" + parts->host + ":" + std::to_string(*port) + parts->path;
  if (parts->query) local.url += "?" + *parts->query;
  local.protocols = platform::AllowedProtocols::kHttpAndHttps;
  // Replaces the caller's policy, which may refuse loopback; the log entry above has already noted
  // it.
  local.address_policy = platform::AddressPolicy{
      .is_blocked = [](std::string_view address) { return address != "127.0.0.1"; },
      .resolve = [](const std::string&) { return std::vector<std::string>{"127.0.0.1"}; },
  };
  local.headers.push_back(
      {"Host", parts->host + (parts->port ? ":" + std::to_string(*parts->port) : "")});
  return inner_.open(local);
}

}  // namespace tessaron::testing
