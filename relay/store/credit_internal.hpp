/*
 * Maps credit hold and ledger rows to their structs and declares the write steps that report
 * whether they wrote anything. Each column table serves both ends of a read: its list goes into
 * the SELECT and its reader fills the struct from the row that comes back, so the two cannot drift
 * apart. Settlement prices a recorded call, passes the debit to the append step and hands on its
 * `created` flag, from which back-billing counts 1 for a new debit and 0 for a replayed one or
 * none. The functions that take a connection work inside the caller's transaction.
 */
#pragma once

// Row readers and checked sums shared by the store's money files.

#include <cstdint>
#include <optional>
#include <string_view>

#include "relay/store/credit.hpp"
#include "relay/store/database.hpp"
#include "relay/store/row_reading.hpp"

namespace tessaron::relay::store::credit_detail {

// a + b, or ValueError "credit balance overflow".
std::int64_t checked_add(std::int64_t a, std::int64_t b);

// The names carry no table alias, so this list suits a query on credit_preauthorizations alone;
// joined with audit_events, names such as request_id and created_at would be ambiguous. A new hold
// has NULL in actual_micros and release_reason, hence their optional fields.
inline const TableColumns kHoldColumns{
    column("request_id", &CreditHoldRow::request_id),
    column("tenant_id", &CreditHoldRow::tenant_id),
    column("model_alias", &CreditHoldRow::model_alias),
    column("price_version_id", &CreditHoldRow::price_version_id),
    column("reserved_micros", &CreditHoldRow::reserved_micros),
    column("actual_micros", &CreditHoldRow::actual_micros),
    column("currency", &CreditHoldRow::currency),
    column("status", &CreditHoldRow::status),
    column("release_reason", &CreditHoldRow::release_reason),
    column("created_at", &CreditHoldRow::created_at),
    column("updated_at", &CreditHoldRow::updated_at),
};

// The entry's metadata document; InternalError when it does not parse.
protocol::JsonObject ledger_metadata(const Row& row, std::string_view column);

// The metadata column is stored as text under another name than its field and goes through
// ledger_metadata, so one entry with unparsable metadata fails the read of its whole row.
inline const TableColumns kLedgerColumns{
    column("entry_id", &CreditLedgerRow::entry_id),
    column("tenant_id", &CreditLedgerRow::tenant_id),
    column("idempotency_key", &CreditLedgerRow::idempotency_key),
    column("entry_type", &CreditLedgerRow::entry_type),
    column("delta_available_micros", &CreditLedgerRow::delta_available_micros),
    column("delta_frozen_micros", &CreditLedgerRow::delta_frozen_micros),
    column("balance_after_micros", &CreditLedgerRow::balance_after_micros),
    column("frozen_after_micros", &CreditLedgerRow::frozen_after_micros),
    column("currency", &CreditLedgerRow::currency),
    column("request_id", &CreditLedgerRow::request_id),
    column("price_version_id", &CreditLedgerRow::price_version_id),
    column("input_tokens", &CreditLedgerRow::input_tokens),
    column("output_tokens", &CreditLedgerRow::output_tokens),
    column("description", &CreditLedgerRow::description),
    column("metadata_json", &CreditLedgerRow::metadata, ledger_metadata),
    column("created_at", &CreditLedgerRow::created_at),
};

// The row must come from a query that selected kHoldColumns.list(), as hold_of does.
inline CreditHoldRow hold_from_row(const Row& row) { return kHoldColumns.read(row); }
inline CreditLedgerRow ledger_from_row(const Row& row) { return kLedgerColumns.read(row); }

// The lookup takes no account, so a key has to be unique across accounts; usage debits put the
// account in theirs, as in "usage:t1:r9" for request r9 of account t1.
std::optional<CreditLedgerRow> ledger_entry_by_key(Connection& db, std::string_view key);

// Like append_credit_entry_db; `created` tells whether a new entry was
// written or an existing one given back.
CreditLedgerRow append_credit_entry(Connection& db, platform::RandomSource& random,
                                    std::int64_t now, const NewCreditEntry& entry, bool& created);

// Settlement with the same report: `created` is true only when a new usage
// debit was written.
std::optional<CreditLedgerRow> record_usage_billing(Connection& db, platform::RandomSource& random,
                                                    std::int64_t now, std::string_view request_id,
                                                    std::string_view tenant_id,
                                                    const nlohmann::json& event,
                                                    std::int64_t event_created_at,
                                                    std::int64_t audit_rowid, bool& created);

}  // namespace tessaron::relay::store::credit_detail
