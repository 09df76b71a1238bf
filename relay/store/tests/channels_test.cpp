/*
 * Drives a RelayStore through what it keeps for a channel, from keys, plan and usage to account
 * bindings, model routes and upstream credentials, and through the upstream and distribution
 * settings of an account. Each test opens its own store, builds rows with the fixture's helpers,
 * calls one group of methods and compares the returned rows with ones read back later. Time comes
 * from a clock the tests advance by hand, so timestamps are compared for equality and a step
 * between two calls shows which of them wrote a row. Refused calls are checked by the key their
 * error carries, and conflicts are reported through that same error.
 */
#include "relay/store/channels.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "protocol/record.hpp"
#include "relay/store/relay_store.hpp"
#include "relay/store/secrets.hpp"
#include "relay/store/tests/error_capture.hpp"
#include "relay/store/tests/store_fixture.hpp"

namespace tessaron::relay::store {
namespace {

// GoogleTest builds a new object of this class for each test, so the tests can reuse ids such as
// chn_a. store() dereferences a pointer that SetUp fills, so it must not be used before that.
class ChannelStoreTest : public ::testing::Test, public StoreFixture {
 protected:
  void SetUp() override { store_ = open_store(); }
  RelayStore& store() { return *store_; }
  // Reads the same clock that stamps the store's rows, so a row written since the last advance has
  // exactly this time.
  std::int64_t now() { return clock().unix_seconds(); }

  void add_tenant(const std::string& tenant_id) {
    store().bootstrap_tenant(tenant_id, "token-" + tenant_id, "deepseek-v4-flash");
  }

  // The values are derived from the id, so a test can name them without keeping them: chn_a has
  // the clear key "key-chn_a" and the ciphertext "ct-chn_a". The clear key goes in here, and the
  // store turns it into a digest.
  ChannelRow add_channel(const std::string& channel_id) {
    return store().create_channel(channel_id, "key-" + channel_id, "ct-" + channel_id,
                                  "nonce-" + channel_id, "Channel " + channel_id);
  }

  // The route id comes before the channel id, and both are plain strings, so swapped arguments
  // would compile. The upstream model is the alias with "up-" in front; the key fields are the
  // same for each route.
  ChannelModelRouteRow add_route(const std::string& route_id, const std::string& channel_id,
                                 const std::string& alias, const std::string& status = "active") {
    return store().create_channel_model_route(route_id, channel_id,
                                              {.secure_model = alias,
                                               .upstream_model = "up-" + alias,
                                               .provider = "deepseek",
                                               .upstream_base_url = "https://api.example.com/v1",
                                               .upstream_base_url_hash = "urlhash",
                                               .api_key_ciphertext = "ct",
                                               .api_key_nonce = "nonce",
                                               .api_key_hash = "keyhash",
                                               .status = status});
  }

