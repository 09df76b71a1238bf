#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

#include "protocol/json_text.hpp"
#include "protocol/tool_identity.hpp"
#include "relay/store/audit.hpp"
#include "relay/store/audit_intake.hpp"
#include "relay/store/credit.hpp"
#include "relay/store/relay_store.hpp"
#include "relay/store/row_reading.hpp"
#include "relay/store/secrets.hpp"
#include "relay/store/token_reservations.hpp"

namespace tessaron::relay::store {

namespace {

// Tries of the event with its settlement before the event is stored alone.
constexpr int kSettledAuditInsertAttempts = 2;

// Steps of a stored proof; absent when the text is not a list of
// {"hash", "side"} objects of text.
std::optional<std::vector<protocol::ProofStep>> parse_proof(std::string_view proof_json) {
  const auto parsed = protocol::parse_json_text(proof_json);
  if (!parsed.is_array()) return std::nullopt;
  std::vector<protocol::ProofStep> steps;
  steps.reserve(parsed.size());
  for (const auto& step : parsed) {
    if (!step.is_object() || step.size() != 2) return std::nullopt;
    const auto hash = step.find("hash");
    const auto side = step.find("side");
    if (hash == step.end() || side == step.end() || !hash->is_string() || !side->is_string()) {
      return std::nullopt;
    }
    steps.push_back(protocol::ProofStep{side->get<std::string>(), hash->get<std::string>()});
  }
  return steps;
}

nlohmann::json parse_stored_event(const std::string& text) {
  auto event = protocol::parse_json_text(text);
  if (event.is_discarded()) throw InternalError("stored audit event does not parse");
  return event;
}

protocol::JsonObject stored_event(const Row& row, std::string_view column) {
  return protocol::JsonObject(parse_stored_event(row.text(column)));
}

std::optional<std::vector<protocol::ProofStep>> stored_proof(const Row& row,
                                                             std::string_view column) {
  const auto proof_json = row.optional_text(column);
  return proof_json ? parse_proof(*proof_json) : std::nullopt;
}

const TableColumns kEventColumns{
    column("a.request_id", &AuditEventRow::request_id),
    column("a.tenant_id", &AuditEventRow::tenant_id),
    column("a.event_hash", &AuditEventRow::event_hash),
    column("a.event_json", &AuditEventRow::event, stored_event),
    column("a.channel_id_hash", &AuditEventRow::channel_id_hash),
    column("a.model_alias", &AuditEventRow::model_alias),
    column("a.merkle_batch_id", &AuditEventRow::merkle_batch_id),
    column("a.merkle_proof_json", &AuditEventRow::merkle_proof, stored_proof),
    column("a.created_at", &AuditEventRow::created_at),
    column("b.root_hash AS merkle_root", &AuditEventRow::merkle_root),
};

const std::string kEventSelect =
    "SELECT " + kEventColumns.list() +
    " FROM audit_events a LEFT JOIN merkle_batches b ON b.id = a.merkle_batch_id ";

AuditEventRow event_from_row(const Row& row) { return kEventColumns.read(row); }

const nlohmann::json& event_member(const nlohmann::json& event, std::string_view name) {
  static const nlohmann::json null_value;
  if (!event.is_object()) return null_value;
  const auto it = event.find(name);
  return it == event.end() ? null_value : *it;
}

std::optional<std::string> optional_text_member(const nlohmann::json& event,
                                                std::string_view name) {
  const auto& value = event_member(event, name);
  if (!value.is_string()) return std::nullopt;
  return value.get<std::string>();
}

std::int64_t int_member(const nlohmann::json& event, std::string_view name) {
  return safe_optional_int(event_member(event, name)).value_or(0);
}

std::optional<std::int64_t> optional_int_member(const nlohmann::json& event,
                                                std::string_view name) {
  return safe_optional_int(event_member(event, name));
}

// Role counts that read as integers; anything else is left out.
nlohmann::ordered_json role_counts(const nlohmann::json& event) {
  nlohmann::ordered_json counts = nlohmann::ordered_json::object();
  const auto& value = event_member(event, "request_role_counts");
  if (!value.is_object()) return counts;
  for (const auto& [role, count] : value.items()) {
    if (const auto n = safe_optional_int(count)) counts[role] = *n;
  }
  return counts;
}

protocol::AdminAuditEventItem admin_item(const Row& row) {
  const auto event = parse_stored_event(row.text("event_json"));
  const auto tool = optional_text_member(event, "client_tool");
  // A total of 0 is what older documents wrote when only `token_usage` was
  // counted.
  std::int64_t token_usage = int_member(event, "token_usage_total");
  if (token_usage == 0) token_usage = int_member(event, "token_usage");
  auto started_at = optional_int_member(event, "request_started_at");
  if (!started_at) started_at = optional_int_member(event, "timestamp");
  const auto& streaming = event_member(event, "streaming_requested");
  const auto merkle_root = row.optional_text("merkle_root");
  protocol::AdminAuditEventItem item;
  item.request_id = row.text("request_id");
  item.client_tool = protocol::normalize_client_tool(
      {tool ? std::optional<std::string_view>(*tool) : std::nullopt});
  item.account_id = row.text("tenant_id");
  item.event_hash = row.text("event_hash");
  item.model_alias = optional_text_member(event, "model_alias").value_or("");
  item.token_usage = token_usage;
  item.token_usage_prompt = int_member(event, "token_usage_prompt");
  item.token_usage_completion = int_member(event, "token_usage_completion");
  item.request_message_count = int_member(event, "request_message_count");
  item.request_content_chars = int_member(event, "request_content_chars");
  item.request_max_message_chars = int_member(event, "request_max_message_chars");
  item.request_estimated_prompt_tokens = int_member(event, "request_estimated_prompt_tokens");
  item.request_role_counts = protocol::JsonObject(role_counts(event));
  item.created_at = row.integer("created_at");
  item.request_started_at = started_at;
  item.response_completed_at = optional_int_member(event, "response_completed_at");
  item.latency_ms = optional_int_member(event, "latency_ms");
  item.response_chunk_count = optional_int_member(event, "response_chunk_count");
  item.response_format = optional_text_member(event, "response_format");
  item.response_stage = optional_text_member(event, "response_stage");
  item.streaming_requested = streaming.is_boolean() && streaming.get<bool>();
  item.streaming_mode = optional_text_member(event, "streaming_mode");
  item.merkle_root = merkle_root;
  item.verified = merkle_root.has_value();
  item.gateway_key_id = optional_text_member(event, "gateway_key_id");
  item.client_upstream_hash = optional_text_member(event, "client_upstream_hash");
  item.request_ciphertext_hash = optional_text_member(event, "request_ciphertext_hash");
  item.encrypted_response_hash = optional_text_member(event, "encrypted_response_hash");
  item.upstream_receipt_status = optional_text_member(event, "upstream_receipt_status");
  item.upstream_receipt_hash = optional_text_member(event, "upstream_receipt_hash");
  item.upstream_receipt_key_id = optional_text_member(event, "upstream_receipt_key_id");
  return item;
}

}  // namespace

bool verified_merkle_event(std::string_view event_hash, std::optional<std::string_view> root,
                           std::optional<std::string_view> proof_json) {
  if (!root || !proof_json) return false;
  const auto steps = parse_proof(*proof_json);
  if (!steps) return false;
  try {
    return protocol::verify_merkle_proof(event_hash, *root, *steps);
  } catch (const protocol::ValueError&) {
    return false;
  }
}

std::string audit_event_hash(const nlohmann::json& document) {
  return hash_secret(protocol::canonical_json_text(document));
}

// One call to record: its row as it will be stored, its outcome once
// recorded.
struct RelayStore::Recording {
  Recording(std::string_view request_id, std::string_view account_id,
            const nlohmann::json& document, std::int64_t now)
      : request_id(request_id),
        account_id(account_id),
        document(document),
        now(now),
        // The digest is taken over the stored text itself: one canonical
        // rendering serves both, and they cannot disagree.
        event_json(protocol::canonical_json_text(document)),
        inserted{hash_secret(event_json), std::nullopt} {}

