// The relay under overload, failing dependencies and a stop: past its bound
// of chat calls, with the store out of space or Redis gone, and with calls
// parked on a hung provider when it stops. Every call gets an answer of a
// kind the client can act on (never a 500 or a dropped connection), and no
// call is left holding credit.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/http.hpp"
#include "relay/http/chat_admission.hpp"
#include "relay/http/public_routes.hpp"
#include "relay/http/relay_runtime.hpp"
#include "relay/http/tests/auth_fixture.hpp"
#include "relay/http/tests/relay_test_app.hpp"
#include "relay/services/chat/chat_service.hpp"
#include "relay/store/relay_store.hpp"
#include "test_support/fake_upstream.hpp"
#include "test_support/redis_server.hpp"

namespace tessaron::relay::http::overload_test {
namespace {

using nlohmann::json;
using tessaron::testing::FakeUpstream;
using tessaron::testing::RedisServer;
using testing::bearer;
using testing::detail_of;
using testing::json_header;
using testing::RelayTestApp;
using testing::RelayTestAppOptions;

constexpr std::string_view kChatPath = "/v1/user/chat/completions";
constexpr auto kWaitLimit = std::chrono::seconds(20);

std::string chat_body() {
  return json{{"messages", {{{"role", "user"}, {"content", "hello"}}}}}.dump();
}

// A whole cloud-user chat call as the bootstrap account; a transport
// failure (no answer at all) is status 0.
platform::HttpAnswer chat_call(const RelayTestApp& app) {
  try {
    return app.call("POST", std::string(kChatPath),
                    {json_header(), bearer(std::string(testing::TEST_BOOTSTRAP_TOKEN))},
                    chat_body());
  } catch (const platform::HttpClientError&) {
    return platform::HttpAnswer{};
  }
}

// A streamed cloud-user chat call as the bootstrap account; a transfer that
// fails (or ends short) is status 0.
platform::HttpAnswer stream_call(const RelayTestApp& app) {
  try {
    return app.call(
        "POST", std::string(kChatPath),
        {json_header(), bearer(std::string(testing::TEST_BOOTSTRAP_TOKEN))},
        json{{"messages", {{{"role", "user"}, {"content", "hello"}}}}, {"stream", true}}.dump());
  } catch (const platform::HttpClientError&) {
    return platform::HttpAnswer{};
  }
}

// A provider stream of two pieces held before its head until release(),
// cut after `cut_after` pieces when given.
FakeUpstream::Reply held_stream(std::optional<std::size_t> cut_after = std::nullopt) {
  return FakeUpstream::Reply{
      .content_type = "text/event-stream",
      .blocks =
          std::vector<std::string>{FakeUpstream::sse_delta("he"), FakeUpstream::sse_delta("llo"),
                                   std::string(FakeUpstream::kSseDone)},
      .cut_after = cut_after,
      .hang = true};
}

// `clients` calls at once, one thread each; their statuses by count.
std::map<int, int> storm(const RelayTestApp& app, int clients) {
  std::vector<int> statuses(static_cast<std::size_t>(clients), 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&app, &statuses, i] { statuses[i] = chat_call(app).status; });
  }
  for (auto& t : threads) t.join();
  std::map<int, int> counts;
  for (const int status : statuses) ++counts[status];
  return counts;
}

std::string counts_text(const std::map<int, int>& counts) {
  std::string out;
  for (const auto& [status, count] : counts) {
    out += std::to_string(status) + "x" + std::to_string(count) + " ";
  }
  return out;
}

// Polls `done` until it holds or the wait limit passes.
bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

std::int64_t count_rows(const RelayTestApp& app, std::string_view sql) {
  auto lease = app.store().connect();
  return lease->query_one(sql)->integer("n");
}

std::int64_t active_holds(const RelayTestApp& app) {
  return count_rows(app,
                    "SELECT COUNT(*) AS n FROM credit_preauthorizations WHERE status = 'active'");
}

std::int64_t audit_rows(const RelayTestApp& app) {
  return count_rows(app, "SELECT COUNT(*) AS n FROM audit_events");
}

// The OpenAI-compatible entries add the error object their clients read
// after the same detail; every other route answers the detail alone.
void expect_service_unavailable(const platform::HttpAnswer& answer) {
  EXPECT_EQ(answer.status, 503) << answer.body;
  EXPECT_THAT(answer.body,
              ::testing::AnyOf(R"({"detail":"Service Unavailable"})",
                               R"({"detail":"Service Unavailable","error":{"message":"Service )"
                               R"(Unavailable","type":"server_error","code":null}})"));
  EXPECT_EQ(answer.headers.get("Retry-After").value_or(""), "1");
}

