// With Redis keeping the windows and nonces, the round trips of a chat
// call's checks are made while the database file's write lock is free: a
// round trip under it would hold every other writer (the records of the
// calls already answered among them) for its length. Redis's writes are
// paused, so each round trip of the call waits where the call made it, and
// while it waits another connection must be able to take the write lock.
// A round trip let through may be followed by the next before the pause is
// back, so not every one is caught; every one caught is looked at.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "platform/redis_client.hpp"
#include "protocol/record.hpp"
#include "relay/http/tests/sealed_chat_fixture.hpp"
#include "relay/store/database.hpp"
#include "relay/store/errors.hpp"
#include "test_support/eventually.hpp"
#include "test_support/redis_server.hpp"

namespace tessaron::relay::http {
namespace {

using tessaron::testing::eventually;
using tessaron::testing::RedisServer;

testing::RelayTestAppOptions with_redis() {
  testing::RelayTestAppOptions options;
  options.env = {{"RELAY_REDIS_URL", RedisServer::shared().url()},
                 {"RELAY_REDIS_REQUIRED", "true"},
                 {"RELAY_REDIS_KEY_PREFIX", RedisServer::key_prefix()}};
  return options;
}

class RedisChecks : public testing::SealedChatTest {
 protected:
  RedisChecks()
      : SealedChatTest(with_redis()),
        control_(platform::RedisClient::connect(RedisServer::shared().url())),
        channel_(make_channel()) {
    app_.store().bind_channel_account(channel_.id, tenant());
  }
  ~RedisChecks() override { control_->command({"CLIENT", "UNPAUSE"}); }

  // Whether another connection could take the file's write lock now.
  bool write_lock_free() {
    store::ConnectionOptions no_wait;
    no_wait.busy_timeout = std::chrono::milliseconds(0);
    auto db = store::Connection::open(app_.settings().database_path, no_wait);
    try {
      db->execute("BEGIN IMMEDIATE");
    } catch (const store::BusyError&) {
      return false;
    }
    db->execute("ROLLBACK");
    return true;
  }
  std::int64_t waiting_on_redis() {
    const auto info = control_->command({"INFO", "clients"}).as_bytes();
    const auto at = info.find("blocked_clients:");
    return at == std::string::npos ? -1 : std::stoll(info.substr(at + 16));
  }
  void pause_writes() { control_->command({"CLIENT", "PAUSE", "10000", "WRITE"}); }
  void unpause() { control_->command({"CLIENT", "UNPAUSE"}); }

  struct Seen {
    platform::HttpAnswer answer;
    int round_trips = 0;     // caught waiting
    int under_the_lock = 0;  // of those, while the write lock was taken
  };
  // Runs `call` with Redis's writes paused, and at each round trip caught
  // waiting looks at the write lock before letting it through.
  Seen watched(const std::function<platform::HttpAnswer()>& call) {
    Seen seen;
    std::atomic<bool> done{false};
    pause_writes();
    std::thread caller([&] {
      seen.answer = call();
      done = true;
    });
    while (eventually([&] { return done.load() || waiting_on_redis() > 0; })) {
      if (waiting_on_redis() <= 0) break;
      ++seen.round_trips;
      // Another writer (the upkeep, say) may hold it a moment; a call's
      // group would hold it until the round trip is let through. Past a
      // second the call's own Redis client would give up.
      if (!eventually([&] { return write_lock_free(); }, std::chrono::milliseconds(1000))) {
        ++seen.under_the_lock;
      }
      unpause();
      eventually([&] { return waiting_on_redis() == 0; });
      if (!done) pause_writes();
    }
    unpause();
    caller.join();
    return seen;
  }

  platform::HttpAnswer cloud_user_call() {
    const nlohmann::json body{{"messages", {{{"role", "user"}, {"content", "hello"}}}}};
    return app_.call("POST", "/v1/user/chat/completions",
                     {{"Content-Type", "application/json"},
                      {"Authorization", "Bearer " + std::string(testing::TEST_BOOTSTRAP_TOKEN)}},
                     body.dump());
  }
  platform::HttpAnswer sealed_call() {
    const auto body = protocol::record_json_text(build().request);
    auto headers = signed_headers(channel_, body);
    headers.push_back({"Content-Type", "application/json"});
    return app_.call("POST", "/v1/secure/chat/completions", std::move(headers), body);
  }
  platform::HttpAnswer distribution_call() {
    const auto body = testing::openai_chat_body(build().request, testing::kSecureModel, false);
    auto headers = signed_headers(channel_, body);
    headers.push_back({"Content-Type", "application/json"});
    return app_.call("POST", "/v1/chat/completions", std::move(headers), body);
  }

  std::shared_ptr<platform::RedisClient> control_;
  testing::TestChannel channel_;
};

TEST_F(RedisChecks, NoRoundTripOfACallsChecksWaitsUnderTheWriteLock) {
  ASSERT_NE(app_.store().redis(), nullptr);
  struct Entry {
    const char* name;
    std::function<platform::HttpAnswer()> call;
  };
  const Entry entries[] = {
      {"cloud-user entry", [&] { return cloud_user_call(); }},
      {"sealed chat with a signed channel", [&] { return sealed_call(); }},
      {"distribution entry with a signed channel", [&] { return distribution_call(); }},
  };
  for (const auto& entry : entries) {
    SCOPED_TRACE(entry.name);
    const auto seen = watched(entry.call);
    EXPECT_EQ(seen.answer.status, 200) << seen.answer.body;
    EXPECT_GE(seen.round_trips, 1);
    EXPECT_EQ(seen.under_the_lock, 0) << "of " << seen.round_trips << " round trips caught";
  }
}

}  // namespace
}  // namespace tessaron::relay::http
