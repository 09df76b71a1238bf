// The operator service's channel family: channels and their keys, account
// bindings, upstream credentials, Tessaron keys and the credential test.

#include <algorithm>
#include <nlohmann/json.hpp>

#include "protocol/ascii_text.hpp"
#include "relay/plans/plans.hpp"
#include "relay/services/admin/admin_internal.hpp"
#include "relay/services/chat/channel_auth.hpp"
#include "relay/services/common/errors.hpp"
#include "relay/services/common/identifiers.hpp"
#include "relay/services/upstream/tessaron_key.hpp"
#include "relay/services/upstream/token_broker.hpp"
#include "relay/services/upstream/upstream_url_policy.hpp"
#include "relay/store/relay_store.hpp"

namespace tessaron::relay::services {
namespace {

// Carries out operator changes to channels: creating and updating them, setting their plan,
// binding accounts, rotating keys, and storing, testing or wrapping upstream credentials. Methods
// that change stored data do so through store_ or plans_ first and call record_operation
// afterwards, so a throwing store call leaves no operator record; the two lists record nothing.
// Store exceptions are turned into the service's own errors where the method can tell what was
// missing or taken. Secrets are sealed under key_ with additional data built from the channel id,
// so the id must be settled before sealing, and the records get hashes or flags in place of the
// secrets.
constexpr std::string_view kTargetChannelCredential = "channel_upstream_credential";

// The list's view of one channel, read beside its row.
protocol::AdminChannelSummary summary_of(store::RelayStore& store, store::ChannelRow row) {
  // channel_summary wants a ChannelListItem, so the plain row is moved into its base part and the
  // remaining fields are filled by separate store reads. After that move the id has to come from
  // item, because row is moved-from.
  store::ChannelListItem item;
  static_cast<store::ChannelRow&>(item) = std::move(row);
  item.bound_account_count =
      static_cast<std::int64_t>(store.channel_account_bindings(item.channel_id).size());
  // Without a credential the key hash stays unset, and channel_summary then reports the credential
  // as not configured, since it derives that flag from the hash.
  if (const auto credential = store.get_channel_upstream_credential(item.channel_id)) {
    item.upstream_credential_status = credential->status;
    item.upstream_base_url_hash = credential->upstream_base_url_hash;
    item.upstream_api_key_hash = credential->api_key_hash;
  }
  item.active_model_route_count = store.active_channel_model_route_count(item.channel_id);
  return channel_summary(item);
}

}  // namespace

// The new key leaves in plain text in the answer, while the store is handed both the key and its
// sealed form. A taken id can show at three points, the lookup and two kinds of store exception,
// and each ends as ChannelAlreadyExists.
protocol::AdminChannelCreateResponse AdminService::create_channel(
    const protocol::AdminChannelCreateRequest& request, const OperationOrigin& origin) {
  const std::string channel_id =
      given_or_generated_id(request.channel_id, &generate_channel_id, random_);
  // Stops the ordinary duplicate before a key is generated. A create that slips in after this
  // lookup is caught by the handlers around the insert.
  if (store_.get_channel(channel_id)) throw ChannelAlreadyExists(channel_id);
  const std::string channel_key = generate_channel_key(random_);
  // The channel id goes into the box as additional data, so the sealed key opens only with the aad
  // of this same channel; channel_id must be final by now.
  const auto box = protocol::encrypt_secretbox(key_, channel_key, channel_key_aad(channel_id));
  store::ChannelRow row;
  try {
    row = store_.create_channel(channel_id, channel_key, box.ciphertext, box.nonce,
                                request.display_name, request.status);
  } catch (const store::NotFoundError&) {
    // The store reports an id taken meanwhile as a clash on that id.
    throw ChannelAlreadyExists(channel_id);
  } catch (const store::ConstraintError& e) {
    // Only a unique or primary key clash means the id is taken. A constraint error of another kind
    // goes on to the caller unchanged.
    if (is_taken_key(e)) throw ChannelAlreadyExists(channel_id);
    throw;
  }
  // An empty display name is recorded as not set here, whereas update_channel records an empty one
  // as set, because there it is a change the caller asked for by giving a value.
  record_operation("channel.create", kTargetChannel, channel_id,
                   nlohmann::ordered_json{
                       {"display_name_set", request.display_name && !request.display_name->empty()},
                       {"status", row.status},
                       {"channel_key_issued", true},
                   },
                   origin);
  return {row.channel_id, channel_key,    row.display_name,
          row.status,     row.created_at, row.updated_at};
}

// There is no paging, so total equals the number of items. The listed rows go to channel_summary
// directly, without the extra reads summary_of makes for a single channel.
protocol::AdminChannelListResponse AdminService::list_channels() {
  const auto rows = store_.list_channels();
  protocol::AdminChannelListResponse out;
  out.total = static_cast<std::int64_t>(rows.size());
  out.items.reserve(rows.size());
  for (const auto& row : rows) out.items.push_back(channel_summary(row));
  return out;
}

// Absent optionals are passed to the store as absent. The record shows the request, with a null
// status when none was given, while the answer shows the row the store returned.
protocol::AdminChannelSummary AdminService::update_channel(
    std::string_view channel_id, const protocol::AdminChannelUpdateRequest& request,
    const OperationOrigin& origin) {
  store::ChannelRow row;
  try {
    row = store_.update_channel(channel_id, request.display_name, request.status);
  } catch (const store::NotFoundError&) {
    throw ChannelNotFound(std::string(channel_id));
  }
  record_operation("channel.update", kTargetChannel, channel_id,
                   nlohmann::ordered_json{
                       {"display_name_set", request.display_name.has_value()},
                       {"status", json_or_null(request.status)},
                   },
                   origin);
  // The counts and credential fields are read after the update, so the summary reflects the state
  // following it.
  return summary_of(store_, std::move(row));
}

protocol::PlanUpdateResponse AdminService::update_channel_plan(
    std::string_view channel_id, const protocol::PlanUpdateRequest& request,
    const OperationOrigin& origin) {
  // The plan service does the whole change, including the choice of routes to disable. Its
  // exceptions pass through untranslated, and then nothing is recorded.
  auto answer = plans_.update_channel_plan(channel_id, request);
  // The record takes the number of disabled routes, not their ids: an answer listing three ids is
  // recorded as 3.
  record_operation(
      "channel.plan.update", kTargetChannel, channel_id,
      nlohmann::ordered_json{
          {"plan_code", answer.plan.code},
          {"entitlement_overrides_set",
           plans::entitlement_overrides_text(request.entitlement_overrides).has_value()},
          {"force", request.force},
          {"disabled_route_count", static_cast<std::int64_t>(answer.disabled_route_ids.size())},
      },
      origin);
  return answer;
}

protocol::AdminChannelBindingItem AdminService::bind_channel_account(
    std::string_view channel_id, const protocol::AdminChannelBindingRequest& request,
    const OperationOrigin& origin) {
  // The trimmed id is used for the store call, the error and the recorded hash alike, so
  // surrounding blanks cannot give one account two different hashes.
  const std::string account_id(protocol::ascii_trim(request.account_id));
  store::ChannelBindingRow row;
  try {
    row = store_.bind_channel_account(channel_id, account_id);
  } catch (const store::NotFoundError& e) {
    // The store raises one exception type for both missing parties, and the prefix of its key
    // tells them apart: a key starting with "tenant:" means the account, and another key is taken
    // to mean the channel.
    if (e.key().starts_with("tenant:")) throw AccountNotFound(account_id);
    throw ChannelNotFound(std::string(channel_id));
  }
  record_operation("channel.account.bind", kTargetChannel, channel_id,
                   nlohmann::ordered_json{
                       {"account_id_hash", id_hash(account_id)},
                       {"binding_created", true},
                   },
                   origin);
  return channel_binding_item(row);
}

// The binding is looked up before it is removed because the answer is the removed binding itself.
// The lookup also separates the errors: an unknown channel throws ChannelNotFound from
// list_channel_bindings, an unbound account ChannelBindingNotFound.
protocol::AdminChannelBindingItem AdminService::unbind_channel_account(
    std::string_view channel_id, std::string_view account_id, const OperationOrigin& origin) {
  const auto bindings = list_channel_bindings(channel_id);
  const auto it =
      std::ranges::find(bindings.items, account_id, &protocol::AdminChannelBindingItem::account_id);
  if (it == bindings.items.end()) throw ChannelBindingNotFound(std::string(account_id));
  try {
    // The binding may have gone since the lookup, so a not-found here gives the same error as a
    // failed search. The iterator stays valid, as it points into the local list and not into the
    // store.
    store_.unbind_channel_account(channel_id, account_id);
  } catch (const store::NotFoundError&) {
    throw ChannelBindingNotFound(std::string(account_id));
  }
  record_operation("channel.account.unbind", kTargetChannel, channel_id,
                   nlohmann::ordered_json{
                       {"account_id_hash", id_hash(account_id)},
                       {"binding_removed", true},
                   },
                   origin);
  return *it;
}

protocol::AdminChannelBindingListResponse AdminService::list_channel_bindings(
    std::string_view channel_id) {
  std::vector<store::ChannelBindingRow> rows;
  try {
    rows = store_.channel_account_bindings(channel_id);
  } catch (const store::NotFoundError&) {
    throw ChannelNotFound(std::string(channel_id));
  }
  protocol::AdminChannelBindingListResponse out;
  out.total = static_cast<std::int64_t>(rows.size());
  out.items.reserve(rows.size());
  for (const auto& row : rows) out.items.push_back(channel_binding_item(row));
  return out;
}

// Works whatever the channel's status is; rotate_own_channel_key adds the check for an active one.
// The key is generated and sealed before the store is asked, so for an unknown channel both are
// simply dropped when ChannelNotFound is thrown.
protocol::AdminChannelRotateKeyResponse AdminService::rotate_channel_key(
    std::string_view channel_id, const OperationOrigin& origin) {
  const std::string channel_key = generate_channel_key(random_);
  const auto box = protocol::encrypt_secretbox(key_, channel_key, channel_key_aad(channel_id));
  store::ChannelRow row;
  try {
    row = store_.rotate_channel_key(channel_id, channel_key, box.ciphertext, box.nonce);
  } catch (const store::NotFoundError&) {
    throw ChannelNotFound(std::string(channel_id));
  }
  record_operation("channel.key.rotate", kTargetChannel, channel_id,
                   nlohmann::ordered_json{{"channel_key_issued", true}}, origin);
  return {row.channel_id, channel_key, row.updated_at};
}

protocol::AdminChannelRotateKeyResponse AdminService::rotate_own_channel_key(
    std::string_view channel_id, const OperationOrigin& origin) {
  // require_channel throws for an unknown id, so ChannelDisabled is reached only for a channel
  // that exists with a status other than "active".
  if (require_channel(channel_id).status != "active") {
    throw ChannelDisabled(std::string(channel_id));
  }
  return rotate_channel_key(channel_id, origin);
}

protocol::AdminChannelUpstreamCredentialResponse AdminService::upsert_channel_upstream_credential(
    std::string_view channel_id, const protocol::AdminUpstreamCredentialRequest& request,
    const OperationOrigin& origin) {
  // Called for its exception alone: an unknown channel must fail before the provider key is sealed
  // and stored.
  require_channel(channel_id);
  // test_channel_upstream_credential and the model route family open this box with the same aad
  // function, so a change to the aad here has to be made there too.
  const auto sealed = seal_upstream(key_, request.upstream_base_url, request.upstream_api_key,
                                    channel_upstream_credential_aad(channel_id));
  const auto fields =
      sealed_credential_fields<store::ChannelUpstreamCredentialFields>(sealed, request);
  const auto row = store_.upsert_channel_upstream_credential(channel_id, fields);
  record_operation("channel.upstream_credential.upsert", kTargetChannelCredential, channel_id,
                   saved_credential_details("channel_id_hash", channel_id, row), origin);
  return saved_credential_answer<protocol::AdminChannelUpstreamCredentialResponse>(channel_id, row);
}

protocol::AdminChannelUpstreamCredentialResponse AdminService::delete_channel_upstream_credential(
    std::string_view channel_id, const OperationOrigin& origin) {
  // Only the channel's existence is checked here. Whether it had a credential is not looked up,
  // and the answer says not configured either way.
  require_channel(channel_id);
  store_.delete_channel_upstream_credential(channel_id);
  record_operation("channel.upstream_credential.delete", kTargetChannelCredential, channel_id,
                   nlohmann::ordered_json{{"channel_id_hash", id_hash(channel_id)}}, origin);
  protocol::AdminChannelUpstreamCredentialResponse out;
  out.channel_id = std::string(channel_id);
  out.configured = false;
  return out;
}

// Nothing is stored apart from the operator record: the provider key and its URL travel inside the
// issued key, encoded under key_. The channel must be active at the time of issue.
protocol::TessaronKeyResponse AdminService::create_tessaron_key(
    std::string_view channel_id, const protocol::TessaronKeyCreateRequest& request,
    const OperationOrigin& origin) {
  const auto channel = require_channel(channel_id);
  if (channel.status != "active") throw ChannelDisabled(std::string(channel_id));
  const std::string chat_url = normalize_chat_url(request.upstream_base_url);
  const std::string api_key(protocol::ascii_trim(request.upstream_api_key));
  protocol::TessaronKeyResponse out;
  out.channel_id = std::string(channel_id);
  out.key_custody_mode = std::string(KEY_CUSTODY_TESSARON_KEY);
  out.provider = std::string(protocol::ascii_trim(request.provider));
  // These hashes are made the way seal_upstream makes them, over the normalized URL and the
  // trimmed key, so the same credential gives the same hashes here as in a stored row.
  out.upstream_base_url_hash = id_hash(chat_url);
  out.upstream_api_key_hash = hex_digest(api_key);
  out.issued_at = clock_.unix_seconds();
  // Both times are in Unix seconds: issued at 1000 with expires_in_seconds of 3600, the key
  // expires at 4600.
  out.expires_at = out.issued_at + request.expires_in_seconds;
  // The payload holds the provider key in plain text, so it must go nowhere but
  // encode_tessaron_key; the record below takes only the hashes.
  const nlohmann::json payload{
      {"version", TESSARON_KEY_VERSION},
      {"channel_id", out.channel_id},
      {"provider", out.provider},
      {"upstream_base_url", chat_url},
      {"upstream_api_key", api_key},
      {"upstream_base_url_hash", out.upstream_base_url_hash},
      {"upstream_api_key_hash", out.upstream_api_key_hash},
      {"key_custody_mode", out.key_custody_mode},
      {"issued_at", out.issued_at},
      {"expires_at", out.expires_at},
  };
  out.tessaron_key = encode_tessaron_key(key_, payload);
  record_operation("channel.tessaron_key.issue", kTargetChannelCredential, channel_id,
                   nlohmann::ordered_json{
                       {"channel_id_hash", id_hash(channel_id)},
                       {"upstream_base_url_hash", out.upstream_base_url_hash},
                       {"upstream_api_key_hash", out.upstream_api_key_hash},
                       {"key_custody_mode", out.key_custody_mode},
                       {"expires_at", out.expires_at},
                   },
                   origin);
  return out;
}

protocol::AdminUpstreamTestResponse AdminService::test_channel_upstream_credential(
    std::string_view channel_id, std::string_view model, std::chrono::milliseconds timeout,
    const OperationOrigin& origin) {
  require_channel(channel_id);
  const auto credential = store_.get_channel_upstream_credential(channel_id);
  // A credential that exists but is not active gives the same error as a missing one, and no probe
  // is sent.
  if (!credential || credential->status != "active") {
    throw ChannelUpstreamCredentialNotConfigured(std::string(channel_id));
  }
  // The box is built nonce first, whereas the store's create and rotate calls take the ciphertext
  // first; keep the two orders apart.
  auto answer = probe_credential(
      credential->upstream_base_url, {credential->api_key_nonce, credential->api_key_ciphertext},
      channel_upstream_credential_aad(channel_id), credential->upstream_base_url_hash,
      credential->api_key_hash, model, timeout);
  // probe_credential does not know whose credential it tests, so the owner is filled in here. The
  // test is recorded whether or not the upstream was reachable, but an exception from the probe
  // skips the record.
  answer.channel_id = std::string(channel_id);
  record_operation("channel.upstream_credential.test", kTargetChannelCredential, channel_id,
                   probe_metadata("channel_id_hash", id_hash(channel_id), answer), origin);
  return answer;
}

}  // namespace tessaron::relay::services
