#pragma once

// The signed monthly billing statement a user downloads: the document with
// its digest and Ed25519 signature, and the spreadsheet form of the same
// document.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "relay/http/billing_routes.hpp"

namespace tessaron::protocol {
class Ed25519PrivateKey;
}
namespace tessaron::relay::store {
struct BillingStatement;
}

namespace tessaron::relay::http {

inline constexpr std::string_view STATEMENT_FORMAT = "tessaron-user-billing-statement-v1";
inline constexpr std::string_view STATEMENT_TRUST_ANCHOR_URL = "/v1/public/report-signing-key";

// The report key that signs, as the runtime holds it.
struct StatementSigner {
  const protocol::Ed25519PrivateKey& private_key;
  std::string_view key_id;
  std::string_view public_key;
  bool persistent = false;
};

// The document in its member order, `integrity` last. The digest covers
// every member but `integrity`, as canonical JSON; the signature covers the
// signed payload only.
nlohmann::ordered_json build_user_billing_statement(const store::BillingStatement& data,
                                                    std::string_view account_id,
                                                    const BillingMonthWindow& window,
                                                    std::int64_t generated_at,
                                                    const StatementSigner& signer);

// The CSV text of a document build_user_billing_statement made: it repeats
// the document's digest and signature but is not signed itself.
std::string build_user_billing_statement_csv(const nlohmann::ordered_json& statement);

}  // namespace tessaron::relay::http
