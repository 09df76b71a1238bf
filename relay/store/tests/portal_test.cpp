/*
 * Checks the store's portal operations: accounts and their links, activation milestones and the
 * report drawn from them, sign-in sessions and SMS codes. PortalAccountTest opens one store and
 * compares what its calls return with the rows a raw connection reads. PortalStateTest runs each
 * case once per backend, and its helpers look in the Redis keys or in the SQLite tables
 * accordingly. Both set up the tenants first, because a portal account can link only to a tenant
 * or channel that exists. Store time is moved by hand, so stored times are compared exactly, while
 * Redis counts its TTLs in real time and those are compared as ranges.
 */
#include "relay/store/portal.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "platform/redis_client.hpp"
#include "relay/store/redis_keys.hpp"
#include "relay/store/relay_store.hpp"
#include "relay/store/secrets.hpp"
#include "relay/store/tests/store_fixture.hpp"

namespace tessaron::relay::store {
namespace {

// Each tenant gets a token made from its own id, so several can be bootstrapped in one store.
void add_tenant(RelayStore& store, std::string_view tenant_id) {
  store.bootstrap_tenant(tenant_id, "token-" + std::string(tenant_id), "deepseek-v4-flash");
}

// Channels and the rows other families write come in by plain SQL: these
// tests are about the portal's own statements.

void add_channel(Connection& db, std::string_view channel_id) {
  // Only the id matters here: it gives a portal account an existing channel to link to. The key
  // hash and times are fillers.
  db.execute(
      "INSERT INTO channels (channel_id, channel_key_hash, created_at, updated_at) "
      "VALUES (?1, 'h', 1, 1)",
      {channel_id});
}

std::int64_t count_rows(Connection& db, std::string_view table) {
  // A table name cannot be bound as a parameter, so it is joined into the SQL; callers pass
  // literals.
  return db.query_one("SELECT COUNT(*) AS n FROM " + std::string(table))->integer("n");
}

// StoreFixture supplies the clock, the raw connection and open_store. Every test starts with two
// tenants and one channel, so a refused link is refused for the id the test chose and not for an
// empty database.
class PortalAccountTest : public ::testing::Test, public StoreFixture {
 protected:
  void SetUp() override {
    store_ = open_store();
    add_tenant(store(), "acct_1");
    add_tenant(store(), "acct_2");
    add_channel(*raw_connection(), "chn_1");
  }
  RelayStore& store() { return *store_; }

  // As a member of the derived class it is destroyed before the StoreFixture base it was opened
  // from.
  std::unique_ptr<RelayStore> store_;
};

TEST_F(PortalAccountTest, AnAccountIsFoundByItsNormalisedEmailItsPhoneAndItsId) {
  const std::int64_t now = clock().unix_seconds();
  // The leading spaces, the capitals and the trailing tab must all be gone from the stored
  // address, while the display name keeps its capital.
  const auto created = store().create_portal_account("user", "  Alice@Example.COM\t", "secret pw",
                                                     "Alice", "+8613800000001", "acct_1");
  EXPECT_GT(created.id, 0);
  EXPECT_EQ(created.role, "user");
  EXPECT_EQ(created.email, "alice@example.com");
  EXPECT_EQ(created.display_name, "Alice");
  EXPECT_EQ(created.phone, "+8613800000001");
  EXPECT_EQ(created.linked_account_id, "acct_1");
  EXPECT_EQ(created.linked_channel_id, std::nullopt);
  EXPECT_EQ(created.status, "active");
  EXPECT_EQ(created.created_at, now);
  EXPECT_EQ(created.updated_at, now);
  EXPECT_EQ(created.last_login_at, std::nullopt);
  EXPECT_EQ(created.password_salt.size(), 24u);
  EXPECT_TRUE(verify_password_hash(created.password_salt, created.password_hash, "secret pw"));
  // One capital letter makes the password wrong: it is not normalised as the e-mail is.
  EXPECT_FALSE(verify_password_hash(created.password_salt, created.password_hash, "Secret pw"));

  // The lookup normalises its argument too, so each spelling reaches the one stored row.
  for (std::string_view email : {"alice@example.com", " ALICE@example.com ", "Alice@Example.Com"}) {
    SCOPED_TRACE(email);
    const auto found = store().get_portal_account_by_email(email);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->id, created.id);
    EXPECT_EQ(found->password_hash, created.password_hash);
  }
  EXPECT_FALSE(store().get_portal_account_by_email("bob@example.com"));

