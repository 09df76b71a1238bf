#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <system_error>
#include <utility>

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

// Files this seal created; removed again unless the batch commits, so a
// rolled-back batch leaves no snapshot claiming its id.
class CreatedFiles {
 public:
  CreatedFiles() = default;
  CreatedFiles(const CreatedFiles&) = delete;
  CreatedFiles& operator=(const CreatedFiles&) = delete;
  ~CreatedFiles() {
    for (const auto& path : paths_) ::unlink(path.c_str());
  }
  void add(fs::path path) { paths_.push_back(std::move(path)); }
  void keep() { paths_.clear(); }
  // Handed on to whoever decides the commit.
  std::vector<fs::path> release() { return std::exchange(paths_, {}); }

 private:
  std::vector<fs::path> paths_;
};

// Writes the batch's snapshot and digest file, both on stable storage when
// it returns, and gives the snapshot's `created_at`. A snapshot already
// under the name that holds this very batch (written by a seal that died
// before its commit, whose batch id the rollback freed for this one) is
// adopted with its own time; anything else there fails the seal.
std::int64_t write_snapshot(const fs::path& dir, const SealedBatch& batch, std::int64_t now,
                            CreatedFiles& created) {
  const std::string name = merkle_snapshot_name(batch.batch_id, batch.tree.root);
  const fs::path snapshot_path = dir / name;
  const fs::path digest_path = dir / (name + ".sha256");
  std::int64_t created_at = now;
  std::string snapshot = snapshot_text(batch, now);
  if (create_file_exclusive(snapshot_path, snapshot, FileSync::file)) {
    created.add(snapshot_path);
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
    created.add(digest_path);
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

std::optional<std::int64_t> RelayStore::seal_pending_merkle_batch(std::int64_t limit) {
  CreatedFiles created;
  auto batch_id =
      transaction(TxBegin::immediate, [&](Connection& db) -> std::optional<std::int64_t> {
        std::vector<PendingAuditEvent> events;
        std::vector<std::string> hashes;
        for (const auto& row : db.query(
                 "SELECT request_id, event_hash FROM audit_events WHERE merkle_batch_id IS NULL "
                 "ORDER BY created_at, request_id LIMIT ?1",
                 {std::max<std::int64_t>(0, limit)})) {
          events.push_back({row.text("request_id"), row.text("event_hash")});
          hashes.push_back(row.text("event_hash"));
        }
        if (events.empty()) return std::nullopt;
        const std::int64_t now = clock().unix_seconds();
        const auto tree = protocol::build_merkle_root_and_proofs(hashes);
        db.execute(
            "INSERT INTO merkle_batches (root_hash, event_count, created_at) VALUES (?1, ?2, ?3)",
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
          const std::int64_t created_at =
              write_snapshot(*worm_dir_, SealedBatch{id, tree, events}, now, created);
          if (created_at != now) {
            db.execute("UPDATE merkle_batches SET created_at = ?2 WHERE id = ?1", {id, created_at});
          }
        }
        return id;
      });
  // Inside a write group the batch is committed (or not) with the group.
  if (WriteGroup* group = current_group()) {
    group->remove_unless_committed(created.release());
  } else {
    created.keep();
  }
  return batch_id;
}

}  // namespace tessaron::relay::store
