#pragma once

// Audit events of chat calls, kept as canonical JSON under their digest and
// sealed into Merkle batches whose roots and inclusion proofs make later
// changes visible; with a write-once directory each batch also leaves a
// snapshot file and a checksum file beside it.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/api/accounts_records.hpp"
#include "protocol/merkle.hpp"
#include "protocol/record.hpp"

namespace tessaron::relay::store {

// The snapshot format tag. Snapshots already written carry it, so it
// stays as it is.
inline constexpr std::string_view MERKLE_SNAPSHOT_FORMAT = "keelwire-relay-merkle-batch-v1";

// The digest an audit document is stored under: of its canonical JSON
// text, the text the row keeps.
std::string audit_event_hash(const nlohmann::json& document);

struct InsertedAuditEvent {
  std::string event_hash;
  // Why the call's billing could not be settled; the event is stored and
  // no money moved.
  std::optional<std::string> settlement_failure;
  // Sealed into a batch in the same commit (insert_and_seal_audit_event).
  bool sealed = false;
};

struct AuditEventRow {
  std::string request_id;
  std::string tenant_id;
  std::string event_hash;
  protocol::JsonObject event;
  std::optional<std::string> channel_id_hash;
  std::optional<std::string> model_alias;
  std::optional<std::int64_t> merkle_batch_id;
  std::optional<std::string> merkle_root;
  // Absent while pending, and when the stored proof does not read as steps.
  std::optional<std::vector<protocol::ProofStep>> merkle_proof;
  std::int64_t created_at = 0;
};

struct PendingAuditEvent {
  std::string request_id;
  std::string event_hash;

  friend bool operator==(const PendingAuditEvent&, const PendingAuditEvent&) = default;
};

struct AuditVerification {
  std::string event_hash;
  std::optional<std::string> merkle_root;
  bool proof_valid = false;
};

struct AdminAuditEventsPage {
  std::int64_t total = 0;
  std::vector<protocol::AdminAuditEventItem> items;
};

// "merkle-batch-", the id in 12 digits, "-", the root's first 16 characters,
// ".json".
std::string merkle_snapshot_name(std::int64_t batch_id, std::string_view root_hash);

// Where snapshots the database never committed are moved, below the
// write-once directory, so the archive keeps only batches the database
// holds.
inline constexpr std::string_view MERKLE_SET_ASIDE_DIR = "set-aside";
inline constexpr std::string_view SNAPSHOT_BATCH_NOT_HELD = "batch_not_held";
inline constexpr std::string_view SNAPSHOT_ROOT_DIFFERS = "root_differs";

// A snapshot found without its batch, and what became of it.
struct OrphanSnapshot {
  std::int64_t batch_id = 0;
  std::string file_name;
  // SNAPSHOT_BATCH_NOT_HELD (no such batch committed) or
  // SNAPSHOT_ROOT_DIFFERS (the batch committed has another root).
  std::string_view reason;
  // Moved below MERKLE_SET_ASIDE_DIR, its digest file with it; when false,
  // `failure` holds the system's words and the file is where it was.
  bool set_aside = false;
  std::string failure;
};

// True only when root and proof are present, the proof reads as steps
// ({"hash", "side"} objects) and leads from the event digest to the root,
// compared as text. Anything malformed is false, never an error.
bool verified_merkle_event(std::string_view event_hash, std::optional<std::string_view> root,
                           std::optional<std::string_view> proof_json);

}  // namespace tessaron::relay::store
