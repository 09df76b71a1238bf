#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "protocol/json_text.hpp"
#include "relay/store/audit.hpp"
#include "relay/store/relay_store.hpp"
#include "relay/store/secrets.hpp"
#include "relay/store/write_once.hpp"

namespace tessaron::relay::store {

namespace {

namespace fs = std::filesystem;

nlohmann::json proof_json(const std::vector<protocol::ProofStep>& steps) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& step : steps) out.push_back({{"hash", step.hash}, {"side", step.side}});
  return out;
}

struct SealedBatch {
  std::int64_t batch_id = 0;
  const protocol::MerkleRootAndProofs& tree;
  const std::vector<PendingAuditEvent>& events;
};

std::string snapshot_text(const SealedBatch& batch, std::int64_t created_at) {
  nlohmann::json events = nlohmann::json::array();
  nlohmann::json proofs = nlohmann::json::object();
  for (const auto& e : batch.events) {
    events.push_back({{"event_hash", e.event_hash}, {"request_id", e.request_id}});
    proofs[e.request_id] = proof_json(batch.tree.proofs.find(e.event_hash)->second);
  }
  const nlohmann::json snapshot = {
      {"format", MERKLE_SNAPSHOT_FORMAT},
      {"batch_id", batch.batch_id},
      {"root_hash", batch.tree.root},
      {"event_count", static_cast<std::int64_t>(batch.events.size())},
      {"created_at", created_at},
      {"events", std::move(events)},
      {"proofs", std::move(proofs)},
  };
  return protocol::canonical_json_text(snapshot) + "\n";
}

[[noreturn]] void name_taken(const fs::path& path) {
  throw InternalError("cannot create " + path.string() + ": " + std::strerror(EEXIST));
}

// The file's bytes, or nothing when it is absent or longer than `cap`.
std::optional<std::string> read_small_file(const fs::path& path, std::uintmax_t cap) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec || size > cap) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return content;
}

// Writes the batch's snapshot and digest file, both on stable storage when
// it returns, and gives the snapshot's `created_at`. A snapshot already
// under the name that holds this very batch (written by a seal that died
// before its commit, whose batch id the rollback freed for this one) is
// adopted with its own time; anything else there fails the seal.
std::int64_t write_snapshot(const fs::path& dir, const SealedBatch& batch, std::int64_t now,
                            std::vector<fs::path>& created) {
  const std::string name = merkle_snapshot_name(batch.batch_id, batch.tree.root);
  const fs::path snapshot_path = dir / name;
  const fs::path digest_path = dir / (name + ".sha256");
  std::int64_t created_at = now;
  std::string snapshot = snapshot_text(batch, now);
  if (create_file_exclusive(snapshot_path, snapshot, FileSync::file)) {
    created.push_back(snapshot_path);
  } else {
    // The time is the one part that differs between two seals of one
    // batch, and it takes at most 20 characters.
    const auto existing = read_small_file(snapshot_path, snapshot.size() + 32);
    if (!existing) name_taken(snapshot_path);
    const auto parsed = protocol::parse_json_text(*existing);
    const auto time = parsed.is_object() ? parsed.find("created_at") : parsed.end();
    if (time == parsed.end() || !time->is_number_integer()) name_taken(snapshot_path);
    created_at = time->get<std::int64_t>();
    snapshot = snapshot_text(batch, created_at);
    if (*existing != snapshot) name_taken(snapshot_path);
    sync_to_storage(snapshot_path);
  }
  const std::string digest = hash_secret(snapshot) + "  " + name + "\n";
  if (create_file_exclusive(digest_path, digest, FileSync::file)) {
    created.push_back(digest_path);
  } else if (file_holds_bytes(digest_path, digest)) {
    sync_to_storage(digest_path);
  } else {
    name_taken(digest_path);
  }
  sync_to_storage(dir);
  return created_at;
}

}  // namespace

std::string merkle_snapshot_name(std::int64_t batch_id, std::string_view root_hash) {
  char id[32];
  std::snprintf(id, sizeof id, "%012lld", static_cast<long long>(batch_id));
  return "merkle-batch-" + std::string(id) + "-" + std::string(root_hash.substr(0, 16)) + ".json";
}

namespace {

constexpr std::string_view kOldestPending =
    "SELECT request_id, event_hash FROM audit_events WHERE merkle_batch_id IS NULL "
    "ORDER BY created_at, request_id LIMIT ?1";
// The events named (found by their key) and the oldest others, in the same
// order: a backlog costs this no more than its limit.
constexpr std::string_view kNamedAndOldestPending =
    "SELECT request_id, event_hash FROM ("
    "  SELECT request_id, event_hash, created_at FROM audit_events "
    "  WHERE merkle_batch_id IS NULL AND request_id IN (SELECT value FROM json_each(?2)) "
    "  UNION SELECT * FROM ("
    "    SELECT request_id, event_hash, created_at FROM audit_events "
    "    WHERE merkle_batch_id IS NULL ORDER BY created_at, request_id LIMIT ?1)) "
    "ORDER BY created_at, request_id";

}  // namespace

