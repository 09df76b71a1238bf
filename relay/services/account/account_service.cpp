/*
 * Carries out account requests against the relay store and turns store outcomes into the service
 * errors callers know. The encrypted channel enters through handle_secure_action, which runs its
 * checks and then calls the same status, request_items and rotate_token that are public on their
 * own. Reads may write first: status and call_retention_cutoff reconcile the subscription, and
 * billing_summary and call_history run the development billing seed, so what they read afterwards
 * includes it. call_history and tool_evidence share one retention rule through
 * call_retention_cutoff. The class holds references only and keeps no state between calls; what
 * must last lives in the store.
 */
#include "relay/services/account/account_service.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <nlohmann/json.hpp>

#include "protocol/api/accounts_records.hpp"
#include "protocol/ascii_text.hpp"
#include "protocol/errors.hpp"
#include "protocol/model_alias.hpp"
#include "relay/services/admin/admin_service.hpp"
#include "relay/services/billing/plan_service.hpp"
#include "relay/services/catalog/public_catalog.hpp"
#include "relay/services/common/errors.hpp"
#include "relay/services/common/identifiers.hpp"
#include "relay/services/common/rate_limits.hpp"
#include "relay/services/portal/call_history.hpp"
#include "relay/services/portal/tool_evidence.hpp"
#include "relay/services/upstream/token_broker.hpp"
#include "relay/store/credit.hpp"
#include "relay/store/errors.hpp"
#include "relay/store/relay_store.hpp"

