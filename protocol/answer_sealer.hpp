#pragma once

// The relay's side of a sealed answer: the answer text cut into 80-code-point
// pieces, each sealed to the caller's response key as chunk seq 1, 2, ...
// with its own associated data, and the audit digest kept as it goes so a
// streamed answer never has to be held.

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "protocol/bytes.hpp"
#include "protocol/envelope.hpp"
#include "protocol/secure_chat.hpp"
#include "protocol/secure_chat_models.hpp"

namespace tessaron::protocol {

namespace detail {
struct AnswerSealerAccess;
}

class AnswerSealer {
 public:
  // Seals to request.response_public_key by request.envelope_alg (X25519 or
  // P-256) under response_aad / account_response_aad. Raises ValueError for a
  // response key that cannot be sealed to (check_response_public_key).
  explicit AnswerSealer(const SecureChatRequest& request);
  explicit AnswerSealer(const SecureAccountRequest& request);
  // The same to the request's response key as load_response_public_key
  // gave it, for a caller that checked the key already: its curve decides
  // the seal.
  AnswerSealer(const SecureChatRequest& request, ResponsePublicKey response_key);
  AnswerSealer(const SecureAccountRequest& request, ResponsePublicKey response_key);

  // The answer of a call the relay gives in the clear, sealed only for its
  // record to the relay's own key: the chunks keep their form, associated
  // data and order, but share one key agreement (an EnvelopeSeries, made at
  // the first chunk). Never for an answer a peer receives.
  static AnswerSealer for_record(const SecureChatRequest& request, ResponsePublicKey own_key);

  // Seals one piece as the next chunk.
  EncryptedChunk seal_next(std::string_view piece);
  // Cuts the text with chunk_text and seals every piece; the empty text still
  // gives one chunk.
  std::vector<EncryptedChunk> seal_text(std::string_view text);
  // The same, handing each chunk to `sink` as soon as it is sealed.
  void seal_text(std::string_view text, const std::function<void(const EncryptedChunk&)>& sink);

  std::int64_t chunk_count() const { return seq_; }
  // encrypted_response_hash and encrypted_response_bytes of the chunks so far.
  EncryptedResponseDigest digest() const { return hasher_.digest(); }

 private:
  friend struct detail::AnswerSealerAccess;
  using SealFunction = std::function<Envelope(ByteView plaintext, ByteView associated_data)>;
  AnswerSealer(std::string request_id, std::string owner_key, std::string owner_value,
               SealFunction seal);

  std::string request_id_;
  std::string owner_key_;  // "tenant_id" for chat answers, "key_id" for account answers
  std::string owner_value_;
  SealFunction seal_;
  EncryptedResponseHasher hasher_;
  std::int64_t seq_ = 0;
};

}  // namespace tessaron::protocol
