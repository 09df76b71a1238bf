#pragma once

// Row readers and checked sums shared by the store's money files.

#include <cstdint>
#include <optional>
#include <string_view>

#include "relay/store/credit.hpp"
#include "relay/store/database.hpp"

namespace tessaron::relay::store::credit_detail {

// a + b, or ValueError "credit balance overflow".
std::int64_t checked_add(std::int64_t a, std::int64_t b);

inline constexpr std::string_view kHoldColumns =
    "request_id, tenant_id, model_alias, price_version_id, reserved_micros, actual_micros, "
    "currency, status, release_reason, created_at, updated_at";

inline constexpr std::string_view kLedgerColumns =
    "entry_id, tenant_id, idempotency_key, entry_type, delta_available_micros, "
    "delta_frozen_micros, balance_after_micros, frozen_after_micros, currency, request_id, "
    "price_version_id, input_tokens, output_tokens, description, metadata_json, created_at";

CreditHoldRow hold_from_row(const Row& row);
CreditLedgerRow ledger_from_row(const Row& row);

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
