#pragma once

// Internal to tessaron_protocol and its tests: the loaded response key of a
// request, and seams that fix the random parts of sealing so golden byte
// tests can pin every output byte (production code never calls those).

#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include "protocol/crypto_internal.hpp"
#include "protocol/secure_client.hpp"

namespace tessaron::protocol::detail {

// The response key of a request as check_response_public_key accepts it,
// loaded, for sealing every chunk of its answer.
using ResponsePublicKey = std::variant<X25519PublicKey, P256PublicKey>;
ResponsePublicKey load_response_public_key(std::string_view envelope_alg,
                                           std::string_view public_key_b64url);

// Random 16 bytes with the version-4 and variant bits of a UUID, as 32
// lower-case hex digits.
std::string random_uuid4_hex();

struct RequestMaterial {
  std::string response_private_key;  // X25519 key text of the answer key
  SealMaterial seal;                 // one-time key and nonce of the request envelope
};
SecureRequestBundle build_secure_chat_request_with(const SecureChatRequestOptions& options,
                                                   const ClientIdentity& identity,
                                                   const RequestMaterial& material);

}  // namespace tessaron::protocol::detail
