#pragma once

// The signed monthly billing statement a user downloads: the calendar month
// it covers and the document with its digest and Ed25519 signature.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "relay/services/common/report_signer.hpp"
namespace tessaron::relay::store {
struct BillingStatement;
}

namespace tessaron::relay::services {

inline constexpr std::string_view STATEMENT_FORMAT = "tessaron-user-billing-statement-v1";
inline constexpr std::string_view STATEMENT_TRUST_ANCHOR_URL = "/v1/public/report-signing-key";

// One calendar month in UTC: [starts_at, ends_at).
struct BillingMonthWindow {
  std::string month;  // "YYYY-MM"
  std::int64_t starts_at = 0;
  std::int64_t ends_at = 0;
};

// `month` already has the shape four digits, "-", two digits; without one,
// the month of `now`. Nothing for a month that names no date, or whose end
// cannot be written as such a month.
std::optional<BillingMonthWindow> calendar_month_window(std::optional<std::string_view> month,
                                                        std::int64_t now);

// The document in its member order, `integrity` last. The digest covers
// every member but `integrity`, as canonical JSON; the signature covers the
// signed payload only.
nlohmann::ordered_json build_user_billing_statement(const store::BillingStatement& data,
                                                    std::string_view account_id,
                                                    const BillingMonthWindow& window,
                                                    std::int64_t generated_at,
                                                    const ReportSigner& signer);

}  // namespace tessaron::relay::services
