// Who pays for a call through a distribution channel: the channel when it
// brought the upstream key, the account when the platform's key serves it.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "protocol/chat_wire.hpp"
#include "protocol/secure_client.hpp"
#include "relay/http/relay_runtime.hpp"
#include "relay/http/tests/portal_user_fixture.hpp"
#include "relay/http/tests/sealed_chat_fixture.hpp"
#include "relay/store/relay_store.hpp"

namespace tessaron::relay::http {
namespace {

using nlohmann::json;
using testing::answer_detail;
using testing::answer_json;
using testing::PortalUserFixture;
using testing::RelayTestAppOptions;

constexpr std::string_view kModel = "deepseek-v4-flash";
constexpr std::string_view kPlatformKey = "sk-platform-upstream-key";

RelayTestAppOptions served_on_the_platform_key() {
  RelayTestAppOptions options;
  options.env["RELAY_FAKE_UPSTREAM"] = "false";
  options.env["RELAY_UPSTREAM_BASE_URL"] = "https://" + std::string(testing::kProviderHost) + "/v1";
  options.env["RELAY_UPSTREAM_API_KEY"] = std::string(kPlatformKey);
  return options;
}

class ChannelCallBilling : public ::testing::Test, public PortalUserFixture {
 protected:
  struct Registered {
    std::string account_id;
    std::string token;
  };

  ChannelCallBilling()
      : PortalUserFixture(served_on_the_platform_key()),
        identity_(protocol::generate_client_identity()) {
    store::NewPriceVersion price;
    price.price_version_id = "price-channel-billing";
    price.model_alias = std::string(kModel);
    price.input_price_micros_per_million = 1'000'000;
    price.output_price_micros_per_million = 1'000'000;
    price.source = "test";
    price.effective_at = clock().unix_seconds() - 60;
    store().add_price_version(price);
  }

  platform::HttpAnswer post(const std::string& path, const std::string& body,
                            std::vector<platform::Header> headers = {}) {
    headers.push_back({"Content-Type", "application/json"});
    return app().call("POST", path, std::move(headers), body);
  }

  // Both open to anyone by default.
  Registered register_user() {
    const auto answer = post("/v1/users/register", "{}");
    EXPECT_EQ(answer.status, 200) << answer.body;
    const auto body = answer_json(answer);
    return {body.value("account_id", ""), body.value("access_token", "")};
  }
  std::string register_channel(const json& body) {
    const auto answer = post("/v1/channels/register", body.dump());
    EXPECT_EQ(answer.status, 200) << answer.body;
    return answer_json(answer).value("channel_key", "");
  }

  platform::HttpAnswer channel_call(const Registered& user, const std::string& channel_key) {
    protocol::SecureChatRequestOptions options;
    options.relay_public_key = runtime().server_public_key;
    options.tenant_id = user.account_id;
    options.vendor_token = user.token;
    options.messages = {protocol::ChatMessage{"user", "请概括这段文字"}};
    options.model_alias = std::string(kModel);
    options.max_tokens = 256;
    options.now = [this] { return clock().unix_seconds(); };
    const auto bundle = protocol::build_secure_chat_request(options, identity_);
    last_request_id_ = bundle.request.request_id;
    return post("/v1/chat/completions",
                testing::openai_chat_body(bundle.request, testing::kSecureModel, false),
                {{"Authorization", "Bearer " + channel_key}});
  }

  // An answer with usage the relay could bill.
  void answer_next_call_with_usage() {
    tessaron::testing::FakeUpstream::Reply reply;
    reply.body = tessaron::testing::FakeUpstream::completion_body(
        "answer", R"({"prompt_tokens":12,"completion_tokens":30,"total_tokens":42})");
    fake().push(reply);
  }

  std::string billing_status_of_last_call(const std::string& account_id) {
    for (const auto& item : store().portal_user_call_items(account_id).items) {
      if (item.request_id == last_request_id_) return item.billing_status;
    }
    return "no such call";
  }

  protocol::ClientIdentity identity_;
  std::string last_request_id_;
};

TEST_F(ChannelCallBilling, ACallOnThePlatformsKeyThroughAFreshChannelIsHeldAndCharged) {
  const auto user = register_user();
  const auto channel_key = register_channel(json::object());

  const auto refused = channel_call(user, channel_key);
  EXPECT_EQ(refused.status, 402) << refused.body;
  EXPECT_EQ(answer_detail(refused), "insufficient unified credit");
  EXPECT_TRUE(fake().received().empty());

  store().grant_credit(user.account_id, 10'000'000, protocol::DEFAULT_CURRENCY, "seed", "seed");
  answer_next_call_with_usage();
  const auto served = channel_call(user, channel_key);
  ASSERT_EQ(served.status, 200) << served.body;
  ASSERT_EQ(fake().received().size(), 1u);
  EXPECT_EQ(fake().received().back().headers.get("authorization"),
            "Bearer " + std::string(kPlatformKey));
  EXPECT_EQ(billing_status_of_last_call(user.account_id), "billed");
}

TEST_F(ChannelCallBilling, AChannelThatBringsItsOwnKeyIsStillBilledElsewhere) {
  const auto user = register_user();
  const auto channel_key = register_channel(
      {{"upstream_base_url", "https://" + std::string(testing::kProviderHost) + "/v1"},
       {"upstream_api_key", "sk-channel-own-key"}});

  // An account with no credit at all.
  answer_next_call_with_usage();
  const auto served = channel_call(user, channel_key);
  ASSERT_EQ(served.status, 200) << served.body;
  ASSERT_EQ(fake().received().size(), 1u);
  EXPECT_EQ(fake().received().back().headers.get("authorization"), "Bearer sk-channel-own-key");
  EXPECT_EQ(billing_status_of_last_call(user.account_id), "external_billing");
}

}  // namespace
}  // namespace tessaron::relay::http