  // As a member of the derived class, the store is destroyed before the StoreFixture base it was
  // opened from.
  std::unique_ptr<RelayStore> store_;
};

// Reduces rows to their ids, so that one comparison covers both the members of a list and their
// order.
std::vector<std::string> route_ids(const std::vector<ChannelModelRouteRow>& routes) {
  std::vector<std::string> ids;
  for (const auto& r : routes) ids.push_back(r.route_id);
  return ids;
}

TEST_F(ChannelStoreTest, CreatedChannelKeepsOnlyTheKeyDigestAndStartsUnused) {
  const auto row = add_channel("chn_a");
  EXPECT_EQ(row.channel_id, "chn_a");
  EXPECT_EQ(row.channel_key_hash, hash_secret("key-chn_a"));
  EXPECT_EQ(row.channel_key_ciphertext, "ct-chn_a");
  EXPECT_EQ(row.channel_key_nonce, "nonce-chn_a");
  EXPECT_EQ(row.display_name, "Channel chn_a");
  EXPECT_EQ(row.status, "active");
  EXPECT_EQ(row.plan_code, "channel_pilot");
  EXPECT_FALSE(row.entitlement_overrides);
  EXPECT_FALSE(row.last_used_at);
  EXPECT_EQ(row.request_count, 0);
  EXPECT_EQ(row.created_at, now());
  EXPECT_EQ(row.updated_at, now());
  // Searches both key columns of the table for the clear text, past the store's own methods.
  const auto stored = raw_connection()->query_one(
      "SELECT COUNT(*) AS n FROM channels WHERE channel_key_hash = ?1 OR "
      "channel_key_ciphertext = ?2",
      {"key-chn_a", "key-chn_a"});
  EXPECT_EQ(stored->integer("n"), 0) << "the clear key is stored nowhere";

  const auto bare =
      store().create_channel("chn_bare", "k", std::nullopt, std::nullopt, std::nullopt, "disabled");
  EXPECT_FALSE(bare.channel_key_ciphertext);
  EXPECT_FALSE(bare.display_name);
  EXPECT_EQ(bare.status, "disabled");

  // The clock moves first so that a replaced row would show a later created_at. A taken channel id
  // is reported with the id as the key, the same form a missing channel has.
  clock().advance_seconds(5);
  EXPECT_EQ(not_found_key([&] { add_channel("chn_a"); }), "chn_a");
  EXPECT_EQ(store().get_channel("chn_a")->created_at, row.created_at) << "the first one stays";
}

// validate_channel_key needs the id and the key to belong to the same row, so a valid key of
// another channel fails, as do a prefix and an empty key. A mismatch and a missing channel give
// the same empty result. get_channel_by_key finds the channel from the key alone.
TEST_F(ChannelStoreTest, KeyLookups) {
  add_channel("chn_a");
  add_channel("chn_b");
  struct Case {
    const char* name;
    std::string channel_id;
    std::string key;
    bool found;
  };
  const Case cases[] = {
      {"right key", "chn_a", "key-chn_a", true},
      {"right key of another channel", "chn_b", "key-chn_a", false},
      {"wrong key", "chn_a", "key-chn_b", false},
      {"prefix of the key", "chn_a", "key-chn_", false},
      {"empty key", "chn_a", "", false},
      {"missing channel", "chn_x", "key-chn_a", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto row = store().validate_channel_key(c.channel_id, c.key);
    EXPECT_EQ(row.has_value(), c.found);
    if (row) {
      EXPECT_EQ(row->channel_id, c.channel_id);
    }
  }
  EXPECT_EQ(store().get_channel_by_key("key-chn_b")->channel_id, "chn_b");
  EXPECT_FALSE(store().get_channel_by_key("key-chn_c"));
  EXPECT_FALSE(store().get_channel("chn_x"));
}

// Three methods change a channel, and they treat absent arguments differently: update_channel
// keeps the stored name or status, while update_channel_plan clears the stored overrides. Each of
// them sets updated_at, even when nothing else changes. The clock moves between the steps, so a
// time left from the step before would not pass.
TEST_F(ChannelStoreTest, ChangesReplaceWhatIsGivenAndAlwaysTouchUpdatedAt) {
  const auto created = add_channel("chn_a");
  clock().advance_seconds(10);

  const auto rotated = store().rotate_channel_key("chn_a", "new-key", "ct2", "n2");
  EXPECT_EQ(rotated.channel_key_hash, hash_secret("new-key"));
  EXPECT_EQ(rotated.channel_key_ciphertext, "ct2");
  EXPECT_EQ(rotated.channel_key_nonce, "n2");
  EXPECT_EQ(rotated.updated_at, now());
  EXPECT_EQ(rotated.created_at, created.created_at);
  // Rotation replaces the digest at once, with no period in which both keys are accepted.
  EXPECT_FALSE(store().validate_channel_key("chn_a", "key-chn_a")) << "the old key is gone";
  EXPECT_TRUE(store().validate_channel_key("chn_a", "new-key"));

  clock().advance_seconds(10);
  const auto planned = store().update_channel_plan(
      "chn_a", "channel_standard",
      protocol::JsonObject(nlohmann::json{{"max_active_model_routes", 7}}));
  EXPECT_EQ(planned.plan_code, "channel_standard");
  ASSERT_TRUE(planned.entitlement_overrides);
  EXPECT_EQ(planned.entitlement_overrides->get(),
            nlohmann::ordered_json({{"max_active_model_routes", 7}}));
  EXPECT_EQ(planned.updated_at, now());
  const auto cleared =
      store().update_channel_plan("chn_a", "channel_growth_enterprise", std::nullopt);
  EXPECT_EQ(cleared.plan_code, "channel_growth_enterprise");
  EXPECT_FALSE(cleared.entitlement_overrides) << "absent overrides clear the stored ones";

  clock().advance_seconds(10);
  const auto renamed = store().update_channel("chn_a", "Renamed", std::nullopt);
  EXPECT_EQ(renamed.display_name, "Renamed");
  EXPECT_EQ(renamed.status, "active");
  EXPECT_EQ(renamed.updated_at, now());
  clock().advance_seconds(10);
  const auto disabled = store().update_channel("chn_a", std::nullopt, "disabled");
  EXPECT_EQ(disabled.display_name, "Renamed") << "a name not given stays";
  EXPECT_EQ(disabled.status, "disabled");
  clock().advance_seconds(10);
  EXPECT_EQ(store().update_channel("chn_a", std::nullopt, std::nullopt).updated_at, now());

  // The calls are wrapped in functions so that one loop can check them all. None of the three
  // creates a channel it does not find, which the lookup after the loop confirms.
  const std::vector<std::pair<const char*, std::function<void()>>> missing = {
      {"rotate", [&] { store().rotate_channel_key("chn_x", "k", "c", "n"); }},
      {"plan", [&] { store().update_channel_plan("chn_x", "channel_pilot", std::nullopt); }},
      {"update", [&] { store().update_channel("chn_x", "n", std::nullopt); }},
  };
  for (const auto& [name, call] : missing) {
    SCOPED_TRACE(name);
    EXPECT_EQ(not_found_key(call), "chn_x");
  }
  EXPECT_FALSE(store().get_channel("chn_x")) << "nothing was created";
}

TEST_F(ChannelStoreTest, UsageCountsEveryConcurrentCall) {
  add_channel("chn_a");
  // The counts 8 and 100 make 800 calls in total. If an increment read the count and wrote it back
  // in separate steps, calls running at once could overwrite each other and the final count would
  // fall below 800.
  const int successes = count_successes(8, 100, [&](int) {
    store().record_channel_usage("chn_a");
    return true;
  });
  EXPECT_EQ(successes, 800);
  const auto row = store().get_channel("chn_a");
  EXPECT_EQ(row->request_count, 800);
  EXPECT_EQ(row->last_used_at, now());

  // A time that is given is stored as it stands, while 0 is replaced by the present time. Both
  // calls also raise the count, from 800 to 802.
  store().record_channel_usage("chn_a", 12345);
  EXPECT_EQ(store().get_channel("chn_a")->last_used_at, 12345);
  clock().advance_seconds(60);
  store().record_channel_usage("chn_a", 0);
  EXPECT_EQ(store().get_channel("chn_a")->last_used_at, now()) << "0 means now";
  EXPECT_EQ(store().get_channel("chn_a")->request_count, 802);
  // Usage of an unknown channel is ignored without an error, unlike the changes to a channel, and
  // it leaves no row behind.
  EXPECT_NO_THROW(store().record_channel_usage("chn_missing"));
  EXPECT_FALSE(store().get_channel("chn_missing"));
}

TEST_F(ChannelStoreTest, Bindings) {
  add_channel("chn_a");
  add_tenant("acct_1");
  add_tenant("acct_2");
  add_tenant("acct_3");

  const auto first = store().bind_channel_account("chn_a", "acct_1");
  EXPECT_EQ(first.channel_id, "chn_a");
  EXPECT_EQ(first.tenant_id, "acct_1");
  EXPECT_EQ(first.created_at, now());
  // acct_1 is bound before this step, acct_2 and acct_3 after it. The later two share a second,
  // which sets up the tie in the list, and the repeated binding of acct_1 would move to the front
  // if it took the new time.
  clock().advance_seconds(30);
  EXPECT_EQ(store().bind_channel_account("chn_a", "acct_1").created_at, first.created_at)
      << "binding twice keeps the first time";
  store().bind_channel_account("chn_a", "acct_2");
  store().bind_channel_account("chn_a", "acct_3");

  const auto bindings = store().channel_account_bindings("chn_a");
  std::vector<std::string> order;
  for (const auto& b : bindings) order.push_back(b.tenant_id);
  EXPECT_EQ(order, (std::vector<std::string>{"acct_3", "acct_2", "acct_1"}))
      << "newest first, a tie on time by account id descending";

  EXPECT_TRUE(store().channel_can_access_account("chn_a", "acct_2"));
  store().unbind_channel_account("chn_a", "acct_2");
  EXPECT_FALSE(store().channel_can_access_account("chn_a", "acct_2"));
  // The access check answers false for a missing channel, where listing the bindings of that
  // channel raises an error.
  EXPECT_FALSE(store().channel_can_access_account("chn_x", "acct_1"));

  struct Case {
    const char* name;
    std::function<void()> call;
    std::string key;
  };
  // The keys differ by method. Binding names the side that is missing, with the prefix channel: or
  // tenant:, and looks at the channel first; unbinding names the pair; listing gives the bare
  // channel id. The unbind case relies on acct_2 having been unbound above.
  const Case cases[] = {
      {"bind to a missing channel", [&] { store().bind_channel_account("chn_x", "acct_1"); },
       "channel:chn_x"},
      {"bind a missing account", [&] { store().bind_channel_account("chn_a", "acct_x"); },
       "tenant:acct_x"},
      {"both missing names the channel", [&] { store().bind_channel_account("chn_x", "acct_x"); },
       "channel:chn_x"},
      {"unbind a missing binding", [&] { store().unbind_channel_account("chn_a", "acct_2"); },
       "binding:chn_a:acct_2"},
      {"bindings of a missing channel", [&] { store().channel_account_bindings("chn_x"); },
       "chn_x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(not_found_key(c.call), c.key);
  }
  // Three bindings less the one removed leave two, so none of the refused calls added or dropped a
  // row.
  EXPECT_EQ(store().channel_account_bindings("chn_a").size(), 2u);
}

TEST_F(ChannelStoreTest, RouteCreationClashes) {
  add_channel("chn_a");
  add_channel("chn_b");
  const auto route = add_route("cmr_1", "chn_a", "secure-x");
  EXPECT_EQ(route.channel_id, "chn_a");
  EXPECT_EQ(route.secure_model, "secure-x");
  EXPECT_EQ(route.upstream_model, "up-secure-x");
  EXPECT_EQ(route.upstream_base_url_hash, "urlhash");
  EXPECT_EQ(route.api_key_ciphertext, "ct");
  EXPECT_EQ(route.key_custody_mode, "platform_managed");
  EXPECT_EQ(route.status, "active");
  EXPECT_EQ(route.created_at, now());
  EXPECT_EQ(route.updated_at, now());
  add_route("cmr_2", "chn_a", "secure-y", "disabled");

  struct Case {
    const char* name;
    std::string route_id;
    std::string channel_id;
    std::string alias;
    std::string key;
  };
  // An alias is taken within its channel even when the route that holds it is disabled, while a
  // route id is unique across channels. Both clashes give the same key, built from the requested
  // channel and alias: reusing cmr_1 on chn_b reports route:chn_b:secure-z and does not mention
  // cmr_1. A missing channel gives its bare id.
  const Case cases[] = {
      {"alias of an active route", "cmr_9", "chn_a", "secure-x", "route:chn_a:secure-x"},
      {"alias of a disabled route", "cmr_9", "chn_a", "secure-y", "route:chn_a:secure-y"},
      {"route id taken on another channel", "cmr_1", "chn_b", "secure-z", "route:chn_b:secure-z"},
      {"missing channel", "cmr_9", "chn_x", "secure-x", "chn_x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(not_found_key([&] { add_route(c.route_id, c.channel_id, c.alias); }), c.key);
  }
  EXPECT_FALSE(store().get_channel_model_route("cmr_9"));
  EXPECT_EQ(store().get_channel_model_route("cmr_1")->channel_id, "chn_a");
  add_route("cmr_3", "chn_b", "secure-x");
  EXPECT_EQ(store().get_channel_model_route("cmr_3")->secure_model, "secure-x")
      << "another channel may use the same alias";

  // The hash and the three key fields are optional and stay absent when not given, so a route can
  // exist without a key of its own.
  const auto bare = store().create_channel_model_route("cmr_bare", "chn_b",
                                                       {.secure_model = "secure-bare",
                                                        .upstream_model = "m",
                                                        .provider = "p",
                                                        .upstream_base_url = "https://u"});
  EXPECT_FALSE(bare.upstream_base_url_hash);
  EXPECT_FALSE(bare.api_key_ciphertext);
  EXPECT_FALSE(bare.api_key_nonce);
  EXPECT_FALSE(bare.api_key_hash);
}

TEST_F(ChannelStoreTest, RouteUpdates) {
  add_channel("chn_a");
  add_route("cmr_1", "chn_a", "secure-x");
  add_route("cmr_2", "chn_a", "secure-y", "disabled");
  clock().advance_seconds(60);

  // Fields left out of the braces are absent and keep their stored values, so one call can change
  // the model, the key hash and the status without restating the rest.
  const auto changed = store().update_channel_model_route(
      "cmr_1", {.upstream_model = "new-model", .api_key_hash = "hash2", .status = "disabled"});
  EXPECT_EQ(changed.upstream_model, "new-model");
  EXPECT_EQ(changed.api_key_hash, "hash2");
  EXPECT_EQ(changed.status, "disabled");
  EXPECT_EQ(changed.secure_model, "secure-x") << "fields not given stay";
  EXPECT_EQ(changed.api_key_ciphertext, "ct");
  EXPECT_EQ(changed.provider, "deepseek");
  EXPECT_EQ(changed.updated_at, now());
  EXPECT_EQ(changed.created_at, now() - 60);

  clock().advance_seconds(60);
  EXPECT_EQ(store().update_channel_model_route("cmr_1", {}).updated_at, now())
      << "no field given still touches updated_at";

  // Checks that a refused update changes nothing. The alias secure-y belongs to the disabled route
  // cmr_2, so the rename conflicts, and the new upstream model given in the same call must not be
  // stored either. The clock moves between the two reads so that a touched updated_at would show.
  const auto before = store().get_channel_model_route("cmr_1");
  clock().advance_seconds(60);
  EXPECT_EQ(not_found_key([&] {
              store().update_channel_model_route(
                  "cmr_1", {.secure_model = "secure-y", .upstream_model = "other"});
            }),
            "route-conflict:cmr_1");
  const auto after = store().get_channel_model_route("cmr_1");
  EXPECT_EQ(after->secure_model, before->secure_model) << "the route is unchanged";
  EXPECT_EQ(after->upstream_model, before->upstream_model);
  EXPECT_EQ(after->updated_at, before->updated_at);

  // A free alias is accepted on a disabled route, and renaming leaves the status alone, so the
  // lookup of active routes does not find the new name.
  const auto renamed = store().update_channel_model_route("cmr_1", {.secure_model = "secure-z"});
  EXPECT_EQ(renamed.secure_model, "secure-z");
  EXPECT_FALSE(store().get_active_channel_model_route("chn_a", "secure-z")) << "still disabled";
  EXPECT_EQ(
      not_found_key([&] { store().update_channel_model_route("cmr_x", {.status = "active"}); }),
      "cmr_x");
}

TEST_F(ChannelStoreTest, RouteListsAndActiveLookups) {
  add_channel("chn_a");
  add_channel("chn_empty");
  add_route("cmr_a", "chn_a", "secure-a");
  add_route("cmr_b", "chn_a", "secure-b", "disabled");
  clock().advance_seconds(10);
  add_route("cmr_c", "chn_a", "secure-c");
  add_route("cmr_d", "chn_a", "secure-d");
  clock().advance_seconds(10);
  add_route("cmr_e", "chn_a", "secure-e", "disabled");

  // Status outranks time. cmr_e is the newest route but disabled, so it follows the three active
  // ones; cmr_d and cmr_c share a second, and the larger id goes first.
  EXPECT_EQ(route_ids(store().list_channel_model_routes("chn_a")),
            (std::vector<std::string>{"cmr_d", "cmr_c", "cmr_a", "cmr_e", "cmr_b"}))
      << "active first, then newest, then larger id";
  EXPECT_TRUE(store().list_channel_model_routes("chn_empty").empty());
  EXPECT_EQ(not_found_key([&] { store().list_channel_model_routes("chn_x"); }), "chn_x");

  EXPECT_EQ(store().get_active_channel_model_route("chn_a", "secure-c")->route_id, "cmr_c");
  EXPECT_FALSE(store().get_active_channel_model_route("chn_a", "secure-b")) << "disabled";
  EXPECT_FALSE(store().get_active_channel_model_route("chn_empty", "secure-c"));
  EXPECT_EQ(store().active_channel_model_route_count("chn_a"), 3);
  // The count answers 0 for a missing channel, while the list raises an error for it. A caller
  // cannot tell from the count whether the channel exists.
  EXPECT_EQ(store().active_channel_model_route_count("chn_x"), 0);
}

// The limit says how many active routes may stay. With limit 2, r4 and r3 are kept and r2 and r1
// are disabled, although r2 is as recent as r3. Disabled routes take up none of the limit: with
// limit 4 nothing changes, even though r0 makes five routes.
TEST_F(ChannelStoreTest, DisablingExcessRoutesKeepsTheNewest) {
  struct Case {
    const char* name;
    std::int64_t limit;
    std::vector<std::string> disabled;
  };
  // Active routes by updated_at: r1 at t, r2 and r3 at t+10 (a tie), r4 at
  // t+20; r0 is disabled from the start.
  const Case cases[] = {
      {"limit 0 disables every active route", 0, {"r4", "r3", "r2", "r1"}},
      {"a tie keeps the larger route id", 2, {"r2", "r1"}},
      {"limit 1", 1, {"r3", "r2", "r1"}},
      {"limit at the count", 4, {}},
      {"limit above the count", 9, {}},
      {"negative limit counts as 0", -1, {"r4", "r3", "r2", "r1"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one store, so each gets its own channel, and the channel name is put before
    // the route ids because those must be unique across channels. The first case uses ids such as
    // chn_1_r0.
    const std::string channel = "chn_" + std::to_string(++n);
    const auto p = channel + "_";
    add_channel(channel);
    add_route(p + "r0", channel, "secure-0", "disabled");
    add_route(p + "r1", channel, "secure-1");
    clock().advance_seconds(10);
    add_route(p + "r2", channel, "secure-2");
    add_route(p + "r3", channel, "secure-3");
    clock().advance_seconds(10);
    add_route(p + "r4", channel, "secure-4");
    const auto before = store().list_channel_model_routes(channel);
    // After this step the present time differs from each stored updated_at, which lets the loop
    // below tell touched routes from untouched ones.
    clock().advance_seconds(10);

    std::vector<std::string> expected;
    for (const auto& id : c.disabled) expected.push_back(p + id);
    // The returned ids are compared in order: newest first, and the larger id first on a tie, the
    // order in which the routes are listed.
    EXPECT_EQ(store().disable_excess_channel_model_routes(channel, c.limit), expected);
    EXPECT_EQ(store().active_channel_model_route_count(channel),
              4 - static_cast<std::int64_t>(expected.size()));
    for (const auto& old : before) {
      const auto now_row = store().get_channel_model_route(old.route_id);
      const bool disabled_now =
          std::find(expected.begin(), expected.end(), old.route_id) != expected.end();
      SCOPED_TRACE(old.route_id);
      if (disabled_now) {
        EXPECT_EQ(now_row->status, "disabled");
        EXPECT_EQ(now_row->updated_at, now());
      } else {
        // r0 passes through this branch too. It keeps its old time, which shows that a route
        // already disabled is not disabled a second time.
        EXPECT_EQ(now_row->status, old.status);
        EXPECT_EQ(now_row->updated_at, old.updated_at)
            << "kept and disabled routes stay as they were";
      }
    }
  }
}

// The row sizes are chosen so that the counts could disturb each other. chn_full has two accounts
// and three routes, and joining both tables plainly would give 2 x 3 = 6 rows; the expected counts
// of 2 and 2 hold only if each is taken by itself.
TEST_F(ChannelStoreTest, ListedChannelsCarryTheirCountsFromOneQuery) {
  add_tenant("acct_1");
  add_tenant("acct_2");
  add_channel("chn_plain");
  clock().advance_seconds(10);
  add_channel("chn_full");
  add_channel("chn_tie");  // same creation time as chn_full: ordered by id descending
  store().bind_channel_account("chn_full", "acct_1");
  store().bind_channel_account("chn_full", "acct_2");
  store().bind_channel_account("chn_tie", "acct_1");
  add_route("cmr_1", "chn_full", "secure-1");
  add_route("cmr_2", "chn_full", "secure-2");
  add_route("cmr_3", "chn_full", "secure-3", "disabled");
  add_route("cmr_4", "chn_tie", "secure-1", "disabled");
  // The credential is saved as disabled, and the list still shows its status and hashes. It is
  // therefore not filtered the way the count of active routes is.
  store().upsert_channel_upstream_credential("chn_full", {.upstream_base_url = "https://up",
                                                          .upstream_base_url_hash = "uh",
                                                          .api_key_ciphertext = "c",
                                                          .api_key_nonce = "n",
                                                          .api_key_hash = "kh",
                                                          .status = "disabled"});

  const auto items = store().list_channels();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].channel_id, "chn_tie");
  EXPECT_EQ(items[1].channel_id, "chn_full");
  EXPECT_EQ(items[2].channel_id, "chn_plain");

  EXPECT_EQ(items[1].bound_account_count, 2);
  EXPECT_EQ(items[1].active_model_route_count, 2) << "disabled routes are not counted";
  EXPECT_EQ(items[1].upstream_credential_status, "disabled");
  EXPECT_EQ(items[1].upstream_base_url_hash, "uh");
  EXPECT_EQ(items[1].upstream_api_key_hash, "kh");
  EXPECT_EQ(items[1].display_name, "Channel chn_full");
  EXPECT_EQ(items[1].channel_key_hash, hash_secret("key-chn_full"));

  EXPECT_EQ(items[0].bound_account_count, 1);
  EXPECT_EQ(items[0].active_model_route_count, 0);
  // These two channels have no credential, so the three fields are absent and not empty strings.
  // The loop takes pointers into the list, which avoids copying the rows.
  for (const auto* item : {&items[0], &items[2]}) {
    SCOPED_TRACE(item->channel_id);
    EXPECT_FALSE(item->upstream_credential_status);
    EXPECT_FALSE(item->upstream_base_url_hash);
    EXPECT_FALSE(item->upstream_api_key_hash);
  }
  EXPECT_EQ(items[2].bound_account_count, 0);
  EXPECT_EQ(items[2].active_model_route_count, 0);
}

TEST_F(ChannelStoreTest, DistributionConfiguration) {
  add_tenant("acct_1");
  const UserDistributionConfigFields keyless{.distributor_base_url = "https://gw.example/v1",
                                             .distributor_base_url_hash = "gh",
                                             .model = "deepseek-v4-flash"};
  // Has two of the three key parts and an empty hash. A key counts as given only when its parts
  // are all there, so a first save with these fields is refused just like one with no key at all.
  auto partial = keyless;
  partial.api_key_ciphertext = "c";
  partial.api_key_nonce = "n";
  partial.api_key_hash = "";
  struct Case {
    const char* name;
    std::string tenant_id;
    UserDistributionConfigFields fields;
    std::string key;
  };
  const Case cases[] = {
      {"first save without a key", "acct_1", keyless,
       "user_distribution_config:acct_1:missing_key"},
      {"first save with an empty key part", "acct_1", partial,
       "user_distribution_config:acct_1:missing_key"},
      {"missing account", "acct_x", keyless, "acct_x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(
        not_found_key([&] { store().upsert_user_distribution_config(c.tenant_id, c.fields); }),
        c.key);
  }
  EXPECT_FALSE(store().get_user_distribution_config("acct_1"));

  auto keyed = keyless;
  keyed.api_key_ciphertext = "ct1";
  keyed.api_key_nonce = "n1";
  keyed.api_key_hash = "kh1";
  const auto first = store().upsert_user_distribution_config("acct_1", keyed);
  EXPECT_EQ(first.api_key_ciphertext, "ct1");
  EXPECT_EQ(first.status, "active");
  EXPECT_EQ(first.created_at, now());

  clock().advance_seconds(100);
  // Once a key is stored, the same incomplete key is no error. The address, its hash and the
  // status are replaced, while the stored key stays whole: "c" and "n" are dropped and ct1, n1 and
  // kh1 remain, so parts of two keys are never mixed here.
  auto moved = partial;
  moved.distributor_base_url = "https://gw2.example/v1";
  moved.distributor_base_url_hash = "gh2";
  moved.status = "disabled";
  const auto second = store().upsert_user_distribution_config("acct_1", moved);
  EXPECT_EQ(second.distributor_base_url, "https://gw2.example/v1");
  EXPECT_EQ(second.distributor_base_url_hash, "gh2");
  EXPECT_EQ(second.status, "disabled");
  EXPECT_EQ(second.api_key_ciphertext, "ct1") << "the stored key stays";
  EXPECT_EQ(second.api_key_nonce, "n1");
  EXPECT_EQ(second.api_key_hash, "kh1");
  EXPECT_EQ(second.created_at, first.created_at);
  EXPECT_EQ(second.updated_at, now());

  // All three parts are given this time, so the stored key is replaced as a unit.
  auto rekeyed = keyless;
  rekeyed.api_key_ciphertext = "ct2";
  rekeyed.api_key_nonce = "n2";
  rekeyed.api_key_hash = "kh2";
  EXPECT_EQ(store().upsert_user_distribution_config("acct_1", rekeyed).api_key_hash, "kh2");
  EXPECT_EQ(store().get_user_distribution_config("acct_1")->api_key_ciphertext, "ct2");

  // Deleting twice is allowed. After it the next save counts as a first one, so the old key does
  // not come back.
  store().delete_user_distribution_config("acct_1");
  EXPECT_FALSE(store().get_user_distribution_config("acct_1"));
  EXPECT_NO_THROW(store().delete_user_distribution_config("acct_1"));
  EXPECT_EQ(not_found_key([&] { store().upsert_user_distribution_config("acct_1", keyless); }),
            "user_distribution_config:acct_1:missing_key")
      << "a deleted configuration needs its key again";
}

// Account and channel credentials are separate records with the same life: the first save sets
// created_at, later saves replace the fields and keep it, and deleting one that is not there does
// nothing. has_active_managed_upstream_credential looks at both kinds, so each part of the test
// removes or disables its credential before the next answer is checked.
TEST_F(ChannelStoreTest, Credentials) {
  add_tenant("acct_1");
  add_channel("chn_a");
  EXPECT_FALSE(store().has_active_managed_upstream_credential());

  const UpstreamCredentialFields fields{.upstream_base_url = "https://up.example/v1",
                                        .upstream_base_url_hash = "uh",
                                        .api_key_ciphertext = "c1",
                                        .api_key_nonce = "n1",
                                        .api_key_hash = "kh1",
                                        .status = "disabled"};
  // The provider, model, custody mode and scope are not given, so the values checked here are the
  // defaults.
  const auto first = store().upsert_upstream_credential("acct_1", fields);
  EXPECT_EQ(first.provider, "compatible");
  EXPECT_EQ(first.upstream_model, "");
  EXPECT_EQ(first.key_custody_mode, "platform_managed");
  EXPECT_EQ(first.credential_scope, "all_models");
  EXPECT_EQ(first.created_at, now());
  EXPECT_FALSE(store().has_active_managed_upstream_credential()) << "a disabled one is not active";

  clock().advance_seconds(100);
  // Starts from a copy of the first fields and changes most of them, including the status, which
  // turns the answer of the active check from false to true.
  auto replaced = fields;
  replaced.provider = "deepseek";
  replaced.upstream_model = "deepseek-v4-flash";
  replaced.api_key_ciphertext = "c2";
  replaced.key_custody_mode = "tee_kms_managed";
  replaced.credential_scope = "byok_only";
  replaced.status = "active";
  const auto second = store().upsert_upstream_credential("acct_1", replaced);
  EXPECT_EQ(second.created_at, first.created_at) << "the first save's time stays";
  EXPECT_EQ(second.updated_at, now());
  EXPECT_EQ(second.provider, "deepseek");
  EXPECT_EQ(second.api_key_ciphertext, "c2");
  EXPECT_EQ(second.credential_scope, "byok_only");
  EXPECT_EQ(store().get_upstream_credential("acct_1")->key_custody_mode, "tee_kms_managed");
  EXPECT_TRUE(store().has_active_managed_upstream_credential())
      << "active, whatever its custody mode";

  store().delete_upstream_credential("acct_1");
  EXPECT_FALSE(store().get_upstream_credential("acct_1"));
  EXPECT_NO_THROW(store().delete_upstream_credential("acct_1"));
  EXPECT_FALSE(store().has_active_managed_upstream_credential());

  // No status is given, and the saved credential is active. The account's own credential was
  // deleted above, so a true answer after this can come only from the channel.
  const ChannelUpstreamCredentialFields channel_fields{.upstream_base_url = "https://c.example",
                                                       .upstream_base_url_hash = "ch",
                                                       .api_key_ciphertext = "cc",
                                                       .api_key_nonce = "cn",
                                                       .api_key_hash = "ck"};
  const auto channel_first = store().upsert_channel_upstream_credential("chn_a", channel_fields);
  EXPECT_EQ(channel_first.status, "active");
  EXPECT_TRUE(store().has_active_managed_upstream_credential()) << "a channel credential alone";
  clock().advance_seconds(100);
  auto channel_disabled = channel_fields;
  channel_disabled.status = "disabled";
  const auto channel_second = store().upsert_channel_upstream_credential("chn_a", channel_disabled);
  EXPECT_EQ(channel_second.created_at, channel_first.created_at);
  EXPECT_EQ(channel_second.updated_at, now());
  EXPECT_FALSE(store().has_active_managed_upstream_credential());
  store().delete_channel_upstream_credential("chn_a");
  EXPECT_FALSE(store().get_channel_upstream_credential("chn_a"));
  EXPECT_NO_THROW(store().delete_channel_upstream_credential("chn_a"));

  // Both saves need their owner to exist and name the missing one by its bare id.
  EXPECT_EQ(not_found_key([&] { store().upsert_upstream_credential("acct_x", fields); }), "acct_x");
  EXPECT_EQ(
      not_found_key([&] { store().upsert_channel_upstream_credential("chn_x", channel_fields); }),
      "chn_x");
}

}  // namespace
}  // namespace tessaron::relay::store
