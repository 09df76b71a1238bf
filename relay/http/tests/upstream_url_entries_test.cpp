// Every entry where a user, a channel or the operator names an upstream URL
// judges it by the one rule, before anything is stored.

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "relay/http/tests/portal_user_fixture.hpp"
#include "relay/store/relay_store.hpp"

namespace tessaron::relay::http::upstream_url_entries_test {
namespace {

using nlohmann::json;
using testing::PortalUserFixture;
using testing::RelayTestAppOptions;

const std::string kAdminToken(32, 'u');

// The admin token opens the operator's routes to the test. The registration limit is raised
// because the test posts eleven registrations, ten refused and one accepted, and a 400 must come
// from the URL and not from the limit.
RelayTestAppOptions with_operator() {
  RelayTestAppOptions options;
  options.env["RELAY_ADMIN_TOKEN"] = kAdminToken;
  options.env["RELAY_CHANNEL_REGISTRATION_LIMIT_PER_HOUR"] = "100";
  return options;
}

class UpstreamUrlEntries : public ::testing::Test, public PortalUserFixture {
 protected:
  UpstreamUrlEntries() : PortalUserFixture(with_operator()) {}

  // Without a bearer no Authorization header is sent at all, which is how the channel registration
  // is called.
  platform::HttpAnswer send(const std::string& method, const std::string& path, const json& body,
                            std::optional<std::string> bearer) {
    std::vector<platform::Header> headers{{"Content-Type", "application/json"}};
    if (bearer) headers.push_back({"Authorization", "Bearer " + *bearer});
    return app().call(method, path, std::move(headers), body.dump());
  }
};

TEST_F(UpstreamUrlEntries, EveryEntryRefusesTheSameUrls) {
  const User user = make_user("acct-urls");
  // The account and the channel must exist first, because the paths of later entries name them.
  // Otherwise an answer could be about the missing target instead of the URL.
  ASSERT_EQ(send("POST", "/v1/admin/channels", {{"channel_id", "chn-urls"}}, kAdminToken).status,
            200);
  const std::string key = "sk-entry-key-123";
  struct Entry {
    const char* name;
    std::string method;
    std::string path;
    // Builds the body around a URL, since the entries don't share field names: the gateway takes
    // distributor_base_url where the others take upstream_base_url. The builders hold key by
    // reference and must not outlive this test.
    std::function<json(const std::string&)> body;
    std::optional<std::string> bearer;
  };
  const std::vector<Entry> entries = {
      {"own-key model", "PUT", "/v1/portal/user/byok-model",
       [&](const std::string& url) {
         return json{{"upstream_base_url", url},
                     {"upstream_api_key", key},
                     {"upstream_model", "deepseek-v4-flash"}};
       },
       user.session},
      {"gateway", "PUT", "/v1/portal/user/distribution-config",
       [&](const std::string& url) {
         return json{{"distributor_base_url", url}, {"distributor_api_key", key}};
       },
       user.session},
      {"channel registration", "POST", "/v1/channels/register",
       [&](const std::string& url) {
         return json{{"upstream_base_url", url}, {"upstream_api_key", key}};
       },
       std::nullopt},
      {"operator's account credential", "PUT", "/v1/admin/accounts/acct-urls/upstream-credential",
       [&](const std::string& url) {
         return json{{"upstream_base_url", url}, {"upstream_api_key", key}};
       },
       kAdminToken},
      {"channel credential", "PUT", "/v1/admin/channels/chn-urls/upstream-credential",
       [&](const std::string& url) {
         return json{{"upstream_base_url", url}, {"upstream_api_key", key}};
       },
       kAdminToken},
      {"Tessaron key", "POST", "/v1/admin/channels/chn-urls/tessaron-key",
       [&](const std::string& url) {
         return json{{"upstream_base_url", url}, {"upstream_api_key", key}};
       },
       kAdminToken},
  };
  // Several are other spellings of the loopback address: ideographic full stops, full-width
  // digits, the short form 127.1 and the IPv4-mapped IPv6 form. The rest have a trailing dot, user
  // information, a percent escape, a non-ASCII host or plain http. Five of them are variants of
  // the host accepted below, so it is the form that is refused and not the host.
  const std::vector<std::string> refused = {
      "https://127\u30020\u30020\u30021/v1",  "https://\uff11\uff12\uff17.0.0.1/v1",
      "https://api.provider.test./v1",        "https://user@api.provider.test/v1",
      "https://user:pw@api.provider.test/v1", "https://api%2eprovider.test/v1",
      "https://b\u00fccher.example/v1",       "https://127.1/v1",
      "https://[::ffff:127.0.0.1]/v1",        "http://api.provider.test/v1",
  };
  // Counted after chn-urls is made, so that channel doesn't disturb the comparison at the end.
  const std::size_t channels_before = store().list_channels().size();
  for (const auto& entry : entries) {
    SCOPED_TRACE(entry.name);
    for (const auto& url : refused) {
      SCOPED_TRACE(url);
      const auto answer = send(entry.method, entry.path, entry.body(url), entry.bearer);
      EXPECT_EQ(answer.status, 400) << answer.body;
    }
    // The same body with an acceptable URL goes through, which shows that the refusals above were
    // due to the URL and not to another field, the token or the path.
    const auto accepted =
        send(entry.method, entry.path, entry.body("https://api.provider.test/v1"), entry.bearer);
    EXPECT_EQ(accepted.status, 200) << accepted.body;
  }
  // Only the accepted registration made a channel.
  EXPECT_EQ(store().list_channels().size(), channels_before + 1);
}

}  // namespace
}  // namespace tessaron::relay::http::upstream_url_entries_test