// Limits that would otherwise refuse a storm from one source and account.
const std::map<std::string, std::optional<std::string>> kNoRateLimits{
    {"RELAY_SECURE_SOURCE_LIMIT_PER_MINUTE", "0"},
    {"RELAY_ACCOUNT_CHAT_LIMIT_PER_MINUTE", "0"},
    {"RELAY_MODEL_DETECTION_SCHEDULER_ENABLED", "false"},
};

// The relay in front of a real provider on loopback, so calls can be held
// in flight for as long as a test needs.
RelayTestAppOptions real_upstream_options(const FakeUpstream& upstream,
                                          std::map<std::string, std::optional<std::string>> env) {
  env.insert(kNoRateLimits.begin(), kNoRateLimits.end());
  env["RELAY_FAKE_UPSTREAM"] = "false";
  env["RELAY_UPSTREAM_BASE_URL"] = upstream.base_url();
  env["RELAY_UPSTREAM_API_KEY"] = "sk-relay-upstream";
  return RelayTestAppOptions{.env = std::move(env),
                             .transport = std::make_shared<platform::CurlTransport>()};
}

TEST(ChatAdmission, CallsPastTheBoundAreRefusedBeforeAnyWorkAndTheirPlacesComeBack) {
  constexpr int kBound = 4;
  FakeUpstream upstream;
  for (int i = 0; i < kBound; ++i) upstream.push(FakeUpstream::Reply{.hang = true});
  RelayTestApp app(real_upstream_options(
      upstream, {{"RELAY_MAX_CHAT_CALLS_IN_FLIGHT", std::to_string(kBound)}}));
  testing::price_model(app, "deepseek-v4-flash");
  testing::grant_test_credit(app, app.settings().bootstrap_tenant_id);
  const std::int64_t audits_before = audit_rows(app);

  std::vector<int> held(kBound, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < kBound; ++i) {
    threads.emplace_back([&app, &held, i] { held[i] = chat_call(app).status; });
  }
  ASSERT_TRUE(eventually([&] { return upstream.received().size() == kBound; }));

  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    expect_service_unavailable(chat_call(app));
  }
  // Refused before the provider, the audit or a hold.
  EXPECT_EQ(upstream.received().size(), static_cast<std::size_t>(kBound));
  EXPECT_EQ(app.runtime().chat_admission->in_flight(), static_cast<std::size_t>(kBound));

  upstream.release();
  for (auto& t : threads) t.join();
  for (const int status : held) EXPECT_EQ(status, 200);
  EXPECT_EQ(audit_rows(app), audits_before + kBound);
  EXPECT_EQ(app.runtime().chat_admission->in_flight(), 0U);
  EXPECT_EQ(chat_call(app).status, 200);
}

TEST(ChatAdmission, AStreamKeepsItsPlaceUntilItsAnswerEnds) {
  FakeUpstream upstream;
  upstream.push(held_stream());
  RelayTestApp app(real_upstream_options(upstream, {{"RELAY_MAX_CHAT_CALLS_IN_FLIGHT", "1"}}));
  testing::price_model(app, "deepseek-v4-flash");
  testing::grant_test_credit(app, app.settings().bootstrap_tenant_id);
  int stream_status = 0;
  std::thread streamed([&] { stream_status = stream_call(app).status; });
  ASSERT_TRUE(eventually([&] { return upstream.received().size() == 1; }));
  expect_service_unavailable(chat_call(app));
  upstream.release();
  streamed.join();
  EXPECT_EQ(stream_status, 200);
  EXPECT_TRUE(eventually([&] { return app.runtime().chat_admission->in_flight() == 0; }));
  EXPECT_EQ(chat_call(app).status, 200);
}

