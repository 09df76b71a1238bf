#include "protocol/secure_client.hpp"

#include <openssl/crypto.h>

#include <array>
#include <chrono>
#include <nlohmann/json.hpp>

#include "protocol/encoding.hpp"
#include "protocol/envelope.hpp"
#include "protocol/errors.hpp"
#include "protocol/json_text.hpp"
#include "protocol/secure_chat.hpp"
#include "protocol/secure_chat_internal.hpp"
#include "protocol/signature.hpp"
#include "protocol/tool_identity.hpp"
#include "protocol/utf8.hpp"

namespace tessaron::protocol {
namespace {

std::int64_t system_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

template <typename Json>
EncryptedChunk read_chunk(const Json& item) {
  if (!item.is_object()) throw ValueError("encrypted chunk must be a JSON object");
  try {
    return parse_record<EncryptedChunk>(item);
  } catch (const ValidationError&) {
    throw ValueError("encrypted chunk is malformed");
  }
}

// A fresh X25519 private key text: any 32 random bytes are a key, so this
// costs no scalar multiplication before the key is loaded.
std::string fresh_x25519_private_key() {
  std::array<std::uint8_t, 32> raw{};
  detail::Wiped wipe(raw);
  detail::random_bytes(raw);
  return b64url_encode(raw);
}

// Seals the payload to the relay's key.
using RequestSeal = std::function<Envelope(ByteView plaintext, ByteView associated_data)>;

SecureRequestBundle build(const SecureChatRequestOptions& options, const ClientIdentity& identity,
                          const std::string& response_private_key, const RequestSeal& seal) {
  X25519PrivateKey answer_key = load_x25519_private_key(response_private_key);
  auto [request, payload] =
      plain_chat_call(options, identity, x25519_public_key_b64url(answer_key));
  const std::string plaintext = record_json_text(payload);
  const Bytes aad = canonical_json_bytes(request_aad(request));
  request.envelope = to_envelope_model(seal(as_byte_view(plaintext), aad));
  request.signature = sign_json(identity.signing_key(), signature_payload_for_request(request));
  return SecureRequestBundle{std::move(request), std::move(answer_key)};
}

}  // namespace

ClientIdentity::ClientIdentity(std::string key_id, std::string signing_private_key)
    : key_id_(std::move(key_id)),
      signing_private_key_(std::move(signing_private_key)),
      signing_key_(load_ed25519_private_key(signing_private_key_)),
      signing_public_key_(ed25519_public_key_b64url(signing_key_)) {}

ClientIdentity::ClientIdentity(std::string key_id, const Ed25519PrivateKey& signing_key)
    : key_id_(std::move(key_id)),
      signing_key_(signing_key),
      signing_public_key_(ed25519_public_key_b64url(signing_key_)) {}

ClientIdentity::~ClientIdentity() {
  OPENSSL_cleanse(signing_private_key_.data(), signing_private_key_.size());
}

ClientIdentity generate_client_identity(std::optional<std::string> key_id) {
  std::string id =
      key_id ? std::move(*key_id) : "device-" + detail::random_uuid4_hex().substr(0, 12);
  std::string private_key = generate_ed25519_private_key_b64url();
  ClientIdentity identity(std::move(id), private_key);
  OPENSSL_cleanse(private_key.data(), private_key.size());
  return identity;
}

PlainChatCall plain_chat_call(const SecureChatRequestOptions& options,
                              const ClientIdentity& identity, std::string response_public_key) {
  PlainChatPayload payload;
  payload.messages = options.messages;
  payload.vendor_token = options.vendor_token;
  payload.upstream_base_url = options.upstream_base_url;
  payload.upstream_api_key = options.upstream_api_key;
  payload.temperature = options.temperature;
  payload.stream = true;
  payload.client_tool = normalize_client_tool({options.client_tool});
  validate_record(payload);

  SecureChatRequest request;
  request.tenant_id = options.tenant_id;
  request.user_public_key = identity.signing_public_key();
  request.key_id = identity.key_id();
  request.request_id = options.request_id && !options.request_id->empty()
                           ? *options.request_id
                           : "req_" + detail::random_uuid4_hex();
  request.timestamp = options.timestamp && *options.timestamp != 0
                          ? *options.timestamp
                          : (options.now ? options.now() : system_now());
  request.nonce =
      options.nonce && !options.nonce->empty() ? *options.nonce : detail::random_uuid4_hex();
  request.model_alias = options.model_alias;
  request.max_tokens = options.max_tokens;
  request.response_public_key = std::move(response_public_key);
  validate_record(request);
  return PlainChatCall{std::move(request), std::move(payload)};
}

SecureRequestBundle build_secure_chat_request(const SecureChatRequestOptions& options,
                                              const ClientIdentity& identity) {
  return build_secure_chat_request(options, identity,
                                   load_x25519_public_key(options.relay_public_key));
}

SecureRequestBundle build_secure_chat_request(const SecureChatRequestOptions& options,
                                              const ClientIdentity& identity,
                                              const X25519PublicKey& relay_key) {
  std::string answer_key = fresh_x25519_private_key();
  auto bundle =
      build(options, identity, answer_key, [&relay_key](ByteView plaintext, ByteView aad) {
        return encrypt_for_public_key(relay_key, plaintext, aad);
      });
  OPENSSL_cleanse(answer_key.data(), answer_key.size());
  return bundle;
}

std::string open_answer_chunk(const SecureChatRequest& request,
                              const X25519PrivateKey& response_private_key,
                              const EncryptedChunk& chunk) {
  const Bytes aad = canonical_json_bytes(response_aad(request, chunk.seq));
  const Bytes plain = decrypt_from_envelope(response_private_key, to_envelope(chunk.envelope), aad);
  // Each chunk is a whole piece of text on its own; a character split
  // across two chunks is not something the relay ever seals.
  std::string piece(reinterpret_cast<const char*>(plain.data()), plain.size());
  if (!is_valid_utf8(piece)) throw ValueError("decrypted answer is not valid UTF-8");
  return piece;
}

std::string open_answer_chunks(const SecureChatRequest& request,
                               const X25519PrivateKey& response_private_key,
                               std::span<const EncryptedChunk> chunks) {
  std::string text;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    // The relay numbers chunks from 1 in order; anything else means a chunk
    // was moved, repeated or dropped on the way.
    if (chunks[i].seq != static_cast<std::int64_t>(i) + 1) {
      throw ValueError("encrypted chunks are out of sequence");
    }
    text += open_answer_chunk(request, response_private_key, chunks[i]);
  }
  return text;
}