  const auto by_phone = store().get_portal_account_by_phone("+8613800000001");
  ASSERT_TRUE(by_phone);
  EXPECT_EQ(by_phone->id, created.id);
  EXPECT_FALSE(store().get_portal_account_by_phone("8613800000001")) << "the exact text only";
  ASSERT_TRUE(store().get_portal_account(created.id));
  EXPECT_EQ(store().get_portal_account(created.id)->email, "alice@example.com");
  // This is the table's only account, so the next id is unused.
  EXPECT_FALSE(store().get_portal_account(created.id + 1));
}

TEST_F(PortalAccountTest, EveryRefusalIsNotFoundKeyedByTheNormalisedEmail) {
  // This row occupies the e-mail and phone that the first two cases collide with. Each case breaks
  // one rule and keeps its other fields valid, so the refusal can have only the named cause.
  store().create_portal_account("user", "taken@example.com", "pw", "T", "+861", "acct_1");
  struct Case {
    const char* what;
    std::string role;
    std::string email;
    std::optional<std::string_view> phone;
    std::optional<std::string_view> account;
    std::optional<std::string_view> channel;
    std::string key;
  };
  const Case cases[] = {
      {"e-mail taken", "user", " TAKEN@example.com ", std::nullopt, "acct_2", std::nullopt,
       "taken@example.com"},
      {"phone taken", "user", "New@Example.com", "+861", "acct_2", std::nullopt, "new@example.com"},
      {"unknown account", "user", "a@example.com", std::nullopt, "acct_missing", std::nullopt,
       "a@example.com"},
      {"unknown channel", "channel", "b@example.com", std::nullopt, std::nullopt, "chn_missing",
       "b@example.com"},
      {"role outside the two", "admin", " C@example.com", std::nullopt, "acct_2", std::nullopt,
       "c@example.com"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      store().create_portal_account(c.role, c.email, "pw", "X", c.phone, c.account, c.channel);
      ADD_FAILURE() << "created";
    } catch (const NotFoundError& e) {
      // Only NotFoundError is caught, so a raw constraint error leaking out of the store would
      // fail the test.
      EXPECT_EQ(e.key(), c.key);
    }
  }
  // Only the first account is there: no refused call left a row behind.
  EXPECT_EQ(count_rows(*raw_connection(), "portal_accounts"), 1);
}

TEST_F(PortalAccountTest, AccountsWithoutPhoneDoNotClash) {
  // A phone can be taken only once, so a missing one has to be stored as null. SQLite lets any
  // number of nulls share a unique column, whereas two empty strings would clash.
  const auto a = store().create_portal_account("user", "a@example.com", "pw", "A");
  const auto b = store().create_portal_account("channel", "b@example.com", "pw", "B", std::nullopt,
                                               std::nullopt, "chn_1");
  EXPECT_NE(a.id, b.id);
  EXPECT_EQ(a.phone, std::nullopt);
  EXPECT_EQ(b.phone, std::nullopt);
  EXPECT_EQ(b.linked_channel_id, "chn_1");
  EXPECT_NE(a.password_salt, b.password_salt) << "each account draws its own salt";
}

TEST_F(PortalAccountTest, UpdateIdentityChangesOnlyWhatItIsGiven) {
  const auto created = store().create_portal_account("user", "u@example.com", "pw", "Old name",
                                                     std::nullopt, "acct_1");
  // Moves time on so that an unchanged created_at can be told from a fresh updated_at.
  clock().advance_seconds(10);
  struct Step {
    const char* what;
    std::string role;
    std::optional<std::string_view> name;
    std::optional<std::string_view> account;
    std::optional<std::string_view> channel;
    // The expected links are optional strings, since a link that was never set stays null.
    std::string want_name;
    std::optional<std::string> want_account;
    std::optional<std::string> want_channel;
  };
  // The steps run on one row and build on each other. The second passes no channel and still
  // expects the "chn_1" set by the first; the third passes no links and expects both earlier ones.
  // The role is not optional and is replaced each time.
  const Step steps[] = {
      {"empty name keeps the old", "channel", "", std::nullopt, "chn_1", "Old name", "acct_1",
       "chn_1"},
      {"no name keeps the old", "user", std::nullopt, "acct_2", std::nullopt, "Old name", "acct_2",
       "chn_1"},
      {"a name replaces it", "user", "New name", std::nullopt, std::nullopt, "New name", "acct_2",
       "chn_1"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    // Each step gets its own second, so updated_at has to be written anew every time.
    clock().advance_seconds(1);
    const auto row =
        store().update_portal_identity(created.id, s.role, s.name, s.account, s.channel);
    EXPECT_EQ(row.role, s.role);
    EXPECT_EQ(row.display_name, s.want_name);
    EXPECT_EQ(row.linked_account_id, s.want_account);
    EXPECT_EQ(row.linked_channel_id, s.want_channel);
    EXPECT_EQ(row.updated_at, clock().unix_seconds());
    EXPECT_EQ(row.created_at, created.created_at);
    // A separate read shows that the change was stored and not merely returned.
    EXPECT_EQ(store().get_portal_account(created.id)->display_name, s.want_name);
  }
  // Only one account exists, so an id 100 higher is unknown. The error's key is that id in decimal
  // digits.
  try {
    store().update_portal_identity(created.id + 100, "user", "N");
    ADD_FAILURE() << "updated a missing account";
  } catch (const NotFoundError& e) {
    EXPECT_EQ(e.key(), std::to_string(created.id + 100));
  }
}

TEST_F(PortalAccountTest, TouchLoginStampsTheSignIn) {
  const auto created = store().create_portal_account("user", "u@example.com", "pw", "U");
  clock().advance_seconds(42);
  store().touch_portal_login(created.id);
  const auto row = store().get_portal_account(created.id);
  // Signing in moves updated_at together with last_login_at; created_at stays.
  EXPECT_EQ(row->last_login_at, clock().unix_seconds());
  EXPECT_EQ(row->updated_at, clock().unix_seconds());
  EXPECT_EQ(row->created_at, created.created_at);
  // An unknown id is ignored here, while update_portal_identity throws for one.
  EXPECT_NO_THROW(store().touch_portal_login(created.id + 1));
}

TEST_F(PortalAccountTest, AnActivationMilestoneIsStoredOnce) {
  // The call returns true when it stores a new milestone and false when the same one is already
  // there. Tenant, type, context and request id together identify it, so the calls below change
  // one of them at a time.
  EXPECT_TRUE(
      store().record_user_activation_event("acct_1", "proof_viewed", "src", "ctx", "req-1"));
  EXPECT_FALSE(store().record_user_activation_event("acct_1", "proof_viewed", "other source",
                                                    " ctx ", " req-1 "))
      << "trimmed context and request id are the same identity; the source is not part of it";
  EXPECT_TRUE(
      store().record_user_activation_event("acct_1", "proof_viewed", "src", "ctx", "req-2"));
  EXPECT_TRUE(
      store().record_user_activation_event("acct_1", "tool_config_copied", "src", "ctx", "req-1"));
  EXPECT_TRUE(
      store().record_user_activation_event("acct_2", "proof_viewed", "src", "ctx", "req-1"));
  // A milestone without a request id is an identity of its own, apart from "req-1" and "req-2".
  EXPECT_TRUE(store().record_user_activation_event("acct_1", "proof_viewed", "src", "ctx"));
  EXPECT_FALSE(store().record_user_activation_event("acct_1", "proof_viewed", "src", "ctx", "  "))
      << "a blank request id is none";

  auto db = raw_connection();
  const auto row = db->query_one(
      "SELECT context_code, request_id, source_hash, event_key_hash, created_at "
      "FROM user_activation_events WHERE tenant_id = 'acct_1' AND request_id = 'req-1' "
      "AND event_type = 'proof_viewed'");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->text("context_code"), "ctx");
  // The refused repeat passed "other source", so finding the digest of "src" shows that the first
  // write was kept.
  EXPECT_EQ(row->text("source_hash"), hash_secret("src"));
  EXPECT_EQ(row->integer("created_at"), clock().unix_seconds());
  // The identity digest over the canonical text, written out by hand.
  EXPECT_EQ(row->text("event_key_hash"),
            hash_secret(R"({"context_code":"ctx","event_type":"proof_viewed",)"
                        R"("request_id":"req-1","tenant_id":"acct_1"})"));
  // Query_one finding a row is the check itself: an empty string in the column would not match IS
  // NULL.
  EXPECT_TRUE(
      db->query_one("SELECT request_id FROM user_activation_events "
                    "WHERE tenant_id = 'acct_1' AND request_id IS NULL"))
      << "no request id is stored as null";
}

TEST_F(PortalAccountTest, LongContextsAndRequestIdsAreCutAtCodePointsBeforeTheDigest) {
  // 119 ASCII letters, then a two-byte character as the 120th: a cut by
  // bytes would split it or keep a different prefix.
  const std::string head = std::string(119, 'a') + "\xC3\xA9";  // U+00E9
  // The limit counts characters, not bytes: this text has 119 + 1 + 10 = 130 characters in 131
  // bytes, and the first 120 characters take 121 bytes.
  const std::string context = head + std::string(10, 'Z');      // 130 characters
  ASSERT_TRUE(store().record_user_activation_event("acct_1", "tool_config_copied", "s", context));
  EXPECT_FALSE(store().record_user_activation_event("acct_1", "tool_config_copied", "s",
                                                    head + std::string(10, 'Y')))
      << "a different 121st character is the same milestone";
  // The two accented letters share their first byte, C3, and differ only in the second. A cut
  // after 120 bytes would keep just that C3 and make the two contexts equal.
  EXPECT_TRUE(store().record_user_activation_event("acct_1", "tool_config_copied", "s",
                                                   std::string(119, 'a') + "\xC3\xA8" + "ZZ"))
      << "a different 120th character is another";
  auto db = raw_connection();
  const auto row = db->query_one(
      "SELECT context_code, event_key_hash FROM user_activation_events ORDER BY id LIMIT 1");
  // The cut text is what gets stored, and the digest below is taken over the same cut text.
  EXPECT_EQ(row->text("context_code"), head);
  // A missing request id enters the digest as an empty string, although its column holds null.
  EXPECT_EQ(
      row->text("event_key_hash"),
      hash_secret(R"({"context_code":")" + head +
                  R"(","event_type":"tool_config_copied","request_id":"","tenant_id":"acct_1"})"));

