#pragma once

// What the relay tells about an account from its audit documents: totals,
// today's usage against the daily budget, and the stored calls its history
// is made of. Everything here only reads.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol/api/accounts_records.hpp"
#include "protocol/api/portal_records.hpp"
#include "relay/store/operation_defaults.hpp"

namespace tessaron::relay::store {

inline constexpr std::int64_t UTC_DAY_SECONDS = 86400;

// The failure codes and stages a call item may show, with the message each
// code shows; the chat service records the same codes.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 8>
    SAFE_CHAT_FAILURE_MESSAGES = {{
        {"upstream_timeout", "Upstream request timed out."},
        {"upstream_network_error", "Upstream network request failed."},
        {"upstream_http_error", "Upstream service returned an error."},
        {"upstream_processing_failed", "Upstream processing failed."},
        {"upstream_stream_timeout", "Upstream stream timed out."},
        {"upstream_stream_network_error", "Upstream stream network request failed."},
        {"upstream_stream_processing_failed", "Upstream stream processing failed."},
        {"client_disconnected", "Client closed the stream."},
    }};
inline constexpr std::array<std::string_view, 4> SAFE_CHAT_FAILURE_STAGES = {
    "upstream_stream", "upstream_request", "upstream_response", "client_stream"};

// The first second of the UTC day holding `unix_seconds`.
std::int64_t utc_day_start(std::int64_t unix_seconds);

// What reserve_call_tokens decided for one call.
enum class TokenReservation : int {
  kReserved,
  kDailyBudgetExceeded,
  kTeamBudgetExceeded,
  kProjectBudgetExceeded,
  // A call with this request id holds a reservation already.
  kRequestIdTaken,
};

// One account as operators and account_status see it. Plan and overrides
// come as stored; the services build the plan from them.
struct AccountSummary {
  std::string account_id;
  std::string status;
  std::optional<std::string> disabled_reason;
  std::string default_model;
  std::int64_t max_tokens_per_request = 0;
  std::int64_t daily_token_budget = 0;
  std::int64_t daily_token_used = 0;
  std::int64_t daily_token_remaining = 0;
  std::string plan_code;
  std::optional<std::string> entitlement_overrides_json;
  std::int64_t created_at = 0;
  std::int64_t request_count = 0;
  std::int64_t token_usage_total = 0;
  std::optional<std::int64_t> last_request_at;
};

struct AccountSummaryPage {
  std::int64_t total = 0;
  std::vector<AccountSummary> items;
};

struct AccountDetail {
  AccountSummary summary;
  std::vector<protocol::AccountRequestItem> recent_requests;
  bool upstream_credential_configured = false;
  std::optional<std::string> upstream_credential_status;
  std::optional<std::string> upstream_base_url_hash;
  std::optional<std::string> upstream_api_key_hash;
};

struct PortalUserCallUsageSummary {
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
  std::int64_t cached_tokens = 0;
  std::int64_t request_ciphertext_bytes = 0;
  std::int64_t response_ciphertext_bytes = 0;
};

// The account's "usage_debit" entry for a call.
struct CallUsageDebit {
  std::int64_t delta_available_micros = 0;
  std::string currency;
  std::optional<std::string> price_version_id;
};

// One stored call as the call history reads it: its document's text, the
// row's columns, its batch root and proof, and the debit if any.
struct StoredCallRow {
  std::string event_json;
  std::string request_id;
  std::optional<std::string> model_alias_column{};
  std::int64_t created_at = 0;
  std::string event_hash;
  std::optional<std::string> merkle_root{};
  std::optional<std::string> merkle_proof_json{};
  std::optional<CallUsageDebit> debit{};
};

struct StoredCallPage {
  std::int64_t total = 0;
  std::vector<StoredCallRow> items;
};

}  // namespace tessaron::relay::store
