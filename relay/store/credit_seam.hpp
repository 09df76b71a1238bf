#pragma once

// Stand-ins for the credit ledger's own steps until that family lands;
// replaced by its functions at merge.

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/api/billing_records.hpp"
#include "relay/store/database.hpp"

namespace tessaron::platform {
class RandomSource;
}

namespace tessaron::relay::store::seam {

inline constexpr std::array<std::string_view, 2> BILLABLE_CREDENTIAL_MODES = {
    "gateway_token_broker", "global_gateway_token_broker"};

struct CreditEntry {
  std::string tenant_id;
  std::string idempotency_key;
  std::string entry_type;
  std::int64_t delta_available_micros = 0;
  std::string currency;
  std::string description;
  nlohmann::json metadata = nlohmann::json::object();
  std::int64_t created_at = 0;
};

void append_credit_entry_db(Connection& db, platform::RandomSource& random,
                            const CreditEntry& entry, std::int64_t now);
void expire_credit_preauthorizations_db(Connection& db, std::int64_t now);
void ensure_credit_account_db(Connection& db, std::string_view tenant_id, std::string_view currency,
                              std::int64_t now);
std::int64_t reserved_credit_micros_db(Connection& db, std::string_view tenant_id);
std::int64_t spendable_credit_micros_db(Connection& db, std::string_view tenant_id);
protocol::CreditLedgerItem credit_ledger_item(const Row& row);

}  // namespace tessaron::relay::store::seam
