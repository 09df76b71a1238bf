/*
 * Runs checks on how a relay starts and what the started runtime holds, using Google Test on
 * temporary directories. The production rules are tested first as plain functions over a settings
 * object. Start then turns a map of environment overrides into settings and options, and its run()
 * builds a real runtime whose keys, store, Redis client, tenant and billing rows the tests read
 * back. Several tests start twice on one directory, because what survives in the stored tables is
 * the point. The last tests drive background tasks on their own threads and pass results back
 * through atomics.
 */
#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/redis_client.hpp"
#include "protocol/keys.hpp"
#include "protocol/secretbox.hpp"
#include "relay/http/background_task.hpp"
#include "relay/http/relay_app.hpp"
#include "relay/http/relay_runtime.hpp"
#include "relay/http/tests/relay_test_app.hpp"
#include "relay/services/billing/cashier.hpp"
#include "relay/services/upstream/token_broker.hpp"
#include "relay/services/upstream/upstream_client.hpp"
#include "relay/store/operator_records.hpp"
#include "relay/store/tenants.hpp"
#include "test_support/program_runner.hpp"
#include "test_support/redis_server.hpp"

namespace tessaron::relay::http::runtime_test {
namespace {

using testing::load_test_settings;
using testing::TempDir;
using testing::test_relay_environment;

// Known answers computed with Python's cryptography package from the fixed
// test keys: the public key text, then prefix + sha256(text)[:12].
constexpr std::string_view kTestServerPublicKey = "B6N8vBQgk8i3VdwbEOhstCY3StFqqFPtC9_AsrhtHHw";
// The twelve characters after the last hyphen are the start of the hex SHA-256 of the public key's
// text, not of its 32 raw bytes. Changing a fixed test key therefore means changing both its
// public key and its id here.
constexpr std::string_view kTestServerKeyId = "relay-x25519-v1-552afd05da7c";
constexpr std::string_view kTestReportPublicKey = "2inpWwLgD_oVZFd1-x0roiKhlDOV7qBrlOLAV7e-adA";
constexpr std::string_view kTestReportKeyId = "report-ed25519-v1-b02170b72470";
// A second report key, for starts that must register a key other than the one behind
// kTestReportKeyId.
constexpr std::string_view kOtherReportPrivateKey = "ycpLnD5Kp6BY9bST7pzK3Ygt76sg0y_m0tHe8BEt5-g";

// SHA-256 through OpenSSL's digest interface, apart from the protocol's.
std::string openssl_sha256_hex(std::string_view text) {
  // A SHA-256 digest is exactly 32 bytes, so this buffer fits only that algorithm.
  unsigned char digest[32];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
  std::string out;
  // Two hex digits and the terminating zero that snprintf writes.
  char buf[3];
  for (unsigned int i = 0; i < length; ++i) {
    // The fixed width keeps a leading zero, so byte 10 gives "0a" and not "a". Without it the text
    // would shrink and the 12-character prefixes compared below would no longer match.
    std::snprintf(buf, sizeof buf, "%02x", digest[i]);
    out += buf;
  }
  return out;
}

// A configuration that breaks none of the production rules. A case that changes one setting of it
// can therefore be blamed for exactly the errors that appear.
settings::Settings production_settings() {
  settings::Settings s;
  s.environment = "production";
  s.fake_upstream = false;
  s.server_x25519_private_key = std::string(testing::TEST_X25519_PRIVATE_KEY);
  s.report_ed25519_private_key = std::string(testing::TEST_REPORT_ED25519_PRIVATE_KEY);
  s.bootstrap_tenant_id = "acme";
  return s;
}

// Walks a table of single changes to a passing configuration and compares the whole error list, so
// a rule that fires when it should not is caught as well as one that stays silent. Limits are
// tested on both sides: 31 and 32 characters for tokens, 29, 30, 900 and 901 seconds for the
// signature lifetime, 0 and 1 for the budget.
TEST(ProductionRules, EachRuleAloneAllInOrderAndTheirEdges) {
  using S = settings::Settings;
  struct Case {
    const char* name;
    // Some of these lambdas capture the token strings below by reference, so those strings are
    // declared before the table and outlive it.
    std::function<void(S&)> change;
    // Expected messages in the order the rules report them; an empty list means the configuration
    // is accepted.
    std::vector<std::string_view> expected;
  };
  const std::string token31(31, 't');
  const std::string token32(32, 't');
  const std::vector<Case> cases = {
      {"a complete production configuration passes", [](S&) {}, {}},
      {"fake upstream", [](S& s) { s.fake_upstream = true; }, {PROD_FAKE_UPSTREAM}},
      {"no envelope key", [](S& s) { s.server_x25519_private_key.reset(); }, {PROD_X25519_KEY}},
      {"no report key", [](S& s) { s.report_ed25519_private_key.reset(); }, {PROD_REPORT_KEY}},
      {"demo tenant", [](S& s) { s.bootstrap_tenant_id = "demo-tenant"; }, {PROD_DEMO_TENANT}},
      {"admin token of 31", [&](S& s) { s.admin_token = token31; }, {PROD_ADMIN_TOKEN}},
      {"admin token of 32", [&](S& s) { s.admin_token = token32; }, {}},
      {"16 two-byte characters count as 16",
       [](S& s) {
         // Each round appends one character that takes two bytes in UTF-8, which makes 32 bytes
         // but 16 characters. The expected refusal shows that the minimum of 32 is counted in
         // characters; a byte count would let this token pass.
         std::string t;
         for (int i = 0; i < 16; ++i) t += "\xc3\xa9";
         s.admin_token = t;
       },
       {PROD_ADMIN_TOKEN}},
      {"payment token of 31",
       [&](S& s) { s.payment_adapter_token = token31; },
       {PROD_PAYMENT_TOKEN}},
      {"payment token of 32", [&](S& s) { s.payment_adapter_token = token32; }, {}},
      {"signature without channel auth",
       [](S& s) { s.require_channel_signature = true; },
       {PROD_CHANNEL_AUTH}},
      {"signature with channel auth",
       [](S& s) {
         s.require_channel_signature = true;
         s.require_channel_auth = true;
       },
       {}},
      {"ttl 29", [](S& s) { s.channel_signature_ttl_seconds = 29; }, {PROD_SIGNATURE_TTL}},
      {"ttl 30", [](S& s) { s.channel_signature_ttl_seconds = 30; }, {}},
      {"ttl 900", [](S& s) { s.channel_signature_ttl_seconds = 900; }, {}},
      {"ttl 901", [](S& s) { s.channel_signature_ttl_seconds = 901; }, {PROD_SIGNATURE_TTL}},
      {"budget 0", [](S& s) { s.default_daily_token_budget = 0; }, {PROD_DAILY_BUDGET}},
      {"budget -1", [](S& s) { s.default_daily_token_budget = -1; }, {PROD_DAILY_BUDGET}},
      {"budget 1", [](S& s) { s.default_daily_token_budget = 1; }, {}},
      {"all nine, in table order",
       [&](S& s) {
         // One change for each of the nine rules, so the result shows both that no failure hides a
         // later one and that the order is fixed. The lifetime of 5 is below the lower limit of
         // 30.
         s.fake_upstream = true;
         s.server_x25519_private_key.reset();
         s.report_ed25519_private_key.reset();
         s.bootstrap_tenant_id = "demo-tenant";
         s.admin_token = token31;
         s.payment_adapter_token = "short";
         // Channel authentication is left as the base configuration has it, since it is the
         // missing half of the pair that breaks this rule.
         s.require_channel_signature = true;
         s.channel_signature_ttl_seconds = 5;
         s.default_daily_token_budget = 0;
       },
       {PROD_FAKE_UPSTREAM, PROD_X25519_KEY, PROD_REPORT_KEY, PROD_DEMO_TENANT, PROD_ADMIN_TOKEN,
        PROD_PAYMENT_TOKEN, PROD_CHANNEL_AUTH, PROD_SIGNATURE_TTL, PROD_DAILY_BUDGET}},
      {"\"Production\" is production",
       [](S& s) {
         s.environment = "Production";
         s.fake_upstream = true;
       },
       {PROD_FAKE_UPSTREAM}},
      {"\"PRODUCTION\" is production",
       [](S& s) {
         s.environment = "PRODUCTION";
         s.fake_upstream = true;
       },
       {PROD_FAKE_UPSTREAM}},
      {"\"prod\" is not",
       [](S& s) {
         // Two settings here would be refused in production, yet no error is expected: the
         // environment name is matched without regard to case, but an abbreviation does not count.
         s.environment = "prod";
         s.fake_upstream = true;
         s.bootstrap_tenant_id = "demo-tenant";
       },
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case keeps one case's change from leaking into the next.
    S s = production_settings();
    c.change(s);
    const auto errors = collect_production_config_errors(s);
    // The sizes must agree before the loop indexes both lists. A mismatch ends the whole test, so
    // later cases do not run.
    ASSERT_EQ(errors.size(), c.expected.size());
    for (std::size_t i = 0; i < errors.size(); ++i) EXPECT_EQ(errors[i], c.expected[i]);
  }
}

// Two broken rules give one exception: a single prefix, then the messages in rule order, joined by
// "; ". An operator sees all the failures of a start at once.
TEST(ProductionRules, TheStartMessageJoinsEveryFailure) {
  settings::Settings s = production_settings();
  EXPECT_NO_THROW(validate_production_settings(s));
  s.fake_upstream = true;
  s.default_daily_token_budget = 0;
  try {
    validate_production_settings(s);
    // Reached only if validation did not throw. An exception of another type is not caught below
    // and fails the test by itself.
    FAIL() << "accepted";
  } catch (const StartupError& e) {
    EXPECT_STREQ(e.what(),
                 "invalid production settings: RELAY_FAKE_UPSTREAM must be false in production; "
                 "RELAY_DEFAULT_DAILY_TOKEN_BUDGET must be greater than zero");
  }
}

using Env = std::map<std::string, std::optional<std::string>>;

// A relay start on a temporary directory from a map environment.
struct Start {
  // With no directory given, the start uses its own temporary one. Passing the same directory to
  // two starts imitates a restart on existing data; the pointed-to path must stay valid during
  // construction. Members initialise in declaration order, so own, env and settings must keep that
  // order, and the clock and sinks exist before the body hands them to the options.
  explicit Start(const Env& overrides = {}, const std::filesystem::path* dir = nullptr)
      : env(test_relay_environment(dir ? *dir : own.path(), overrides)),
        settings(load_test_settings(env, dir ? *dir : own.path())) {
    options.clock = clock;
    options.environment = std::make_shared<platform::MapEnvironment>(env.values());
    options.log = RelayLog({access, server}, platform::LogLevel::info);
  }
  // Each call builds another runtime from the same settings and options, so calling it twice on
  // one Start is a further start on the same data. Changes to options take effect only if made
  // before the call.
  std::shared_ptr<const RelayRuntime> run() { return build_relay_runtime(settings, options); }
  // Collects the text of warnings from the server log, leaving out the access log. It expects the
  // first field of each warning to be a string; a record without fields, or with another type
  // there, makes this throw.
  std::vector<std::string> warnings() const {
    std::vector<std::string> out;
    for (const auto& r : server->records()) {
      if (r.level == platform::LogLevel::warning)
        out.push_back(std::get<std::string>(r.fields.at(0).value));
    }
    return out;
  }

  TempDir own;
  platform::MapEnvironment env;
  settings::Settings settings;
  std::shared_ptr<tessaron::testing::ManualClock> clock =
      std::make_shared<tessaron::testing::ManualClock>();
  std::shared_ptr<platform::MemoryLogSink> access = std::make_shared<platform::MemoryLogSink>();
  std::shared_ptr<platform::MemoryLogSink> server = std::make_shared<platform::MemoryLogSink>();
  RuntimeOptions options;
};

// Returns the refusal's message, or "(started)" if the start went through; the runtime is then
// dropped at once. Only StartupError is caught, so a refusal of another type fails the calling
// test instead of passing as a message.
std::string start_failure(Start& start) {
  try {
    start.run();
  } catch (const StartupError& e) {
    return e.what();
  }
  return "(started)";
}

TEST(RelayRuntimeStart, ConfiguredKeysGiveTheirKnownIdsOnEveryStart) {
  TempDir dir;
  Start first({}, &dir.path());
  auto a = first.run();
  EXPECT_EQ(a->server_public_key, kTestServerPublicKey);
  EXPECT_EQ(a->server_key_id, kTestServerKeyId);
  EXPECT_EQ(a->report_signing_public_key, kTestReportPublicKey);
  EXPECT_EQ(a->report_key_id, kTestReportKeyId);
  EXPECT_TRUE(a->report_signing_persistent);
  // Sealed under the first runtime's key and kept past its end, to be opened with the second
  // runtime's key below.
  const protocol::SecretBox box = protocol::encrypt_secretbox(a->secretbox_key, "sealed before");
  // Releases the only reference to the first runtime, so the second start happens after the first
  // is gone, as in a real restart.
  a.reset();

  Start second({}, &dir.path());
  auto b = second.run();
  EXPECT_EQ(b->server_key_id, kTestServerKeyId);
  EXPECT_EQ(b->report_key_id, kTestReportKeyId);
  // The secret-box key follows the configured envelope key across restarts.
  EXPECT_EQ(protocol::decrypt_secretbox(b->secretbox_key, box), "sealed before");
}

TEST(RelayRuntimeStart, BareStartsMakeFourNewIdsEachTime) {
  TempDir dir;
  // Without these two keys in the environment, the ids must differ between starts and the report
  // key is marked as not persistent. Sharing one directory shows that the stored data does not
  // bring the earlier keys back.
  const std::map<std::string, std::optional<std::string>> bare = {
      {"RELAY_SERVER_X25519_PRIVATE_KEY", std::nullopt},
      {"RELAY_REPORT_ED25519_PRIVATE_KEY", std::nullopt}};
  Start first(bare, &dir.path());
  auto a = first.run();
  Start second(bare, &dir.path());
  auto b = second.run();
  EXPECT_NE(a->server_key_id, b->server_key_id);
  EXPECT_NE(a->browser_key_id, b->browser_key_id);
  EXPECT_NE(a->cloud_key_id, b->cloud_key_id);
  EXPECT_NE(a->report_key_id, b->report_key_id);
  EXPECT_FALSE(b->report_signing_persistent);
  // Each id is its prefix and the digest of its public key's text.
  for (const auto* r : {a.get(), b.get()}) {
    EXPECT_EQ(r->server_key_id,
              "relay-x25519-v1-" + openssl_sha256_hex(r->server_public_key).substr(0, 12));
    EXPECT_EQ(r->browser_key_id,
              "relay-p256-v1-" + openssl_sha256_hex(r->browser_public_key).substr(0, 12));
    EXPECT_EQ(r->cloud_key_id,
              "cloud-user-v1-" + openssl_sha256_hex(r->cloud_signing_public_key).substr(0, 12));
    EXPECT_EQ(r->report_key_id, "report-ed25519-v1-" +
                                    openssl_sha256_hex(r->report_signing_public_key).substr(0, 12));
    // The browser key's text is a P-256 public key, the others 32 raw bytes.
    EXPECT_NO_THROW(protocol::load_p256_public_key(r->browser_public_key));
    EXPECT_NO_THROW(protocol::load_ed25519_public_key(r->cloud_signing_public_key));
  }
  // The second start's report key is the only active one.
  const auto keys = second.run()->store->report_signing_keys();
  int active = 0;
  // The comparison binds tighter than the addition, so each active key adds 1 and any other adds
  // 0.
  for (const auto& k : keys) active += k.status == "active";
  EXPECT_EQ(active, 1);
}

// Two directories are prepared with conflicting stored keys, then each case must end in a refusal.
// Cases without a directory get a new one, so the prepared conflicts affect only the cases that
// name them.
TEST(RelayRuntimeStart, RefusalsStopTheStartWithTheirMessage) {
  // A report key that was active once, then retired by another, then revoked.
  TempDir revoked_dir;
  {
    Start once({}, &revoked_dir.path());
    // Registers the configured report key, so that its id is in the table when it is revoked
    // below.
    once.run();
    Start other(Env{{"RELAY_REPORT_ED25519_PRIVATE_KEY", std::string(kOtherReportPrivateKey)}},
                &revoked_dir.path());
    other.run()->store->revoke_report_signing_key(kTestReportKeyId);
  }
  // The configured key's id already stored with another public key.
  TempDir clash_dir;
  {
    Start seed(Env{{"RELAY_REPORT_ED25519_PRIVATE_KEY", std::string(kOtherReportPrivateKey)}},
               &clash_dir.path());
    auto runtime = seed.run();
    // Stores the id of the configured report key with the text of a different public key. A later
    // start with the configured key finds its own id there but not its own key, and must refuse
    // instead of overwriting the row.
    runtime->store->register_report_signing_key(kTestReportKeyId, kTestServerPublicKey);
  }
  const std::string dead_redis =
      "redis://127.0.0.1:" + std::to_string(tessaron::testing::unused_loopback_port()) + "/0";

  struct Case {
    const char* name;
    std::map<std::string, std::optional<std::string>> env;
    const std::filesystem::path* dir;
    // The exact message expected, or empty where any refusal will do.
    std::string message;
  };
  const std::vector<Case> cases = {
      {"an envelope key that is not 32 bytes",
       {{"RELAY_SERVER_X25519_PRIVATE_KEY", "AQID"}},
       nullptr,
       ""},
      {"a report key that is not base64url",
       {{"RELAY_REPORT_ED25519_PRIVATE_KEY", "not a key!"}},
       nullptr,
       ""},
      {"a revoked report key", {}, &revoked_dir.path(), "configured report signing key is revoked"},
      {"a key id stored with another key",
       {},
       &clash_dir.path(),
       "report signing key id conflicts with stored public key"},
      {"a required Redis that is dead",
       {{"RELAY_REDIS_URL", dead_redis}, {"RELAY_REDIS_REQUIRED", "true"}},
       nullptr,
       "Redis is required but unavailable"},
      {"production settings are checked before Redis",
       {{"RELAY_ENVIRONMENT", "production"},
        {"RELAY_REDIS_URL", dead_redis},
        {"RELAY_REDIS_REQUIRED", "true"}},
       nullptr,
       "invalid production settings: RELAY_FAKE_UPSTREAM must be false in production; "
       "RELAY_BOOTSTRAP_TENANT_ID must not use the demo value in production"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Start start(c.env, c.dir);
    const std::string message = start_failure(start);
    if (c.message.empty()) {
      // The key loader's own reason, whatever it says; never the key text.
      EXPECT_NE(message, "(started)");
      EXPECT_EQ(message.find("not a key"), std::string::npos);
    } else {
      EXPECT_EQ(message, c.message);
    }
  }
}

// The loader is called directly to learn its message, and the start must then refuse with the same
// text as a StartupError. Comparing the two avoids a fixed copy of the wording, which may change
// with the loader.
TEST(RelayRuntimeStart, KeyTextRefusalIsTheLoadersMessage) {
  std::string loader_message;
  try {
    protocol::load_x25519_private_key("AQID");
  } catch (const protocol::ValueError& e) {
    loader_message = e.what();
  }
  // Guards against a loader that accepts the text: the message would then be empty and the
  // comparison below would say nothing useful.
  ASSERT_FALSE(loader_message.empty());
  Start start(Env{{"RELAY_SERVER_X25519_PRIVATE_KEY", "AQID"}});
  EXPECT_EQ(start_failure(start), loader_message);
}

TEST(RelayRuntimeStart, AnUnreachableOptionalRedisFallsBackToTheTables) {
  const std::string port = std::to_string(tessaron::testing::unused_loopback_port());
  struct Case {
    const char* name;
    std::string url;
    // How the warning must end; empty where the ending is not checked.
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"nothing listening", "redis://:hunter2@127.0.0.1:" + port + "/0", ""},
      {"TLS is not spoken by this build", "rediss://127.0.0.1:" + port, "client unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Start start(Env{{"RELAY_REDIS_URL", c.url}});
    auto runtime = start.run();
    EXPECT_EQ(runtime->redis, nullptr);
    EXPECT_EQ(runtime->store->redis(), nullptr);
    const auto warnings = start.warnings();
    // Exactly one warning is required before its text is read at index 0.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(warnings[0].starts_with("Redis is unavailable; falling back to SQLite state: "))
        << warnings[0];
    if (!c.reason.empty()) {
      EXPECT_TRUE(warnings[0].ends_with(c.reason)) << warnings[0];
    }
    // Neither the password nor the port of the configured URL may reach the log, so the warning
    // cannot simply quote the URL or an error text that contains it.
    EXPECT_EQ(warnings[0].find("hunter2"), std::string::npos);
    EXPECT_EQ(warnings[0].find(port), std::string::npos);
    // Windows are counted in the tables.
    EXPECT_TRUE(runtime->store->reserve_rate_limit("bucket", "subject", 1));
    // With a limit of 1 the first reservation takes the only place and the second is refused,
    // which proves that limits still hold without Redis.
    EXPECT_FALSE(runtime->store->reserve_rate_limit("bucket", "subject", 1));
  }
}

TEST(RelayRuntimeStart, AReachableRedisKeepsTheShortLivedState) {
  auto& redis = tessaron::testing::RedisServer::shared();
  const std::string prefix = tessaron::testing::RedisServer::key_prefix();
  Start start(Env{{"RELAY_REDIS_URL", redis.url()},
                  {"RELAY_REDIS_REQUIRED", "true"},
                  {"RELAY_REDIS_KEY_PREFIX", prefix}});
  auto runtime = start.run();
  ASSERT_NE(runtime->redis, nullptr);
  // The store uses the very client the runtime holds, not a second one of its own.
  EXPECT_EQ(runtime->store->redis(), runtime->redis.get());
  EXPECT_TRUE(start.warnings().empty());
  EXPECT_TRUE(runtime->store->reserve_rate_limit("bucket", "subject", 5));
  // The reservation just made is what puts a key under the prefix. The server is shared, so the
  // search stays within the prefix and ignores what others wrote.
  const auto keys = runtime->redis->command({"KEYS", prefix + ":*"});
  EXPECT_FALSE(keys.elements.empty());
}

TEST(RelayRuntimeStart, TheBootstrapTenantIsWrittenFromTheSettings) {
  Start start(Env{{"RELAY_BOOTSTRAP_TENANT_ID", "tenant-one"},
                  {"RELAY_DEFAULT_DAILY_TOKEN_BUDGET", "1234"},
                  {"RELAY_UPSTREAM_DEFAULT_MODEL", "model-x"}});
  auto runtime = start.run();
  const auto tenant = runtime->store->get_tenant("tenant-one");
  ASSERT_TRUE(tenant);
  EXPECT_EQ(tenant->daily_token_budget, 1234);
  EXPECT_EQ(tenant->upstream_model, "model-x");
  // The tenant row holds the hex SHA-256 of the bootstrap token, not the token itself.
  EXPECT_EQ(tenant->vendor_token_hash, openssl_sha256_hex(testing::TEST_BOOTSTRAP_TOKEN));
}

TEST(RelayRuntimeStart, ServicesAreComposedWithTheGivenSeams) {
  Start start(Env{{"RELAY_CASHIER_APP_NAME", "tessaron_test"}});
  // Must be set before run(), which passes the options on. It answers every host name with a
  // private address, so the test needs no DNS.
  start.options.resolve = [](const std::string&) { return std::vector<std::string>{"10.0.0.1"}; };
  auto runtime = start.run();
  ASSERT_NE(runtime->token_broker, nullptr);
  ASSERT_NE(runtime->upstream, nullptr);
  ASSERT_NE(runtime->cashier, nullptr);
  EXPECT_EQ(runtime->cashier->config().app_name, "tessaron_test");
  EXPECT_FALSE(runtime->cashier->available()) << "no app secret is configured";
  EXPECT_EQ(runtime->clock.get(), start.clock.get());
  // Outgoing calls resolve through the injected resolver and are judged by
  // the public-address rule.
  EXPECT_EQ(runtime->address_policy.resolve("upstream.example"),
            std::vector<std::string>{"10.0.0.1"});
  // Being resolved by the injected function does not exempt an address: the private one it returns
  // is still blocked, while a public one is allowed.
  EXPECT_TRUE(runtime->address_policy.is_blocked("10.0.0.1"));
  EXPECT_FALSE(runtime->address_policy.is_blocked("8.8.8.8"));
}

// The store keeps a connection for each thread that calls it, so under full
// load none is opened per request.
TEST(RelayRuntimeStart, TheStoreKeepsAConnectionForEachServingThread) {
  platform::ServerOptions server;
  server.worker_threads = 16;
  server.probe_threads = 2;
  // One connection for each worker and each probe thread: 16 + 2 = 18.
  EXPECT_EQ(store_connections_for(server), 18u);
  Start sized;
  sized.options.store_connections = store_connections_for(server);
  EXPECT_EQ(sized.run()->store->connection_pool_size(), 18u);
  Start unsized;
  EXPECT_EQ(unsized.run()->store->connection_pool_size(), store::ConnectionPool::kDefaultSize);
}

// The tenant's ledger: (entry type, amount, idempotency key, description).
std::vector<std::tuple<std::string, std::int64_t, std::string, std::string>> ledger_of(
    const RelayRuntime& runtime, std::string_view tenant_id) {
  auto lease = runtime.store->connect();
  std::vector<std::tuple<std::string, std::int64_t, std::string, std::string>> out;
  // Entries written at the same moment are ordered by their id, so the result is the same on each
  // read. The tenant is bound as a parameter.
  for (const auto& row :
       lease->query("SELECT entry_type, delta_available_micros, idempotency_key, description "
                    "FROM credit_ledger WHERE tenant_id = ?1 ORDER BY created_at, entry_id",
                    {tenant_id})) {
    out.emplace_back(row.text("entry_type"), row.integer("delta_available_micros"),
                     row.text("idempotency_key"), row.text("description"));
  }
  return out;
}

// Every model the development catalogue shows has its price, since the
// relay's own key serves no model without one.
TEST(DevelopmentBilling, TwoStartsSeedOnePricePerCatalogueModelAndOneGrant) {
  // Declared before the runtime, so the runtime is destroyed first and the directory is still
  // there while the store closes.
  TempDir dir;
  std::shared_ptr<const RelayRuntime> runtime;
  for (int i = 0; i < 2; ++i) {
    Start start({}, &dir.path());
    // The runtime outlives the Start that built it, which ends with each round. The second round
    // repeats the seeding on the same tables and must add nothing.
    runtime = start.run();
  }
  struct Expected {
    const char* model;
    // Six of the seven ids are the model name between "price_dev_" and "_v1"; deepseek-v4-flash
    // has the shorter "price_dev_deepseek_v1". The ids are therefore written out and not derived
    // from the model.
    const char* version;
  };
  // In the listing's order, by model.
  const Expected expected[] = {
      {"byok-deepseek-v4-flash", "price_dev_byok-deepseek-v4-flash_v1"},
      {"deepseek-v4-flash", "price_dev_deepseek_v1"},
      {"deepseek-v4-pro", "price_dev_deepseek-v4-pro_v1"},
      {"gpt-5.5", "price_dev_gpt-5.5_v1"},
      {"gpt-5.6-sol", "price_dev_gpt-5.6-sol_v1"},
      {"gpt-image-2", "price_dev_gpt-image-2_v1"},
      {"seedance-2.0", "price_dev_seedance-2.0_v1"},
  };
  const auto prices = runtime->store->list_price_versions();
  ASSERT_EQ(prices.size(), std::size(expected));
  for (std::size_t i = 0; i < prices.size(); ++i) {
    SCOPED_TRACE(expected[i].model);
    EXPECT_EQ(prices[i].price_version_id, expected[i].version);
    EXPECT_EQ(prices[i].model_alias, expected[i].model);
    EXPECT_EQ(prices[i].currency, "CNY");
    // Prices are in millionths of the currency per million tokens, so 1000000 is 1 CNY for a
    // million input tokens and 2000000 is 2 CNY for a million output tokens.
    EXPECT_EQ(prices[i].input_price_micros_per_million, 1000000);
    EXPECT_EQ(prices[i].output_price_micros_per_million, 2000000);
    EXPECT_EQ(prices[i].source, "development_demo");
    EXPECT_EQ(prices[i].effective_at, 0);
    EXPECT_TRUE(prices[i].is_active);
  }
  const auto ledger = ledger_of(*runtime, "demo-tenant");
  ASSERT_EQ(ledger.size(), 1u);
  // The grant is 10000000 micros, that is 10 whole units. Its idempotency key contains the tenant
  // id, which ties the grant to the tenant and not to a particular start.
  EXPECT_EQ(ledger[0], std::make_tuple(std::string("grant"), std::int64_t{10000000},
                                       std::string("development-welcome:demo-tenant"),
                                       std::string("开发环境演示赠送额度")));
  // Later callers on the same tenant add nothing either.
  ensure_user_billing(*runtime, "demo-tenant");
  // A tenant that already has the development grant does not get the personal welcome on top of
  // it.
  ensure_personal_welcome_credit(*runtime, "demo-tenant");
  EXPECT_EQ(ledger_of(*runtime, "demo-tenant").size(), 1u);
}

// The demo prices and the large grant need both the development environment and the fake upstream;
// each case takes away one of the two. What remains is the personal welcome, given only when asked
// for.
TEST(DevelopmentBilling, WithoutTheFakeUpstreamOnlyThePersonalWelcome) {
  struct Case {
    const char* name;
    Env env;
  };
  const std::vector<Case> cases = {
      {"development with a real upstream", {{"RELAY_FAKE_UPSTREAM", "false"}}},
      {"the fake upstream outside development", {{"RELAY_ENVIRONMENT", "staging"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Start start(c.env);
    auto runtime = start.run();
    EXPECT_TRUE(runtime->store->list_price_versions().empty());
    EXPECT_TRUE(ledger_of(*runtime, "demo-tenant").empty());
    ensure_user_billing(*runtime, "demo-tenant");
    EXPECT_TRUE(ledger_of(*runtime, "demo-tenant").empty());
    ensure_personal_welcome_credit(*runtime, "demo-tenant");
    // The repeated call is deliberate: the ledger must still show one entry, with 1000000 micros,
    // a tenth of the development grant.
    ensure_personal_welcome_credit(*runtime, "demo-tenant");
    const auto ledger = ledger_of(*runtime, "demo-tenant");
    ASSERT_EQ(ledger.size(), 1u);
    EXPECT_EQ(ledger[0], std::make_tuple(std::string("grant"), std::int64_t{1000000},
                                         std::string("personal-welcome:demo-tenant"),
                                         std::string("个人免费版首次模型体验额度")));
  }
}

TEST(BackgroundTaskStop, AWaitEndsAtOnceWhenStopped) {
  // The atomics are declared outside the block because the task's body writes to them by reference
  // from its own thread and must not outlive them.
  std::atomic<bool> woke_by_stop{false};
  std::atomic<bool> started{false};
  const auto before = std::chrono::steady_clock::now();
  {
    BackgroundTask task(
        "long-wait",
        [&](BackgroundTask& self) {
          started = true;
          // wait_for returns false when a stop ends it and true when the time runs out, hence the
          // negation.
          woke_by_stop = !self.wait_for(std::chrono::seconds(30));
          // Once stopped, every later wait returns at once.
          EXPECT_FALSE(self.wait_for(std::chrono::seconds(30)));
        },
        platform::Logger(std::make_shared<platform::MemoryLogSink>()));
    while (!started) std::this_thread::yield();
    // Called only after the body has reported that it started, so the stop cannot come before the
    // body runs. If it comes just before the wait begins, that wait must still return false at
    // once.
    task.stop();
    EXPECT_TRUE(task.stop_requested());
  }
  EXPECT_TRUE(woke_by_stop);
  // The limit of 5 seconds lies well below the 30-second waits, so a wait that ignored the stop
  // could not pass, while a slow machine still has room.
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
}

TEST(BackgroundTaskStop, AWaitThatRunsOutSaysSo) {
  std::atomic<bool> ran_out{false};
  std::atomic<bool> done{false};
  BackgroundTask task(
      "short-wait",
      [&](BackgroundTask& self) {
        // The result is stored before done is set, so once the loop below sees done, the value is
        // final and the later stop cannot affect it.
        ran_out = self.wait_for(std::chrono::milliseconds(1));
        done = true;
      },
      platform::Logger(std::make_shared<platform::MemoryLogSink>()));
  while (!done) std::this_thread::yield();
  task.stop();
  EXPECT_TRUE(ran_out);
}

TEST(BackgroundTaskStop, AFailingBodyIsReportedByKindOnly) {
  auto sink = std::make_shared<platform::MemoryLogSink>();
  {
    // The inner block destroys the task before the records are read, so the check depends on the
    // destructor waiting until the body has failed and been logged. The exception must not escape
    // the task's thread, which would end the process.
    BackgroundTask task(
        "failing", [](BackgroundTask&) { throw std::runtime_error("secret-detail"); },
        platform::Logger(sink));
  }
  const auto records = sink->records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].event, "background_task_failed");
  const std::string line = platform::format_log_line(records[0]);
  EXPECT_NE(line.find("\"task\":\"failing\""), std::string::npos) << line;
  // The line names the exception's type but leaves out its message, since a message may carry
  // private details.
  EXPECT_NE(line.find("std::runtime_error"), std::string::npos) << line;
  EXPECT_EQ(line.find("secret-detail"), std::string::npos) << line;
}

}  // namespace
}  // namespace tessaron::relay::http::runtime_test