  // Request ids are cut at 160 characters, contexts at 120. Here 159 letters and one three-byte
  // character make 160 characters in 162 bytes, and "tail" falls away.
  const std::string request = std::string(159, 'r') + "\xE4\xB8\xAD" + "tail";  // U+4E2D 160th
  ASSERT_TRUE(store().record_user_activation_event("acct_1", "proof_viewed", "s", "", request));
  // The text that is exactly 160 characters long equals the cut one, so it counts as a repeat. The
  // empty context is accepted in both calls.
  EXPECT_FALSE(store().record_user_activation_event("acct_1", "proof_viewed", "s", "",
                                                    std::string(159, 'r') + "\xE4\xB8\xAD"));
  // The repeat was refused, so there is one row of this type and the query needs no order.
  EXPECT_EQ(db->query_one("SELECT request_id FROM user_activation_events "
                          "WHERE event_type = 'proof_viewed'")
                ->text("request_id"),
            std::string(159, 'r') + "\xE4\xB8\xAD");
}

TEST_F(PortalAccountTest, ActivationRefusesAnUnknownTypeAndAnUnknownAccount) {
  try {
    // The account exists, so the type alone is at fault. It is reported as a ValueError, not as a
    // database constraint.
    store().record_user_activation_event("acct_1", "signed_up", "s");
    ADD_FAILURE() << "stored an unknown type";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "invalid user activation event type");
  }
  try {
    // An unknown account surfaces as the foreign key's ConstraintError, unlike
    // create_portal_account, which turns it into a NotFoundError.
    store().record_user_activation_event("acct_missing", "proof_viewed", "s");
    ADD_FAILURE() << "stored an event of an unknown account";
  } catch (const ConstraintError& e) {
    EXPECT_EQ(e.kind(), ConstraintKind::foreign_key);
  }
  EXPECT_EQ(count_rows(*raw_connection(), "user_activation_events"), 0);
}

