/*
 * Turns an answer into a run of numbered, encrypted chunks. Each public constructor, for_record
 * and with_seal choose an encryption function and the field that names the owner, then hand both
 * to one private constructor. From there seal_next does the work for every piece: it takes the
 * next number, binds the request id, owner and number to the ciphertext as associated data, and
 * adds the envelope to a running hash. Number and hash are state carried between calls, so pieces
 * must be sealed in the order of the answer.
 */
#include "protocol/answer_sealer.hpp"

#include <memory>
#include <nlohmann/json.hpp>
#include <type_traits>
#include <utility>
#include <variant>

#include "protocol/answer_sealer_internal.hpp"
#include "protocol/errors.hpp"
#include "protocol/json_text.hpp"

namespace tessaron::protocol {
namespace {

// The response key is loaded (and checked) once for the whole answer, not
// once per chunk.
std::function<Envelope(ByteView, ByteView)> sealer_for(ResponsePublicKey response_key) {
  // The variant is visited as an rvalue, so the key moves into the closure. Both key types end up
  // behind the same function signature, and seal_next need not know which one it has.
  return std::visit(
      [](auto&& key) -> std::function<Envelope(ByteView, ByteView)> {
        return [key = std::move(key)](ByteView plaintext, ByteView aad) {
          // The choice is made at compile time from the captured key's type, so each closure
          // contains just the call that accepts its key.
          if constexpr (std::is_same_v<std::decay_t<decltype(key)>, P256PublicKey>) {
            return encrypt_for_p256_public_key(key, plaintext, aad);
          } else {
            return encrypt_for_public_key(key, plaintext, aad);
          }
        };
      },
      std::move(response_key));
}

// Made at the first chunk, so that a failed agreement is a failure to seal
// the answer, where the caller of seal_next handles it.
class RecordSeries {
 public:
  // Stores the key and nothing more; no key agreement happens here.
  explicit RecordSeries(ResponsePublicKey recipient) : recipient_(std::move(recipient)) {}

  Envelope seal(ByteView plaintext, ByteView aad) {
    // Later chunks reuse the same series. If making it throws, the pointer stays empty and the
    // next call tries again.
    if (!series_) {
      series_ = std::visit([](const auto& key) { return std::make_unique<EnvelopeSeries>(key); },
                           recipient_);
    }
    return series_->seal(plaintext, aad);
  }

 private:
  ResponsePublicKey recipient_;
  std::unique_ptr<EnvelopeSeries> series_;
};

}  // namespace

AnswerSealer AnswerSealer::for_record(const SecureChatRequest& request, ResponsePublicKey own_key) {
  // Shared ownership is needed because std::function requires a copyable callable and RecordSeries
  // holds a unique_ptr. Copies of the function therefore continue one series instead of starting
  // their own.
  auto series = std::make_shared<RecordSeries>(std::move(own_key));
  return AnswerSealer(
      request.request_id, "tenant_id", request.tenant_id,
      [series](ByteView plaintext, ByteView aad) { return series->seal(plaintext, aad); });
}

AnswerSealer::AnswerSealer(const SecureChatRequest& request)
    : AnswerSealer(request,
                   load_response_public_key(request.envelope_alg, request.response_public_key)) {}

AnswerSealer::AnswerSealer(const SecureAccountRequest& request)
    : AnswerSealer(request,
                   load_response_public_key(request.envelope_alg, request.response_public_key)) {}

AnswerSealer::AnswerSealer(const SecureChatRequest& request, ResponsePublicKey response_key)
    : AnswerSealer(request.request_id, "tenant_id", request.tenant_id,
                   sealer_for(std::move(response_key))) {}

// An account request is bound to its key_id where a chat request uses tenant_id, so the field name
// differs as well as the value.
AnswerSealer::AnswerSealer(const SecureAccountRequest& request, ResponsePublicKey response_key)
    : AnswerSealer(request.request_id, "key_id", request.key_id,
                   sealer_for(std::move(response_key))) {}

AnswerSealer::AnswerSealer(std::string request_id, std::string owner_key, std::string owner_value,
                           SealFunction seal)
    : request_id_(std::move(request_id)),
      owner_key_(std::move(owner_key)),
      owner_value_(std::move(owner_value)),
      seal_(std::move(seal)) {}

EncryptedChunk AnswerSealer::seal_next(std::string_view piece) {
  // The number stays local until the chunk is sealed and hashed. If sealing throws, seq_ is
  // unchanged and the next call uses the same number, leaving no gap.
  const std::int64_t seq = seq_ + 1;
  // Same object as response_aad / account_response_aad of that seq.
  const nlohmann::json aad = {
      {"request_id", request_id_}, {owner_key_, owner_value_}, {"seq", seq}};
  EncryptedChunk chunk{seq,
                       to_envelope_model(seal_(as_byte_view(piece), canonical_json_bytes(aad)))};
  // The hash takes in the sealed envelope, not the plaintext, and depends on the order of the
  // chunks.
  hasher_.add(chunk.envelope);
  seq_ = seq;
  return chunk;
}

std::vector<EncryptedChunk> AnswerSealer::seal_text(std::string_view text) {
  std::vector<EncryptedChunk> chunks;
  seal_text(text, [&](const EncryptedChunk& chunk) { chunks.push_back(chunk); });
  return chunks;
}

// Each chunk goes to the sink before the next piece is sealed, so a caller can send while the rest
// is pending. If the sink throws, the remaining pieces are not sealed, but the chunk it was given
// has already been counted and hashed.
void AnswerSealer::seal_text(std::string_view text,
                             const std::function<void(const EncryptedChunk&)>& sink) {
  for (const auto& piece : chunk_text(text)) sink(seal_next(piece));
}

namespace detail {

// Seals with material supplied by the caller, which makes the envelopes reproducible when the
// material is. The key is checked once here and then kept in its text form, which the functions
// below take.
AnswerSealer AnswerSealerAccess::with_seal(const SecureChatRequest& request,
                                           const SealMaterialSource& material) {
  check_response_public_key(request.envelope_alg, request.response_public_key);
  // Key and algorithm choice are copied so that the closure does not refer to the request, which
  // may be gone when chunks are sealed.
  const std::string key = request.response_public_key;
  const bool p256 = request.envelope_alg == kP256EnvelopeAlg;
  return AnswerSealer(request.request_id, "tenant_id", request.tenant_id,
                      [key, p256, material](ByteView plaintext, ByteView aad) {
                        // Asked for anew at each chunk, so the source decides what every single
                        // envelope uses.
                        const SealMaterial m = material();
                        return p256 ? encrypt_for_p256_public_key_with(key, plaintext, aad, m)
                                    : encrypt_for_public_key_with(key, plaintext, aad, m);
                      });
}

}  // namespace detail
}  // namespace tessaron::protocol
