/*
 * Plain value types that carry audit, signing key, archive and model detection data between the
 * store and its callers, with fixed refusal texts beside them. The types hold no logic and check
 * nothing, so whoever fills one must keep its fields consistent. Numbers start at zero and texts
 * empty, while optional members start absent, which keeps "not recorded" apart from a real zero or
 * empty text. Some types wrap others: a page holds event rows, and an archive file holds its index
 * item next to the stored bytes.
 */
#pragma once

// Rows of the operator audit trail, the report signing key registry, the
// team report archive index and model detection results and schedules.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/record.hpp"

namespace tessaron::relay::store {

inline constexpr std::string_view WORM_NOT_CONFIGURED = "audit WORM storage is not configured";
inline constexpr std::string_view INVALID_WORM_ARCHIVE_PATH = "invalid audit WORM archive path";
inline constexpr std::string_view TEAM_ARCHIVE_INTEGRITY_FAILED =
    "team audit archive integrity check failed";
inline constexpr std::string_view DETECTION_SCHEDULE_NOT_PERSISTED =
    "model detection schedule was not persisted";

struct OperatorAuditEventRow {
  std::int64_t id = 0;
  std::string event_type;
  std::string actor_hash;
  std::string source_hash;
  std::string target_type;
  std::string target_id_hash;
  protocol::JsonObject metadata;
  std::string event_hash;
  std::int64_t created_at = 0;
};

// An operator event to write in the transaction of the change it records.
struct OperatorAuditNote {
  std::string event_type;
  // Actor, source and target id have `_hash` counterparts in OperatorAuditEventRow, so the two
  // types cannot be copied field by field. The note also has no id, event hash or creation time.
  std::string actor;
  std::string source;
  std::string target_type;
  std::string target_id;
  protocol::JsonObject metadata;
};

struct OperatorAuditPage {
  // Every matching event, not only this page's.
  std::int64_t count = 0;
  // Can be shorter than `count`: 120 matches read 50 at a time give a count of 120 and 50 items
  // here.
  std::vector<OperatorAuditEventRow> items;
};

struct ReportSigningKeyRow {
  std::string key_id;
  std::string public_key;
  std::string status;
  std::int64_t first_seen_at = 0;
  std::int64_t last_seen_at = 0;
  std::optional<std::int64_t> retired_at;
  std::optional<std::int64_t> revoked_at;
};

struct TeamAuditArchiveItem {
  std::string archive_id;
  std::string scope_type;
  std::optional<std::string> project_id;
  std::string report_sha256;
  std::string object_sha256;
  std::string signature_key_id;
  std::int64_t report_size_bytes = 0;
  std::int64_t created_at = 0;
  std::int64_t retained_until = 0;
};

struct TeamAuditArchiveFile {
  TeamAuditArchiveItem item;
  // The archive file exactly as stored, final line feed included.
  std::string bytes;
};

struct ModelDetectionResultRow {
  std::int64_t id = 0;
  std::string catalog_model_code;
  std::string requested_model;
  std::string status;
  protocol::JsonObject result;
  std::string target_base_url_hash;
  std::string api_key_hash;
  std::string checked_at;
  std::int64_t created_at = 0;
};

struct ModelDetectionScheduleFields {
  std::string target_base_url{};
  std::string target_base_url_hash{};
  std::string requested_model{};
  std::string api_key_ciphertext{};
  std::string api_key_nonce{};
  std::string api_key_hash{};
  std::int64_t interval_minutes = 0;
  // A caller that sets no timeout gets 30 here, while a ModelDetectionScheduleRow starts at 0
  // until it is filled.
  double timeout_seconds = 30;
  std::string status{"active"};
};

struct ModelDetectionScheduleRow {
  std::string catalog_model_code;
  std::string target_base_url;
  std::string target_base_url_hash;
  std::string requested_model;
  std::string api_key_ciphertext;
  std::string api_key_nonce;
  std::string api_key_hash;
  std::int64_t interval_minutes = 0;
  double timeout_seconds = 0;
  std::string status;
  // Absent is not the same as 0, which would be a time in the distant past.
  std::optional<std::int64_t> next_run_at;
  std::optional<std::int64_t> last_run_at;
  std::optional<std::string> last_status;
  std::optional<std::string> last_error_code;
  std::optional<std::int64_t> lease_until;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
};

}  // namespace tessaron::relay::store