TEST_F(PortalAccountTest, ActivationRowsGiveEachUsersEarliestMilestones) {
  const std::int64_t t0 = clock().unix_seconds();
  // Two more tenants, so that each account below can have its own link.
  add_tenant(store(), "acct_3");
  add_tenant(store(), "acct_4");
  const auto first =
      store().create_portal_account("user", "one@example.com", "pw", "One", std::nullopt, "acct_1");
  // The second and third accounts register in the same second, t0 + 10, which leaves the id to
  // decide their order.
  clock().set_unix_seconds(t0 + 10);
  const auto second =
      store().create_portal_account("user", "two@example.com", "pw", "Two", std::nullopt, "acct_2");
  const auto third = store().create_portal_account("user", "three@example.com", "pw", "Three",
                                                   std::nullopt, "acct_3");
  // These two accounts must not appear in the report: the first has no linked account, the second
  // has one but its role is "channel".
  store().create_portal_account("user", "nolink@example.com", "pw", "No link");
  store().create_portal_account("channel", "op@example.com", "pw", "Operator", std::nullopt,
                                "acct_4", "chn_1");
  clock().set_unix_seconds(t0 + 20);
  store().touch_portal_login(first.id);

  auto db = raw_connection();
  // The number n keeps the token and device hashes distinct; the fifth parameter serves as both
  // created_at and updated_at.
  const auto token = [&](std::string_view tenant, int n, std::int64_t created,
                         std::optional<std::int64_t> revoked, std::string_view purpose) {
    db->execute(
        "INSERT INTO tenant_access_tokens (tenant_id, token_hash, device_id_hash, purpose, "
        "created_at, updated_at, revoked_at) VALUES (?1, ?2, ?3, ?4, ?5, ?5, ?6)",
        {tenant, "tok" + std::to_string(n), "dev" + std::to_string(n), purpose, created, revoked});
  };
  token("acct_1", 1, t0 + 1, t0 + 5, "client_device");  // revoked: not ready by it
  // The earliest unrevoked token decides, whatever its purpose: the "portal_test" one at t0 + 3
  // beats this one at t0 + 7, even though it is inserted later. Tenants 2 and 3 get no token here
  // and are expected to have no ready device, so bootstrapping alone does not count.
  token("acct_1", 2, t0 + 7, std::nullopt, "client_device");
  token("acct_1", 3, t0 + 3, std::nullopt, "portal_test");
  token("acct_4", 4, t0, std::nullopt, "client_device");

  // Writes the event text as given, so a case can leave a field out, set it to null or leave it
  // empty.
  const auto audit = [&](std::string_view tenant, int n, std::int64_t created,
                         std::string_view event_json) {
    db->execute(
        "INSERT INTO audit_events (request_id, tenant_id, event_hash, event_json, created_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5)",
        {"req" + std::to_string(n), tenant, "hash" + std::to_string(n), event_json, created});
  };
  // A success needs a response hash that is neither missing, null nor empty, and an outcome other
  // than "failed". The first four rows each miss one of these, so acct_1's first success is the
  // fifth, at t0 + 6. The outcome may be absent, as there, or "partial", as for acct_3.
  audit("acct_1", 1, t0 + 2, R"({"audit_outcome":"failed","encrypted_response_hash":"e1"})");
  audit("acct_1", 2, t0 + 3, R"({"audit_outcome":"succeeded"})");
  audit("acct_1", 3, t0 + 4, R"({"encrypted_response_hash":null})");
  audit("acct_1", 4, t0 + 5, R"({"encrypted_response_hash":""})");
  audit("acct_1", 5, t0 + 6, R"({"encrypted_response_hash":"e5"})");  // outcome missing
  audit("acct_1", 6, t0 + 8, R"({"audit_outcome":"succeeded","encrypted_response_hash":"e6"})");
  // The only event of acct_2 failed, so that account has no first success despite the hash.
  audit("acct_2", 7, t0 + 9, R"({"audit_outcome":"failed","encrypted_response_hash":"e7"})");
  audit("acct_3", 8, t0 + 1, R"({"audit_outcome":"partial","encrypted_response_hash":"e8"})");

  clock().set_unix_seconds(t0 + 30);
  // The contexts "a" and "b" make two separate milestones, so both rows are stored and the report
  // has to pick the earlier: t0 + 30 here, t0 + 31 for the viewed proof of acct_2.
  store().record_user_activation_event("acct_1", "tool_config_copied", "s", "a");
  clock().set_unix_seconds(t0 + 31);
  store().record_user_activation_event("acct_1", "tool_config_copied", "s", "b");
  store().record_user_activation_event("acct_2", "proof_viewed", "s", "a");
  clock().set_unix_seconds(t0 + 32);
  store().record_user_activation_event("acct_2", "proof_viewed", "s", "b");

  const auto rows = store().admin_user_activation_rows();
  ASSERT_EQ(rows.size(), 3u) << "the unlinked user and the channel operator are left out";
  // Newest registration first; one second apart only by id.
  EXPECT_EQ(rows[0].account_id, "acct_3");
  EXPECT_EQ(rows[1].account_id, "acct_2");
  EXPECT_EQ(rows[2].account_id, "acct_1");
  // Confirms the tie-break: the third account has the larger id and is therefore listed before the
  // second.
  EXPECT_GT(third.id, second.id);

  struct Want {
    std::int64_t registered_at;
    std::optional<std::int64_t> last_login_at, device_ready_at, config_copied_at, first_success_at,
        proof_viewed_at;
  };
  // In the order of the returned rows: acct_3, acct_2, acct_1. The first success of acct_3, at t0
  // + 1, precedes its registration at t0 + 10 and is reported all the same.
  const Want want[] = {
      {t0 + 10, std::nullopt, std::nullopt, std::nullopt, t0 + 1, std::nullopt},
      {t0 + 10, std::nullopt, std::nullopt, std::nullopt, std::nullopt, t0 + 31},
      {t0, t0 + 20, t0 + 3, t0 + 30, t0 + 6, std::nullopt},
  };
  // The size was asserted above, so an index into rows is also valid in want.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].account_id);
    EXPECT_EQ(rows[i].registered_at, want[i].registered_at);
    EXPECT_EQ(rows[i].last_login_at, want[i].last_login_at);
    EXPECT_EQ(rows[i].device_ready_at, want[i].device_ready_at);
    EXPECT_EQ(rows[i].config_copied_at, want[i].config_copied_at);
    EXPECT_EQ(rows[i].first_success_at, want[i].first_success_at);
    EXPECT_EQ(rows[i].proof_viewed_at, want[i].proof_viewed_at);
  }
}

