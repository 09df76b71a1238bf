/*
 * Answers one encrypted account request: it checks the time, signature, size, algorithm and
 * response key, opens the envelope, lets AccountService run the action and seals the result for
 * the caller. The checks come before handle_secure_action because that call can change stored
 * state, such as spending the nonce or rotating the token. Failures found here carry the request
 * id, and parsing errors from the protocol layer are turned into service errors.
 */
#include "relay/services/account/sealed_account.hpp"

#include <optional>
#include <string>
#include <utility>

#include "protocol/answer_sealer.hpp"
#include "protocol/encoding.hpp"
#include "protocol/envelope.hpp"
#include "protocol/errors.hpp"
#include "protocol/json_text.hpp"
#include "protocol/record.hpp"
#include "protocol/secure_chat.hpp"
#include "relay/services/account/account_service.hpp"
#include "relay/services/common/errors.hpp"

namespace tessaron::relay::services {
namespace {

// A signature that cannot even be read counts as one that does not match, so both end in
// InvalidRequestSignature.
bool account_signature_holds(const protocol::SecureAccountRequest& request) {
  try {
    return protocol::verify_account_signature(request);
  } catch (const protocol::ValueError&) {
    return false;
  }
}

}  // namespace

SealedAccount::SealedAccount(AccountService& accounts, SealedChatKeys keys,
                             std::int64_t max_ciphertext_bytes, const platform::Clock& clock)
    : accounts_(accounts),
      keys_(std::move(keys)),
      max_ciphertext_bytes_(max_ciphertext_bytes),
      clock_(clock) {}

protocol::SecureAccountResponse SealedAccount::answer(
    const protocol::SecureAccountRequest& request) {
  if (!platform::within_seconds(clock_.unix_seconds(), request.timestamp, SIGNATURE_TTL_SECONDS)) {
    throw RequestTimestampExpired(request.request_id);
  }
  if (!account_signature_holds(request)) {
    throw InvalidRequestSignature(request.request_id);
  }
  std::size_t ciphertext_bytes = 0;
  try {
    // The limit is on decoded bytes, not on the text: 400 base64url characters count as 300 bytes.
    // A size equal to the limit passes.
    ciphertext_bytes = protocol::b64url_decode(request.envelope.ciphertext).size();
  } catch (const protocol::ValueError&) {
    throw EnvelopeCannotBeOpened(request.request_id);
  }
  if (static_cast<std::int64_t>(ciphertext_bytes) > max_ciphertext_bytes_) {
    throw EncryptedRequestTooLarge(request.request_id);
  }
  if (request.envelope_alg != protocol::kP256EnvelopeAlg &&
      request.envelope_alg != protocol::kX25519EnvelopeAlg) {
    throw UnsupportedEnvelopeAlg(request.request_id);
  }
  // Before the action runs: a rotated token sealed to a key nobody can use
  // would lock the account's owner out. The answer is sealed to the key
  // loaded here.
  std::optional<protocol::ResponsePublicKey> response_key;
  try {
    response_key =
        protocol::load_response_public_key(request.envelope_alg, request.response_public_key);
  } catch (const protocol::ValueError&) {
    throw InvalidResponsePublicKey(request.request_id);
  }
  protocol::PlainAccountPayload payload;
  // The algorithm check above leaves two choices, so false here means X25519.
  const bool p256 = request.envelope_alg == protocol::kP256EnvelopeAlg;
  // Rebuilt from the request's own fields; decryption fails unless the sender sealed with the same
  // bytes.
  const auto aad = protocol::canonical_json_bytes(protocol::account_request_aad(request));
  try {
    const auto envelope = protocol::to_envelope(request.envelope);
    const auto plaintext =
        p256 ? protocol::decrypt_from_p256_envelope(keys_.browser_private_key, envelope, aad)
             : protocol::decrypt_from_envelope(keys_.server_private_key, envelope, aad);
    // Parsed inside the try, so a bad envelope, a failed decryption and a malformed payload give
    // the caller one and the same error.
    payload =
        protocol::parse_record_text<protocol::PlainAccountPayload>(protocol::to_string(plaintext));
  } catch (const protocol::ValueError&) {
    throw EnvelopeCannotBeOpened(request.request_id);
  } catch (const protocol::ValidationError&) {
    throw EnvelopeCannotBeOpened(request.request_id);
  }
  // Outside the try, so the account errors it throws reach the caller unchanged.
  const auto result = accounts_.handle_secure_action(
      payload, request.key_id, request.user_public_key, request.nonce, request.request_id);
  // The key is set by now, since a failed load has already thrown; it is moved because nothing
  // below needs it.
  protocol::AnswerSealer sealer(request, std::move(*response_key));
  protocol::SecureAccountResponse response;
  response.request_id = request.request_id;
  response.encrypted_chunks = sealer.seal_text(protocol::canonical_json_text(result.get()));
  return response;
}

}  // namespace tessaron::relay::services
