#include "relay/http/user_gateway_config.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/http.hpp"
#include "protocol/secretbox.hpp"
#include "relay/http/relay_runtime.hpp"
#include "relay/http/tests/relay_test_app.hpp"
#include "relay/services/common/errors.hpp"
#include "relay/store/relay_store.hpp"

namespace tessaron::relay::http::user_gateway_config_test {
namespace {

using testing::RelayTestApp;

constexpr std::string_view kGatewayKey = "sk-gateway-owner-key";

class UserGatewayConfig : public ::testing::Test {
 protected:
  const std::string& account() const { return app_.settings().bootstrap_tenant_id; }

  store::UserDistributionConfigFields sealed_fields(const protocol::SecretBox& box,
                                                    std::string model, std::string status) {
    store::UserDistributionConfigFields fields;
    fields.distributor_base_url = "https://gateway.example/v1";
    fields.distributor_base_url_hash = "hash";
    fields.api_key_ciphertext = box.ciphertext;
    fields.api_key_nonce = box.nonce;
    fields.api_key_hash = "key-hash";
    fields.model = std::move(model);
    fields.status = std::move(status);
    return fields;
  }

  protocol::SecretBox seal_for(std::string_view account_id) {
    return protocol::encrypt_secretbox(app_.runtime().secretbox_key, kGatewayKey,
                                       user_distribution_config_aad(account_id));
  }

  RelayTestApp app_;
};

TEST_F(UserGatewayConfig, AssociatedDataIsTheCanonicalTypedAccountObject) {
  const auto aad = user_distribution_config_aad("acct_\"7\"");
  EXPECT_EQ(std::string(aad.begin(), aad.end()),
            R"({"account_id":"acct_\"7\"","type":"user_distribution_config"})");
}

TEST_F(UserGatewayConfig, ViewFollowsTheStoredRowAndNeverHoldsTheKey) {
  const auto empty = user_distribution_config_response(app_.runtime(), account());
  EXPECT_EQ(empty.account_id, account());
  EXPECT_FALSE(empty.configured);
  EXPECT_FALSE(empty.distributor_base_url.has_value());
  EXPECT_FALSE(empty.distributor_api_key_configured);
  EXPECT_EQ(empty.model, "secure-deepseek-v4-flash");
  EXPECT_FALSE(empty.updated_at.has_value());

  struct Case {
    const char* name;
    std::string model;
    std::string status;
    bool configured;
    std::string shown_model;
  };
  const std::vector<Case> cases{
      {"an active row is configured", "secure-qwen3-coder", "active", true, "secure-qwen3-coder"},
      {"a disabled row is shown but not configured", "secure-qwen3-coder", "disabled", false,
       "secure-qwen3-coder"},
      {"an empty stored model shows the default", "", "active", true, "secure-deepseek-v4-flash"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app_.clock().advance_seconds(10);
    const auto row = app_.store().upsert_user_distribution_config(
        account(), sealed_fields(seal_for(account()), c.model, c.status));
    const auto view = user_distribution_config_response(app_.runtime(), account());
    EXPECT_EQ(view.configured, c.configured);
    EXPECT_EQ(view.status, c.status);
    EXPECT_EQ(view.model, c.shown_model);
    EXPECT_EQ(view.distributor_base_url, "https://gateway.example/v1");
    EXPECT_TRUE(view.distributor_api_key_configured);
    EXPECT_EQ(view.updated_at, row.updated_at);
    EXPECT_EQ(protocol::record_json_text(view).find(kGatewayKey), std::string::npos);
  }
}

TEST_F(UserGatewayConfig, StoredKeyOpensOnlyForItsAccountUnderTheRelayKey) {
  const auto row = app_.store().upsert_user_distribution_config(
      account(), sealed_fields(seal_for(account()), "secure-x", "active"));
  EXPECT_EQ(decrypt_user_distribution_api_key(app_.runtime(), account(), row), kGatewayKey);

  const protocol::SecretBoxKey other_key(protocol::Bytes(32, 0x5a));
  struct Case {
    const char* name;
    store::UserDistributionConfigRow row;
  };
  auto other_account = row;
  const auto foreign = seal_for("someone-else");
  other_account.api_key_ciphertext = foreign.ciphertext;
  other_account.api_key_nonce = foreign.nonce;
  auto other_relay = row;
  const auto resealed =
      protocol::encrypt_secretbox(other_key, kGatewayKey, user_distribution_config_aad(account()));
  other_relay.api_key_ciphertext = resealed.ciphertext;
  other_relay.api_key_nonce = resealed.nonce;
  auto missing = row;
  missing.api_key_ciphertext.clear();
  auto garbled = row;
  garbled.api_key_nonce = "not base64url!";
  const std::vector<Case> cases{{"sealed for another account", other_account},
                                {"sealed under another relay key", other_relay},
                                {"no stored key", missing},
                                {"an unreadable nonce", garbled}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      decrypt_user_distribution_api_key(app_.runtime(), account(), c.row);
      ADD_FAILURE() << "opened";
    } catch (const services::BusinessError& error) {
      const auto answer = services::business_error_answer(error);
      EXPECT_EQ(answer.status, 409);
      EXPECT_EQ(answer.detail, "user distribution config must be saved again");
    }
  }
}

TEST_F(UserGatewayConfig, OwnKeyViewCountsOnlyAByokCredentialNamingAModel) {
  EXPECT_FALSE(portal_user_byok_model_response(app_.runtime(), account()).configured);

  struct Case {
    const char* name;
    std::string scope;
    std::string upstream_model;
    bool configured;
  };
  const std::vector<Case> refused{
      {"a credential for all models", "all_models", "DeepSeek Chat", false},
      {"an own-key credential without a model", "byok_only", "", false},
  };
  store::UpstreamCredentialFields fields;
  fields.upstream_base_url = "https://user:secret@API.Example.com:8443/v1?x=1";
  fields.upstream_base_url_hash = "hash";
  fields.api_key_ciphertext = "c";
  fields.api_key_nonce = "n";
  fields.api_key_hash = "h";
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    fields.credential_scope = c.scope;
    fields.upstream_model = c.upstream_model;
    app_.store().upsert_upstream_credential(account(), fields);
    const auto view = portal_user_byok_model_response(app_.runtime(), account());
    EXPECT_FALSE(view.configured);
    EXPECT_FALSE(view.alias.has_value());
    EXPECT_FALSE(view.upstream_origin.has_value());
  }