// Sessions and SMS codes, in the tables and in Redis.
class PortalStateTest : public StoreTest {
 protected:
  void SetUp() override {
    // The base set-up has to come first, since the next lines already use the store. The tenant
    // must then exist before the account can link to it.
    StoreTest::SetUp();
    add_tenant(store(), "acct_1");
    account_ =
        store().create_portal_account("user", "s@example.com", "pw", "S", std::nullopt, "acct_1");
  }
  bool redis() const { return GetParam() == Backend::redis; }
  // Call this only under the Redis backend: the store's client pointer is dereferenced without a
  // check.
  platform::RedisClient& client() { return *store().redis(); }

  std::string session_key(std::string_view token) {
    // The key holds the digest of the token, so the token itself does not appear in Redis.
    return redis_key(store().redis_key_prefix(), {"portal-session", hash_secret(token)});
  }
  std::string code_key(std::string_view phone, std::string_view scene) {
    // The phone is hashed but the scene goes in as text. There is one key per phone and scene, so
    // a new code replaces the old one.
    return redis_key(store().redis_key_prefix(), {"portal-sms", hash_secret(phone), scene});
  }
  bool exists(const std::string& key) { return client().command({"EXISTS", key}).integer == 1; }
  // Redis answers -1 for a key without an expiry and -2 for a missing key, so a lower bound on the
  // result also rules out both.
  long long ttl(const std::string& key) { return client().command({"TTL", key}).integer; }

  // Wrong attempts held for the phone and scene's newest code.
  std::int64_t attempts(std::string_view phone, std::string_view scene) {
    if (redis()) {
      const auto value = client().get(code_key(phone, scene));
      // Reports the missing key and returns -1, a count that no test expects, so the caller's
      // comparison fails as well.
      if (!value) {
        ADD_FAILURE() << "no code stored";
        return -1;
      }
      return nlohmann::json::parse(*value).at("attempts").get<std::int64_t>();
    }
    // The tables keep older codes, so the newest is chosen by time and then by id, which decides
    // when two codes were sent in the same second.
    return raw_connection()
        ->query_one(
            "SELECT attempts FROM portal_sms_codes WHERE phone = ?1 AND scene = ?2 "
            "ORDER BY created_at DESC, id DESC LIMIT 1",
            {phone, scene})
        ->integer("attempts");
  }

  void set_status(std::string_view status) {
    // Accounts live in the tables under both backends, so plain SQL changes the status for either.
    // The copy in account_ is not refreshed.
    raw_connection()->execute("UPDATE portal_accounts SET status = ?2 WHERE id = ?1",
                              {account_.id, status});
  }

  // The account as it was at creation; the tests use it mainly for its id.
  PortalAccountRow account_;
};