namespace tessaron::relay::services {
namespace {

constexpr std::string_view kRetentionEntitlement = "audit_retention_days";

// A whole number from a stored entitlement: an integer, a number cut toward
// zero, or the text of an integer; anything else is unreadable.
std::optional<std::int64_t> entitlement_days(const nlohmann::ordered_json& value) {
  // Tested before is_number_integer, which is also true for unsigned values: a number above the
  // signed maximum would otherwise be converted to a wrong, possibly negative, count.
  if (value.is_number_unsigned()) {
    const auto days = value.get<std::uint64_t>();
    if (days > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(days);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) {
    const double days = value.get<double>();
    // NaN and values past any retention stay unreadable rather than
    // overflowing the conversion.
    if (!(days > -1e6 && days < 1e6)) return std::nullopt;
    // The cast drops the fraction: 30.9 gives 30 and -2.7 gives -2. 0.5 gives 0, which
    // retention_days then treats as not set.
    return static_cast<std::int64_t>(days);
  }
  if (value.is_string()) {
    const std::string_view text = protocol::ascii_trim(value.get_ref<const std::string&>());
    std::int64_t days = 0;
    // from_chars stops at the first character it cannot use, so the end must be the end of the
    // text: "30" gives 30, while "30d" and "30.5" are refused. It takes no leading plus sign, and
    // a number too large for 64 bits comes back as an error code.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), days);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return days;
  }
  return std::nullopt;
}

// Zero and negative values part ways here: 0 means the default of 7 days, while -5 is clamped up
// to 1. At the other end 5,000,000 becomes 1,000,000.
std::int64_t retention_days(const protocol::PlanInfo& plan) {
  const nlohmann::ordered_json& entitlements = plan.entitlements.get();
  const auto it = entitlements.find(kRetentionEntitlement);
  if (it == entitlements.end() || it->is_null()) return DEFAULT_CALL_RETENTION_DAYS;
  const auto days = entitlement_days(*it);
  if (!days || *days == 0) return DEFAULT_CALL_RETENTION_DAYS;
  // At most a million days, so the cut-off's product cannot overflow.
  return std::clamp<std::int64_t>(*days, 1, 1'000'000);
}

}  // namespace

bool development_billing_enabled(const settings::Settings& settings) {
  return settings.is_development() && settings.fake_upstream;
}

AccountService::AccountService(store::RelayStore& store, const settings::Settings& settings,
                               const platform::Clock& clock, platform::RandomSource& random)
    : store_(store), settings_(settings), clock_(clock), random_(random) {}

protocol::UserRegisterResponse AccountService::register_user(
    const protocol::UserRegisterRequest& request, std::string_view source) {
  // The place is reserved before anything is generated or stored, so a refused registration leaves
  // no account behind. The 3600 passed to the wait is the hour the limit counts over.
  if (!store_.reserve_registration(source, settings_.registration_limit_per_hour)) {
    throw RegistrationRateLimited(
        {}, RetryAfter{refused_registration_wait(store_, source,
                                                 settings_.registration_limit_per_hour, 3600)});
  }
  const std::string account_id = generate_account_id(random_);
  const std::string token = generate_access_token(random_);
  // Only a missing budget takes the configured default; an explicit 0 would be kept as 0.
  const std::int64_t budget =
      request.daily_token_budget.value_or(settings_.default_daily_token_budget);
  store_.create_tenant(account_id, token, request.default_model, request.max_tokens_per_request,
                       budget);
  return {account_id, token, request.default_model, request.max_tokens_per_request, budget};
}

protocol::AccountStatusResponse AccountService::status(std::string_view account_id) {
  // Reconciled before the summary is read, so the plan reported below comes from the subscription
  // as it stands after that step.
  store_.reconcile_subscription(account_id);
  const auto summary = store_.account_status(account_id);
  if (!summary) throw AccountNotFound(std::string(account_id));
  protocol::AccountStatusResponse out;
  out.account_id = summary->account_id;
  out.status = summary->status;
  // An empty reason is left unset, so clients need to handle only "no reason" and a real text.
  if (summary->disabled_reason && !summary->disabled_reason->empty()) {
    out.disabled_reason = summary->disabled_reason;
  }
  out.default_model = summary->default_model;
  out.max_tokens_per_request = summary->max_tokens_per_request;
  out.daily_token_budget = summary->daily_token_budget;
  // Usage is reported as it is even when it has passed the budget, while the remainder below stops
  // at 0: a budget of 1000 with 1200 used leaves 0, not -200.
  out.daily_token_used = summary->daily_token_used;
  // Both are at least 0, so the difference cannot overflow.
  out.daily_token_remaining =
      std::max<std::int64_t>(0, summary->daily_token_budget - summary->daily_token_used);
  out.created_at = summary->created_at;
  out.request_count = summary->request_count;
  out.token_usage_total = summary->token_usage_total;
  out.last_request_at = summary->last_request_at;
  out.plan = plan_from_status(*summary);
  return out;
}

// Makes no existence check of its own; on the encrypted channel the token check has already found
// the account.
protocol::AccountRequestsResponse AccountService::request_items(std::string_view account_id,
                                                                std::int64_t limit) {
  return {std::string(account_id), store_.account_request_items(account_id, limit)};
}

protocol::AccountStatusResponse AccountService::update_default_model(std::string_view account_id,
                                                                     std::string_view model) {
  store::TenantPolicyUpdate update;
  // Only the model is set on the update, so this method asks for no other policy change.
  update.upstream_model = std::string(model);
  try {
    store_.update_tenant_policy(account_id, update);
  } catch (const store::NotFoundError&) {
    throw AccountNotFound(std::string(account_id));
  }
  // Read back through status, so the answer shows what the store now holds, reconciled plan
  // included.
  return status(account_id);
}

protocol::AccountRotateTokenResponse AccountService::rotate_token(std::string_view account_id) {
  // The new token is returned only after the store has accepted it; if the store throws, the
  // caller never sees a token that was not saved.
  const std::string token = generate_access_token(random_);
  try {
    store_.rotate_vendor_token(account_id, token);
  } catch (const store::NotFoundError&) {
    throw AccountNotFound(std::string(account_id));
  }
  return {std::string(account_id), token};
}

// Sending the bound key again passes quietly, because the stored key the store answers with equals
// the one given. That lets handle_secure_action call this on each request rather than only the
// first.
void AccountService::bind_device_key(std::string_view account_id, std::string_view key_id,
                                     std::string_view public_key) {
  // The store binds only a free pair and answers what the pair holds, so
  // of two first uses with different keys only one can win.
  if (store_.upsert_device_key(account_id, key_id, public_key) != public_key) {
    throw DeviceKeyConflict(std::string(key_id));
  }
}

protocol::JsonObject AccountService::handle_secure_action(
    const protocol::PlainAccountPayload& payload, std::string_view device_key_id,
    std::string_view device_public_key, std::string_view nonce, std::string_view request_id) {
  const std::string& account_id = payload.account_id;
  // Counted against the account id the payload names, before the token is looked at, so tries with
  // a wrong token use up the same allowance and guessing is slowed per account.
  if (!store_.reserve_rate_limit(ACCOUNT_ACTION_BUCKET, account_id,
                                 settings_.account_action_limit_per_minute,
                                 ACCOUNT_ACTION_WINDOW_SECONDS)) {
    throw AccountActionRateLimited(
        account_id, RetryAfter{refused_window_wait(store_, ACCOUNT_ACTION_BUCKET, account_id,
                                                   settings_.account_action_limit_per_minute,
                                                   ACCOUNT_ACTION_WINDOW_SECONDS)});
  }
  const auto account = store_.validate_vendor_token(account_id, payload.access_token);
  if (!account) throw InvalidAccountToken(account_id).claiming(std::string(account_id));
  if (account->status != store::TENANT_STATUS_ACTIVE) throw AccountDisabled(account_id);
  if (!store_.reserve_nonce(account_id, nonce, request_id)) throw NonceAlreadyUsed(account_id);
  // A conflict here comes after the nonce was reserved, so the caller needs a new nonce for the
  // next try.
  bind_device_key(account_id, device_key_id, device_public_key);

  if (payload.action == "status") return protocol::to_json(status(account_id));
  // No limit is passed, so the channel gets the default of 20 items.
  if (payload.action == "requests") return protocol::to_json(request_items(account_id));
  if (payload.action == "rotate_token") return protocol::to_json(rotate_token(account_id));
  // The record admits only the three actions; anything else is a caller's fault.
  throw protocol::ValueError("unknown account action");
}

void AccountService::ensure_development_billing(std::string_view account_id) {
  if (!development_billing_enabled(settings_)) return;
  // Every model the development catalogue shows is priced, since the
  // relay's key serves no model without a price.
  for (const std::string_view code : public_model_codes()) {
    store::NewPriceVersion price;
    // The id is the same on each run, which is what lets an existing version be recognised.
    // DEV_PRICE_MODEL_ALIAS keeps its own fixed id; another code, say "abc", gives
    // "price_dev_abc_v1". Changing the prefix or suffix would add new versions beside the old
    // ones.
    price.price_version_id = code == DEV_PRICE_MODEL_ALIAS
                                 ? std::string(DEV_PRICE_VERSION_ID)
                                 : std::string(DEV_PRICE_VERSION_PREFIX) + std::string(code) +
                                       std::string(DEV_PRICE_VERSION_SUFFIX);
    price.model_alias = std::string(code);
    price.currency = CREDIT_CURRENCY;
    price.input_price_micros_per_million = DEV_PRICE_INPUT_MICROS_PER_MILLION;
    price.output_price_micros_per_million = DEV_PRICE_OUTPUT_MICROS_PER_MILLION;
    price.source = DEV_PRICE_SOURCE;
    price.effective_at = DEV_PRICE_EFFECTIVE_AT;
    store_.add_price_version(price);
  }
  store_.grant_credit(account_id, DEV_GRANT_MICROS, CREDIT_CURRENCY,
                      std::string(DEV_GRANT_KEY_PREFIX) + std::string(account_id),
                      DEV_GRANT_DESCRIPTION);
  // Billed last, when the prices and the credit it draws on are in place.
  store_.bill_unbilled_usage(account_id);
}

void AccountService::ensure_personal_welcome_credit(std::string_view account_id) {
  // One grant or the other is made, not both in one call. Their key prefixes differ, so having
  // received one does not count as having received the other.
  if (development_billing_enabled(settings_)) {
    ensure_development_billing(account_id);
    return;
  }
  store_.grant_credit(account_id, PERSONAL_WELCOME_MICROS, CREDIT_CURRENCY,
                      std::string(PERSONAL_WELCOME_KEY_PREFIX) + std::string(account_id),
                      PERSONAL_WELCOME_DESCRIPTION);
}

protocol::PortalUserBillingSummary AccountService::billing_summary(std::string_view account_id) {
  // Makes this read a write in development: the seed has to run first or the summary would lack
  // the grant and the newly billed usage.
  ensure_development_billing(account_id);
  return store_.billing_summary(account_id);
}

std::int64_t AccountService::call_retention_cutoff(std::string_view account_id) {
  std::int64_t days = DEFAULT_CALL_RETENTION_DAYS;
  // Done before the plan is looked up, so the retention follows the reconciled subscription.
  store_.reconcile_subscription(account_id);
  try {
    // If the plan lookup finds no account, days keeps the default of 7 and the method still
    // answers. Callers that must refuse an unknown account have to check it themselves, as
    // call_history does.
    days = retention_days(PlanService(store_).account_plan(account_id));
  } catch (const AccountNotFound&) {
  }
  // Seven days take off 604,800 seconds. The most retention_days allows, a million days, is
  // 86,400,000,000 seconds, which needs 64-bit arithmetic.
  return clock_.unix_seconds() - days * SECONDS_PER_DAY;
}

protocol::PortalUserCallsResponse AccountService::call_history(std::string_view account_id,
                                                               std::int64_t limit,
                                                               std::int64_t offset) {
  // Called for its AccountNotFound alone and the answer is dropped. Without it an unknown account
  // would pass, since the cut-off below falls back to the default.
  status(account_id);
  ensure_development_billing(account_id);
  // Taken once and used for both queries, so the page and the usage totals start at the same
  // second.
  const std::int64_t since = call_retention_cutoff(account_id);
  const auto page = store_.portal_user_call_items(account_id, limit, offset, since);
  // Takes no limit or offset, so the token and byte totals describe the whole window and not just
  // the page returned.
  const auto usage = store_.portal_user_call_usage_summary(account_id, since);
  protocol::PortalUserCallsResponse out;
  out.total = page.total;
  out.limit = limit;
  out.offset = offset;
  out.input_tokens = usage.input_tokens;
  out.output_tokens = usage.output_tokens;
  out.cached_tokens = usage.cached_tokens;
  out.request_ciphertext_bytes = usage.request_ciphertext_bytes;
  out.response_ciphertext_bytes = usage.response_ciphertext_bytes;
  out.items.reserve(page.items.size());
  for (const auto& row : page.items) out.items.push_back(portal_call_item(row));
  return out;
}

nlohmann::ordered_json AccountService::tool_evidence(std::string_view account_id,
                                                     std::string_view app_version) {
  // Unlike call_history, no status check comes first, so the cut-off raises no AccountNotFound
  // here.
  const std::int64_t since = call_retention_cutoff(account_id);
  const auto page = store_.portal_user_call_items(account_id, TOOL_EVIDENCE_CALLS, 0, since);
  std::vector<protocol::PortalUserCallItem> items;
  items.reserve(page.items.size());
  for (const auto& row : page.items) items.push_back(portal_call_item(row));
  auto evidence = build_user_tool_evidence(items, app_version, clock_.unix_seconds());
  // Written after the document is built, because the builder sees only the calls fetched. If the
  // store's total is 250, the evidence rests on the 100 asked for while this field says 250.
  evidence["summary"]["account_call_count"] = page.total;
  return evidence;
}

void AccountService::require_own_key_scope(std::string_view account_id) {
  const auto existing = store_.get_upstream_credential(account_id);
  // No stored credential passes too, which leaves the user free to add a first key.
  if (existing && existing->credential_scope != CREDENTIAL_SCOPE_BYOK_ONLY) {
    throw AccountCredentialManagedByAdmin(std::string(account_id));
  }
}

std::string AccountService::own_key_model(std::string_view account_id) {
  const auto stored = store_.get_upstream_credential(account_id);
  // A credential of another scope gets the same answer as none at all, so this path does not
  // reveal that the operator has set one.
  if (!stored || stored->credential_scope != CREDENTIAL_SCOPE_BYOK_ONLY) {
    throw AccountUpstreamCredentialNotConfigured(std::string(account_id));
  }
  return stored->upstream_model;
}

bool AccountService::record_activation_event(std::string_view account_id,
                                             std::string_view event_type, std::string_view source,
                                             std::string_view tool) {
  // Redis keeps no foreign keys, and in SQLite the account may go between
  // the look and the insert: both ways a vanished account is not found.
  if (!store_.tenant_exists(account_id)) throw AccountNotFound(std::string(account_id));
  try {
    return store_.record_user_activation_event(account_id, event_type, source, tool);
  } catch (const store::ConstraintError& error) {
    // Only the foreign key case means the account went; other constraint failures are passed on
    // unchanged by the bare throw.
    if (error.kind() == store::ConstraintKind::foreign_key) {
      throw AccountNotFound(std::string(account_id));
    }
    throw;
  }
}

void AccountService::save_distribution_config(
    std::string_view account_id, const protocol::UserDistributionConfigRequest& request,
    std::string_view chat_url, const protocol::SecretBoxKey& key, const protocol::Bytes& aad) {
  store::UserDistributionConfigFields fields;
  // Trimmed first, or a space after the last slash would hide it from the loop. The loop drops
  // repeated slashes too, and text made of slashes alone ends up empty.
  std::string base_url(protocol::ascii_trim(request.distributor_base_url));
  while (base_url.ends_with('/')) base_url.pop_back();
  fields.distributor_base_url = std::move(base_url);
  // The caller supplies chat_url and it is not compared with the base URL here, so the two must be
  // kept in step by the caller.
  fields.distributor_base_url_hash = id_hash(chat_url);
  const std::string_view api_key =
      request.distributor_api_key ? protocol::ascii_trim(*request.distributor_api_key) : "";
  // The three key fields are filled together or not at all. A key of blanks counts as none given,
  // and on a first save that ends in DistributorKeyRequired below. The digest and the sealed text
  // both use the trimmed key.
  if (!api_key.empty()) {
    auto box = protocol::encrypt_secretbox(key, api_key, aad);
    fields.api_key_ciphertext = std::move(box.ciphertext);
    fields.api_key_nonce = std::move(box.nonce);
    fields.api_key_hash = hex_digest(api_key);
  }
  fields.model = protocol::secure_model_alias(request.model);
  fields.status = request.status;
  try {
    store_.upsert_user_distribution_config(account_id, fields);
  } catch (const store::NotFoundError&) {
    // No key stored yet, or no account left to store one for.
    throw DistributorKeyRequired(std::string(account_id));
  }
}

void AccountService::delete_distribution_config(std::string_view account_id) {
  store_.delete_user_distribution_config(account_id);
}

}  // namespace tessaron::relay::services
