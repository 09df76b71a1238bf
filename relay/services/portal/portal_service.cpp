/*
 * Provides the steps from which portal sign-up and sign-in are built: checking passwords and SMS
 * codes, creating accounts, giving them a user or channel role, and opening sessions. Accounts,
 * codes, sessions and rate counts live in the store, so the steps share state only through it.
 * Work on passwords runs under a common gate and fails with PasswordHashingBusy when no pass is to
 * be had. Proving a phone and acting on it are separate calls, and the second does not repeat the
 * first.
 */
#include "relay/services/portal/portal_service.hpp"

#include "protocol/ascii_text.hpp"
#include "protocol/model_alias.hpp"
#include "relay/services/account/account_service.hpp"
#include "relay/services/common/errors.hpp"
#include "relay/services/common/rate_limits.hpp"
#include "relay/services/sms/sms.hpp"
#include "relay/store/errors.hpp"
#include "relay/store/portal.hpp"
#include "relay/store/relay_store.hpp"
#include "relay/store/secrets.hpp"

namespace tessaron::relay::services {
namespace {

// reserve_registration also counts channel registrations, so the prefix marks the keys that belong
// to SMS sends.
constexpr std::string_view kSmsSendKeyPrefix = "portal-sms:";
constexpr std::string_view kSmsSceneLogin = "login";
constexpr std::string_view kSmsSceneRegister = "register";

// The last four characters of the phone, which is ASCII once normalised.
std::string default_display_name(std::string_view phone) {
  // A phone ending in 5678 gives the prefix plus "5678"; one shorter than four characters is used
  // whole, since size() - 4 would wrap around.
  return std::string(PHONE_DISPLAY_NAME_PREFIX) +
         std::string(phone.substr(phone.size() >= 4 ? phone.size() - 4 : 0));
}

// Text made only of blanks counts as not given.
bool given(const std::optional<std::string>& text) {
  return text && !protocol::ascii_trim(*text).empty();
}

}  // namespace

std::string normalize_portal_email(std::string_view email) { return store::normalize_email(email); }

// Depends on the phone alone, so the same phone gives the same address each time.
std::string phone_portal_email(std::string_view phone) {
  return std::string(phone) + "@" + std::string(PHONE_EMAIL_DOMAIN);
}

// Copied field by field, which leaves out the row's password salt and hash. A field added to the
// row stays out of the profile until it is listed here.
protocol::PortalProfile portal_profile_from_row(const store::PortalAccountRow& row) {
  protocol::PortalProfile profile;
  profile.id = row.id;
  profile.role = row.role;
  profile.email = row.email;
  profile.phone = row.phone;
  profile.display_name = row.display_name;
  profile.status = row.status;
  profile.linked_account_id = row.linked_account_id;
  profile.linked_channel_id = row.linked_channel_id;
  profile.created_at = row.created_at;
  profile.last_login_at = row.last_login_at;
  return profile;
}

PortalService::PortalService(store::RelayStore& store, const settings::Settings& settings,
                             const platform::Clock& clock, platform::RandomSource& random,
                             const platform::Environment& environment,
                             platform::HttpTransport& transport,
                             platform::ConcurrencyGate& password_hashing, AccountService& accounts,
                             AdminService& admin)
    : store_(store),
      settings_(settings),
      clock_(clock),
      random_(random),
      environment_(environment),
      transport_(transport),
      password_hashing_(password_hashing),
      accounts_(accounts),
      admin_(admin) {}

// Keep the returned pass in a local variable for as long as the password work lasts.
platform::ConcurrencyGate::Pass PortalService::enter_password_hashing() {
  auto pass = password_hashing_.enter();
  if (!pass) throw PasswordHashingBusy();
  return std::move(*pass);
}

std::optional<store::PortalSessionAccount> PortalService::session_account(std::string_view token) {
  return store_.portal_account_for_session(token);
}

protocol::PortalAuthResponse PortalService::issue_session(const store::PortalAccountRow& row,
                                                          std::string_view source) {
  // Runs before the session is created, so if it throws, no session is left behind. Channel
  // accounts and users without a linked account skip it.
  if (row.role == PORTAL_ROLE_USER && row.linked_account_id) {
    accounts_.ensure_development_billing(*row.linked_account_id);
  }
  const std::string token =
      std::string(PORTAL_SESSION_TOKEN_PREFIX) + random_.base64url(PORTAL_SESSION_TOKEN_BYTES);
  const auto session =
      store_.create_portal_session(row.id, token, source, PORTAL_SESSION_TTL_SECONDS);
  protocol::PortalAuthResponse out;
  out.session_token = token;
  out.expires_at = session.expires_at;
  out.profile = portal_profile_from_row(row);
  return out;
}

protocol::PortalAuthResponse PortalService::sign_in(const store::PortalAccountRow& row,
                                                    std::string_view source) {
  store_.touch_portal_login(row.id);
  // Read again so that the profile carries the login just recorded; if the row can no longer be
  // found, the caller's copy serves.
  const auto fresh = store_.get_portal_account(row.id);
  return issue_session(fresh ? *fresh : row, source);
}

void PortalService::sign_out(std::string_view token) { store_.revoke_portal_session(token); }

// Only an early answer, as it reserves nothing: another registration can still take the address
// before create_account runs, which then reports the same error.
void PortalService::require_free_email(std::string_view email) {
  if (store_.get_portal_account_by_email(normalize_portal_email(email))) {
    throw AccountAlreadyExists();
  }
}

store::PortalAccountRow PortalService::create_account(std::string_view role, std::string_view email,
                                                      std::string_view password,
                                                      std::string_view display_name,
                                                      std::optional<std::string_view> account_id,
                                                      std::optional<std::string_view> channel_id) {
  // Held until the function returns, so the store call that receives the plain password runs under
  // it.
  const auto hashing = enter_password_hashing();
  try {
    return store_.create_portal_account(role, email, password, display_name, std::nullopt,
                                        account_id, channel_id);
  } catch (const store::NotFoundError&) {
    throw AccountAlreadyExists();
  }
}

// An unknown email and a wrong password give the same empty result. AccountDisabled is thrown only
// once the password has matched, so the status is not told to someone who lacks it.
std::optional<store::PortalAccountRow> PortalService::check_password(std::string_view email,
                                                                     std::string_view password) {
  auto row = store_.get_portal_account_by_email(normalize_portal_email(email));
  if (!row) return std::nullopt;
  {
    // The inner block gives the pass back as soon as the check ends, before the status is looked
    // at.
    const auto hashing = enter_password_hashing();
    if (!store::verify_password_hash(row->password_salt, row->password_hash, password)) {
      return std::nullopt;
    }
  }
  if (row->status != store::PORTAL_STATUS_ACTIVE) throw AccountDisabled();
  return row;
}

// The slot is reserved first, then the code is sent, then stored. A send that throws therefore
// leaves no code to verify, though its reservation has been made.
protocol::PortalSmsSendResponse PortalService::send_sms_code(std::string_view source,
                                                             std::string_view phone,
                                                             std::string_view scene) {
  // The scene is not part of the key, so login and register codes for one source and phone share a
  // single hourly allowance.
  const std::string key =
      std::string(kSmsSendKeyPrefix) + std::string(source) + ":" + std::string(phone);
  if (!store_.reserve_registration(key, SMS_SEND_LIMIT_PER_HOUR, REGISTRATION_WINDOW_SECONDS)) {
    // The wait is worked out from the same key, limit and window as the refused reservation;
    // change them together or the retry time will not fit the limit.
    throw SmsSendRateLimited(
        {}, RetryAfter{refused_registration_wait(store_, key, SMS_SEND_LIMIT_PER_HOUR,
                                                 REGISTRATION_WINDOW_SECONDS)});
  }
  const std::string code = generate_sms_code(environment_, random_);
  const int ttl = sms_code_ttl_seconds(environment_);
  const SmsSendContext context{environment_, transport_, clock_, random_};
  // The qualifier is needed because this member function has the same name and would hide the free
  // function.
  const auto sent = services::send_sms_code(settings_, context, phone, code, scene);
  store_.create_portal_sms_code(phone, scene, code, ttl);
  protocol::PortalSmsSendResponse answer;
  answer.scene = std::string(scene);
  answer.expires_in_seconds = ttl;
  answer.provider = sent.provider;
  answer.dry_run_code = sent.dry_run_code;
  return answer;
}

bool PortalService::check_phone_code(std::string_view phone, std::string_view code) {
  // Tries the login scene first and the register scene only if that fails, so either code proves
  // the phone. A code sent for another scene is refused here.
  const bool verified = store_.verify_portal_sms_code(phone, kSmsSceneLogin, code) ||
                        store_.verify_portal_sms_code(phone, kSmsSceneRegister, code);
  if (!verified) return false;
  // A phone without an account passes, since phone_account can create one afterwards. A disabled
  // account is reported only after the code has matched.
  if (const auto existing = store_.get_portal_account_by_phone(phone);
      existing && existing->status != store::PORTAL_STATUS_ACTIVE) {
    throw AccountDisabled();
  }
  return true;
}

void PortalService::reserve_channel_registration(std::string_view key) {
  if (!store_.reserve_registration(key, settings_.channel_registration_limit_per_hour,
                                   REGISTRATION_WINDOW_SECONDS)) {
    throw ChannelRegistrationRateLimited(
        {}, RetryAfter{refused_registration_wait(store_, key,
                                                 settings_.channel_registration_limit_per_hour,
                                                 REGISTRATION_WINDOW_SECONDS)});
  }
}

// Does not check any code, so the caller must have proved the phone already. An existing account
// comes back unchanged, with the role and name given here ignored.
store::PortalAccountRow PortalService::phone_account(
    std::string_view phone, std::string_view role, const std::optional<std::string>& display_name) {
  if (auto existing = store_.get_portal_account_by_phone(phone)) return std::move(*existing);
  // Never shown: a phone account cannot sign in by password.
  const std::string password = random_.base64url(PHONE_PASSWORD_BYTES);
  const std::string name = given(display_name) ? *display_name : default_display_name(phone);
  // Taken only on the creating path, so finding an existing account does not use a pass.
  const auto hashing = enter_password_hashing();
  try {
    return store_.create_portal_account(role, phone_portal_email(phone), password, name, phone);
  } catch (const store::NotFoundError&) {
    // A sign-in of the same phone won the race; its account is this one.
    if (auto existing = store_.get_portal_account_by_phone(phone)) return std::move(*existing);
    throw;
  }
}

// Finds or registers the linked account, issues a device token if asked, ensures the welcome
// credit and writes the portal row last, once the link is known.
PhoneIdentity PortalService::take_user_role(const store::PortalAccountRow& account,
                                            const PhoneIdentityRequest& request,
                                            const std::string& display_name,
                                            const OperationOrigin& origin,
                                            std::string_view registration_source) {
  PhoneIdentity out;
  std::string linked;
  if (!account.linked_account_id) {
    protocol::UserRegisterRequest registration;
    registration.display_name = display_name;
    registration.default_model = protocol::upstream_model_alias(request.default_model);
    registration.max_tokens_per_request = request.max_tokens_per_request;
    registration.daily_token_budget = request.daily_token_budget;
    auto created = accounts_.register_user(registration, registration_source);
    linked = created.account_id;
    out.one_time_access_token = std::move(created.access_token);
  } else {
    // An existing link is reused only if its account is there and active. No token comes from this
    // branch, so without a device id the answer holds none.
    linked = *account.linked_account_id;
    const auto tenant = store_.get_tenant(linked);
    if (!tenant) throw AccountNotFound(linked);
    if (tenant->status != store::TENANT_STATUS_ACTIVE) throw LinkedAccountDisabled(linked);
  }
  // For a new account this replaces the token from registration, so the answer carries the
  // device's token alone.
  if (request.device_id) {
    out.one_time_access_token =
        admin_.issue_account_device_token(linked, *request.device_id, origin).access_token;
  }
  accounts_.ensure_personal_welcome_credit(linked);
  out.account = store_.update_portal_identity(account.id, PORTAL_ROLE_USER, display_name, linked,
                                              std::nullopt);
  return out;
}

// The mirror of take_user_role: it passes a channel link and no account link, and has nothing to
// register or credit.
store::PortalAccountRow PortalService::take_channel_role(const store::PortalAccountRow& account,
                                                         const std::string& display_name,
                                                         std::string_view channel_id) {
  return store_.update_portal_identity(account.id, PORTAL_ROLE_CHANNEL, display_name, std::nullopt,
                                       channel_id);
}

}  // namespace tessaron::relay::services