TEST_P(PortalStateTest, ASessionIsLiveWhileItsExpiryIsAhead) {
  const std::int64_t t = clock().unix_seconds();
  const auto session = store().create_portal_session(account_.id, "tok-1", "203.0.113.5", 3600);
  EXPECT_EQ(session.account_id, account_.id);
  EXPECT_EQ(session.session_token_hash, hash_secret("tok-1"));
  EXPECT_EQ(session.source_hash, hash_secret("203.0.113.5"));
  EXPECT_EQ(session.created_at, t);
  EXPECT_EQ(session.expires_at, t + 3600);
  EXPECT_EQ(session.last_seen_at, t);
  EXPECT_EQ(session.revoked_at, std::nullopt);
  // The id's type depends on the backend: Redis uses the token's digest, the tables a row number.
  if (redis()) {
    ASSERT_TRUE(std::holds_alternative<std::string>(session.id));
    EXPECT_EQ(std::get<std::string>(session.id), hash_secret("tok-1"));
  } else {
    ASSERT_TRUE(std::holds_alternative<std::int64_t>(session.id));
    EXPECT_GT(std::get<std::int64_t>(session.id), 0);
  }

  // The last live second: with a lifetime of 3600 the expiry is still one second ahead.
  clock().set_unix_seconds(t + 3599);
  const auto found = store().portal_account_for_session("tok-1");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->account.id, account_.id);
  EXPECT_EQ(found->account.email, "s@example.com");
  EXPECT_EQ(found->session_id, session.id);
  EXPECT_EQ(found->session_expires_at, t + 3600);
  EXPECT_EQ(found->session_created_at, t);
  EXPECT_FALSE(store().portal_account_for_session("tok-2")) << "another token";

  clock().set_unix_seconds(t + 3600);
  EXPECT_FALSE(store().portal_account_for_session("tok-1")) << "the expiry second is over";
  // By Redis's own clock almost the whole hour is left, so the key cannot have run out by itself.
  if (redis()) {
    EXPECT_FALSE(exists(session_key("tok-1"))) << "the lookup deleted the ended session";
  }
}

TEST_P(PortalStateTest, TheStoredSessionHoldsDigestsAndMovesOnlyItsLastUse) {
  const std::int64_t t = clock().unix_seconds();
  const auto session = store().create_portal_session(account_.id, "tok-1", "src", 3600);
  // More than a minute after the sign-in, so this lookup writes the new last use back.
  clock().set_unix_seconds(t + 100);
  ASSERT_TRUE(store().portal_account_for_session("tok-1"));
  if (redis()) {
    const std::string key = session_key("tok-1");
    EXPECT_EQ(key, store().redis_key_prefix() + ":portal-session:" + hash_secret("tok-1"));
    // The whole text is compared, which fixes the order of the fields as well as their values.
    EXPECT_EQ(client().get(key), "{\"account_id\":" + std::to_string(account_.id) +
                                     ",\"source_hash\":\"" + hash_secret("src") +
                                     "\",\"created_at\":" + std::to_string(t) +
                                     ",\"expires_at\":" + std::to_string(t + 3600) +
                                     ",\"last_seen_at\":" + std::to_string(t + 100) + "}");
    // The write-back keeps the session's end: 3500 s were left at t + 100.
    const auto left = ttl(key);
    // The upper bound fails if the write-back starts the 3600 s again; the lower one fails if it
    // drops the expiry, and leaves ten seconds for a slow run.
    EXPECT_GT(left, 3490);
    EXPECT_LE(left, 3500);
    return;
  }
  // Under this backend the session id holds the row number, so the row can be read directly.
  const auto row = raw_connection()->query_one(
      "SELECT account_id, session_token_hash, source_hash, created_at, expires_at, last_seen_at, "
      "revoked_at FROM portal_sessions WHERE id = ?1",
      {std::get<std::int64_t>(session.id)});
  ASSERT_TRUE(row);
  EXPECT_EQ(row->text("session_token_hash"), hash_secret("tok-1"));
  EXPECT_EQ(row->text("source_hash"), hash_secret("src"));
  EXPECT_EQ(row->integer("created_at"), t);
  EXPECT_EQ(row->integer("expires_at"), t + 3600);
  EXPECT_EQ(row->integer("last_seen_at"), t + 100);
  EXPECT_TRUE(row->is_null("revoked_at"));
}

// A session read often is written back at most once a minute, so a run of
// reads stays reads; the expiry is never moved by it.
TEST_P(PortalStateTest, ASessionsLastUseIsWrittenAtMostOncePerMinute) {
  const std::int64_t t = clock().unix_seconds();
  const auto session = store().create_portal_session(account_.id, "tok-1", "src", 3600);
  // Reads the stored value directly, because a lookup through the store could itself move it.
  const auto stored_last_seen = [&]() -> std::int64_t {
    if (redis()) {
      const auto value = nlohmann::json::parse(client().get(session_key("tok-1")).value());
      return value.at("last_seen_at").get<std::int64_t>();
    }
    return raw_connection()
        ->query_one("SELECT last_seen_at FROM portal_sessions WHERE id = ?1",
                    {std::get<std::int64_t>(session.id)})
        ->integer("last_seen_at");
  };
  struct Case {
    std::int64_t at;
    std::int64_t last_seen;
    const char* why;
  };
  // The order matters, since each case depends on the last write. At t + 60 the gap is 60 s and
  // the time is written; at t + 119 it is only 59 s since that write, so t + 60 stays; at t + 500
  // it is 440 s and is written again.
  const Case cases[] = {
      {t + 1, t, "a second after the sign-in"},
      {t + 59, t, "still within the minute"},
      {t + 60, t + 60, "a whole minute since the last write"},
      {t + 61, t + 60, "just written"},
      {t + 119, t + 60, "within the minute of that write"},
      {t + 500, t + 500, "long after"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    clock().set_unix_seconds(c.at);
    const auto found = store().portal_account_for_session("tok-1");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->session_expires_at, t + 3600);
    EXPECT_EQ(stored_last_seen(), c.last_seen);
  }
}

