// The key store against a real Secret Service keyring. Runs only under
// tests/with_keyring.sh (ctest: connector_real_keyring), which starts a
// private D-Bus session with an unlocked gnome-keyring.

#include <gtest/gtest.h>

#include <cstdlib>

#include "connector/connector_state.hpp"
#include "connector/tests/app_fixture.hpp"
#include "platform/key_store.hpp"

namespace tessaron::connector {
namespace {

// Checks that keys kept in the desktop keyring can be read back, replaced and deleted through the
// key store, and that a connector app uses the keyring for its provider key. The fixture skips a
// test unless TESSARON_REAL_KEYRING is set, because the bodies write to and delete from whatever
// keyring the session offers. One test drives the store directly. The other seeds a key, builds
// the app on the same service and account, changes the key through POST /config and reads the
// result back through a store of its own.
class RealKeyring : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only the variable's presence counts, so an empty value also enables the tests. A skip in
    // SetUp keeps the test body from running.
    if (!std::getenv("TESSARON_REAL_KEYRING")) GTEST_SKIP() << "needs tests/with_keyring.sh";
  }
};

TEST_F(RealKeyring, StoreLookUpReplaceAndDelete) {
  auto store = platform::open_secret_service_store();
  const std::string service = "com.orvanta.tessaron.test";
  // Clears what an aborted run may have left behind; it must also succeed when there is no entry.
  store->delete_password(service, "default");
  EXPECT_EQ(store->get_password(service, "default"), std::nullopt);
  store->set_password(service, "default", "sk-first");
  store->set_password(service, "default", "sk-second");
  store->set_password(service, "other", "sk-other");
  EXPECT_EQ(store->get_password(service, "default"), "sk-second");
  EXPECT_EQ(store->get_password(service, "other"), "sk-other");
  store->delete_password(service, "default");
  // The repeated delete finds nothing and must not throw, nor may it touch the "other" account.
  store->delete_password(service, "default");
  EXPECT_EQ(store->get_password(service, "default"), std::nullopt);
  EXPECT_EQ(store->get_password(service, "other"), "sk-other");
}

TEST_F(RealKeyring, TheConnectorKeepsTheProviderKeyInTheKeyring) {
  ConnectorSettings s;
  s.keychain_enabled = true;
  s.keychain_service = "com.orvanta.tessaron.client.provider-key";
  s.keychain_account = "default";
  // Has to come before the app is built: the key is expected in the settings as soon as the app
  // exists.
  platform::open_secret_service_store()->set_password(s.keychain_service, s.keychain_account,
                                                      "sk-from-keyring");

  ConnectorAppOptions options;
  options.settings = s;  // the default opener: the Secret Service
  options.seams = testing::fixed_seams();
  auto app = create_connector_app(std::move(options));
  // The storage keeps this name even though the Secret Service holds the key here.
  EXPECT_EQ(app.runtime->settings()->provider_key_storage, "macos_keychain");
  EXPECT_EQ(app.runtime->settings()->provider_api_key, "sk-from-keyring");

  auto post = [&](const std::string& body) {
    return testing::call(*app.router, {.method = "POST",
                                       .target = "/config",
                                       .headers = {{"Cookie", testing::admin_cookie(app)}},
                                       .body = body});
  };
  // The blanks around the key must be gone from what is stored.
  ASSERT_EQ(post(R"({"provider_api_key":" sk-new "})").status(), 200);
  auto store = platform::open_secret_service_store();
  EXPECT_EQ(store->get_password(s.keychain_service, s.keychain_account), "sk-new");
  ASSERT_EQ(post(R"({"clear_provider_api_key":true})").status(), 200);
  EXPECT_EQ(store->get_password(s.keychain_service, s.keychain_account), std::nullopt);
}

}  // namespace
}  // namespace tessaron::connector
