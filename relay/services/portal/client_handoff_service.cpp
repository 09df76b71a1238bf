/*
 * Issues a sealed token for a portal account and later exchanges it for that account and a landing
 * path. Issuing encrypts a small JSON payload and joins the box's nonce and ciphertext behind a
 * prefix; consuming reverses this, then checks expiry, nonce and account. The payload's own nonce,
 * separate from the box's, is what the store reserves so that a token works once. Both directions
 * need the same key and associated data.
 */
#include "relay/services/portal/client_handoff_service.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "protocol/ascii_text.hpp"
#include "protocol/encoding.hpp"
#include "protocol/json_text.hpp"
#include "relay/services/common/errors.hpp"
#include "relay/store/relay_store.hpp"
#include "relay/store/secrets.hpp"

namespace tessaron::relay::services {
namespace {

constexpr std::int64_t kHandoffVersion = 1;
constexpr std::string_view kWorkspacePrefix = "/workspace";
constexpr std::string_view kRequestIdPrefix = "client-handoff-";
constexpr std::size_t kRequestIdHexDigits = 24;

// Sealing and opening must pass the same bytes; changing them makes tokens already handed out fail
// to open.
protocol::ByteView handoff_aad() { return protocol::as_byte_view(CLIENT_HANDOFF_AAD); }

// The strict bounds drop space, DEL, control characters such as CR and LF, and every byte above
// ASCII. An empty path passes, as all_of holds for no elements, so the caller tests for that
// first.
bool is_location_safe(std::string_view path) {
  return std::all_of(path.begin(), path.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte > 0x20 && byte < 0x7f && c != '\\';
  });
}

struct HandoffPayload {
  std::int64_t account_id = 0;
  std::string nonce;
  std::int64_t expires_at = 0;
  std::optional<std::string> redirect_path;
};

HandoffPayload open_token(const protocol::SecretBoxKey& key, std::string_view token) {
  if (!token.starts_with(CLIENT_HANDOFF_TOKEN_PREFIX)) throw ClientHandoffInvalid("prefix");
  const std::string_view sealed = token.substr(CLIENT_HANDOFF_TOKEN_PREFIX.size());
  // Splits at the first dot: "tnh_AB.CD" gives nonce "AB" and ciphertext "CD", and further dots
  // stay in the ciphertext.
  const std::size_t dot = sealed.find('.');
  if (dot == std::string_view::npos) throw ClientHandoffInvalid("form");
  const protocol::SecretBox box{std::string(sealed.substr(0, dot)),
                                std::string(sealed.substr(dot + 1))};
  HandoffPayload payload;
  try {
    const auto document =
        protocol::parse_json_text(protocol::decrypt_secretbox(key, box, handoff_aad()));
    payload.account_id = document.at("account_id").get<std::int64_t>();
    payload.nonce = document.at("nonce").get<std::string>();
    payload.expires_at = document.at("expires_at").get<std::int64_t>();
    // Unlike the three fields above, whose at() and get() throw, a missing or non-string path is
    // tolerated and later becomes the default.
    const auto redirect = document.find("redirect_path");
    if (redirect != document.end() && redirect->is_string()) {
      payload.redirect_path = redirect->get<std::string>();
    }
  } catch (const std::exception&) {
    // A box that does not open, text that is not JSON and a missing or
    // mistyped field all read as the same forgery.
    throw ClientHandoffInvalid("box");
  }
  return payload;
}

}  // namespace

// " /workspace/keys " comes back trimmed, while "/admin" and "/workspace/a b" both give the
// default. It does not throw, so a bad path changes where the user lands but does not stop the
// hand-off.
std::string normalize_client_handoff_redirect(std::optional<std::string_view> value) {
  const std::string_view path = protocol::ascii_trim(value.value_or(""));
  if (path.empty() || !path.starts_with(kWorkspacePrefix) || path.starts_with("//") ||
      !is_location_safe(path)) {
    return std::string(CLIENT_HANDOFF_DEFAULT_REDIRECT);
  }
  return std::string(path);
}

ClientHandoffService::ClientHandoffService(store::RelayStore& store,
                                           const protocol::SecretBoxKey& secretbox_key,
                                           const platform::Clock& clock,
                                           platform::RandomSource& random)
    : store_(store), secretbox_key_(secretbox_key), clock_(clock), random_(random) {}

std::string ClientHandoffService::issue(std::int64_t portal_account_id,
                                        std::string_view redirect_path) {
  const nlohmann::ordered_json payload{
      {"version", kHandoffVersion},
      {"account_id", portal_account_id},
      {"redirect_path", normalize_client_handoff_redirect(redirect_path)},
      {"nonce", random_.base64url(CLIENT_HANDOFF_NONCE_BYTES)},
      {"expires_at", clock_.unix_seconds() + CLIENT_HANDOFF_TTL_SECONDS},
  };
  const auto box = protocol::encrypt_secretbox(secretbox_key_, protocol::compact_json_text(payload),
                                               handoff_aad());
  return std::string(CLIENT_HANDOFF_TOKEN_PREFIX) + box.nonce + "." + box.ciphertext;
}

ClientHandoff ClientHandoffService::consume(std::string_view token) {
  const HandoffPayload payload = open_token(secretbox_key_, token);
  const auto account_id = std::to_string(payload.account_id);
  // The last second still counts: a token issued at 1000 expires at 1060, is accepted at 1060 and
  // refused at 1061. Testing this before the nonce means an expired token reserves nothing.
  if (payload.expires_at < clock_.unix_seconds()) throw ClientHandoffExpired(account_id);
  // The token itself never reaches the nonce table, only its digest.
  const std::string request_id =
      std::string(kRequestIdPrefix) + store::hash_secret(token).substr(0, kRequestIdHexDigits);
  // Reserving comes before the account check, so a token is spent even when the account then turns
  // out to be unavailable.
  if (!store_.reserve_nonce(CLIENT_HANDOFF_NONCE_SCOPE, payload.nonce, request_id)) {
    throw ClientHandoffUsed(account_id);
  }
  // Read now and not taken from the token, because status or role may have changed since it was
  // issued.
  auto account = store_.get_portal_account(payload.account_id);
  if (!account || account->status != store::PORTAL_STATUS_ACTIVE ||
      account->role != CLIENT_HANDOFF_ROLE) {
    throw ClientHandoffAccountUnavailable(account_id);
  }
  // Normalised a second time, which also gives the default to a payload that held no path.
  return {std::move(*account), normalize_client_handoff_redirect(payload.redirect_path)};
}

}  // namespace tessaron::relay::services