TEST(ChatAdmission, AStormGetsOnlyAnswersAClientCanActOn) {
  RelayTestApp app(RelayTestAppOptions{.env = kNoRateLimits});
  struct Case {
    const char* what;
    int clients;
    std::set<int> allowed;
  };
  const Case cases[] = {
      {"at the default bound every call is served", 64, {200}},
      {"far past it calls are served, limited or told to come back", 400, {200, 429, 503}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto counts = storm(app, c.clients);
    for (const auto& [status, count] : counts) {
      EXPECT_TRUE(c.allowed.count(status)) << counts_text(counts);
    }
    EXPECT_GT(counts.count(200) ? counts.at(200) : 0, 0) << counts_text(counts);
    EXPECT_TRUE(eventually([&] { return active_holds(app) == 0; }));
  }
}

// Caps the size of every file this process writes at what the database's
// journal holds now (and `slack` bytes more), so the next commit finds no
// room; the old cap comes back when it goes.
class FullDisk {
 public:
  explicit FullDisk(const std::filesystem::path& database, std::uintmax_t slack = 0) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    previous_ = signal(SIGXFSZ, SIG_IGN);  // a write past the cap fails instead
    std::error_code ec;
    const auto size = std::filesystem::file_size(database.string() + "-wal", ec);
    rlimit cap = saved_;
    cap.rlim_cur = static_cast<rlim_t>((ec ? 0 : size) + slack);
    setrlimit(RLIMIT_FSIZE, &cap);
  }
  ~FullDisk() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    signal(SIGXFSZ, previous_);
  }
  FullDisk(const FullDisk&) = delete;
  FullDisk& operator=(const FullDisk&) = delete;

 private:
  rlimit saved_{};
  sighandler_t previous_ = SIG_DFL;
};

TEST(DependencyFailure, StoreOrRedisThatCannotServeIsAnsweredUnavailableAndNotReady) {
  RedisServer redis;
  RelayTestApp app(
      RelayTestAppOptions{.env = {{"RELAY_REDIS_URL", redis.url()},
                                  {"RELAY_REDIS_KEY_PREFIX", RedisServer::key_prefix()},
                                  {"RELAY_MODEL_DETECTION_SCHEDULER_ENABLED", "false"}}});
  ASSERT_NE(app.runtime().redis, nullptr);
  struct Case {
    const char* what;
    std::function<std::shared_ptr<void>()> fail;  // the failure lasts while the result lives
    std::string_view ready_detail;
  };
  const Case cases[] = {
      {"redis stopped",
       [&] {
         redis.stop();
         return std::shared_ptr<void>(nullptr, [&](void*) { redis.start(); });
       },
       REDIS_UNAVAILABLE_DETAIL},
      {"disk full", [&] { return std::make_shared<FullDisk>(app.settings().database_path); },
       DATABASE_NOT_WRITABLE_DETAIL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(app.call("GET", "/ready").status, 200);
    ASSERT_EQ(chat_call(app).status, 200);
    const std::int64_t holds_before = active_holds(app);
    {
      const auto failing = c.fail();
      const auto ready = app.call("GET", "/ready");
      EXPECT_EQ(ready.status, 503) << ready.body;
      EXPECT_EQ(detail_of(ready), c.ready_detail);
      expect_service_unavailable(chat_call(app));
    }
    EXPECT_EQ(active_holds(app), holds_before);
    const auto ready = app.call("GET", "/ready");
    EXPECT_EQ(ready.status, 200) << ready.body;
    EXPECT_EQ(chat_call(app).status, 200);
  }
}

// Starts the journal afresh at an empty file, so what a cap leaves room
// for is known to the byte.
void empty_the_journal(const RelayTestApp& app) {
  auto lease = app.store().connect();
  const auto row = lease->query_one("PRAGMA wal_checkpoint(TRUNCATE)");
  ASSERT_EQ(row->values().front().integer(), 0) << "the checkpoint was kept waiting";
}

bool logged(const RelayTestApp& app, std::string_view event) {
  for (const auto& record : app.server_records()) {
    if (record.event == event) return true;
  }
  return false;
}

// A full disk in which one more page still fits: the journal reuses what it
// took before, so a one-page probe commits while every call's larger commit
// fails. Readiness goes by the calls that could not commit, until a commit
// of a call's size goes through again.
TEST(DependencyFailure, ReadinessFollowsTheCallsThatCouldNotCommit) {
  RelayTestApp app(RelayTestAppOptions{.env = kNoRateLimits});
  ASSERT_EQ(chat_call(app).status, 200);
  ASSERT_EQ(app.call("GET", "/ready").status, 200);
  const std::int64_t page = count_rows(app, "SELECT page_size AS n FROM pragma_page_size");
  {
    empty_the_journal(app);
    // The journal's header and one frame: a probe's page, no call's.
    FullDisk full(app.settings().database_path, 32 + static_cast<std::uintmax_t>(page) + 24);
    expect_service_unavailable(chat_call(app));
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE(i);
      const auto ready = app.call("GET", "/ready");
      EXPECT_EQ(ready.status, 503) << ready.body;
      EXPECT_EQ(detail_of(ready), DATABASE_NOT_WRITABLE_DETAIL);
    }
  }
  const auto ready = app.call("GET", "/ready");
  EXPECT_EQ(ready.status, 200) << ready.body;
  EXPECT_EQ(chat_call(app).status, 200);
  EXPECT_EQ(app.call("GET", "/ready").status, 200);
  EXPECT_EQ(active_holds(app), 0);
}

