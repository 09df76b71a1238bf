#pragma once

// An upstream client over a temporary store, with the loopback fake
// upstream reachable two ways: as the relay's configured URL (plain HTTP,
// called as configured) and as https://api.provider.test through the
// host-mapping transport, for the policed roads.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "platform/http_client.hpp"
#include "relay/services/tests/credentials_fixture.hpp"
#include "relay/services/upstream/upstream_client.hpp"
#include "relay/services/upstream/upstream_url_policy.hpp"
#include "test_support/fake_upstream.hpp"
#include "test_support/host_map_transport.hpp"

namespace tessaron::relay::services {

inline constexpr std::string_view kProviderHost = "api.provider.test";

// Short enough for a hang to fail a test quickly, long enough for a loaded
// machine to answer a loopback call.
inline UpstreamLimits test_limits() {
  UpstreamLimits limits;
  limits.connect_timeout = std::chrono::milliseconds(5000);
  limits.idle_timeout = std::chrono::milliseconds(1000);
  return limits;
}

inline UpstreamChatRequest chat_request(std::string model = "deepseek-v4-flash") {
  UpstreamChatRequest r;
  r.account_id = std::string(kAccount);
  r.model_alias = std::move(model);
  r.messages = {{"system", "be brief"}, {"user", "hello"}};
  r.max_tokens = 64;
  r.request_id = "req-1";
  r.request_ciphertext_hash = "ct-hash";
  return r;
}

class UpstreamFixture : public CredentialsFixture {
 public:
  UpstreamFixture() {
    transport_.map(std::string(kProviderHost), fake_.port());
    settings_.upstream_base_url = fake_.base_url();
    settings_.upstream_api_key = "sk-server";
  }

  std::string provider_url() const { return "https://" + std::string(kProviderHost) + "/v1"; }

  UpstreamClient client(platform::HttpTransport& transport) {
    return UpstreamClient(settings_, broker_, transport, public_address_policy(), clock(),
                          test_limits());
  }
  UpstreamClient client() { return client(transport_); }

  // The chat requests the fake received, in order.
  std::vector<testing::FakeRelay::Received> chat_calls() const {
    std::vector<testing::FakeRelay::Received> out;
    for (auto& r : fake_.received()) {
      if (r.target.ends_with("/chat/completions")) out.push_back(r);
    }
    return out;
  }

 protected:
  settings::Settings settings_;
  TokenBroker broker_{settings_, store(), key()};
  testing::FakeUpstream fake_;
  testing::HostMapTransport transport_;
};

template <typename F>
void expect_status_error(F&& call, int status, std::string_view detail) {
  try {
    call();
    ADD_FAILURE() << "no error";
  } catch (const UpstreamCallError& e) {
    const auto answer = business_error_answer(e);
    EXPECT_EQ(answer.status, status);
    EXPECT_EQ(answer.detail, detail);
  }
}

}  // namespace tessaron::relay::services