TEST_P(PortalStateTest, ARevokedSessionIsAbsent) {
  store().create_portal_session(account_.id, "tok-1", "src", 3600);
  // A second session of the same account, to show that a sign-out ends one token and not the whole
  // account.
  store().create_portal_session(account_.id, "tok-2", "src", 3600);
  // True means that this call ended a live session; a repeat and an unknown token both give false.
  EXPECT_TRUE(store().revoke_portal_session("tok-1"));
  EXPECT_FALSE(store().revoke_portal_session("tok-1")) << "already ended";
  EXPECT_FALSE(store().revoke_portal_session("tok-unknown"));
  EXPECT_FALSE(store().portal_account_for_session("tok-1"));
  EXPECT_TRUE(store().portal_account_for_session("tok-2")) << "the account's other session";
  if (redis()) {
    // Redis drops the key at sign-out, while the tables keep the row and stamp revoked_at.
    EXPECT_FALSE(exists(session_key("tok-1")));
    return;
  }
  EXPECT_EQ(raw_connection()
                ->query_one("SELECT revoked_at FROM portal_sessions WHERE session_token_hash = ?1",
                            {hash_secret("tok-1")})
                ->integer("revoked_at"),
            clock().unix_seconds())
      << "the tables keep the ended session";
}

TEST_P(PortalStateTest, AnInactiveAccountHasNoLiveSession) {
  store().create_portal_session(account_.id, "tok-1", "src", 3600);
  set_status("disabled");
  // The lookup checks the account's status each time, so disabling an account takes effect without
  // touching its sessions.
  EXPECT_FALSE(store().portal_account_for_session("tok-1"));
  if (redis()) {
    EXPECT_TRUE(exists(session_key("tok-1"))) << "the key stays until it expires";
  }
  // The same token works again, so the refused lookup did not end the session.
  set_status("active");
  EXPECT_TRUE(store().portal_account_for_session("tok-1"));
}

TEST_P(PortalStateTest, ASignOutDuringLookupsStaysSignedOut) {
  // Without a write-back that needs the key to exist, a lookup that read the
  // session before the sign-out writes it back after it.
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE(round);
    // Each round has its own token, so no round can be affected by an earlier one.
    const std::string token = "race-" + std::to_string(round);
    store().create_portal_session(account_.id, token, "src", 3600);
    // Holds all five threads back until they exist, so that the lookups and the sign-out overlap.
    std::atomic<bool> go{false};
    std::atomic<bool> revoked{false};
    std::atomic<int> lookups{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 4; ++r) {
      // The lambdas capture this round's variables by reference; the joins below keep those alive
      // until the threads are done.
      readers.emplace_back([&] {
        while (!go.load()) std::this_thread::yield();
        // A few lookups past the sign-out, so late write-backs are in play.
        for (int after = 0; after < 3;) {
          store().portal_account_for_session(token);
          ++lookups;
          // Counts lookups that finish after the flag is set. The first may have begun before the
          // sign-out; the two that follow begin after it.
          if (revoked.load()) ++after;
        }
      });
    }
    std::thread revoker([&] {
      while (!go.load()) std::this_thread::yield();
      while (lookups.load() < 4) std::this_thread::yield();
      // At least four lookups have finished by now, so the sign-out meets readers already at work,
      // and it must still report that it ended the session.
      EXPECT_TRUE(store().revoke_portal_session(token));
      // Set only once the sign-out has returned; the readers loop until they see it.
      revoked = true;
    });
    go = true;
    for (auto& t : readers) t.join();
    revoker.join();
    // Checked after the joins, when no reader is left that could still change the key.
    if (redis()) {
      EXPECT_FALSE(exists(session_key(token)));
    }
    EXPECT_FALSE(store().portal_account_for_session(token));
  }
}

TEST_P(PortalStateTest, FiveWrongCodesLockTheCodeUntilANewOneIsSent) {
  const std::string phone = "+8613800000009";
  // The limit is not passed here, so the checks below run with the default of five.
  store().create_portal_sms_code(phone, "login", "123456", 300);
  for (int i = 0; i < 5; ++i) {
    EXPECT_FALSE(store().verify_portal_sms_code(phone, "login", "000000"));
  }
  EXPECT_EQ(attempts(phone, "login"), 5);
  EXPECT_FALSE(store().verify_portal_sms_code(phone, "login", "123456"))
      << "the right code after five wrong ones";
  EXPECT_EQ(attempts(phone, "login"), 5) << "a refusal at the limit counts nothing";
  // The limit belongs to the call and is not stored with the code: five held attempts are below 6,
  // so the right code passes. That success also uses it up.
  EXPECT_TRUE(store().verify_portal_sms_code(phone, "login", "123456", 6)) << "a higher limit";

  // Sent in the same second as the first code, as the clock has not moved; it must still count as
  // the newest and start at zero attempts.
  store().create_portal_sms_code(phone, "login", "654321", 300);
  EXPECT_EQ(attempts(phone, "login"), 0);
  EXPECT_FALSE(store().verify_portal_sms_code(phone, "login", "123456")) << "the older code";
  // The older code just cost the new one a wrong attempt, which is still well below the limit.
  EXPECT_TRUE(store().verify_portal_sms_code(phone, "login", "654321"));
  EXPECT_FALSE(store().verify_portal_sms_code(phone, "login", "654321")) << "used once";
  if (redis()) {
    EXPECT_FALSE(exists(code_key(phone, "login"))) << "a used code is deleted";
  }
}