// A stream cut after its head while the disk is full can store neither its
// failed record nor its hold's release. Both are kept and written by the
// upkeep once there is room again: the call gets its record and the
// account its credit back, without waiting for the hold's expiry.
TEST(DependencyFailure, AStreamCutOnAFullDiskGetsItsRecordAndItsCreditBackOnceThereIsRoom) {
  FakeUpstream upstream;
  upstream.push(held_stream(1));
  auto options = real_upstream_options(upstream, {});
  options.audit_upkeep_period = std::chrono::milliseconds(20);
  RelayTestApp app(std::move(options));
  // Billed on the relay's own key, so the call holds credit.
  store::NewPriceVersion price;
  price.price_version_id = "price_stream_test";
  price.model_alias = "deepseek-v4-flash";
  price.input_price_micros_per_million = 1'000'000;
  price.output_price_micros_per_million = 1'000'000;
  price.source = "test";
  app.store().add_price_version(price);
  app.store().grant_credit(app.settings().bootstrap_tenant_id, 10'000'000, "CNY", "stream-test",
                           "test grant");
  const std::int64_t audits_before = audit_rows(app);

  // The cut stream's transfer ends short; what counts is what the relay
  // stored.
  std::thread streamed([&] { stream_call(app); });
  ASSERT_TRUE(eventually([&] { return upstream.received().size() == 1; }));
  EXPECT_EQ(active_holds(app), 1);
  {
    empty_the_journal(app);
    FullDisk full(app.settings().database_path);
    upstream.release();
    streamed.join();
    ASSERT_TRUE(
        eventually([&] { return logged(app, services::CREDIT_HOLD_RELEASE_FAILED_EVENT); }));
    EXPECT_TRUE(logged(app, "stream_failure_audit_failed"));
    EXPECT_EQ(audit_rows(app), audits_before);
    EXPECT_EQ(active_holds(app), 1);
  }
  EXPECT_TRUE(eventually([&] { return active_holds(app) == 0; }));
  EXPECT_TRUE(eventually([&] {
    return count_rows(app,
                      "SELECT COUNT(*) AS n FROM audit_events "
                      "WHERE json_extract(event_json, '$.audit_outcome') = 'failed' "
                      "AND json_extract(event_json, '$.response_stage') = "
                      "'failed_during_encrypted_stream' AND merkle_batch_id IS NOT NULL") == 1;
  })) << "the cut stream's failed record, sealed";
  EXPECT_EQ(audit_rows(app), audits_before + 1);
  EXPECT_EQ(count_rows(app,
                       "SELECT COUNT(*) AS n FROM credit_preauthorizations "
                       "WHERE status = 'released' AND release_reason = 'request_failed'"),
            1);
}

TEST(RelayStop, CallsParkedOnAHungProviderAreAnsweredAndRecordedAsFailed) {
  constexpr int kParked = 3;
  FakeUpstream upstream;
  for (int i = 0; i < kParked; ++i) upstream.push(FakeUpstream::Reply{.hang = true});
  auto options = real_upstream_options(upstream, {});
  options.server.stop_grace = std::chrono::milliseconds(200);
  RelayTestApp app(std::move(options));
  testing::price_model(app, "deepseek-v4-flash");
  testing::grant_test_credit(app, app.settings().bootstrap_tenant_id);
  const std::int64_t audits_before = audit_rows(app);

  std::vector<platform::HttpAnswer> answers(kParked);
  std::vector<std::thread> threads;
  for (int i = 0; i < kParked; ++i) {
    threads.emplace_back([&app, &answers, i] { answers[i] = chat_call(app); });
  }
  ASSERT_TRUE(eventually([&] { return upstream.received().size() == kParked; }));
  app.server().stop();
  for (auto& t : threads) t.join();

  for (int i = 0; i < kParked; ++i) {
    SCOPED_TRACE(i);
    expect_service_unavailable(answers[i]);
  }
  EXPECT_EQ(audit_rows(app), audits_before + kParked);
  EXPECT_EQ(count_rows(app,
                       "SELECT COUNT(*) AS n FROM audit_events "
                       "WHERE json_extract(event_json, '$.audit_outcome') = 'failed'"),
            kParked);
  EXPECT_EQ(active_holds(app), 0);
  upstream.release();
}

}  // namespace
}  // namespace tessaron::relay::http::overload_test
