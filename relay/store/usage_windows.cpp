#include "relay/store/usage_windows.hpp"

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>

#include "relay/store/secrets.hpp"

namespace tessaron::relay::store {

const std::string_view ACCOUNT_TOKEN_USAGE_SQL =
    "SELECT json_extract(event_json, '$.token_usage') AS usage FROM audit_events "
    "WHERE tenant_id = ?1 AND created_at >= ?2 AND created_at <= ?3";

const std::string_view ACCOUNT_CALL_COUNTS_SQL =
    "SELECT json_extract(event_json, '$.token_usage_total') AS total, "
    "json_extract(event_json, '$.token_usage') AS usage, "
    "json_extract(event_json, '$.audit_outcome') AS outcome, "
    "json_extract(event_json, '$.failure_code') AS failure_code FROM audit_events "
    "WHERE tenant_id = ?1 AND created_at >= ?2 AND created_at <= ?3";

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (!__builtin_add_overflow(a, b, &out)) return out;
  return b > 0 ? std::numeric_limits<std::int64_t>::max()
               : std::numeric_limits<std::int64_t>::min();
}

std::optional<std::int64_t> tolerant_integer(const Value& extracted) {
  if (extracted.is_integer()) return extracted.integer();
  if (extracted.is_real()) return safe_optional_int(nlohmann::json(extracted.real()));
  if (extracted.is_text()) return safe_optional_int(nlohmann::json(extracted.text()));
  return std::nullopt;
}

// A record's usage as the budgets count it: never below 0, so no record
// (one written before counts were bounded included) gives budget back.
std::int64_t counted_usage(const Value& extracted) {
  return std::max<std::int64_t>(0, tolerant_integer(extracted).value_or(0));
}

std::int64_t total_else_usage(const Value& total, const Value& usage) {
  const auto t = counted_usage(total);
  if (t != 0) return t;
  return counted_usage(usage);
}

std::int64_t account_token_usage(Connection& db, std::string_view tenant_id, std::int64_t from,
                                 std::int64_t until) {
  std::int64_t used = 0;
  const Value params[] = {tenant_id, from, until};
  db.for_each(ACCOUNT_TOKEN_USAGE_SQL, params,
              [&](const Row& row) { used = saturating_add(used, counted_usage(row["usage"])); });
  return used;
}

WindowCounts account_call_counts(Connection& db, std::string_view tenant_id, std::int64_t from,
                                 std::int64_t until) {
  WindowCounts counts;
  const Value params[] = {tenant_id, from, until};
  db.for_each(ACCOUNT_CALL_COUNTS_SQL, params, [&](const Row& row) {
    counts.tokens = saturating_add(counts.tokens, total_else_usage(row["total"], row["usage"]));
    ++counts.requests;
    const auto& outcome = row["outcome"];
    const auto& code = row["failure_code"];
    const bool failed = (outcome.is_text() && outcome.text() == "failed") ||
                        (!code.is_null() && !(code.is_text() && code.text().empty()));
    if (failed) ++counts.failed;
  });
  return counts;
}

}  // namespace tessaron::relay::store