TEST_P(PortalStateTest, ACodeIsAcceptedDuringItsExpirySecond) {
  const std::int64_t t = clock().unix_seconds();
  store().create_portal_sms_code("+861", "login", "111111", 300);
  // Two phones, because an accepted code is used up and could not be tried again a second later.
  store().create_portal_sms_code("+862", "login", "222222", 300);
  // A code's last second still counts, unlike a session's: sent at t for 300 s, it passes at t +
  // 300 and fails at t + 301.
  clock().set_unix_seconds(t + 300);
  EXPECT_TRUE(store().verify_portal_sms_code("+861", "login", "111111"));
  clock().set_unix_seconds(t + 301);
  EXPECT_FALSE(store().verify_portal_sms_code("+862", "login", "222222"));
  // Hardly any real time has passed, so Redis itself would still hold the key for about 300 s.
  if (redis()) {
    EXPECT_FALSE(exists(code_key("+862", "login"))) << "the check deleted the expired code";
  }
}

TEST_P(PortalStateTest, CodesAreKeptPerPhoneAndScene) {
  const std::int64_t t = clock().unix_seconds();
  // The colon in this scene is also the separator in Redis keys.
  store().create_portal_sms_code("+861", "team:invite", "333333", 600);
  if (redis()) {
    // The scene's colon becomes an underscore in the key, so it cannot add a part of its own. The
    // tables below keep the scene as it was given.
    const std::string key =
        store().redis_key_prefix() + ":portal-sms:" + hash_secret("+861") + ":team_invite";
    EXPECT_EQ(code_key("+861", "team:invite"), key);
    EXPECT_EQ(client().get(key), "{\"code_hash\":\"" + hash_secret("333333") +
                                     "\",\"attempts\":0,\"expires_at\":" + std::to_string(t + 600) +
                                     ",\"created_at\":" + std::to_string(t) + "}");
    EXPECT_GT(ttl(key), 590);
    // Moves the store's clock but not Redis's. The wrong attempt must set the remaining time from
    // the stored expiry: 600 - 200 = 400 s. Writing a fresh 600 would break the upper bound.
    clock().set_unix_seconds(t + 200);
    EXPECT_FALSE(store().verify_portal_sms_code("+861", "team:invite", "000000"));
    const auto left = ttl(key);
    EXPECT_GT(left, 390) << "a wrong attempt keeps the code's end";
    EXPECT_LE(left, 400);
  } else {
    // There is only one code in the table, so the query needs no filter.
    const auto row = raw_connection()->query_one(
        "SELECT phone, scene, code_hash, attempts, used_at, expires_at, created_at "
        "FROM portal_sms_codes");
    EXPECT_EQ(row->text("phone"), "+861");
    EXPECT_EQ(row->text("scene"), "team:invite");
    EXPECT_EQ(row->text("code_hash"), hash_secret("333333"));
    EXPECT_EQ(row->integer("attempts"), 0);
    EXPECT_TRUE(row->is_null("used_at"));
    EXPECT_EQ(row->integer("expires_at"), t + 600);
    EXPECT_EQ(row->integer("created_at"), t);
  }
  EXPECT_FALSE(store().verify_portal_sms_code("+862", "team:invite", "333333")) << "other phone";
  EXPECT_FALSE(store().verify_portal_sms_code("+861", "login", "333333")) << "other scene";
  // The matching check comes last because success uses the code up.
  EXPECT_TRUE(store().verify_portal_sms_code("+861", "team:invite", "333333"));
}

TEST_P(PortalStateTest, ConcurrentChecksAcceptACodeOnceAndCountEveryWrongOne) {
  // All the checks carry the right code, so finding it unused and marking it used must be one
  // step; otherwise two callers could both succeed.
  store().create_portal_sms_code("+861", "login", "123456", 300);
  EXPECT_EQ(
      count_successes(
          8, 1, [&](int) { return store().verify_portal_sms_code("+861", "login", "123456"); }),
      1);

  // Another phone, so the attempts start at zero.
  store().create_portal_sms_code("+862", "login", "123456", 300);
  EXPECT_EQ(count_successes(8, 1,
                            [&](int t) {
                              // The worker's number varies the wrong code, and no value built this
                              // way equals "123456".
                              return store().verify_portal_sms_code("+862", "login",
                                                                    "00000" + std::to_string(t), 5);
                            }),
            0);
  // A count below 5 would mean that two checks overwrote each other's increment; one above 5 that
  // a check compared an outdated count with the limit.
  EXPECT_EQ(attempts("+862", "login"), 5) << "no attempt lost, none past the limit";
  // The concurrent misses lock the code just as five misses in a row do.
  EXPECT_FALSE(store().verify_portal_sms_code("+862", "login", "123456"));
}

// Runs every PortalStateTest case once for each backend, with backend_name labelling the runs.
INSTANTIATE_TEST_SUITE_P(Backends, PortalStateTest, both_backends(), backend_name);

}  // namespace
}  // namespace tessaron::relay::store
