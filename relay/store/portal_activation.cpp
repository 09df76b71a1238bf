// Activation milestones of relay accounts (tool configuration copied, proof
// viewed), each stored once, and the operator's view of how far every
// portal user has come.

#include <nlohmann/json.hpp>
#include <string>

#include "protocol/ascii_text.hpp"
#include "protocol/json_text.hpp"
#include "protocol/utf8.hpp"
#include "relay/store/portal.hpp"
#include "relay/store/relay_store.hpp"
#include "relay/store/secrets.hpp"

namespace tessaron::relay::store {

namespace {

constexpr std::size_t CONTEXT_CODE_MAX_CHARS = 120;
constexpr std::size_t REQUEST_ID_MAX_CHARS = 160;

// The first `limit` code points; an invalid byte counts as one, as the
// lenient reader does.
std::string_view cut_code_points(std::string_view text, std::size_t limit) {
  std::size_t at = 0;
  for (std::size_t n = 0; n < limit && at < text.size(); ++n) {
    at += protocol::next_utf8_step(text, at).length;
  }
  return text.substr(0, at);
}

bool is_activation_type(std::string_view type) {
  return type == ACTIVATION_TOOL_CONFIG_COPIED || type == ACTIVATION_PROOF_VIEWED;
}

}  // namespace

bool RelayStore::record_user_activation_event(std::string_view account_id,
                                              std::string_view event_type, std::string_view source,
                                              std::string_view context_code,
                                              std::optional<std::string_view> request_id) {
  if (!is_activation_type(event_type)) throw ValueError(StoreRefusal::InvalidActivationEventType);
  const std::string_view context =
      cut_code_points(protocol::ascii_trim(context_code), CONTEXT_CODE_MAX_CHARS);
  std::optional<std::string_view> request;
  if (request_id) {
    const auto cut = cut_code_points(protocol::ascii_trim(*request_id), REQUEST_ID_MAX_CHARS);
    if (!cut.empty()) request = cut;
  }
  // The identity is digested after the cut, so texts that differ only
  // past it are one milestone.
  const std::string identity = hash_secret(protocol::canonical_json_text(nlohmann::json{
      {"tenant_id", account_id},
      {"event_type", event_type},
      {"context_code", context},
      {"request_id", request.value_or("")},
  }));
  const std::int64_t now = clock_->unix_seconds();
  return transaction(TxBegin::lazy, [&](Connection& db) {
    // Only the identity clash is expected; OR IGNORE would also swallow a
    // CHECK or NOT NULL refusal and report it as a duplicate.
    return db.execute(
               "INSERT INTO user_activation_events (tenant_id, event_type, context_code, "
               "request_id, source_hash, event_key_hash, created_at) "
               "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT (event_key_hash) DO NOTHING",
               {account_id, event_type, context, request, hash_secret(source), identity, now}) == 1;
  });
}

std::vector<UserActivationRow> RelayStore::admin_user_activation_rows() {
  auto lease = connect();
  const auto rows = lease->query(
      "SELECT a.linked_account_id AS account_id, a.created_at AS registered_at, a.last_login_at, "
      "(SELECT MIN(t.created_at) FROM tenant_access_tokens t "
      " WHERE t.tenant_id = a.linked_account_id AND t.revoked_at IS NULL) AS device_ready_at, "
      "(SELECT MIN(e.created_at) FROM user_activation_events e "
      " WHERE e.tenant_id = a.linked_account_id AND e.event_type = 'tool_config_copied') "
      " AS config_copied_at, "
      "(SELECT MIN(v.created_at) FROM audit_events v "
      " WHERE v.tenant_id = a.linked_account_id "
      " AND COALESCE(json_extract(v.event_json, '$.audit_outcome'), 'succeeded') <> 'failed' "
      " AND COALESCE(json_extract(v.event_json, '$.encrypted_response_hash'), '') <> '') "
      " AS first_success_at, "
      "(SELECT MIN(e.created_at) FROM user_activation_events e "
      " WHERE e.tenant_id = a.linked_account_id AND e.event_type = 'proof_viewed') "
      " AS proof_viewed_at "
      "FROM portal_accounts a "
      "WHERE a.role = 'user' AND a.linked_account_id IS NOT NULL "
      "ORDER BY a.created_at DESC, a.id DESC");
  std::vector<UserActivationRow> out;
  out.reserve(rows.size());
  for (const Row& row : rows) {
    out.push_back(UserActivationRow{
        .account_id = row.text("account_id"),
        .registered_at = row.integer("registered_at"),
        .last_login_at = row.optional_integer("last_login_at"),
        .device_ready_at = row.optional_integer("device_ready_at"),
        .config_copied_at = row.optional_integer("config_copied_at"),
        .first_success_at = row.optional_integer("first_success_at"),
        .proof_viewed_at = row.optional_integer("proof_viewed_at"),
    });
  }
  return out;
}

}  // namespace tessaron::relay::store
