#pragma once

// The money side of the store: immutable price versions and their
// assignment to model aliases, one credit account per account, credit holds
// taken before an upstream call, and the append-only ledger every balance
// change goes through. Amounts are int64 micros; prices are micros per
// million tokens; times are Unix seconds.

#include <array>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/api/billing_records.hpp"
#include "protocol/record.hpp"

namespace tessaron::platform {
class RandomSource;
}

namespace tessaron::relay::store {

class Connection;

// The credential modes whose upstream calls the relay pays for and bills.
inline constexpr std::array<std::string_view, 2> BILLABLE_CREDENTIAL_MODES = {
    "gateway_token_broker", "global_gateway_token_broker"};
// An active hold older than this no longer reserves credit.
inline constexpr std::int64_t CREDIT_PREAUTHORIZATION_TTL_SECONDS = 7200;

inline constexpr std::string_view CREDIT_ENTRY_USAGE_DEBIT = "usage_debit";

// Texts that reach users through the routes, byte for byte.
inline constexpr std::string_view kCreditAccountCurrencyMismatch =
    "credit account currency mismatch";
inline constexpr std::string_view kSpendableCreditInsufficient = "spendable credit is insufficient";
inline constexpr std::string_view kFrozenCreditInsufficient = "frozen credit is insufficient";
inline constexpr std::string_view kFrozenCreditNegative = "frozen credit cannot be negative";
inline constexpr std::string_view kAvailableCreditNegative = "available credit cannot be negative";
inline constexpr std::string_view kCreditBalanceOverflow = "credit balance overflow";

bool is_billable_credential_mode(std::string_view mode);

struct NewPriceVersion {
  std::string price_version_id;
  std::string model_alias;
  std::string currency{protocol::DEFAULT_CURRENCY};
  // Stored as at least 0.
  std::int64_t input_price_micros_per_million = 0;
  std::int64_t output_price_micros_per_million = 0;
  std::string source;
  std::int64_t effective_at = 0;
  std::string status{"active"};
  // Points the alias at this version when it has no assignment yet.
  bool activate_if_unassigned = true;
};

struct CreditAccountRow {
  std::string tenant_id;
  std::string currency;
  std::int64_t available_micros = 0;
  std::int64_t frozen_micros = 0;
  std::int64_t updated_at = 0;
};

// A credit hold (preauthorization): "active", then "released", "expired" or
// "settled".
struct CreditHoldRow {
  std::string request_id;
  std::string tenant_id;
  std::string model_alias;
  std::string price_version_id;
  std::int64_t reserved_micros = 0;
  std::optional<std::int64_t> actual_micros;
  std::string currency;
  std::string status;
  std::optional<std::string> release_reason;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
};

struct CreditLedgerRow {
  std::string entry_id;
  std::string tenant_id;
  std::string idempotency_key;
  std::string entry_type;
  std::int64_t delta_available_micros = 0;
  std::int64_t delta_frozen_micros = 0;
  std::int64_t balance_after_micros = 0;
  std::int64_t frozen_after_micros = 0;
  std::string currency;
  std::optional<std::string> request_id;
  std::optional<std::string> price_version_id;
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
  std::string description;
  protocol::JsonObject metadata;
  std::int64_t created_at = 0;
};

struct NewCreditEntry {
  std::string tenant_id;
  std::string idempotency_key;
  std::string entry_type;
  std::int64_t delta_available_micros = 0;
  std::int64_t delta_frozen_micros = 0;
  std::string currency{protocol::DEFAULT_CURRENCY};
  std::optional<std::string> request_id;
  std::optional<std::string> price_version_id;
  // Stored as at least 0.
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
  std::string description;
  // Stored as canonical JSON.
  protocol::JsonObject metadata;
  // The entry's business time (a usage debit's audit time).
  std::int64_t created_at = 0;
};

struct CreditActionResult {
  std::string account_id;
  std::string action;
  std::string currency;
  std::int64_t available_micros = 0;
  std::int64_t frozen_micros = 0;
  protocol::CreditLedgerItem ledger_entry;
  bool idempotent_replay = false;
};

// One pass of back-billing: the debits it wrote, and each recorded call it
// could not settle with the store's reason (a fixed text without amounts).
struct BackBilling {
  struct Failure {
    std::string request_id;
    std::string reason;
  };
  std::int64_t billed = 0;
  std::vector<Failure> failures;
};

protocol::CreditLedgerItem ledger_item(const CreditLedgerRow& row);

// max(1, ceil(N / 1,000,000)) micros with N = input × input price + output ×
// output price, negative counts and prices taken as 0. N is exact; a cost
// past int64 is INT64_MAX, since token counts come from upstreams.
std::int64_t usage_cost_micros(std::int64_t input_tokens, std::int64_t output_tokens,
                               std::int64_t input_price_micros_per_million,
                               std::int64_t output_price_micros_per_million);

// The functions below run on the caller's open transaction and never open
// one of their own. Callers that compute spendable credit run the sweep
// first, then sum the reservations.

// Active holds of every account created more than the TTL before `now`
// become "expired", except those whose call is recorded (back-billing
// settles them); gives how many did.
std::int64_t expire_credit_preauthorizations_db(Connection& db, std::int64_t now);

// The sum of the account's active holds, but for the hold of
// `except_request_id` when given; an overflow is a ValueError.
std::int64_t reserved_micros_db(Connection& db, std::string_view tenant_id,
                                std::optional<std::string_view> except_request_id = std::nullopt);

// The account row, created with zero balances in `currency` when missing;
// an existing row keeps its own currency.
CreditAccountRow ensure_credit_account_db(Connection& db, std::string_view tenant_id,
                                          std::string_view currency, std::int64_t now);

// Appends one entry and moves the account's balances with it. An entry
// whose idempotency key exists (for any account, type or amount) is given
// back unchanged and nothing moves. `now` stamps the account's update.
CreditLedgerRow append_credit_entry_db(Connection& db, platform::RandomSource& random,
                                       std::int64_t now, const NewCreditEntry& entry);

// Settles the usage billing of one stored audit event: finishes its hold
// and, for a billable call with a price, writes the usage debit it gives
// back. The debit is capped so that no balance goes negative: a held call
// is charged at most its hold and the available balance, an unheld one at
// most its spendable credit; what the cap leaves out is recorded on the
// debit as `uncollected_micros`. A hold is priced at its own version; an
// unheld call only by an assignment activated before the event's row
// (`audit_rowid`) and effective at `event_created_at`.
std::optional<CreditLedgerRow> record_usage_billing_db(
    Connection& db, platform::RandomSource& random, std::int64_t now, std::string_view request_id,
    std::string_view tenant_id, const nlohmann::json& event, std::int64_t event_created_at,
    std::int64_t audit_rowid);

}  // namespace tessaron::relay::store
