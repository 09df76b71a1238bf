/*
 * Checks which upstream key, URL and labels a TokenBroker gives for different stored rows and
 * settings. A test seeds a CredentialsFixture, builds a broker over its store, usually with its
 * key too, and asks. The order expected is the channel's model route, then an applying account
 * credential, then the channel credential, then the key in the settings; an own-key model that
 * reaches neither of the first two is refused. Stored keys are sealed with data naming their
 * owner, so a box filed under another owner raises ValueError.
 */
#include "relay/services/upstream/token_broker.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "protocol/errors.hpp"
#include "relay/services/common/errors.hpp"
#include "relay/services/tests/credentials_fixture.hpp"

namespace tessaron::relay::services::token_broker_test {
namespace {

// The three URLs differ so that an answer shows which stored row it came from.
constexpr const char* kRouteUrl = "https://route.example/v1";
constexpr const char* kAccountUrl = "https://account.example/v1";
constexpr const char* kChannelUrl = "https://channel.example/v1";

// The exact bytes matter because a box opens only with the associated data it was sealed with; a
// change in spelling or member order would make stored boxes unreadable. Canonical form sorts
// members by name, hence "channel_id" before "purpose" but "purpose" before "tenant_id".
TEST(TokenBrokerAadTest, NamesPurposeAndOwnerInCanonicalJson) {
  auto text = [](const protocol::Bytes& b) { return std::string(b.begin(), b.end()); };
  EXPECT_EQ(text(upstream_credential_aad("acct_1")),
            R"({"purpose":"upstream-credential","tenant_id":"acct_1"})");
  EXPECT_EQ(text(channel_upstream_credential_aad("chn_1")),
            R"({"channel_id":"chn_1","purpose":"channel-upstream-credential"})");
  EXPECT_EQ(text(channel_model_route_aad("cmr_1")),
            R"({"purpose":"channel-model-route","route_id":"cmr_1"})");
}

// What is stored, what is asked, and what each of the broker's answers is.
struct Case {
  // The cases use designated initializers, which C++ requires in declaration order, so moving a
  // field here means reordering the cases too.
  const char* name;
  // Fills an empty fixture before the broker is asked anything.
  std::function<void(CredentialsFixture&)> stored;
  std::string model = "deepseek-v4-flash";
  bool with_channel = true;
  bool fake_upstream = false;
  // Becomes the upstream key in the settings, the last resort; nullopt means the relay has none.
  std::optional<std::string> server_key = "sk-server";
  // The key, or the status of the refusal raised instead.
  std::string key{};
  // Zero means a key is expected. Otherwise this is the expected status, and it also selects the
  // expected detail text.
  int refused_with = 0;
  // Nullopt means that no stored row supplies a URL. It is checked for refused cases as well.
  std::optional<std::string> url{};
  std::string credential_mode;
  std::string custody = "platform_managed";
};

// The custody value differs from the default in Case, so a matching label must have been read from
// the route. The row is stored under the "secure-" name while the cases ask for the plain model
// name, so the lookup has to bridge the two.
void route_with_key(CredentialsFixture& f) {
  f.store_route("cmr_1", "secure-deepseek-v4-flash", "deepseek-chat", kRouteUrl, "sk-route",
                "active", "tee_kms_managed");
}

TEST(TokenBrokerTest, ChoosesKeyUrlAndLabelsByTheFirstRuleThatApplies) {
  // Where two rows could both serve a request, the case fixes which one wins. With a fake upstream
  // the key is always the placeholder, even when a route has its own, yet URL and labels still
  // describe the stored route.
  const Case cases[] = {
      {.name = "nothing stored: the relay's key",
       .stored = [](CredentialsFixture&) {},
       .key = "sk-server",
       .credential_mode = "global_gateway_token_broker"},
      {.name = "nothing stored and no relay key",
       .stored = [](CredentialsFixture&) {},
       .server_key = std::nullopt,
       .refused_with = 503,
       .credential_mode = "gateway_token_broker_unconfigured"},
      {.name = "fake upstream, nothing stored",
       .stored = [](CredentialsFixture&) {},
       .fake_upstream = true,
       .server_key = std::nullopt,
       .key = "stub-vendor-creds",
       .credential_mode = "gateway_token_broker"},
      {.name = "fake upstream keeps its placeholder but not the labels",
       .stored = route_with_key,
       .fake_upstream = true,
       .key = "stub-vendor-creds",
       .url = kRouteUrl,
       .credential_mode = "channel_gateway_token_broker",
       .custody = "tee_kms_managed"},
      {.name = "route with its own key",
       .stored = route_with_key,
       .key = "sk-route",
       .url = kRouteUrl,
       .credential_mode = "channel_gateway_token_broker",
       .custody = "tee_kms_managed"},
      {.name = "route beats an applying account credential",
       .stored =
           [](CredentialsFixture& f) {
             route_with_key(f);
             // This credential would apply by itself, since it is active and covers all models, so
             // only precedence decides the outcome.
             f.store_account_credential("sk-account", kAccountUrl, "all_models");
           },
       .key = "sk-route",
       .url = kRouteUrl,
       .credential_mode = "channel_gateway_token_broker",
       .custody = "tee_kms_managed"},
      {.name = "route without a key: its URL, the channel's key",
       .stored =
           [](CredentialsFixture& f) {
             // With no key in the route, URL and key come from different rows. The custody label
             // expected is the one stored with the channel credential, so it follows the key and
             // not the URL.
             f.store_route("cmr_1", "secure-deepseek-v4-flash", "deepseek-chat", kRouteUrl,
                           std::nullopt);
             f.store_channel_credential("sk-channel", kChannelUrl, "active", "tessaron_key");
           },
       .key = "sk-channel",
       .url = kRouteUrl,
       .credential_mode = "channel_gateway_token_broker",
       .custody = "tessaron_key"},
      {.name = "route not used without a channel",
       .stored =
           [](CredentialsFixture& f) {
             // Both rows belong to a channel, and the request names none, so neither may be used
             // and the relay's own key is left.
             route_with_key(f);
             f.store_channel_credential("sk-channel", kChannelUrl);
           },
       .with_channel = false,
       .key = "sk-server",
       .credential_mode = "global_gateway_token_broker"},
      {.name = "disabled route is ignored",
       .stored =
           [](CredentialsFixture& f) {
             f.store_route("cmr_1", "secure-deepseek-v4-flash", "deepseek-chat", kRouteUrl,
                           "sk-route", "disabled");
           },
       .key = "sk-server",
       .credential_mode = "global_gateway_token_broker"},
      {.name = "account credential for all models",
       .stored =
           [](CredentialsFixture& f) {
             f.store_account_credential("sk-account", kAccountUrl, "all_models", "active", "",
                                        "tessaron_key");
             // A usable channel credential is stored as well, to show that the account's comes
             // first.
             f.store_channel_credential("sk-channel", kChannelUrl);
           },
       .key = "sk-account",
       .url = kAccountUrl,
       .credential_mode = "account_gateway_token_broker",
       .custody = "tessaron_key"},
      {.name = "empty scope counts as all models, empty custody as platform managed",
       .stored =
           [](CredentialsFixture& f) {
             // Only an empty scope is widened to all models; the next case shows that an
             // unrecognised one matches nothing.
             f.store_account_credential("sk-account", kAccountUrl, "", "active", "", "");
           },
       .key = "sk-account",
       .url = kAccountUrl,
       .credential_mode = "account_gateway_token_broker"},
      {.name = "unknown scope serves nothing",
       .stored =
           [](CredentialsFixture& f) {
             f.store_account_credential("sk-account", kAccountUrl, "team");
           },
       .key = "sk-server",
       .credential_mode = "global_gateway_token_broker"},
      {.name = "disabled account credential is ignored",
       .stored =
           [](CredentialsFixture& f) {
             f.store_account_credential("sk-account", kAccountUrl, "all_models", "disabled");
           },
       .key = "sk-server",
       .credential_mode = "global_gateway_token_broker"},
      {.name = "own-key model without an applying credential is refused before the channel's "
               "and the relay's keys",
       .stored =
           [](CredentialsFixture& f) {
             // The "all_models" scope does not cover own-key models, so this row does not apply.
             // Only the key is refused, with 409: the URL and credential mode are still answered
             // from the channel credential.
             f.store_account_credential("sk-account", kAccountUrl, "all_models");
             f.store_channel_credential("sk-channel", kChannelUrl);
           },
       .model = "byok-my-model",
       .refused_with = 409,
       .url = kChannelUrl,
       .credential_mode = "channel_gateway_token_broker"},
      {.name = "own-key only credential serves an own-key model",
       .stored =
           [](CredentialsFixture& f) {
             f.store_account_credential("sk-account", kAccountUrl, "byok_only");
           },
       .model = "byok-my-model",
       .key = "sk-account",
       .url = kAccountUrl,
       .credential_mode = "account_gateway_token_broker"},
      {.name = "own-key test lower-cases: BYOK-x is one",
       .stored =
           [](CredentialsFixture& f) {
             // Lower-casing belongs to the own-key test alone. The route lookup keeps case, so
             // "BYOK-x" finds no route in the test further down.
             f.store_account_credential("sk-account", kAccountUrl, "byok_only");
           },
       .model = "BYOK-x",
       .key = "sk-account",
       .url = kAccountUrl,
       .credential_mode = "account_gateway_token_broker"},
      {.name = "own-key only credential does not serve other models",
       .stored =
           [](CredentialsFixture& f) {
             f.store_account_credential("sk-account", kAccountUrl, "byok_only");
           },
       .key = "sk-server",
       .credential_mode = "global_gateway_token_broker"},
      {.name = "own-key model through its route",
       .stored =
           [](CredentialsFixture& f) {
             // The route supplies the key before the own-key refusal is reached, although no
             // account credential is stored.
             f.store_route("cmr_1", "secure-byok-x", "x", kRouteUrl, "sk-route");
           },
       .model = "byok-x",
       .key = "sk-route",
       .url = kRouteUrl,
       .credential_mode = "channel_gateway_token_broker"},
      {.name = "active channel credential",
       .stored =
           [](CredentialsFixture& f) { f.store_channel_credential("sk-channel", kChannelUrl); },
       .key = "sk-channel",
       .url = kChannelUrl,
       .credential_mode = "channel_gateway_token_broker"},
      {.name = "disabled channel credential is ignored",
       .stored =
           [](CredentialsFixture& f) {
             f.store_channel_credential("sk-channel", kChannelUrl, "disabled");
           },
       .key = "sk-server",
       .credential_mode = "global_gateway_token_broker"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each case keeps rows stored by one from answering for another.
    CredentialsFixture f;
    c.stored(f);
    settings::Settings settings;
    settings.fake_upstream = c.fake_upstream;
    settings.upstream_api_key = c.server_key;
    // The broker must hold the key the fixture sealed with, or no stored box would open.
    TokenBroker broker(settings, f.store(), f.key());
    const std::optional<std::string_view> channel =
        c.with_channel ? std::optional<std::string_view>(kChannel) : std::nullopt;

    if (c.refused_with != 0) {
      // EXPECT_THROW would check only the type, and the status and detail of the error are needed
      // here too.
      try {
        broker.resolve_upstream_key(kAccount, c.model, channel);
        ADD_FAILURE() << "gave a key";
      } catch (const UpstreamCallError& e) {
        EXPECT_EQ(business_error_answer(e).status, c.refused_with);
        // The two refusals are told apart by status: 409 for an own-key model without its
        // credential, otherwise no key configured at all.
        EXPECT_EQ(business_error_answer(e).detail,
                  c.refused_with == 409 ? BYOK_MODEL_NOT_CONFIGURED_DETAIL
                                        : GATEWAY_UPSTREAM_KEY_NOT_CONFIGURED_DETAIL);
      }
    } else {
      EXPECT_EQ(broker.resolve_upstream_key(kAccount, c.model, channel), c.key);
    }
    // From here on the checks run for refused cases too, since URL and labels are answered even
    // when no key is given.
    EXPECT_EQ(broker.resolve_upstream_base_url(kAccount, c.model, channel), c.url);
    // These two label methods take the channel before the model, the reverse of the resolve
    // methods above. The last argument says whether the caller brought its own upstream.
    EXPECT_EQ(broker.credential_mode_for_request(kAccount, channel, c.model, false),
              c.credential_mode);
    EXPECT_EQ(broker.key_custody_mode_for_request(kAccount, channel, c.model, false), c.custody);
    // A caller's own upstream overrides every stored label.
    EXPECT_EQ(broker.credential_mode_for_request(kAccount, channel, c.model, true),
              "browser_encrypted_byok_for_test");
    EXPECT_EQ(broker.key_custody_mode_for_request(kAccount, channel, c.model, true), "client_byok");
  }
}

TEST(TokenBrokerTest, FindsARouteUnderEveryNameOfItsModel) {
  CredentialsFixture f;
  f.store_route("cmr_byok", "secure-byok-x", "x", kRouteUrl, "sk-route");
  // Reducing this name to its model gives "secure-byok-y", which is not stored, so the route can
  // be found only by the name exactly as given.
  f.store_route("cmr_odd", "secure-byok-secure-y", "y", kRouteUrl, "sk-odd");
  settings::Settings settings;
  TokenBroker broker(settings, f.store(), f.key());
  // Surrounding spaces and the repeated "secure-" and "byok-" prefixes are reduced away, so all
  // five spellings lead to "secure-byok-x".
  for (const char* name :
       {"byok-x", "secure-byok-x", "byok-secure-x", "secure-byok-secure-x", " byok-x "}) {
    SCOPED_TRACE(name);
    const auto route = broker.resolve_channel_model_route(kChannel, name);
    // Stops the test before an empty optional is dereferenced.
    ASSERT_TRUE(route);
    EXPECT_EQ(route->route_id, "cmr_byok");
  }
  // A route stored under the given name itself is the second candidate.
  const auto odd = broker.resolve_channel_model_route(kChannel, "secure-byok-secure-y");
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->route_id, "cmr_odd");
  EXPECT_FALSE(broker.resolve_channel_model_route(kChannel, "BYOK-x"));
  // A route answers only for the channel it was stored under, even when the model name matches.
  EXPECT_FALSE(broker.resolve_channel_model_route("chn_other", "byok-x"));
}

TEST(TokenBrokerTest, ABoxThatDoesNotOpenRaisesAValueError) {
  struct Case {
    const char* name;
    std::function<void(CredentialsFixture&)> stored;
  };
  // Each row is active and matches the request, so the broker chooses it and then fails to open
  // it. The last case shows that the purpose is bound as well as the owner's id.
  const Case cases[] = {
      {"account box sealed for another account",
       [](CredentialsFixture& f) {
         f.store_account_credential("sk-account", kAccountUrl, "all_models", "active", "",
                                    "platform_managed", upstream_credential_aad("acct_other"));
       }},
      {"route box sealed for another route",
       [](CredentialsFixture& f) {
         f.store_route("cmr_1", "secure-deepseek-v4-flash", "m", kRouteUrl, "sk-route", "active",
                       "platform_managed", channel_model_route_aad("cmr_2"));
       }},
      {"route box sealed as an account's",
       [](CredentialsFixture& f) {
         f.store_route("cmr_1", "secure-deepseek-v4-flash", "m", kRouteUrl, "sk-route", "active",
                       "platform_managed", upstream_credential_aad(kAccount));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CredentialsFixture f;
    c.stored(f);
    settings::Settings settings;
    // A usable relay key is present, so quietly falling back would return "sk-server" instead of
    // throwing.
    settings.upstream_api_key = "sk-server";
    TokenBroker broker(settings, f.store(), f.key());
    EXPECT_THROW(broker.resolve_upstream_key(kAccount, "deepseek-v4-flash", kChannel),
                 protocol::ValueError);
  }
  // A box from a relay that ran with another secret-box key.
  CredentialsFixture f;
  f.store_account_credential("sk-account", kAccountUrl, "all_models");
  settings::Settings settings;
  // The seed bytes must differ from those behind the fixture's key, or the box would open and the
  // check below would fail.
  const auto other_key = protocol::derive_secretbox_key(protocol::Bytes(32, 0x07));
  TokenBroker restarted(settings, f.store(), other_key);
  EXPECT_THROW(restarted.resolve_upstream_key(kAccount, "deepseek-v4-flash", std::nullopt),
               protocol::ValueError);
}

TEST(TokenBrokerTest, AccountCredentialAppliesByStatusAndScope) {
  // Sets only scope and status and leaves the other columns at their defaults, so the cases rest
  // on these two values.
  auto row = [](std::string scope, std::string status) {
    store::UpstreamCredentialRow r;
    r.credential_scope = std::move(scope);
    r.status = std::move(status);
    return std::optional<store::UpstreamCredentialRow>(r);
  };
  struct Case {
    const char* name;
    std::optional<store::UpstreamCredentialRow> credential;
    // Nullopt is a request that names no model: it counts as ordinary, so "all_models" applies and
    // "byok_only" does not.
    std::optional<std::string_view> model;
    bool applies;
  };
  const Case cases[] = {
      {"none", std::nullopt, "deepseek-v4-flash", false},
      {"all models, ordinary model", row("all_models", "active"), "deepseek-v4-flash", true},
      {"all models, own-key model", row("all_models", "active"), "byok-m", false},
      {"all models, no model", row("all_models", "active"), std::nullopt, true},
      {"own-key only, own-key model", row("byok_only", "active"), "secure-byok-m", true},
      {"own-key only, ordinary model", row("byok_only", "active"), "deepseek-v4-flash", false},
      {"own-key only, no model", row("byok_only", "active"), std::nullopt, false},
      {"disabled", row("all_models", "disabled"), "deepseek-v4-flash", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rule is static and reads only its arguments, so it needs neither store nor key.
    EXPECT_EQ(TokenBroker::account_credential_applies(c.credential, c.model), c.applies);
  }
}

}  // namespace
}  // namespace tessaron::relay::services::token_broker_test