  std::string_view request_id;
  std::string_view account_id;
  const nlohmann::json& document;
  std::int64_t now;
  std::string event_json;
  InsertedAuditEvent inserted;
  // Set by whoever recorded it.
  bool done = false;
  // SQLite rolled the commit back: nothing of it is stored.
  bool lost = false;
  std::exception_ptr error;
};

void RelayStore::write_recording(Connection& db, Recording& r) {
  const std::int64_t rowid = insert_recording(db, r);
  // The upstream call has already happened: a settlement that cannot
  // complete must not take the call's record with it. Its writes are
  // undone, the hold stays as it was for back-billing, and the caller hears
  // why.
  try {
    with_savepoint(db, [&](Connection& sp) {
      record_usage_billing_db(sp, random(), r.now, r.request_id, r.account_id, r.document, r.now,
                              rowid);
    });
    r.inserted.settlement_failure.reset();
  } catch (const std::exception& e) {
    r.inserted.settlement_failure = e.what();
  }
}

// The column copies use the same extraction as the start-up's copy of
// older rows, so both agree on every document. The row is taken in (its
// usage counted) in its own transaction.
std::int64_t RelayStore::insert_recording(Connection& db, const Recording& r) {
  db.execute(
      "INSERT INTO audit_events (request_id, tenant_id, event_hash, event_json, "
      "channel_id_hash, model_alias, created_at) "
      "VALUES (?1, ?2, ?3, ?4, json_extract(?4, '$.channel_hash'), "
      "json_extract(?4, '$.model_alias'), ?5)",
      {r.request_id, r.account_id, r.inserted.event_hash, r.event_json, r.now});
  const std::int64_t rowid = db.last_insert_rowid();
  if (!audit_backlog_.load()) take_in_audit_rows(db);
  // From this commit on the call's usage counts as recorded.
  end_token_reservation(db, r.request_id);
  return rowid;
}

bool RelayStore::take_in_audit_backlog(std::int64_t rows) {
  if (!audit_backlog_.load()) return false;
  // The mark and the totals commit together, so a write that is lost (a
  // power loss before the next sync included) is only taken in again.
  auto writing = pool_->lease_for_writing();
  bool cleared = false;
  try {
    return run_transaction(
        *writing.lease, TxBegin::immediate,
        [&](Connection& db) {
          const bool left = take_in_audit_rows(db, std::max<std::int64_t>(1, rows));
          // Before the commit lets the lock go: the next insert takes in
          // its own row again.
          if (!left) {
            audit_backlog_ = false;
            cleared = true;
          }
          return left;
        },
        TxSync::with_next);
  } catch (...) {
    // An insert that saw the flag down meanwhile took in what was left;
    // another chunk finds that out.
    if (cleared) audit_backlog_ = true;
    throw;
  }
}

InsertedAuditEvent RelayStore::insert_audit_event(std::string_view request_id,
                                                  std::string_view account_id,
                                                  const nlohmann::json& document) {
  Recording r(request_id, account_id, document, clock().unix_seconds());
  // A busy or failing disk can make SQLite roll back the whole transaction,
  // the event with it; the next attempt starts afresh.
  std::string lost_settlement;
  for (int attempt = 0; attempt < kSettledAuditInsertAttempts; ++attempt) {
    try {
      // Lazy: the INSERT opens the transaction and takes the write lock,
      // which the settlement then runs under.
      transaction(TxBegin::lazy, [&](Connection& db) { write_recording(db, r); });
      return r.inserted;
    } catch (const TransactionLostError&) {
      // Only a settlement that failed can have lost the transaction; a
      // failure of the event's own INSERT passes on before this.
      lost_settlement = r.inserted.settlement_failure.value_or("");
    }
  }
  // The event alone, unsettled: its hold stays for back-billing. A failure
  // here is the call's audit failure.
  transaction(TxBegin::lazy, [&](Connection& db) { insert_recording(db, r); });
  r.inserted.settlement_failure = lost_settlement;
  return r.inserted;
}

InsertedAuditEvent RelayStore::insert_and_seal_audit_event(std::string_view request_id,
                                                           std::string_view account_id,
                                                           const nlohmann::json& document) {
  if (grouped_connection() != nullptr) return insert_audit_event(request_id, account_id, document);
  Recording r(request_id, account_id, document, clock().unix_seconds());
  {
    std::unique_lock lock(recording_turns_.mutex);
    recordings_.push_back(&r);
    recording_turns_.wait_or_work(
        lock, [&] { return r.done; }, [&] { record_waiting_calls(); });
  }
  if (r.lost) return insert_audit_event(request_id, account_id, document);
  if (r.error) std::rethrow_exception(r.error);
  return r.inserted;
}

void RelayStore::record_waiting_calls() {
  std::vector<Recording*> batch;
  const auto finish = [&](const std::function<void(Recording&)>& outcome) {
    std::lock_guard lock(recording_turns_.mutex);
    // A failure before the calls were taken (no writer lock in time) is
    // theirs all the same: none of them waits on for another try.
    if (batch.empty()) batch.swap(recordings_);
    for (auto* r : batch) {
      outcome(*r);
      r->done = true;
    }
  };
  try {
    group_writes([&] {
      // The lock first, then the calls: whoever queued while this thread
      // waited for the lock is recorded in the same commit.
      grouped_connection();
      {
        std::lock_guard lock(recording_turns_.mutex);
        batch.swap(recordings_);
      }
      for (auto* r : batch) {
        try {
          transaction(TxBegin::lazy, [&](Connection& db) { write_recording(db, *r); });
        } catch (const TransactionLostError&) {
          throw;
        } catch (...) {
          r->error = std::current_exception();
        }
      }
      // Undone alone when it fails: the callers' next seal takes the
      // events, and says why if it fails again.
      try {
        std::vector<std::string> recorded;
        for (const auto* r : batch) {
          if (!r->error) recorded.emplace_back(r->request_id);
        }
        if (seal_pending(CALL_SEAL_SHARE, recorded)) {
          for (auto* r : batch) r->inserted.sealed = !r->error;
        }
      } catch (const TransactionLostError&) {
        throw;
      } catch (const std::exception&) {
      }
    });
  } catch (const TransactionLostError&) {
    // Nothing was committed; each call is stored again on its own.
    finish([](Recording& r) {
      if (!r.error) r.lost = true;
    });
    return;
  } catch (...) {
    // The commit failed: nothing of the calls was stored.
    const auto error = std::current_exception();
    finish([&](Recording& r) {
      if (!r.error) r.error = error;
    });
    return;
  }
  finish([](Recording&) {});
}

std::optional<AuditEventRow> RelayStore::get_audit_event(std::string_view request_id) {
  auto lease = connect();
  const auto row = lease->query_one(kEventSelect + "WHERE a.request_id = ?1", {request_id});
  if (!row) return std::nullopt;
  return event_from_row(*row);
}

AuditVerification RelayStore::verify_audit_event(std::string_view request_id) {
  auto lease = connect();
  const auto row = lease->query_one(
      "SELECT a.event_hash AS event_hash, a.merkle_proof_json AS merkle_proof_json, "
      "b.root_hash AS merkle_root "
      "FROM audit_events a LEFT JOIN merkle_batches b ON b.id = a.merkle_batch_id "
      "WHERE a.request_id = ?1",
      {request_id});
  if (!row) throw NotFoundError(std::string(request_id));
  AuditVerification out{row->text("event_hash"), row->optional_text("merkle_root"), false};
  const auto proof = row->optional_text("merkle_proof_json");
  out.proof_valid = verified_merkle_event(
      out.event_hash,
      out.merkle_root ? std::optional<std::string_view>(*out.merkle_root) : std::nullopt,
      proof ? std::optional<std::string_view>(*proof) : std::nullopt);
  return out;
}

AdminAuditEventsPage RelayStore::admin_audit_events(std::optional<std::string_view> account_id,
                                                    std::int64_t limit, std::int64_t offset) {
  // SQLite reads a negative LIMIT as no limit at all.
  limit = std::max<std::int64_t>(0, limit);
  offset = std::max<std::int64_t>(0, offset);
  constexpr std::string_view kItemSelect =
      "SELECT a.request_id AS request_id, a.tenant_id AS tenant_id, a.event_hash AS event_hash, "
      "a.event_json AS event_json, a.created_at AS created_at, b.root_hash AS merkle_root "
      "FROM audit_events a LEFT JOIN merkle_batches b ON b.id = a.merkle_batch_id ";
  auto lease = connect();
  AdminAuditEventsPage page;
  std::vector<Row> rows;
  if (account_id) {
    page.total = lease
                     ->query_one("SELECT COUNT(*) AS n FROM audit_events WHERE tenant_id = ?1",
                                 {*account_id})
                     ->integer("n");
    rows = lease->query(std::string(kItemSelect) +
                            "WHERE a.tenant_id = ?1 "
                            "ORDER BY a.created_at DESC, a.request_id DESC LIMIT ?2 OFFSET ?3",
                        {*account_id, limit, offset});
  } else {
    page.total =
        lease->query_one("SELECT row_count AS n FROM audit_event_count WHERE id = 1")->integer("n");
    rows = lease->query(std::string(kItemSelect) +
                            "ORDER BY a.created_at DESC, a.request_id DESC LIMIT ?1 OFFSET ?2",
                        {limit, offset});
  }
  page.items.reserve(rows.size());
  for (const auto& row : rows) page.items.push_back(admin_item(row));
  return page;
}

std::vector<AuditEventRow> RelayStore::audit_events_for_channel(std::string_view channel_hash,
                                                                std::optional<std::int64_t> start,
                                                                std::optional<std::int64_t> end,
                                                                std::int64_t limit) {
  auto lease = connect();
  const auto rows = lease->query(
      kEventSelect +
          "WHERE a.channel_id_hash = ?1 AND a.created_at BETWEEN ?2 AND ?3 "
          "ORDER BY a.created_at DESC, a.request_id DESC LIMIT ?4",
      {channel_hash, start.value_or(std::numeric_limits<std::int64_t>::min()),
       end.value_or(std::numeric_limits<std::int64_t>::max()), std::max<std::int64_t>(0, limit)});
  std::vector<AuditEventRow> events;
  events.reserve(rows.size());
  for (const auto& row : rows) events.push_back(event_from_row(row));
  return events;
}

std::vector<PendingAuditEvent> RelayStore::pending_event_hashes(std::int64_t limit) {
  auto lease = connect();
  std::vector<PendingAuditEvent> pending;
  for (const auto& row :
       lease->query("SELECT request_id, event_hash FROM audit_events WHERE merkle_batch_id IS NULL "
                    "ORDER BY created_at, request_id LIMIT ?1",
                    {std::max<std::int64_t>(0, limit)})) {
    pending.push_back({row.text("request_id"), row.text("event_hash")});
  }
  return pending;
}

}  // namespace tessaron::relay::store
