// Two stores on one database and one write-once directory, as two relay
// processes on one archive are: what one seal does with its snapshot files
// must hold while the other seals.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "relay/store/audit.hpp"
#include "relay/store/relay_store.hpp"
#include "relay/store/tests/billing_fixture.hpp"

namespace {

// Every unlink of this test program passes here on its way to the system,
// so a test can act at the very moment a file goes, between what the code
// did before and what it does after.
std::function<void(std::string_view)>* g_before_unlink = nullptr;

}  // namespace

extern "C" int unlink(const char* path) noexcept {
  if (g_before_unlink != nullptr) (*g_before_unlink)(path);
  return static_cast<int>(::syscall(SYS_unlinkat, AT_FDCWD, path, 0));
}

namespace tessaron::relay::store {
namespace {

namespace fs = std::filesystem;

// Sets the unlink hook for its own life.
class BeforeUnlink {
 public:
  explicit BeforeUnlink(std::function<void(std::string_view)> hook) : hook_(std::move(hook)) {
    g_before_unlink = &hook_;
  }
  ~BeforeUnlink() { g_before_unlink = nullptr; }
  BeforeUnlink(const BeforeUnlink&) = delete;
  BeforeUnlink& operator=(const BeforeUnlink&) = delete;

 private:
  std::function<void(std::string_view)> hook_;
};

// What the faults below write to.
constexpr std::string_view kFaultTables =
    "CREATE TABLE seal_parent (id INTEGER PRIMARY KEY);"
    "CREATE TABLE seal_guard (parent INTEGER REFERENCES seal_parent (id) "
    "  DEFERRABLE INITIALLY DEFERRED);"
    "CREATE TABLE roll_back_here (x INTEGER);";
// The commit of a transaction that inserts a batch fails: a deferred key
// is checked only then, after the seal has written its files.
constexpr std::string_view kRefuseSealCommits =
    "CREATE TRIGGER refuse_seal_commits AFTER INSERT ON merkle_batches "
    "BEGIN INSERT INTO seal_guard VALUES (-1); END;";
// A write after the seal makes SQLite roll the whole transaction back, as a
// full disk does.
constexpr std::string_view kRollBackOnWrite =
    "CREATE TRIGGER roll_back_here BEFORE INSERT ON roll_back_here "
    "BEGIN SELECT RAISE(ROLLBACK, 'disk I/O error'); END;";
constexpr std::string_view kDropFaults =
    "DROP TRIGGER IF EXISTS refuse_seal_commits; DROP TRIGGER IF EXISTS roll_back_here;";

class SnapshotFilesTest : public ::testing::Test, public BillingFixture {
 protected:
  void SetUp() override {
    add_tenant("acct");
    reopen(worm_options());
    other_ = std::make_unique<RelayStore>(worm_options());
    raw_connection()->execute_script(kFaultTables);
  }

  fs::path worm() const { return dir() / "worm"; }
  StoreOptions worm_options() {
    auto o = billing_options();
    o.worm_dir = worm();
    return o;
  }
  // The second process.
  RelayStore& other() { return *other_; }

  void insert(std::string_view request_id) {
    store().insert_audit_event(request_id, "acct",
                               {{"request_id", request_id}, {"model_alias", kAlias}});
  }

  std::unique_ptr<RelayStore> other_;
};

// A seal that fails after writing its snapshot and digest file removes them
// while it still holds the write lock. Once it lets the lock go, a seal of
// the other process takes the same batch id for the same events, finds
// files under the very names it would write, adopts them (a seal that died
// before its commit leaves just such files) and commits: a removal after
// that takes the committed batch's files with it. The other seal is run at
// the moment the failed one removes its first file, if the lock is free
// then.
TEST_F(SnapshotFilesTest, AFailedSealRemovesItsFilesBeforeItLetsTheLockGo) {
  struct Case {
    const char* name;
    std::string_view fault;
    std::function<void(RelayStore&)> seal;
  };
  const Case cases[] = {
      {"its own transaction, refused at the commit", kRefuseSealCommits,
       [](RelayStore& s) { s.seal_pending_merkle_batch(); }},
      {"a write group, refused at the commit", kRefuseSealCommits,
       [](RelayStore& s) { s.group_writes([&] { s.seal_pending_merkle_batch(); }); }},
      {"a write group SQLite rolled back", kRollBackOnWrite,
       [](RelayStore& s) {
         s.group_writes([&] {
           s.seal_pending_merkle_batch();
           s.connect()->execute("INSERT INTO roll_back_here VALUES (1)");
         });
       }},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++round;
    const std::string first = "req-" + std::to_string(round) + "-a";
    insert(first);
    insert("req-" + std::to_string(round) + "-b");
    const auto db = raw_connection();
    db->execute_script(c.fault);
    const auto probe =
        Connection::open(database_path(), {.busy_timeout = std::chrono::milliseconds(0),
                                           .writer_lock = nullptr,
                                           .storage_faults = nullptr});

    std::vector<bool> lock_free_at_removal;
    std::optional<std::int64_t> other_batch;
    {
      BeforeUnlink hook([&](std::string_view path) {
        if (!path.starts_with(worm().string())) return;
        bool free = false;
        try {
          probe->execute("BEGIN IMMEDIATE");
          probe->execute("ROLLBACK");
          free = true;
        } catch (const BusyError&) {
        }
        lock_free_at_removal.push_back(free);
        if (free && !other_batch) {
          probe->execute_script(kDropFaults);
          other_batch = other().seal_pending_merkle_batch();
        }
      });
      EXPECT_ANY_THROW(c.seal(store()));
    }
    ASSERT_FALSE(lock_free_at_removal.empty()) << "the failed seal wrote files";
    for (bool free : lock_free_at_removal) EXPECT_FALSE(free) << "a file removed after the lock";

    db->execute_script(kDropFaults);
    if (!other_batch) other_batch = other().seal_pending_merkle_batch();
    ASSERT_TRUE(other_batch);
    const auto root =
        db->query_one("SELECT root_hash FROM merkle_batches WHERE id = ?1", {*other_batch})
            ->text("root_hash");
    const fs::path snapshot = worm() / merkle_snapshot_name(*other_batch, root);
    EXPECT_TRUE(fs::exists(snapshot)) << "the committed batch keeps its snapshot";
    EXPECT_TRUE(fs::exists(snapshot.string() + ".sha256"));
    EXPECT_TRUE(sha256sum_check_passes(worm()));
    EXPECT_TRUE(other().verify_audit_event(first).proof_valid);
  }
}

}  // namespace
}  // namespace tessaron::relay::store
