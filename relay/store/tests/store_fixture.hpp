#pragma once

// A store on a temporary database file, with a hand-moved clock and a
// random source whose ids the test can predict.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/random_source.hpp"
#include "platform/redis_client.hpp"
#include "relay/store/relay_store.hpp"
#include "test_support/manual_clock.hpp"
#include "test_support/redis_server.hpp"

namespace tessaron::relay::store {

// Permission bits of a path, for the checks that the store keeps its files
// private.
inline unsigned file_mode(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// A fresh directory below the test temporary root, removed afterwards.
class TempDir {
 public:
  TempDir() {
    std::string pattern = ::testing::TempDir() + "relay-store-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Bytes 0, 1, 2, ... in order, so the n-th 10-byte id is known in advance.
// Threads of one test share it: each fill takes its bytes whole, or two
// of them could be handed the same ones.
class CountingRandom final : public platform::RandomSource {
 public:
  void fill(std::span<std::uint8_t> out) override {
    std::lock_guard lock(mu_);
    for (auto& b : out) b = next_++;
  }

 private:
  std::mutex mu_;
  std::uint8_t next_ = 0;
};

// Where the store keeps short-lived state: its own tables, or a real
// redis-server shared by the test binary (one key prefix per test).
enum class Backend { tables, redis };

inline void PrintTo(Backend backend, std::ostream* os) {
  switch (backend) {
    case Backend::tables:
      *os << "tables";
      return;
    case Backend::redis:
      *os << "redis";
      return;
  }
}

inline auto both_backends() { return ::testing::Values(Backend::tables, Backend::redis); }

// Readable failure output for values read from the database.
inline void PrintTo(const Value& value, std::ostream* os) {
  if (value.is_null()) {
    *os << "NULL";
  } else if (value.is_integer()) {
    *os << value.integer();
  } else if (value.is_real()) {
    *os << value.real();
  } else {
    *os << '"' << value.text() << '"';
  }
}

inline std::string backend_name(const ::testing::TestParamInfo<Backend>& info) {
  return ::testing::PrintToString(info.param);
}

// Runs `attempt(thread)` `attempts` times on each of `threads` threads,
// released together so they contend; gives how many answered true.
inline int count_successes(int threads, int attempts, const std::function<bool(int)>& attempt) {
  std::atomic<int> successes{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < attempts; ++i) {
        if (attempt(t)) ++successes;
      }
    });
  }
  go = true;
  for (auto& w : workers) w.join();
  return successes.load();
}

class StoreFixture {
 public:
  StoreFixture()
      : clock_(std::make_shared<testing::ManualClock>()),
        random_(std::make_shared<CountingRandom>()) {}

  const std::filesystem::path& dir() const { return dir_.path(); }
  std::filesystem::path database_path() const { return dir_.path() / "relay.sqlite3"; }
  testing::ManualClock& clock() { return *clock_; }

  StoreOptions options(Backend backend = Backend::tables) {
    StoreOptions o;
    o.database_path = database_path();
    o.clock = clock_;
    o.random = random_;
    // Long enough for any honest wait on a loaded machine, short enough
    // that a lock leak fails the test instead of hanging it.
    o.busy_timeout = std::chrono::seconds(10);
    if (backend == Backend::redis) {
      if (!redis_) {
        redis_ = platform::RedisClient::connect(testing::RedisServer::shared().url());
        redis_prefix_ = testing::RedisServer::key_prefix();
      }
      o.redis = redis_;
      o.redis_key_prefix = redis_prefix_;
    }
    return o;
  }

  std::unique_ptr<RelayStore> open_store(Backend backend = Backend::tables) {
    return std::make_unique<RelayStore>(options(backend));
  }

  // A connection of the test's own, outside any pool.
  std::unique_ptr<Connection> raw_connection() const { return Connection::open(database_path()); }

 private:
  TempDir dir_;
  std::shared_ptr<testing::ManualClock> clock_;
  // One source for every store of the test, as one would serve a process.
  std::shared_ptr<CountingRandom> random_;
  std::shared_ptr<platform::RedisClient> redis_;
  std::string redis_prefix_;
};

class StoreTest : public ::testing::TestWithParam<Backend>, public StoreFixture {
 protected:
  void SetUp() override { store_ = open_store(GetParam()); }
  RelayStore& store() { return *store_; }

  std::unique_ptr<RelayStore> store_;
};

}  // namespace tessaron::relay::store