std::optional<std::int64_t> RelayStore::seal_batch(Connection& db, std::int64_t limit,
                                                   const std::vector<std::string>& named,
                                                   SealFiles& written) {
  std::vector<PendingAuditEvent> events;
  std::vector<std::string> hashes;
  const std::int64_t oldest = std::max<std::int64_t>(0, limit);
  const auto rows = named.empty()
                        ? db.query(kOldestPending, {oldest})
                        : db.query(kNamedAndOldestPending, {oldest, nlohmann::json(named).dump()});
  for (const auto& row : rows) {
    events.push_back({row.text("request_id"), row.text("event_hash")});
    hashes.push_back(row.text("event_hash"));
  }
  if (events.empty()) return std::nullopt;
  const std::int64_t now = clock().unix_seconds();
  const auto tree = protocol::build_merkle_root_and_proofs(hashes);
  db.execute("INSERT INTO merkle_batches (root_hash, event_count, created_at) VALUES (?1, ?2, ?3)",
             {tree.root, static_cast<std::int64_t>(events.size()), now});
  const std::int64_t id = db.last_insert_rowid();
  for (const auto& e : events) {
    db.execute(
        "UPDATE audit_events SET merkle_batch_id = ?2, merkle_proof_json = ?3 "
        "WHERE request_id = ?1",
        {e.request_id, id,
         protocol::canonical_json_text(proof_json(tree.proofs.find(e.event_hash)->second))});
  }
  if (worm_dir_) {
    written.batch_id = id;
    written.root_hash = tree.root;
    const std::int64_t created_at =
        write_snapshot(*worm_dir_, SealedBatch{id, tree, events}, now, written.paths);
    if (created_at != now) {
      db.execute("UPDATE merkle_batches SET created_at = ?2 WHERE id = ?1", {id, created_at});
    }
  }
  return id;
}

std::optional<std::int64_t> RelayStore::seal_pending_merkle_batch(std::int64_t limit) {
  return seal_pending(limit, {});
}

std::optional<std::int64_t> RelayStore::seal_pending(std::int64_t limit,
                                                     const std::vector<std::string>& named) {
  if (WriteGroup* group = current_group()) {
    // Under a savepoint of the group's transaction, which the group's end
    // commits or not, the files with it.
    SealFiles written;
    try {
      auto id = with_savepoint(group->connection(), [&](Connection& db) {
        return seal_batch(db, limit, named, written);
      });
      group->remove_unless_committed(std::move(written));
      return id;
    } catch (...) {
      if (group->connection().in_transaction()) {
        remove_files(written.paths);  // the group still holds the lock
      } else {
        group->remove_unless_committed(std::move(written));
      }
      throw;
    }
  }
  auto writing = pool_->lease_for_writing();
  Connection& db = *writing.lease;
  Transaction tx(db, TxBegin::immediate);
  std::vector<SealFiles> written(1);
  try {
    auto id = seal_batch(db, limit, named, written.front());
    tx.commit();
    return id;
  } catch (...) {
    end_failed_seals(db, tx, written);
    throw;
  }
}

void RelayStore::remove_files(const std::vector<std::filesystem::path>& paths) noexcept {
  for (const auto& path : paths) ::unlink(path.c_str());
}

void RelayStore::end_failed_seals(Connection& db, Transaction& tx,
                                  std::vector<SealFiles>& seals) noexcept {
  if (db.in_transaction()) {
    // Before the rollback lets the lock go: once it is free, another seal
    // may take the batch id again with the same root, adopt these very
    // files and commit them as its own.
    for (const auto& seal : seals) remove_files(seal.paths);
    tx.rollback();
    return;
  }
  // SQLite ended the transaction itself (a full disk, an I/O error) and let
  // the lock go, so another seal may have adopted the files already. Under
  // the lock again no seal is under way: the files of a batch the database
  // does not hold are nobody's. When the lock cannot be had they stay, for
  // the look for orphans to set aside.
  tx.rollback();
  bool any = false;
  for (const auto& seal : seals) any = any || !seal.paths.empty();
  if (!any) return;
  try {
    Transaction check(db, TxBegin::immediate);
    for (const auto& seal : seals) {
      const auto held =
          db.query_one("SELECT root_hash FROM merkle_batches WHERE id = ?1", {seal.batch_id});
      if (!held || held->text("root_hash") != seal.root_hash) remove_files(seal.paths);
    }
  } catch (...) {
  }
}

