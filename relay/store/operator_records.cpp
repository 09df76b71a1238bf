// The operator audit trail, the report signing key registry, the archive of
// signed team reports in the write-once directory, and model detection
// results and schedules.

#include "relay/store/operator_records.hpp"

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>

#include "protocol/bytes.hpp"
#include "protocol/encoding.hpp"
#include "protocol/json_text.hpp"
#include "protocol/mac.hpp"
#include "relay/store/relay_store.hpp"
#include "relay/store/row_reading.hpp"
#include "relay/store/secrets.hpp"
#include "relay/store/write_once.hpp"

namespace tessaron::relay::store {

namespace {

constexpr std::size_t OPERATION_ID_RANDOM_BYTES = 10;
constexpr std::size_t ARCHIVE_ID_RANDOM_BYTES = 12;
constexpr std::int64_t SECONDS_PER_DAY = 86400;
// Floor for a claimed lease: claim_schedule raises a shorter, zero or negative request to this, so
// a claim is not already expired at the moment it is made.
constexpr std::int64_t MIN_LEASE_SECONDS = 30;

// Zero and negative limits become 1, not an empty page, and large ones are cut to `most`: with 20
// as the most, 0 gives 1 and 500 gives 20.
std::int64_t clamp_limit(std::int64_t limit, std::int64_t most) {
  return std::clamp<std::int64_t>(limit, 1, most);
}

// a + b * c, or `error` as a ValueError when it leaves 64 bits.
std::int64_t checked_offset(std::int64_t a, std::int64_t b, std::int64_t c, StoreRefusal error) {
  std::int64_t product = 0;
  std::int64_t sum = 0;
  // The product is tested first and the `||` stops there, so a wrapped product never reaches the
  // sum. For 1700000000 + 30 * 86400 the product is 2592000 and the result 1702592000.
  if (__builtin_mul_overflow(b, c, &product) || __builtin_add_overflow(a, product, &sum)) {
    throw ValueError(error);
  }
  return sum;
}

// Folds an empty filter into a missing one. Both then reach the queries as NULL, which their "?n
// IS NULL OR ..." tests read as no filter.
std::optional<std::string> non_empty(std::optional<std::string_view> text) {
  if (!text || text->empty()) return std::nullopt;
  return std::string(*text);
}

// Stored documents are the store's own canonical text.
protocol::JsonObject stored_document(const std::string& text) {
  return protocol::JsonObject(protocol::parse_json_text(text));
}

// Has the shape the column tables expect of a custom reader, a row and a column name, so that JSON
// columns are parsed while the row is being read.
protocol::JsonObject stored_document_column(const Row& r, std::string_view name) {
  return stored_document(r.text(name));
}

// --- Operator audit ---

const TableColumns kOperatorEventColumns{
    column("id", &OperatorAuditEventRow::id),
    column("event_type", &OperatorAuditEventRow::event_type),
    column("actor_hash", &OperatorAuditEventRow::actor_hash),
    column("source_hash", &OperatorAuditEventRow::source_hash),
    column("target_type", &OperatorAuditEventRow::target_type),
    column("target_id_hash", &OperatorAuditEventRow::target_id_hash),
    column("metadata_json", &OperatorAuditEventRow::metadata, stored_document_column),
    column("event_hash", &OperatorAuditEventRow::event_hash),
    column("created_at", &OperatorAuditEventRow::created_at),
};

// Reads through the same table that writes the SELECT list, so a query whose rows come here has to
// select the columns of kOperatorEventColumns.list().
OperatorAuditEventRow operator_event_row(const Row& r) { return kOperatorEventColumns.read(r); }

// --- Report signing keys ---

const TableColumns kReportKeyColumns{
    column("key_id", &ReportSigningKeyRow::key_id),
    column("public_key", &ReportSigningKeyRow::public_key),
    column("status", &ReportSigningKeyRow::status),
    column("first_seen_at", &ReportSigningKeyRow::first_seen_at),
    column("last_seen_at", &ReportSigningKeyRow::last_seen_at),
    column("retired_at", &ReportSigningKeyRow::retired_at),
    column("revoked_at", &ReportSigningKeyRow::revoked_at),
};

ReportSigningKeyRow report_key_row(const Row& r) { return kReportKeyColumns.read(r); }

// --- Team report archives ---

const TableColumns kArchiveColumns{
    column("archive_id", &TeamAuditArchiveItem::archive_id),
    column("scope_type", &TeamAuditArchiveItem::scope_type),
    column("project_id", &TeamAuditArchiveItem::project_id),
    column("report_sha256", &TeamAuditArchiveItem::report_sha256),
    column("object_sha256", &TeamAuditArchiveItem::object_sha256),
    column("signature_key_id", &TeamAuditArchiveItem::signature_key_id),
    column("report_size_bytes", &TeamAuditArchiveItem::report_size_bytes),
    column("created_at", &TeamAuditArchiveItem::created_at),
    column("retained_until", &TeamAuditArchiveItem::retained_until),
};

// The item carries neither the owning team's hash nor the file's place on disk.
// read_team_audit_archive needs the latter and adds relative_path to its SELECT by hand.
TeamAuditArchiveItem archive_item(const Row& r) { return kArchiveColumns.read(r); }

// "team-reports/YYYY/MM/{archive id}.json" by the UTC date of the time.
std::string archive_relative_path(std::int64_t unix_seconds, std::string_view archive_id) {
  const time_t t = static_cast<time_t>(unix_seconds);
  struct tm utc {};
  // gmtime_r gives null when the year does not fit its int field. Failing here stops the archive
  // before any directory or file is made.
  if (::gmtime_r(&t, &utc) == nullptr) throw InternalError("archive time has no calendar date");
  char date[32];
  // tm_year counts from 1900 and tm_mon from 0. For 1700000000 they are 123 and 10, which gives
  // "2023/11". The buffer holds two ints of full width with the slash and the terminator.
  std::snprintf(date, sizeof date, "%04d/%02d", utc.tm_year + 1900, utc.tm_mon + 1);
  return "team-reports/" + std::string(date) + "/" + std::string(archive_id) + ".json";
}

// Exclusive creation that treats a taken name as the failure it is here:
// an archive never lands on an existing file. Only the bytes are synced:
// the caller syncs the shared directory once for both files.
void write_archive_file(const std::filesystem::path& path, std::string_view bytes) {
  // A false return means the name was taken, so the message is built from EEXIST itself and does
  // not depend on what errno holds by then.
  if (!create_file_exclusive(path, bytes, FileSync::file)) {
    throw InternalError("cannot create " + path.string() + ": " + std::strerror(EEXIST));
  }
}

std::string read_whole_file(const std::filesystem::path& path) {
  // The bytes are hashed and compared with the stored digest, so they must come back exactly as
  // written, with no translation of line ends.
  std::ifstream in(path, std::ios::binary);
  if (!in) throw InternalError("cannot open " + path.string() + ": " + std::strerror(errno));
  // The extra parentheses round the first iterator are needed: without them the line would declare
  // a function named `bytes` instead of reading the file.
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw InternalError("cannot read " + path.string() + ": " + std::strerror(errno));
  return bytes;
}

// --- Model detection ---

const TableColumns kResultColumns{
    column("id", &ModelDetectionResultRow::id),
    column("catalog_model_code", &ModelDetectionResultRow::catalog_model_code),
    column("requested_model", &ModelDetectionResultRow::requested_model),
    column("status", &ModelDetectionResultRow::status),
    column("result_json", &ModelDetectionResultRow::result, stored_document_column),
    column("target_base_url_hash", &ModelDetectionResultRow::target_base_url_hash),
    column("api_key_hash", &ModelDetectionResultRow::api_key_hash),
    column("checked_at", &ModelDetectionResultRow::checked_at),
    column("created_at", &ModelDetectionResultRow::created_at),
};

ModelDetectionResultRow result_row(const Row& r) { return kResultColumns.read(r); }

// A member of the result document as text: a string as it is, nothing for
// a missing or null member, any other value as its JSON text.
std::string member_text(const nlohmann::ordered_json& document, const char* key) {
  // A document that is not an object reads as if each member were missing, so
  // insert_model_detection_result refuses it through its ordinary checks.
  if (!document.is_object()) return {};
  const auto it = document.find(key);
  if (it == document.end() || it->is_null()) return {};
  if (it->is_string()) return it->get<std::string>();
  // A number therefore counts as present: a requested_model of 42 becomes "42" and passes the test
  // for empty text, while a status of true becomes "true" and is refused.
  return protocol::compact_json_text(*it);
}

// This one table supplies both the SELECT list and the reading of each row, so the two cannot
// drift apart. The INSERT in upsert_model_detection_schedule names its columns separately and has
// to be changed along with it.
const TableColumns kScheduleColumns{
    column("catalog_model_code", &ModelDetectionScheduleRow::catalog_model_code),
    column("target_base_url", &ModelDetectionScheduleRow::target_base_url),
    column("target_base_url_hash", &ModelDetectionScheduleRow::target_base_url_hash),
    column("requested_model", &ModelDetectionScheduleRow::requested_model),
    column("api_key_ciphertext", &ModelDetectionScheduleRow::api_key_ciphertext),
    column("api_key_nonce", &ModelDetectionScheduleRow::api_key_nonce),
    column("api_key_hash", &ModelDetectionScheduleRow::api_key_hash),
    column("interval_minutes", &ModelDetectionScheduleRow::interval_minutes),
    column("timeout_seconds", &ModelDetectionScheduleRow::timeout_seconds),
    column("status", &ModelDetectionScheduleRow::status),
    column("next_run_at", &ModelDetectionScheduleRow::next_run_at),
    column("last_run_at", &ModelDetectionScheduleRow::last_run_at),
    column("last_status", &ModelDetectionScheduleRow::last_status),
    column("last_error_code", &ModelDetectionScheduleRow::last_error_code),
    column("lease_until", &ModelDetectionScheduleRow::lease_until),
    column("created_at", &ModelDetectionScheduleRow::created_at),
    column("updated_at", &ModelDetectionScheduleRow::updated_at),
};

ModelDetectionScheduleRow schedule_row(const Row& r) { return kScheduleColumns.read(r); }

// Takes the connection instead of opening one, so that claim, upsert and completion can read the
// row inside their own transaction and see what they have just written.
std::optional<ModelDetectionScheduleRow> read_schedule(Connection& db, std::string_view code) {
  static const std::string sql = "SELECT " + kScheduleColumns.list() +
                                 " FROM model_detection_schedules WHERE catalog_model_code = ?1";
  return first_row(db, sql, {code}, schedule_row);
}

// Minutes become seconds with the overflow check applied: 15 minutes after 1700000000 is
// 1700000900. An interval too large for 64 bits is refused instead of wrapping into the past.
std::int64_t next_run_after(std::int64_t at, std::int64_t interval_minutes) {
  return checked_offset(at, interval_minutes, 60, StoreRefusal::ScheduleTimeOutOfRange);
}

// One conditional UPDATE takes the lease: of two claimers exactly one
// changes the row. `condition` is fixed text; ?1 is the code, ?2 the lease
// end and ?3 the time.
std::optional<ModelDetectionScheduleRow> claim_schedule(RelayStore& store, std::string_view code,
                                                        std::int64_t at, std::int64_t lease_seconds,
                                                        std::string_view condition) {
  // With a factor of 1 this is only a checked addition. A request for 5 seconds gives a lease of
  // 30, one for 300 gives 300.
  const std::int64_t lease_until = checked_offset(at, std::max(MIN_LEASE_SECONDS, lease_seconds), 1,
                                                  StoreRefusal::ScheduleTimeOutOfRange);
  // A lease that ends exactly at the claim time already counts as free. A run that dies without
  // completing therefore blocks its schedule only until its lease runs out. The text is built on
  // each call because the condition differs between the two callers.
  const std::string sql =
      "UPDATE model_detection_schedules SET lease_until = ?2, updated_at = ?3 "
      "WHERE catalog_model_code = ?1 AND (lease_until IS NULL OR lease_until <= ?3)" +
      std::string(condition);
  return store.transaction(TxBegin::lazy,
                           [&](Connection& db) -> std::optional<ModelDetectionScheduleRow> {
                             // No change can mean an unknown code, a lease still running or a
                             // failed extra condition; the caller gets the same empty answer for
                             // all three. next_run_at is left alone, so until completion moves it
                             // only the lease keeps a claimed schedule off the due list.
                             if (db.execute(sql, {code, lease_until, at}) != 1) return std::nullopt;
                             // Read in the same transaction as the UPDATE, so the row handed back
                             // shows the lease just taken and the settings that go with it.
                             return read_schedule(db, code);
                           });
}

}  // namespace

// The form for an event that stands alone: it packs the arguments into a note and opens a
// transaction of its own. Code that already has a transaction open uses
// insert_operator_audit_event_in, so that the event commits or rolls back with the work it
// records.
OperatorAuditEventRow RelayStore::insert_operator_audit_event(
    std::string_view event_type, std::string_view actor, std::string_view source,
    std::string_view target_type, std::string_view target_id,
    const protocol::JsonObject& metadata) {
  const OperatorAuditNote note{std::string(event_type), std::string(actor),
                               std::string(source),     std::string(target_type),
                               std::string(target_id),  metadata};
  return transaction(TxBegin::lazy,
                     [&](Connection& db) { return insert_operator_audit_event_in(db, note); });
}

// Hashes the actor, source and target id, computes a hash over the event's whole body and writes
// both. The note carries these three in plain form; hashing them beforehand would store a hash of
// a hash, which the target filter of operator_audit_events would not find.
OperatorAuditEventRow RelayStore::insert_operator_audit_event_in(Connection& db,
                                                                 const OperatorAuditNote& note) {
  // A copy, so the operation id added below goes into the stored event without changing the
  // caller's note.
  nlohmann::json stored = note.metadata.get();
  // Null metadata is accepted as an empty object. An array or a plain value is refused, since an
  // operation id could not be added to it as a member.
  if (stored.is_null()) stored = nlohmann::json::object();
  if (!stored.is_object()) throw InternalError("operator audit metadata is not an object");
  // An id supplied by the caller is kept, which lets several events share one operation. Otherwise
  // the event gets a random id of its own.
  if (!stored.contains("operation_id")) {
    stored["operation_id"] = "op_" + random_->base64url(OPERATION_ID_RANDOM_BYTES);
  }
  // Read once, because the same time goes into the hashed body and into the created_at column. Two
  // readings could differ and leave a hash that does not match its row.
  const std::int64_t now = clock_->unix_seconds();
  // This is what the event hash covers. Changing a member's name, form or presence changes the
  // hash of new events, so anything that recomputes hashes from rows must follow. Metadata goes in
  // as given; only the actor, source and target id are hashed.
  nlohmann::json body = {
      {"event_type", note.event_type},
      {"actor_hash", hash_secret(note.actor)},
      {"source_hash", hash_secret(note.source)},
      {"target_type", note.target_type},
      {"target_id_hash", hash_secret(note.target_id)},
      {"metadata", stored},
      {"created_at", now},
  };
  // The hashes are taken from the body instead of being computed again, so the columns and the
  // hashed text agree. The id stays 0 until the insert has assigned one, which is also why it
  // cannot be part of the event hash.
  OperatorAuditEventRow row{
      .id = 0,
      .event_type = note.event_type,
      .actor_hash = body["actor_hash"].get<std::string>(),
      .source_hash = body["source_hash"].get<std::string>(),
      .target_type = note.target_type,
      .target_id_hash = body["target_id_hash"].get<std::string>(),
      .metadata = {},
      .event_hash = event_hash(body),
      .created_at = now,
  };
  const std::string metadata_json = protocol::canonical_json_text(stored);
  // Without RETURNING: SQLite keeps a RETURNING statement's rows in a
  // temporary table of their own, whose page cache cost more than the
  // insert. The row is what was written, its metadata read back as a read
  // gives it.
  static const std::string sql =
      "INSERT INTO operator_audit_events (event_type, actor_hash, source_hash, target_type, "
      "target_id_hash, metadata_json, event_hash, created_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)";
  db.execute(sql, {row.event_type, row.actor_hash, row.source_hash, row.target_type,
                   row.target_id_hash, metadata_json, row.event_hash, now});
  // SQLite keeps this value per connection and each insert into a rowid table replaces it, so it
  // has to be read before anything else is inserted on `db`.
  row.id = db.last_insert_rowid();
  row.metadata = stored_document(metadata_json);
  return row;
}

// Callers pass the plain target id, which is hashed here to match the stored column. The count and
// the page share one filter, so the count is the total over all pages, not the number of items
// returned.
OperatorAuditPage RelayStore::operator_audit_events(std::optional<std::string_view> target_type,
                                                    std::optional<std::string_view> target_id,
                                                    std::int64_t limit, std::int64_t offset) {
  static constexpr std::string_view filter =
      " FROM operator_audit_events WHERE (?1 IS NULL OR target_type = ?1) "
      "AND (?2 IS NULL OR target_id_hash = ?2)";
  static const std::string count_sql = "SELECT COUNT(*) AS n" + std::string(filter);
  static const std::string page_sql = "SELECT " + kOperatorEventColumns.list() +
                                      std::string(filter) +
                                      " ORDER BY created_at DESC, id DESC LIMIT ?3 OFFSET ?4";
  const Value type = non_empty(target_type);
  // The test for empty text comes before the hashing: once hashed, an empty filter could no longer
  // be told from a real id and would not mean "no filter".
  const Value id_hash = target_id && !target_id->empty() ? Value(hash_secret(*target_id)) : Value();
  auto lease = connect();
  OperatorAuditPage page;
  // COUNT(*) without GROUP BY gives one row even when nothing matches, so the result can be
  // dereferenced without a test.
  page.count = lease->query_one(count_sql, {type, id_hash})->integer("n");
  // SQLite takes a negative LIMIT as no limit at all. Raising it to 0 turns -1 into an empty page
  // instead of the whole table. A limit of 25 with an offset of 50 returns the 51st to the 75th
  // newest events.
  lease->for_each(page_sql,
                  std::vector<Value>{type, id_hash, std::max<std::int64_t>(0, limit),
                                     std::max<std::int64_t>(0, offset)},
                  [&](const Row& r) { page.items.push_back(operator_event_row(r)); });
  return page;
}

// Makes the given key the active one and retires whichever was active before. With A active,
// registering B retires A and inserts B; registering A again retires B and revives A's old row
// with its first_seen_at intact.
void RelayStore::register_report_signing_key(std::string_view key_id, std::string_view public_key) {
  const std::int64_t now = clock_->unix_seconds();
  static const std::string read_sql =
      "SELECT " + kReportKeyColumns.list() + " FROM report_signing_keys WHERE key_id = ?1";
  // The transaction is immediate so that no other writer can revoke or replace a key between the
  // checks on the stored row and the updates that rely on them.
  transaction(TxBegin::immediate, [&](Connection& db) {
    const auto stored = db.query_one(read_sql, {key_id});
    if (stored) {
      const auto key = report_key_row(*stored);
      // Both refusals come before any update, so a rejected registration leaves the current active
      // key in place. Revocation is final here, and a key id stays bound to the public key it was
      // first stored with.
      if (key.status == "revoked") throw ValueError(StoreRefusal::ReportKeyRevoked);
      if (!protocol::constant_time_equals(key.public_key, public_key)) {
        throw ValueError(StoreRefusal::ReportKeyConflict);
      }
    }
    // The key being registered is excluded, so registering the active key again only moves its
    // last_seen_at. For the others, last_seen_at becomes the moment they were replaced.
    db.execute(
        "UPDATE report_signing_keys SET status = 'retired', "
        "retired_at = COALESCE(retired_at, ?2), last_seen_at = ?2 "
        "WHERE status = 'active' AND key_id <> ?1",
        {key_id, now});
    if (stored) {
      // Clearing retired_at matters for the next change of key: the COALESCE above keeps an
      // existing time, so a leftover one would hide when the key was retired again.
      db.execute(
          "UPDATE report_signing_keys SET status = 'active', last_seen_at = ?2, "
          "retired_at = NULL WHERE key_id = ?1",
          {key_id, now});
    } else {
      db.execute(
          "INSERT INTO report_signing_keys (key_id, public_key, status, first_seen_at, "
          "last_seen_at, retired_at, revoked_at) VALUES (?1, ?2, 'active', ?3, ?3, NULL, NULL)",
          {key_id, public_key, now});
    }
  });
}

// Only a key that is no longer active can be revoked, so another one has to be registered first.
// An unknown key id is an error, not a silent success.
void RelayStore::revoke_report_signing_key(std::string_view key_id) {
  const std::int64_t now = clock_->unix_seconds();
  transaction(TxBegin::immediate, [&](Connection& db) {
    const auto stored =
        db.query_one("SELECT status FROM report_signing_keys WHERE key_id = ?1", {key_id});
    if (!stored) throw NotFoundError(std::string(key_id));
    const auto& status = stored->text("status");
    if (status == "active") throw ValueError(StoreRefusal::ActiveReportKeyNotRevocable);
    // Revoking twice succeeds without a write, which keeps the time of the first revocation.
    if (status == "revoked") return;
    db.execute(
        "UPDATE report_signing_keys SET status = 'revoked', revoked_at = ?2 WHERE key_id = ?1",
        {key_id, now});
  });
}

// Lists the active key first, then the retired ones, then the rest, each group by latest use. The
// key id settles equal times, so the order is stable between calls.
std::vector<ReportSigningKeyRow> RelayStore::report_signing_keys() {
  static const std::string sql =
      "SELECT " + kReportKeyColumns.list() +
      " FROM report_signing_keys ORDER BY CASE status WHEN 'active' THEN 0 "
      "WHEN 'retired' THEN 1 ELSE 2 END, last_seen_at DESC, key_id";
  std::vector<ReportSigningKeyRow> keys;
  auto lease = connect();
  lease->for_each(sql, {}, [&](const Row& r) { keys.push_back(report_key_row(r)); });
  return keys;
}

// Writes the report and a digest file beside it, then records both in one row. A failure on the
// way can leave files without a row, but not a row whose files were never written. `report_sha256`
// is stored as the caller gives it, while object_sha256 is computed here from the bytes of the
// file.
TeamAuditArchiveItem RelayStore::archive_team_audit_report(std::string_view team_id_hash,
                                                           std::optional<std::string> project_id,
                                                           const protocol::JsonObject& report,
                                                           std::string_view report_sha256,
                                                           std::string_view signature_key_id,
                                                           std::int64_t retention_days) {
  if (!worm_dir_) throw InternalError(StoreRefusal::WormNotConfigured);
  const std::int64_t now = clock_->unix_seconds();
  // Retention is at least one day: 0 or a negative number gives now + 86400. A period that
  // overflows is refused here, before anything reaches the disk.
  const std::int64_t retained_until =
      checked_offset(now, std::max<std::int64_t>(1, retention_days), SECONDS_PER_DAY,
                     StoreRefusal::ArchiveRetentionOutOfRange);
  // An empty project id counts as none. Without this the archive would get the scope "project"
  // with an empty id instead of the scope "team" with NULL.
  if (project_id && project_id->empty()) project_id.reset();
  // One id names both the row and the file. Should it ever repeat within a month's directory, the
  // exclusive creation fails and the earlier archive is left untouched.
  const std::string archive_id = "tra_" + random_->hex(ARCHIVE_ID_RANDOM_BYTES);
  const std::string relative_path = archive_relative_path(now, archive_id);
  const std::filesystem::path target = *worm_dir_ / relative_path;
  // Checked before anything is created, so a link that leads out of the
  // directory never gets a directory made at its far end.
  if (!path_is_inside(*worm_dir_, target)) {
    throw InternalError(StoreRefusal::InvalidWormArchivePath);
  }
  create_private_directories(target.parent_path());

  // The closing newline belongs to the object: it is counted in report_size_bytes and covered by
  // object_sha256. Dropping it on writing or reading would make the integrity check fail.
  const std::string bytes = protocol::canonical_json_text(report.get()) + "\n";
  const std::string object_sha256 = protocol::sha256_hex(protocol::as_byte_view(bytes));
  write_archive_file(target, bytes);
  std::filesystem::path digest_path = target;
  // The += joins text to the file name without a separator, giving "{archive id}.json.sha256",
  // where /= would make a path below the report file.
  digest_path += ".sha256";
  // Hash, two spaces and the bare file name form the line that sha256sum -c reads, so a report can
  // be checked from within its directory without the database.
  write_archive_file(digest_path, object_sha256 + "  " + target.filename().string() + "\n");
  // Both names must survive a crash before the row that points at them is
  // committed; one sync of their directory covers both.
  sync_to_storage(target.parent_path());

  TeamAuditArchiveItem item{
      .archive_id = archive_id,
      .scope_type = project_id ? "project" : "team",
      .project_id = project_id,
      .report_sha256 = std::string(report_sha256),
      .object_sha256 = object_sha256,
      .signature_key_id = std::string(signature_key_id),
      .report_size_bytes = static_cast<std::int64_t>(bytes.size()),
      .created_at = now,
      .retained_until = retained_until,
  };
  // The row comes last, once the files are on storage. It also keeps relative_path and the team's
  // hash, which the returned item leaves out; reading the archive back depends on both.
  transaction(TxBegin::lazy, [&](Connection& db) {
    db.execute(
        "INSERT INTO team_audit_archives (archive_id, team_id_hash, scope_type, project_id, "
        "report_sha256, object_sha256, signature_key_id, report_size_bytes, relative_path, "
        "created_at, retained_until) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)",
        {item.archive_id, team_id_hash, item.scope_type, item.project_id, item.report_sha256,
         item.object_sha256, item.signature_key_id, item.report_size_bytes, relative_path,
         item.created_at, item.retained_until});
  });
  return item;
}

// Without a project id this lists all of the team's archives, those of single projects included.
// With one, the team-wide archives drop out, because their project_id is NULL and equals nothing.
// The limit is held between 1 and 100.
std::vector<TeamAuditArchiveItem> RelayStore::team_audit_archives(
    std::string_view team_id_hash, std::optional<std::string_view> project_id, std::int64_t limit) {
  // Archives of one second keep their insertion order through the rowid.
  static const std::string sql = "SELECT " + kArchiveColumns.list() +
                                 " FROM team_audit_archives WHERE team_id_hash = ?1 "
                                 "AND (?2 IS NULL OR project_id = ?2) "
                                 "ORDER BY created_at DESC, rowid DESC LIMIT ?3";
  std::vector<TeamAuditArchiveItem> items;
  auto lease = connect();
  lease->for_each(sql,
                  std::vector<Value>{team_id_hash, non_empty(project_id), clamp_limit(limit, 100)},
                  [&](const Row& r) { items.push_back(archive_item(r)); });
  return items;
}

// Finds the row, reads the file it points at and returns the bytes only if they still match the
// digest stored in the row. The .sha256 file on disk is not consulted.
TeamAuditArchiveFile RelayStore::read_team_audit_archive(std::string_view team_id_hash,
                                                         std::string_view archive_id) {
  if (!worm_dir_) throw InternalError(StoreRefusal::WormNotConfigured);
  static const std::string sql = "SELECT " + kArchiveColumns.list() +
                                 ", relative_path FROM team_audit_archives "
                                 "WHERE archive_id = ?1 AND team_id_hash = ?2";
  // The team is part of the lookup, so an archive of another team gives the same NotFoundError as
  // an id that does not exist.
  const auto row = connect()->query_one(sql, {archive_id, team_id_hash});
  if (!row) throw NotFoundError(std::string(archive_id));
  const std::filesystem::path path = *worm_dir_ / row->text("relative_path");
  // Joining paths with / drops the left side when the right one is absolute, and ".." can climb
  // out of the directory. The joined path is therefore tested before the file is opened.
  if (!path_is_inside(*worm_dir_, path)) throw ValueError(StoreRefusal::InvalidTeamArchivePath);
  TeamAuditArchiveFile file{.item = archive_item(*row), .bytes = read_whole_file(path)};
  // The digest covers the file exactly as stored, closing newline included, so a changed,
  // shortened or extended file is refused and none of its bytes are returned.
  if (!protocol::constant_time_equals(protocol::sha256_hex(protocol::as_byte_view(file.bytes)),
                                      file.item.object_sha256)) {
    throw ValueError(StoreRefusal::TeamArchiveIntegrityFailed);
  }
  return file;
}

// Copies the model, status and check time out of the document into columns and stores the whole
// document beside them. checked_at is the document's own claim; created_at comes from the store's
// clock and is what the histories sort by.
ModelDetectionResultRow RelayStore::insert_model_detection_result(
    std::string_view catalog_model_code, const protocol::JsonObject& result,
    std::string_view target_base_url_hash, std::string_view api_key_hash) {
  const auto& document = result.get();
  const std::string requested_model = member_text(document, "requested_model");
  const std::string status = member_text(document, "status");
  const std::string checked_at = member_text(document, "checked_at");
  // Only a finished verdict is accepted. "error", which complete_model_detection_schedule allows
  // as the outcome of a run, has no place among the results.
  if (catalog_model_code.empty() || requested_model.empty() ||
      (status != "passed" && status != "failed")) {
    throw ValueError(StoreRefusal::InvalidDetectionResult);
  }
  if (checked_at.empty()) throw ValueError(StoreRefusal::DetectionResultMissingCheckedAt);
  static const std::string sql =
      "INSERT INTO model_detection_results (catalog_model_code, requested_model, status, "
      "result_json, target_base_url_hash, api_key_hash, checked_at, created_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) RETURNING " +
      kResultColumns.list();
  const std::string result_json = protocol::canonical_json_text(document);
  const std::int64_t now = clock_->unix_seconds();
  // The INSERT either throws or returns its one row through RETURNING, so the optional is
  // dereferenced without a test.
  return result_row(*transaction(TxBegin::lazy, [&](Connection& db) {
    return db.query_one(sql, {catalog_model_code, requested_model, status, result_json,
                              target_base_url_hash, api_key_hash, checked_at, now});
  }));
}

// Newest first, with the id settling results of the same second. The limit is held between 1 and
// 20.
std::vector<ModelDetectionResultRow> RelayStore::model_detection_history(
    std::string_view catalog_model_code, std::int64_t limit) {
  static const std::string sql = "SELECT " + kResultColumns.list() +
                                 " FROM model_detection_results WHERE catalog_model_code = ?1 "
                                 "ORDER BY created_at DESC, id DESC LIMIT ?2";
  std::vector<ModelDetectionResultRow> rows;
  auto lease = connect();
  lease->for_each(sql, std::vector<Value>{catalog_model_code, clamp_limit(limit, 20)},
                  [&](const Row& r) { rows.push_back(result_row(r)); });
  return rows;
}

std::map<std::string, protocol::JsonObject> RelayStore::latest_model_detection_results() {
  std::map<std::string, protocol::JsonObject> latest;
  auto lease = connect();
  // Numbers the results of each model from the newest and keeps number 1. If ids 7 and 8 were both
  // created at second 100, id 8 wins. A model without results has no entry in the map.
  lease->for_each(
      "SELECT catalog_model_code, result_json FROM ("
      "  SELECT catalog_model_code, result_json, ROW_NUMBER() OVER ("
      "    PARTITION BY catalog_model_code ORDER BY created_at DESC, id DESC) AS newest"
      "  FROM model_detection_results) WHERE newest = 1",
      {}, [&](const Row& r) {
        latest.emplace(r.text("catalog_model_code"), stored_document(r.text("result_json")));
      });
  return latest;
}

// Creates or replaces a model's schedule, unless a run holds its lease. A replacement keeps
// created_at and the last run's time, status and error code, because the UPDATE branch does not
// name them.
ModelDetectionScheduleRow RelayStore::upsert_model_detection_schedule(
    std::string_view catalog_model_code, const ModelDetectionScheduleFields& f) {
  if (f.status != "active" && f.status != "paused") {
    throw ValueError(StoreRefusal::InvalidDetectionScheduleStatus);
  }
  const std::int64_t now = clock_->unix_seconds();
  // An active schedule first runs one interval after it is saved, and each new save starts that
  // interval afresh. A paused one gets NULL, which keeps it off the due list.
  const Value next_run_at =
      f.status == "active" ? Value(next_run_after(now, f.interval_minutes)) : Value();
  // The lease test is part of the write itself: a claim that lands between
  // a separate check and the write would lose its lease to the
  // replacement, and two runs of one schedule would overlap.
  static const std::string sql =
      "INSERT INTO model_detection_schedules (catalog_model_code, target_base_url, "
      "target_base_url_hash, requested_model, api_key_ciphertext, api_key_nonce, api_key_hash, "
      "interval_minutes, timeout_seconds, status, next_run_at, last_run_at, last_status, "
      "last_error_code, lease_until, created_at, updated_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, NULL, NULL, NULL, NULL, ?12, ?12) "
      "ON CONFLICT (catalog_model_code) DO UPDATE SET "
      "target_base_url = excluded.target_base_url, "
      "target_base_url_hash = excluded.target_base_url_hash, "
      "requested_model = excluded.requested_model, "
      "api_key_ciphertext = excluded.api_key_ciphertext, "
      "api_key_nonce = excluded.api_key_nonce, api_key_hash = excluded.api_key_hash, "
      "interval_minutes = excluded.interval_minutes, "
      "timeout_seconds = excluded.timeout_seconds, status = excluded.status, "
      "next_run_at = excluded.next_run_at, lease_until = NULL, updated_at = excluded.updated_at "
      "WHERE model_detection_schedules.lease_until IS NULL "
      "OR model_detection_schedules.lease_until <= ?12";
  return transaction(TxBegin::lazy, [&](Connection& db) {
    const auto changed =
        db.execute(sql, {catalog_model_code, f.target_base_url, f.target_base_url_hash,
                         f.requested_model, f.api_key_ciphertext, f.api_key_nonce, f.api_key_hash,
                         f.interval_minutes, f.timeout_seconds, f.status, next_run_at, now});
    // A new code is inserted and a free one updated, so zero changed rows leaves one cause: the
    // existing row has a lease that ends after `now`.
    if (changed == 0) throw InternalError(StoreRefusal::DetectionScheduleRunning);
    auto row = read_schedule(db, catalog_model_code);
    if (!row) throw InternalError(std::string(DETECTION_SCHEDULE_NOT_PERSISTED));
    return *std::move(row);
  });
}

std::optional<ModelDetectionScheduleRow> RelayStore::model_detection_schedule(
    std::string_view catalog_model_code) {
  return read_schedule(*connect(), catalog_model_code);
}

// Lists the longest overdue schedules first but reserves none of them. Each code still has to be
// claimed, and the claim repeats these same tests, so a schedule taken or paused in the meantime
// just yields nothing.
std::vector<std::string> RelayStore::due_model_detection_schedule_codes(
    std::optional<std::int64_t> unix_seconds, std::int64_t limit) {
  const std::int64_t at = unix_seconds.value_or(clock_->unix_seconds());
  std::vector<std::string> codes;
  auto lease = connect();
  lease->for_each(
      "SELECT catalog_model_code FROM model_detection_schedules "
      "WHERE status = 'active' AND next_run_at IS NOT NULL AND next_run_at <= ?1 "
      "AND (lease_until IS NULL OR lease_until <= ?1) "
      "ORDER BY next_run_at, catalog_model_code LIMIT ?2",
      std::vector<Value>{at, clamp_limit(limit, 20)},
      [&](const Row& r) { codes.push_back(r.text("catalog_model_code")); });
  return codes;
}

// The claim for planned runs: besides a free lease it demands an active schedule whose time has
// come, tested in the same UPDATE that takes the lease.
std::optional<ModelDetectionScheduleRow> RelayStore::claim_model_detection_schedule(
    std::string_view catalog_model_code, std::optional<std::int64_t> unix_seconds,
    std::int64_t lease_seconds) {
  return claim_schedule(*this, catalog_model_code, unix_seconds.value_or(clock_->unix_seconds()),
                        lease_seconds,
                        " AND status = 'active' AND next_run_at IS NOT NULL AND next_run_at <= ?3");
}

// The claim for a run on demand. It adds no condition, so a paused schedule or one not yet due can
// be taken too; a lease still running blocks it as usual.
std::optional<ModelDetectionScheduleRow> RelayStore::claim_model_detection_schedule_now(
    std::string_view catalog_model_code, std::optional<std::int64_t> unix_seconds,
    std::int64_t lease_seconds) {
  return claim_schedule(*this, catalog_model_code, unix_seconds.value_or(clock_->unix_seconds()),
                        lease_seconds, "");
}

// Ends a claimed run: records its outcome, releases the lease and plans the next run. Without this
// call the schedule keeps its old next_run_at and falls due again when the lease ends.
ModelDetectionScheduleRow RelayStore::complete_model_detection_schedule(
    std::string_view catalog_model_code, std::string_view last_status,
    std::optional<std::string> error_code, std::optional<std::int64_t> unix_seconds) {
  if (last_status != "error" && last_status != "failed" && last_status != "passed") {
    throw ValueError(StoreRefusal::InvalidDetectionCompletionStatus);
  }
  const std::int64_t at = unix_seconds.value_or(clock_->unix_seconds());
  // The next run is reckoned from the row read under the write lock, so a
  // replacement cannot change the interval or status in between.
  return transaction(TxBegin::immediate, [&](Connection& db) {
    const auto schedule = read_schedule(db, catalog_model_code);
    if (!schedule) throw NotFoundError(std::string(catalog_model_code));
    std::optional<std::int64_t> next_run_at;
    // Counted from the completion, not from the planned time, so missed intervals are not made up:
    // due at 1000 with 10 minutes and completed at 1090, the next run is at 1690, not 1600. A
    // paused schedule keeps NULL, so a run on demand does not restart it.
    if (schedule->status == "active") next_run_at = next_run_after(at, schedule->interval_minutes);
    // A missing error code is written as NULL, so a run without one clears the code left by an
    // earlier failure.
    db.execute(
        "UPDATE model_detection_schedules SET last_run_at = ?2, last_status = ?3, "
        "last_error_code = ?4, next_run_at = ?5, lease_until = NULL, updated_at = ?2 "
        "WHERE catalog_model_code = ?1",
        {catalog_model_code, at, last_status, error_code, next_run_at});
    // The row was found earlier in this same transaction and the update does not remove it, so the
    // second read can be dereferenced without a test.
    return *read_schedule(db, catalog_model_code);
  });
}

}  // namespace tessaron::relay::store
