#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

namespace tessaron::protocol {

class Ed25519PrivateKey;

// Ed25519 over the value's canonical JSON bytes, base64url (86 characters).
// Because the verifier recomputes the canonical bytes, a signature survives a
// reordering of object keys and nothing else.
std::string sign_json(std::string_view private_key_b64url, const nlohmann::json& value);
std::string sign_json(std::string_view private_key_b64url, const nlohmann::ordered_json& value);
// The same with a key that is already loaded, for signers that sign often.
std::string sign_json(const Ed25519PrivateKey& private_key, const nlohmann::json& value);
std::string sign_json(const Ed25519PrivateKey& private_key, const nlohmann::ordered_json& value);

// False when the signature does not verify, including one of the wrong
// length. Raises ValueError when the key or signature text does not decode or
// the key is not 32 bytes; callers that must treat that as a bad signature
// catch it themselves.
bool verify_json_signature(std::string_view public_key_b64url, const nlohmann::json& value,
                           std::string_view signature_b64url);
bool verify_json_signature(std::string_view public_key_b64url, const nlohmann::ordered_json& value,
                           std::string_view signature_b64url);

}  // namespace tessaron::protocol