std::string decrypt_secure_chat_response(const SecureChatRequest& request,
                                         const X25519PrivateKey& response_private_key,
                                         const nlohmann::json& answer) {
  if (!answer.is_object() || !answer.contains("encrypted_chunks") ||
      !answer.at("encrypted_chunks").is_array()) {
    throw ValueError("answer must hold a list of encrypted_chunks");
  }
  std::vector<EncryptedChunk> chunks;
  for (const auto& item : answer.at("encrypted_chunks")) chunks.push_back(read_chunk(item));
  return open_answer_chunks(request, response_private_key, chunks);
}

NdjsonAnswer decrypt_secure_chat_ndjson(const SecureChatRequest& request,
                                        const X25519PrivateKey& response_private_key,
                                        std::string_view ndjson) {
  NdjsonAnswer answer;
  std::size_t start = 0;
  while (start <= ndjson.size()) {
    std::size_t end = ndjson.find('\n', start);
    if (end == std::string_view::npos) end = ndjson.size();
    const std::string_view line = ndjson.substr(start, end - start);
    start = end + 1;
    if (line.find_first_not_of(" \t\r\f\v") == std::string_view::npos) continue;
    const nlohmann::json value = parse_json_text(line);
    if (value.is_discarded()) throw ValueError("encrypted chunk is not valid JSON");
    answer.chunks.push_back(read_chunk(value));
  }
  answer.text = open_answer_chunks(request, response_private_key, answer.chunks);
  return answer;
}

namespace detail {

std::string random_uuid4_hex() {
  std::array<std::uint8_t, 16> bytes{};
  random_bytes(bytes);
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  return hex_lower(bytes);
}

SecureRequestBundle build_secure_chat_request_with(const SecureChatRequestOptions& options,
                                                   const ClientIdentity& identity,
                                                   const RequestMaterial& material) {
  return build(
      options, identity, material.response_private_key, [&](ByteView plaintext, ByteView aad) {
        return encrypt_for_public_key_with(options.relay_public_key, plaintext, aad, material.seal);
      });
}

}  // namespace detail
}  // namespace tessaron::protocol