namespace {

constexpr std::string_view kSnapshotPrefix = "merkle-batch-";
constexpr std::string_view kSnapshotSuffix = ".json";
constexpr std::size_t kSnapshotIdDigits = 12;
constexpr std::size_t kSnapshotRootChars = 16;

// The batch id and root prefix a snapshot's name gives; nothing for any
// other file.
std::optional<std::pair<std::int64_t, std::string>> snapshot_name_parts(std::string_view name) {
  const std::size_t length =
      kSnapshotPrefix.size() + kSnapshotIdDigits + 1 + kSnapshotRootChars + kSnapshotSuffix.size();
  if (name.size() != length || !name.starts_with(kSnapshotPrefix) ||
      !name.ends_with(kSnapshotSuffix)) {
    return std::nullopt;
  }
  const std::string_view id = name.substr(kSnapshotPrefix.size(), kSnapshotIdDigits);
  if (name[kSnapshotPrefix.size() + kSnapshotIdDigits] != '-') return std::nullopt;
  std::int64_t batch_id = 0;
  for (char c : id) {
    if (c < '0' || c > '9') return std::nullopt;
    batch_id = batch_id * 10 + (c - '0');
  }
  return std::pair(batch_id, std::string(name.substr(kSnapshotPrefix.size() + kSnapshotIdDigits + 1,
                                                     kSnapshotRootChars)));
}

// A free name below the set-aside directory: the file's own, else with a
// counter after it (a batch id can be orphaned more than once).
fs::path free_set_aside_path(const fs::path& aside, const std::string& name) {
  fs::path target = aside / name;
  for (int n = 1; fs::exists(target) || fs::exists(target.string() + ".sha256"); ++n) {
    target = aside / (name + "." + std::to_string(n));
  }
  return target;
}

void set_aside(const fs::path& dir, OrphanSnapshot& orphan) {
  try {
    const fs::path aside = dir / MERKLE_SET_ASIDE_DIR;
    create_private_directories(aside);
    const fs::path target = free_set_aside_path(aside, orphan.file_name);
    fs::rename(dir / orphan.file_name, target);
    // The digest file follows when there is one; a seal that died between
    // the two files left none.
    std::error_code missing;
    const fs::path digest = dir / (orphan.file_name + ".sha256");
    if (fs::exists(digest, missing)) fs::rename(digest, target.string() + ".sha256");
    sync_to_storage(aside);
    sync_to_storage(dir);
    orphan.set_aside = true;
  } catch (const std::exception& e) {
    orphan.failure = e.what();
  }
}

}  // namespace

std::vector<OrphanSnapshot> RelayStore::set_aside_orphan_merkle_snapshots(
    std::int64_t after_batch_id) {
  if (!worm_dir_) return {};
  // Listed before the lock: a seal writing now is not in the list, and one
  // committing now is in the batches read under the lock.
  std::map<std::int64_t, std::vector<std::pair<std::string, std::string>>> snapshots;
  for (const auto& entry : fs::directory_iterator(*worm_dir_)) {
    const std::string name = entry.path().filename().string();
    const auto parts = snapshot_name_parts(name);
    if (!parts || parts->first <= after_batch_id || !entry.is_regular_file()) continue;
    snapshots[parts->first].emplace_back(name, parts->second);
  }
  if (snapshots.empty()) return {};
  // Under the write lock no seal commits a batch or writes its files while
  // the orphans are told apart and moved.
  return transaction(TxBegin::immediate, [&](Connection& db) {
    const std::int64_t last =
        db.query_one("SELECT COALESCE(MAX(id), 0) AS last FROM merkle_batches")->integer("last");
    std::vector<OrphanSnapshot> orphans;
    for (const auto& [batch_id, names] : snapshots) {
      if (batch_id > last) {
        for (const auto& [name, root] : names) {
          orphans.push_back({batch_id, name, SNAPSHOT_BATCH_NOT_HELD, false, {}});
        }
        continue;
      }
      // Within the committed ids only a second snapshot of one id is
      // looked at: reading every batch's root at each start would cost as
      // much as the archive is large.
      if (names.size() < 2) continue;
      const auto held =
          db.query_one("SELECT root_hash FROM merkle_batches WHERE id = ?1", {batch_id});
      for (const auto& [name, root] : names) {
        if (!held) {
          orphans.push_back({batch_id, name, SNAPSHOT_BATCH_NOT_HELD, false, {}});
        } else if (held->text("root_hash").substr(0, kSnapshotRootChars) != root) {
          orphans.push_back({batch_id, name, SNAPSHOT_ROOT_DIFFERS, false, {}});
        }
      }
    }
    // A seal that failed after the listing took its files away again.
    std::erase_if(orphans, [&](const OrphanSnapshot& orphan) {
      std::error_code ec;
      return !fs::exists(*worm_dir_ / orphan.file_name, ec);
    });
    for (auto& orphan : orphans) set_aside(*worm_dir_, orphan);
    return orphans;
  });
}

std::int64_t RelayStore::last_merkle_batch_id() {
  auto lease = connect();
  return lease->query_one("SELECT COALESCE(MAX(id), 0) AS last FROM merkle_batches")
      ->integer("last");
}

bool RelayStore::has_unsealed_audit_events() {
  auto lease = connect();
  return lease
      ->query_one("SELECT 1 AS found FROM audit_events WHERE merkle_batch_id IS NULL LIMIT 1")
      .has_value();
}

}  // namespace tessaron::relay::store
