#pragma once

// Internal to tessaron_protocol and its tests: seams that fix the random
// parts of sealing so golden byte tests can pin every output byte.
// Production code never calls these.

#include <functional>
#include <string>

#include "protocol/crypto_internal.hpp"
#include "protocol/secure_client.hpp"

namespace tessaron::protocol::detail {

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
