/*
 * Works out which channel a request comes from and whether that channel may be used.
 * authenticate_channel is the full path: it picks signed or static proof, then checks status and
 * account access, and records the usage last. The other entry points reuse parts of it for callers
 * that start from a signature alone, a token, a key or a channel id already known. Several of them
 * run inside claiming_account, under the account id or the shared distribution label. Refusals are
 * thrown as typed errors, while an empty optional means that no channel was named or found.
 */
#include "relay/services/chat/channel_auth.hpp"

#include <charconv>
#include <nlohmann/json.hpp>

#include "platform/clock.hpp"
#include "protocol/encoding.hpp"
#include "protocol/errors.hpp"
#include "protocol/json_text.hpp"
#include "protocol/mac.hpp"
#include "protocol/model_alias.hpp"
#include "relay/services/chat/chat_service.hpp"
#include "relay/services/common/errors.hpp"
#include "relay/store/errors.hpp"

namespace tessaron::relay::services {

namespace {

// Borrows the text without copying, so the text must outlive the returned view.
protocol::ByteView text_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A header that is present but empty counts as not given.
bool given(const std::optional<std::string>& value) { return value && !value->empty(); }

constexpr std::string_view kActiveStatus = "active";

// Returns the id stored in the row, not the one asked for; `asked` only labels the error for a
// missing row.
std::string active_channel_id(const std::optional<store::ChannelRow>& channel,
                              std::string_view asked) {
  if (!channel) throw InvalidChannelCredential(std::string(asked));
  if (channel->status != kActiveStatus) throw ChannelDisabled(channel->channel_id);
  return channel->channel_id;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

std::optional<std::int64_t> parse_channel_timestamp(std::optional<std::string_view> header) {
  if (!header) return std::nullopt;
  std::string_view text = *header;
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  bool negative = false;
  // At most one sign is taken, so "+-5" fails the digit check below. A plus has to be dropped here
  // because std::from_chars does not accept one.
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Read with the sign, so the most negative value still fits.
  const std::string signed_text = (negative ? "-" : "") + std::string(text);
  std::int64_t value = 0;
  const auto [end, ec] =
      std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), value);
  // All characters are digits by now, so this catches values outside int64: 9223372036854775808
  // gives nullopt, while -9223372036854775808 is still read.
  if (ec != std::errc() || end != signed_text.data() + signed_text.size()) return std::nullopt;
  return value;
}

// The key box is opened with these bytes, so they must match the ones it was sealed with. Changing
// a member or its value here would leave boxes that are already stored unopenable.
protocol::Bytes channel_key_aad(std::string_view channel_id) {
  const nlohmann::json aad = {
      {"channel_id", channel_id}, {"purpose", "channel-key"}, {"version", 1}};
  return protocol::canonical_json_bytes(aad);
}

// The body enters only through its hash, so a caller has to check separately that body_sha256
// belongs to the body it received, as authenticate_signed_channel does.
std::string channel_signature(std::string_view channel_key, std::string_view channel_id,
                              std::int64_t timestamp, std::string_view nonce,
                              std::string_view body_sha256) {
  const nlohmann::json document = {{"alg", CHANNEL_SIGNATURE_ALG},
                                   {"body_sha256", body_sha256},
                                   {"channel_id", channel_id},
                                   {"nonce", nonce},
                                   {"timestamp", timestamp}};
  return protocol::hex_encode(
      protocol::hmac_sha256(text_bytes(channel_key), protocol::canonical_json_bytes(document)));
}

std::optional<std::string> ChatService::authenticate_channel(const ChannelAuthAttempt& attempt,
                                                             std::string_view account_id,
                                                             bool credential_required,
                                                             bool allow_static_fallback) {
  return claiming_account(account_id, [&]() -> std::optional<std::string> {
    // Only these three headers count as an attempt; a lone timestamp, nonce or body hash is
    // treated as no credential. Presence is tested, not content, so an empty channel id header
    // does not pass as anonymous but is refused just below.
    if (!attempt.channel_id && !attempt.channel_key && !attempt.signature) {
      if (credential_required) throw InvalidChannelCredential("no channel credential");
      return std::nullopt;
    }
    if (!given(attempt.channel_id)) throw InvalidChannelCredential("no channel id");

    std::optional<store::ChannelRow> channel;
    // A signature header selects the signed path even where signatures are optional, and an empty
    // one does too; it then fails as incomplete and may reach the fallback.
    if (settings_.require_channel_signature || attempt.signature) {
      try {
        channel = authenticate_signed_channel(attempt);
      } catch (const InvalidChannelCredential&) {
        // The static key is tried after a failed signature only if signatures are optional, a key
        // was sent and the caller allows it. Otherwise the signature's own error goes on
        // unchanged.
        if (settings_.require_channel_signature || !given(attempt.channel_key) ||
            !allow_static_fallback) {
          throw;
        }
        channel = authenticate_static_channel(attempt);
      }
    } else {
      channel = authenticate_static_channel(attempt);
    }

    // Empty only after the static path, when the store did not accept the key; the signed path
    // throws instead.
    if (!channel) throw InvalidChannelCredential(*attempt.channel_id);
    if (channel->status != "active") throw ChannelDisabled(channel->channel_id);
    // Proving the key is not enough: the channel must also be allowed for this account. Usage is
    // recorded after this check, so a refused request is not counted.
    if (!store_.channel_can_access_account(channel->channel_id, account_id)) {
      throw ChannelAccountNotAllowed(channel->channel_id);
    }
    store_.record_channel_usage(channel->channel_id);
    return channel->channel_id;
  });
}

// Checks run from cheap to costly, and the nonce is reserved last. The row's status is not looked
// at, so each caller must check it before relying on the channel.
store::ChannelRow ChatService::authenticate_signed_channel(const ChannelAuthAttempt& attempt) {
  if (!given(attempt.signature) || !attempt.timestamp || !given(attempt.nonce) ||
      !given(attempt.body_sha256) || !given(attempt.channel_id)) {
    throw InvalidChannelCredential("incomplete channel signature");
  }
  const std::int64_t ttl = settings_.channel_signature_ttl_seconds;
  if (!platform::within_seconds(clock_.unix_seconds(), *attempt.timestamp, ttl)) {
    throw InvalidChannelCredential("channel signature timestamp outside the window");
  }
  // Before any store access: a gateway that cannot hash the body costs the
  // relay no database read.
  if (!protocol::constant_time_equals(protocol::sha256_b64url(text_bytes(attempt.body)),
                                      *attempt.body_sha256)) {
    throw InvalidChannelCredential("body hash mismatch");
  }
  auto channel = store_.get_channel(*attempt.channel_id);
  if (!channel) throw InvalidChannelCredential(*attempt.channel_id);
  if (!channel->channel_key_ciphertext || !channel->channel_key_nonce) {
    throw InvalidChannelCredential("channel has no key box");
  }
  std::string channel_key;
  try {
    channel_key = protocol::decrypt_secretbox(
        secretbox_key_, {*channel->channel_key_nonce, *channel->channel_key_ciphertext},
        channel_key_aad(channel->channel_id));
  } catch (const protocol::ValueError&) {
    // Sealed under another relay key (a restart without the configured
    // key): the relay's fault until the key is rotated, not the caller's.
    throw store::InternalError("channel key box does not open");
  }
  const std::string expected = channel_signature(
      channel_key, channel->channel_id, *attempt.timestamp, *attempt.nonce, *attempt.body_sha256);
  if (!protocol::constant_time_equals(expected, *attempt.signature)) {
    throw InvalidChannelCredential("channel signature mismatch");
  }
  // Reserved only once the signature matches, so a request with a wrong signature cannot use up a
  // nonce of the real channel.
  if (!store_.reserve_channel_signature_nonce(channel->channel_id, *attempt.nonce, ttl)) {
    throw ChannelSignatureReplay(channel->channel_id);
  }
  return *std::move(channel);
}

// An empty result means that the store did not validate the key. The status is left to the caller,
// as on the signed path.
std::optional<store::ChannelRow> ChatService::authenticate_static_channel(
    const ChannelAuthAttempt& attempt) {
  if (!given(attempt.channel_key)) throw InvalidChannelCredential("no channel key");
  if (!given(attempt.channel_id)) throw InvalidChannelCredential("no channel id");
  return store_.validate_channel_key(*attempt.channel_id, *attempt.channel_key);
}

// For a channel id that needs no proof here. An unknown channel gives nullopt, but an inactive one
// throws, so callers can tell the two apart.
std::optional<std::string> ChatService::use_linked_channel(std::string_view channel_id) {
  const auto channel = store_.get_channel(channel_id);
  if (!channel) return std::nullopt;
  if (channel->status != kActiveStatus) throw ChannelDisabled(channel->channel_id);
  store_.record_channel_usage(channel->channel_id);
  return channel->channel_id;
}

// Only the signature and the status are checked: account access is not tested and no usage is
// recorded.
std::string ChatService::active_signed_channel(const ChannelAuthAttempt& attempt) {
  return claiming_account(DISTRIBUTION_CHANNEL_ACCOUNT, [&] {
    const auto channel = authenticate_signed_channel(attempt);
    return active_channel_id(channel, channel.channel_id);
  });
}

TessaronKeyChannel ChatService::tessaron_key_channel(std::string_view token) {
  return claiming_account(DISTRIBUTION_CHANNEL_ACCOUNT, [&] {
    auto credential = decode_tessaron_key(secretbox_key_, token, clock_);
    // The id is copied out of the row before the credential is moved into the result, since the
    // lookup and its error label still read credential.channel_id.
    auto channel_id =
        active_channel_id(store_.get_channel(credential.channel_id), credential.channel_id);
    return TessaronKeyChannel{std::move(channel_id), std::move(credential)};
  });
}

// An unknown key gives nullopt and an inactive channel throws ChannelDisabled. No usage is
// recorded.
std::optional<std::string> ChatService::active_channel_by_key(std::string_view channel_key) {
  const auto channel = store_.get_channel_by_key(channel_key);
  if (!channel) return std::nullopt;
  return active_channel_id(channel, "channel key");
}

void ChatService::check_channel_serves(std::string_view channel_id, std::string_view account_id,
                                       std::string_view outer_model) {
  claiming_account(account_id,
                   [&] { check_channel_serves_account(channel_id, account_id, outer_model); });
}

void ChatService::check_channel_serves_account(std::string_view channel_id,
                                               std::string_view account_id,
                                               std::string_view outer_model) {
  const auto channel = store_.get_channel(channel_id);
  // Unknown and inactive channels get the same error here, unlike in active_channel_id, which
  // reports an inactive one as ChannelDisabled.
  if (!channel || channel->status != kActiveStatus) {
    throw InvalidChannelCredential(std::string(channel_id));
  }
  // An open binding setting lets a channel without bindings serve every
  // account; once it has one, only its own.
  bool binding_required = !settings_.open_channel_account_binding;
  if (!binding_required) {
    try {
      // With open binding, a single stored binding is enough to turn the account check on. A
      // channel the store does not find here counts as having no bindings.
      binding_required = !store_.channel_account_bindings(channel_id).empty();
    } catch (const store::NotFoundError&) {
      binding_required = false;
    }
  }
  if (binding_required && !store_.channel_can_access_account(channel_id, account_id)) {
    throw ChannelAccountNotAllowed(std::string(channel_id));
  }
  // The same pattern for models: with the setting off, a channel with no active routes serves any
  // model, but one active route for one alias makes every other alias need its own.
  const bool route_required = settings_.require_channel_model_route ||
                              store_.active_channel_model_route_count(channel_id) > 0;
  if (route_required && !store_.get_active_channel_model_route(
                            channel_id, protocol::secure_model_alias(outer_model))) {
    throw SecureModelRouteNotConfigured(std::string(channel_id));
  }
  // Last, so only a call that passed all the checks is counted.
  store_.record_channel_usage(channel_id);
}

}  // namespace tessaron::relay::services
