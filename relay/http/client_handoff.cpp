#include "relay/http/client_handoff.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "platform/http.hpp"
#include "protocol/ascii_text.hpp"
#include "protocol/encoding.hpp"
#include "protocol/json_text.hpp"
#include "protocol/secretbox.hpp"
#include "relay/http/portal_session.hpp"
#include "relay/http/relay_constants.hpp"
#include "relay/http/relay_runtime.hpp"
#include "relay/store/relay_store.hpp"
#include "relay/store/secrets.hpp"

namespace tessaron::relay::http {
namespace {

constexpr std::int64_t kHandoffVersion = 1;
constexpr std::string_view kWorkspacePrefix = "/workspace";
constexpr std::string_view kRequestIdPrefix = "client-handoff-";
constexpr std::size_t kRequestIdHexDigits = 24;

[[noreturn]] void refuse(std::string_view detail) {
  throw platform::HttpError(401, std::string(detail));
}

protocol::ByteView handoff_aad() { return protocol::as_byte_view(CLIENT_HANDOFF_AAD); }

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

HandoffPayload open_token(const RelayRuntime& runtime, std::string_view token) {
  if (!token.starts_with(CLIENT_HANDOFF_TOKEN_PREFIX)) refuse(INVALID_CLIENT_HANDOFF_DETAIL);
  const std::string_view sealed = token.substr(CLIENT_HANDOFF_TOKEN_PREFIX.size());
  const std::size_t dot = sealed.find('.');
  if (dot == std::string_view::npos) refuse(INVALID_CLIENT_HANDOFF_DETAIL);
  const protocol::SecretBox box{std::string(sealed.substr(0, dot)),
                                std::string(sealed.substr(dot + 1))};
  HandoffPayload payload;
  try {
    const auto document = protocol::parse_json_text(
        protocol::decrypt_secretbox(runtime.secretbox_key, box, handoff_aad()));
    payload.account_id = document.at("account_id").get<std::int64_t>();
    payload.nonce = document.at("nonce").get<std::string>();
    payload.expires_at = document.at("expires_at").get<std::int64_t>();
    const auto redirect = document.find("redirect_path");
    if (redirect != document.end() && redirect->is_string()) {
      payload.redirect_path = redirect->get<std::string>();
    }
  } catch (const std::exception&) {
    // A box that does not open, text that is not JSON and a missing or
    // mistyped field all read as the same forgery.
    refuse(INVALID_CLIENT_HANDOFF_DETAIL);
  }
  return payload;
}

}  // namespace

std::string normalize_client_handoff_redirect(std::optional<std::string_view> value) {
  const std::string_view path = protocol::ascii_trim(value.value_or(""));
  if (path.empty() || !path.starts_with(kWorkspacePrefix) || path.starts_with("//") ||
      !is_location_safe(path)) {
    return std::string(CLIENT_HANDOFF_DEFAULT_REDIRECT);
  }
  return std::string(path);
}

std::string issue_client_handoff_token(const RelayRuntime& runtime, std::int64_t portal_account_id,
                                       std::string_view redirect_path) {
  const nlohmann::ordered_json payload{
      {"version", kHandoffVersion},
      {"account_id", portal_account_id},
      {"redirect_path", normalize_client_handoff_redirect(redirect_path)},
      {"nonce", runtime.random->base64url(CLIENT_HANDOFF_NONCE_BYTES)},
      {"expires_at", runtime.clock->unix_seconds() + CLIENT_HANDOFF_TTL_SECONDS},
  };
  const auto box = protocol::encrypt_secretbox(runtime.secretbox_key,
                                               protocol::compact_json_text(payload), handoff_aad());
  return std::string(CLIENT_HANDOFF_TOKEN_PREFIX) + box.nonce + "." + box.ciphertext;
}

ClientHandoff consume_client_handoff_token(const RelayRuntime& runtime, std::string_view token) {
  const HandoffPayload payload = open_token(runtime, token);
  if (payload.expires_at < runtime.clock->unix_seconds()) refuse(CLIENT_HANDOFF_EXPIRED_DETAIL);
  const std::string request_id =
      std::string(kRequestIdPrefix) + store::hash_secret(token).substr(0, kRequestIdHexDigits);
  if (!runtime.store->reserve_nonce(CLIENT_HANDOFF_NONCE_SCOPE, payload.nonce, request_id)) {
    refuse(CLIENT_HANDOFF_USED_DETAIL);
  }
  auto account = runtime.store->get_portal_account(payload.account_id);
  if (!account || account->status != store::PORTAL_STATUS_ACTIVE ||
      account->role != PORTAL_ROLE_USER) {
    refuse(CLIENT_HANDOFF_ACCOUNT_UNAVAILABLE_DETAIL);
  }
  return {std::move(*account), normalize_client_handoff_redirect(payload.redirect_path)};
}

}  // namespace tessaron::relay::http