  fields.credential_scope = "byok_only";
  fields.upstream_model = "DeepSeek Chat";
  fields.provider = "deepseek";
  fields.key_custody_mode = "user_supplied";
  const auto row = app_.store().upsert_upstream_credential(account(), fields);
  const auto view = portal_user_byok_model_response(app_.runtime(), account());
  EXPECT_TRUE(view.configured);
  EXPECT_EQ(view.alias, "secure-byok-deepseek-chat");
  EXPECT_EQ(view.provider, "deepseek");
  EXPECT_EQ(view.upstream_model, "DeepSeek Chat");
  EXPECT_EQ(view.upstream_origin, "https://api.example.com:8443");
  EXPECT_EQ(view.status, "active");
  EXPECT_EQ(view.key_custody_mode, "user_supplied");
  EXPECT_EQ(view.pricing_status, "not_applicable");
  EXPECT_EQ(view.updated_at, row.updated_at);
}

TEST(UpstreamOrigin, KeepsSchemeHostAndPortOnly) {
  struct Case {
    const char* url;
    std::optional<std::string> origin;
  };
  const std::vector<Case> cases{
      {"", std::nullopt},
      {"not a url", std::nullopt},
      {"https://api.example.com/v1/chat/completions", "https://api.example.com"},
      {"https://user:pw@Api.Example.com:8443/v1?key=1#f", "https://api.example.com:8443"},
      {"http://gateway.test:80", "http://gateway.test:80"},
      {"https://[2001:db8::1]:9443/v1", "https://[2001:db8::1]:9443"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(upstream_origin(c.url), c.origin);
  }
}

TEST(DistributionUrlGuidance, NamesTheRefusalOrFallsBackToTheGeneralText) {
  struct Case {
    const char* detail;
    const char* guidance;
  };
  const std::vector<Case> cases{
      {"upstream URL must be HTTPS",
       "分发渠道地址必须使用 HTTPS。HTTP 会暴露 NewAPI/渠道 API Key，请给 NewAPI 配置 HTTPS "
       "域名后再填写。"},
      {"upstream host is not allowed",
       "分发渠道地址不能使用 localhost、内网地址或保留地址；请填写公网 HTTPS 域名。"},
      {"upstream URL is invalid", "分发渠道地址无效，请填写 OpenAI-compatible 的 HTTPS Base URL。"},
      {"", "分发渠道地址无效，请填写 OpenAI-compatible 的 HTTPS Base URL。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.detail);
    EXPECT_EQ(distribution_proxy_url_error_detail(c.detail), c.guidance);
  }
}

}  // namespace
}  // namespace tessaron::relay::http::user_gateway_config_test
