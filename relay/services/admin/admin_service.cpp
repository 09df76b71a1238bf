// What every family of the operator service shares: the digests it writes,
// the summaries it answers with, the audit lists and the upstream probe.

#include "relay/services/admin/admin_service.hpp"

#include <nlohmann/json.hpp>

#include "protocol/api/accounts_records.hpp"
#include "protocol/ascii_text.hpp"
#include "protocol/encoding.hpp"
#include "relay/services/admin/activation.hpp"
#include "relay/services/admin/admin_internal.hpp"
#include "relay/services/common/errors.hpp"
#include "relay/services/upstream/token_broker.hpp"
#include "relay/services/upstream/upstream_probe.hpp"
#include "relay/services/upstream/upstream_url_policy.hpp"
#include "relay/store/audit.hpp"
#include "relay/store/relay_store.hpp"

namespace tessaron::relay::services {

// Supplies what the operator service's families build on: digests, answers made from store rows,
// existence checks, sealing, the operator record and the credential probe. Ids and URLs are hashed
// with id_hash and provider keys with hex_digest, and the answers and records carry these hashes
// in place of the keys. For a test, a family method passes a stored box to probe_credential, which
// opens it and times the upstream call, and then turns the answer into record metadata with
// probe_metadata. The audit lists at the end only read, repeating the caller's limit and offset
// beside the store's total.
std::string id_hash(std::string_view id) {
  return protocol::sha256_b64url(protocol::as_byte_view(id));
}

// Gives 64 hex characters where id_hash writes the same SHA-256 digest in base64url. The two forms
// never compare equal, so a hash must be checked against one made by the same function.
std::string hex_digest(std::string_view text) {
  return protocol::sha256_hex(protocol::as_byte_view(text));
}

protocol::AdminChannelSummary channel_summary(const store::ChannelListItem& row) {
  protocol::AdminChannelSummary out;
  out.channel_id = row.channel_id;
  out.display_name = row.display_name;
  out.status = row.status;
  out.created_at = row.created_at;
  out.updated_at = row.updated_at;
  out.last_used_at = row.last_used_at;
  out.request_count = row.request_count;
  out.bound_account_count = row.bound_account_count;
  // Configured means that a key hash is stored, whatever the credential's status: a disabled
  // credential still counts, while a null or empty hash does not.
  out.upstream_credential_configured =
      row.upstream_api_key_hash.has_value() && !row.upstream_api_key_hash->empty();
  out.upstream_credential_status = row.upstream_credential_status;
  out.upstream_base_url_hash = row.upstream_base_url_hash;
  out.upstream_api_key_hash = row.upstream_api_key_hash;
  out.active_model_route_count = row.active_model_route_count;
  out.plan = plan_from_row(row);
  return out;
}

protocol::ChannelModelRouteItem channel_model_route_item(const store::ChannelModelRouteRow& row) {
  protocol::ChannelModelRouteItem out;
  out.route_id = row.route_id;
  out.channel_id = row.channel_id;
  out.secure_model = row.secure_model;
  out.upstream_model = row.upstream_model;
  out.provider = row.provider;
  out.status = row.status;
  // Judged by the ciphertext, which itself stays out of the answer; only its presence and the
  // hashes are passed on.
  out.upstream_configured = row.api_key_ciphertext.has_value() && !row.api_key_ciphertext->empty();
  // A row stored with an empty custody mode is shown as platform managed, so callers do not
  // receive an empty mode.
  out.key_custody_mode = row.key_custody_mode.empty() ? std::string(KEY_CUSTODY_PLATFORM_MANAGED)
                                                      : row.key_custody_mode;
  out.upstream_base_url_hash = row.upstream_base_url_hash;
  out.upstream_api_key_hash = row.api_key_hash;
  out.created_at = row.created_at;
  out.updated_at = row.updated_at;
  return out;
}

// The store's tenant id is the account id of the answer. The fields are filled by position, and
// unbind_channel_account searches the result by account_id, so their order matters.
protocol::AdminChannelBindingItem channel_binding_item(const store::ChannelBindingRow& row) {
  return {row.channel_id, row.tenant_id, row.created_at};
}

// plans_ is built from the store parameter and not from store_, so it does not depend on the order
// in which the members are declared.
AdminService::AdminService(store::RelayStore& store, const protocol::SecretBoxKey& secretbox_key,
                           platform::HttpTransport& transport,
                           platform::AddressPolicy address_policy, const platform::Clock& clock,
                           platform::RandomSource& random)
    : store_(store),
      key_(secretbox_key),
      transport_(transport),
      address_policy_(std::move(address_policy)),
      clock_(clock),
      random_(random),
      plans_(store) {}

void AdminService::require_account(std::string_view account_id) {
  if (!store_.tenant_exists(account_id)) throw AccountNotFound(std::string(account_id));
}

// Returns the row whatever its status; callers that need an active channel check that themselves.
// The row is moved out of the local optional to spare a copy.
store::ChannelRow AdminService::require_channel(std::string_view channel_id) {
  auto row = store_.get_channel(channel_id);
  if (!row) throw ChannelNotFound(std::string(channel_id));
  return std::move(*row);
}

std::vector<store::ReportSigningKeyRow> AdminService::revoke_report_signing_key(
    std::string_view key_id, const OperationOrigin& origin) {
  store_.revoke_report_signing_key(key_id);
  record_operation("report_signing_key.revoked", "report_signing_key", key_id,
                   nlohmann::ordered_json{{"status", "revoked"}}, origin);
  // Read again after the revocation, so the answer shows the keys as they stand now.
  return store_.report_signing_keys();
}

protocol::AdminActivationFunnelResponse AdminService::activation_funnel(std::int64_t recent_limit) {
  // The limit goes to the builder and not to the store, which hands over its activation rows
  // without it.
  return build_admin_activation_funnel(store_.admin_user_activation_rows(), recent_limit);
}

store::OperatorAuditEventRow AdminService::record_operation(std::string_view event_type,
                                                            std::string_view target_type,
                                                            std::string_view target_id,
                                                            const protocol::JsonObject& metadata,
                                                            const OperationOrigin& origin) {
  // The qualification is needed: inside the class the plain name finds this method, which hides
  // the free function of the same name.
  return services::record_operation(store_, event_type, origin.actor, origin.source, target_type,
                                    target_id, metadata);
}

protocol::AdminUpstreamTestResponse AdminService::probe_credential(
    std::string_view chat_url, const protocol::SecretBox& box, const protocol::Bytes& aad,
    std::string_view url_hash, std::string_view key_hash, std::string_view model,
    std::chrono::milliseconds timeout) {
  protocol::AdminUpstreamTestResponse out;
  out.tested_at = clock_.unix_seconds();
  // The latency a caller sees includes opening the key.
  const std::int64_t started = clock_.unix_millis();
  const std::string api_key = protocol::decrypt_secretbox(key_, box, aad);
  const auto result = probe_upstream(transport_, address_policy_, chat_url, api_key, timeout);
  // The clock gives Unix time and may be set back between the two readings: a start at 5000 and an
  // end at 4900 would give -100, which becomes 0.
  out.latency_ms = std::max<std::int64_t>(0, clock_.unix_millis() - started);
  out.ok = result.status == PROBE_STATUS_REACHABLE;
  out.provider = upstream_provider_label(chat_url);
  // The model is only repeated in the answer. It is not passed to probe_upstream, so a good result
  // says nothing about that model.
  out.model = std::string(protocol::ascii_trim(model));
  out.status = result.status;
  out.probe_type = std::string(PROBE_TYPE_METADATA_ONLY);
  out.plaintext_probe_sent = false;
  // These are the hashes stored with the credential, handed in by the caller and not recomputed
  // from the opened key.
  out.upstream_base_url_hash = std::string(url_hash);
  out.upstream_api_key_hash = std::string(key_hash);
  out.error_code = result.error_code;
  out.note = std::string(upstream_probe_note(result.status, result.error_code));
  return out;
}

nlohmann::ordered_json probe_metadata(std::string_view owner_hash_name, std::string_view owner_hash,
                                      const protocol::AdminUpstreamTestResponse& answer) {
  nlohmann::ordered_json m;
  m[std::string(owner_hash_name)] = owner_hash;
  m["provider"] = answer.provider;
  m["model"] = answer.model;
  m["ok"] = answer.ok;
  m["status"] = answer.status;
  // A missing error code is written as null, while the missing hashes below become empty strings,
  // so each key is present in every record.
  m["error_code"] = answer.error_code ? nlohmann::ordered_json(*answer.error_code) : nullptr;
  m["probe_type"] = answer.probe_type;
  m["plaintext_probe_sent"] = false;
  m["latency_ms"] = answer.latency_ms;
  m["upstream_base_url_hash"] = answer.upstream_base_url_hash.value_or("");
  m["upstream_api_key_hash"] = answer.upstream_api_key_hash.value_or("");
  return m;
}

std::string given_or_generated_id(const std::optional<std::string>& given,
                                  std::string (*generate)(platform::RandomSource&),
                                  platform::RandomSource& random) {
  // Emptiness is tested before trimming, which is why "" gets a generated id while "  " reaches
  // the exception below and " c1 " becomes "c1".
  if (!given || given->empty()) return generate(random);
  std::string id(protocol::ascii_trim(*given));
  if (id.empty()) throw EmptyAccountId();
  return id;
}

// The create and update methods use this to tell a lost race for a name from other constraint
// failures, which they rethrow.
bool is_taken_key(const store::ConstraintError& error) {
  return error.kind() == store::ConstraintKind::unique ||
         error.kind() == store::ConstraintKind::primary_key;
}

SealedUpstream seal_upstream(const protocol::SecretBoxKey& key, std::string_view base_url,
                             std::string_view api_key, const protocol::Bytes& aad) {
  SealedUpstream out;
  // Comes first so that a refused URL throws before the key is touched; the hash is then taken
  // from the normalized form.
  out.chat_url = normalize_chat_url(base_url);
  out.url_hash = id_hash(out.chat_url);
  // Hash and box both use the trimmed key, so " k1 " and "k1" share one hash and the opened key
  // has no stray blanks.
  const std::string_view trimmed = protocol::ascii_trim(api_key);
  out.key_hash = hex_digest(trimmed);
  out.box = protocol::encrypt_secretbox(key, trimmed, aad);
  return out;
}

protocol::AdminAuditEventsResponse AdminService::list_audit_events(
    std::optional<std::string_view> account_id, std::int64_t limit, std::int64_t offset) {
  auto page = store_.admin_audit_events(account_id, limit, offset);
  protocol::AdminAuditEventsResponse out;
  // The total comes from the store's page and not from the number of items returned here.
  out.total = page.total;
  out.limit = limit;
  out.offset = offset;
  out.items = std::move(page.items);
  return out;
}

protocol::AdminOperationAuditListResponse AdminService::list_operation_audit_events(
    std::optional<std::string_view> target_type, std::optional<std::string_view> target_id,
    std::int64_t limit, std::int64_t offset) {
  auto page = store_.operator_audit_events(target_type, target_id, limit, offset);
  protocol::AdminOperationAuditListResponse out;
  out.total = page.count;
  out.limit = limit;
  out.offset = offset;
  out.items.reserve(page.items.size());
  // The loop variable is a non-const reference so that the strings can be moved out of the page,
  // which is not used again. The fields are filled by position and must follow the item's declared
  // order.
  for (auto& row : page.items) {
    out.items.push_back({row.id, std::move(row.event_type), std::move(row.actor_hash),
                         std::move(row.source_hash), std::move(row.target_type),
                         std::move(row.target_id_hash), std::move(row.metadata),
                         std::move(row.event_hash), row.created_at});
  }
  return out;
}

}  // namespace tessaron::relay::services
