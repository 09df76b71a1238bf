/*
 * Checks how audit metadata is cleaned and that a recorded operation stores only the cleaned form.
 * The first test runs the sanitiser over a table of objects; the second records an operation in a
 * store and reads the event back to see that the secret did not reach it.
 */
#include "relay/services/audit/operation_audit.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "relay/store/tests/store_fixture.hpp"

namespace tessaron::relay::services {
namespace {

using nlohmann::ordered_json;

TEST(SanitizeOperationMetadataTest, DropsEmptiesThenKeepsHashesThenMasksSecrets) {
  struct Case {
    const char* name;
    ordered_json in;
    ordered_json want;
  };
  // The order of the rules decides the outcome. Empty strings and nulls go first, so an empty
  // "client_secret" vanishes instead of turning into false. Names ending in a hash suffix then
  // keep their value, and the remaining secret names become a boolean that tells whether a value
  // was set: "p" gives true, while 0, false and an empty array give false.
  const Case cases[] = {
      {"a key, its hash, an empty note and a false flag",
       {{"upstream_api_key", "sk-live"},
        {"upstream_api_key_hash", "ab12"},
        {"note", ""},
        {"force", false}},
       {{"upstream_api_key", true}, {"upstream_api_key_hash", "ab12"}, {"force", false}}},
      {"empty and null members go before the secret rule",
       {{"client_secret", ""},
        {"db_password", "p"},
        {"access_token", nullptr},
        {"api_key", false},
        {"note", ""}},
       {{"db_password", true}, {"api_key", false}}},
      {"names are compared lower-cased; a hash name wins over a secret suffix",
       {{"Channel_Key", "sch_x"},
        {"VENDOR_TOKEN", "t"},
        {"Secret_HASH", "h"},
        {"my_secret", 0},
        {"secret", ordered_json::array()}},
       {{"Channel_Key", true},
        {"VENDOR_TOKEN", true},
        {"Secret_HASH", "h"},
        {"my_secret", false},
        {"secret", false}}},
      {"ordinary members keep their values, zero and false included",
       {{"status", "active"}, {"count", 0}, {"ok", false}, {"ids", {1, 2}}},
       {{"status", "active"}, {"count", 0}, {"ok", false}, {"ids", {1, 2}}}},
      {"a name merely containing a secret word is not one",
       {{"password_hint", "x"}, {"api_key_id", "k1"}},
       {{"password_hint", "x"}, {"api_key_id", "k1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // `ordered_json` compares members in order, so this also checks that the sanitiser keeps their
    // order.
    EXPECT_EQ(sanitize_operation_metadata(c.in).get(), c.want);
  }
}

class RecordOperationTest : public ::testing::Test, public store::StoreFixture {};

TEST_F(RecordOperationTest, StoresTheSanitisedMetadataOnly) {
  auto store = open_store();
  const auto row =
      record_operation(*store, "channel.key.rotate", "admin-api", "10.1.2.3", "channel", "chn_1",
                       ordered_json{{"channel_key", "sch_secret-value"}, {"n", ""}});
  EXPECT_EQ(row.event_type, "channel.key.rotate");
  EXPECT_EQ(row.target_type, "channel");
  // Reads the event back through the store, so the checks cover what was written and not just the
  // returned row.
  const auto stored = store->operator_audit_events("channel", "chn_1", 10, 0);
  ASSERT_EQ(stored.count, 1);
  const auto& metadata = stored.items[0].metadata.get();
  EXPECT_EQ(metadata.at("channel_key"), true);
  EXPECT_FALSE(metadata.contains("n"));
  // Searches the whole dump, so the raw key would be found under any member.
  EXPECT_EQ(metadata.dump().find("sch_secret-value"), std::string::npos);
}

}  // namespace
}  // namespace tessaron::relay::services
