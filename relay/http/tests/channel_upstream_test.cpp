// Where a call through a distribution channel goes when nothing of the
// channel's own serves it: the relay's own upstream key is sent only to the
// upstream the relay is configured with, whatever URL a route of the
// channel names. The route a restart seeds for every channel names a public
// provider's URL, so the same call must reach the same upstream before and
// after the relay restarts on its database.

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/url.hpp"
#include "protocol/secure_client.hpp"
#include "relay/http/relay_runtime.hpp"
#include "relay/http/tests/portal_user_fixture.hpp"
#include "relay/http/tests/relay_test_app.hpp"
#include "relay/http/tests/sealed_chat_fixture.hpp"
#include "relay/store/channels.hpp"
#include "relay/store/relay_store.hpp"
#include "test_support/fake_upstream.hpp"
#include "test_support/host_map_transport.hpp"

namespace tessaron::relay::http {
namespace {

using nlohmann::json;
using tessaron::testing::FakeUpstream;
using tessaron::testing::HostMapTransport;
using testing::answer_json;
using testing::RelayTestApp;
using testing::RelayTestAppOptions;
using testing::TempDir;

constexpr std::string_view kRelayKey = "sk-relay-own-upstream-key";
constexpr std::string_view kOtherHost = "api.provider.test";

class RelayKeyThroughAChannel : public ::testing::Test {
 protected:
  RelayKeyThroughAChannel()
      : transport_(std::make_shared<HostMapTransport>()),
        identity_(protocol::generate_client_identity()) {
    // Both public hosts a route may name answer from a loopback fake, so a
    // key sent there is seen here instead of leaving the machine.
    transport_->map(platform::split_url(store::DEFAULT_ROUTE_ENDPOINT)->host, elsewhere_.port());
    transport_->map(std::string(kOtherHost), elsewhere_.port());
    start();
  }

  // The relay on the same database file each time, as a restart finds it.
  void start() {
    relay_.reset();
    RelayTestAppOptions options;
    options.env["RELAY_DATABASE_PATH"] = (data_.path() / "relay.sqlite3").string();
    options.env["RELAY_MODEL_DETECTION_SCHEDULER_ENABLED"] = "false";
    options.env["RELAY_FAKE_UPSTREAM"] = "false";
    options.env["RELAY_UPSTREAM_BASE_URL"] = configured_.base_url();
    options.env["RELAY_UPSTREAM_API_KEY"] = std::string(kRelayKey);
    options.transport = transport_;
    relay_.emplace(std::move(options));
  }

  RelayTestApp& relay() { return *relay_; }
  std::string configured_chat_url() const { return configured_.base_url() + "/chat/completions"; }

  platform::HttpAnswer post(const std::string& path, const std::string& body,
                            std::vector<platform::Header> headers = {}) {
    headers.push_back({"Content-Type", "application/json"});
    return relay().call("POST", path, std::move(headers), body);
  }

  // A user with credit for the relay's prices, and a channel with no
  // upstream credential of its own.
  void open_user_and_channel() {
    const auto user = answer_json(post("/v1/users/register", "{}"));
    account_id_ = user.value("account_id", "");
    access_token_ = user.value("access_token", "");
    ASSERT_FALSE(account_id_.empty());
    testing::grant_test_credit(relay(), account_id_);
    const auto channel = answer_json(post("/v1/channels/register", "{}"));
    channel_id_ = channel.value("channel_id", "");
    channel_key_ = channel.value("channel_key", "");
    ASSERT_FALSE(channel_key_.empty());
  }

  platform::HttpAnswer channel_call(std::string_view model_alias) {
    protocol::SecureChatRequestOptions options;
    options.relay_public_key = relay().runtime().server_public_key;
    options.tenant_id = account_id_;
    options.vendor_token = access_token_;
    options.messages = {protocol::ChatMessage{"user", "请概括这段文字"}};
    options.model_alias = std::string(model_alias);
    options.max_tokens = 256;
    options.now = [this] { return relay().clock().unix_seconds(); };
    const auto request = protocol::build_secure_chat_request(options, identity_).request;
    return post("/v1/distribution/chat/completions",
                testing::openai_chat_body(request, "secure-" + std::string(model_alias), false),
                {{"Authorization", "Bearer " + channel_key_}});
  }

  TempDir data_;
  FakeUpstream configured_;  // the relay's own upstream, on loopback
  FakeUpstream elsewhere_;   // any host a route names
  std::shared_ptr<HostMapTransport> transport_;
  protocol::ClientIdentity identity_;
  std::optional<RelayTestApp> relay_;
  std::string account_id_;
  std::string access_token_;
  std::string channel_id_;
  std::string channel_key_;
};

TEST_F(RelayKeyThroughAChannel, GoesOnlyToTheConfiguredUpstreamWhateverARouteNames) {
  testing::price_model(relay(), "deepseek-v4-flash");
  testing::price_model(relay(), "other-model");
  open_user_and_channel();

  const auto before_restart = channel_call("deepseek-v4-flash");
  ASSERT_EQ(before_restart.status, 200) << before_restart.body;
  ASSERT_EQ(configured_.received().size(), 1u);

  start();
  const auto routes = relay().store().list_channel_model_routes(channel_id_);
  ASSERT_EQ(routes.size(), 1u) << "the restart seeds the channel's default route";
  EXPECT_NE(routes.front().upstream_base_url, configured_chat_url());

  const auto after_restart = channel_call("deepseek-v4-flash");
  EXPECT_EQ(after_restart.status, 200) << after_restart.body;
  EXPECT_EQ(configured_.received().size(), 2u);

  // A route of the channel's own naming another host, with no key to go
  // with it: the route still picks the upstream model.
  store::ChannelModelRouteFields route;
  route.secure_model = "secure-other-model";
  route.upstream_model = "other-upstream-model";
  route.provider = "compatible";
  route.upstream_base_url = "https://" + std::string(kOtherHost) + "/v1/chat/completions";
  relay().store().create_channel_model_route("cmr_other_model", channel_id_, route);
  const auto routed = channel_call("other-model");
  EXPECT_EQ(routed.status, 200) << routed.body;
  const auto received = configured_.received();
  ASSERT_EQ(received.size(), 3u);
  EXPECT_EQ(json::parse(received.back().body)["model"], "other-upstream-model");

  for (const auto& sent : received) {
    EXPECT_EQ(sent.headers.get("authorization"), "Bearer " + std::string(kRelayKey));
  }
  EXPECT_TRUE(elsewhere_.received().empty());
  for (const auto& call : transport_->calls()) {
    for (const auto& header : call.headers) {
      if (header.name != "Authorization") continue;
      EXPECT_TRUE(header.value != "Bearer " + std::string(kRelayKey) ||
                  call.url == configured_chat_url())
          << "the relay's key went to " << call.url;
    }
  }
}

}  // namespace
}  // namespace tessaron::relay::http
