#include "relay/services/chat/sealed_chat.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <set>
#include <string>

#include "protocol/envelope.hpp"
#include "protocol/json_text.hpp"
#include "protocol/keys.hpp"
#include "protocol/secure_chat.hpp"

namespace tessaron::relay::services {
namespace {

// The answer is sealed to the response key the call's checks loaded, not
// to a key read again from the request's text: a call whose text names
// another key still gets its answer sealed to the loaded one. Without a
// loaded key the sealer reads the text, by the request's envelope name.
TEST(SealedChatTest, TheAnswerIsSealedToTheKeyTheChecksLoaded) {
  const auto loaded_x25519 =
      protocol::load_x25519_private_key(protocol::generate_x25519_private_key_b64url());
  const auto named_x25519 =
      protocol::load_x25519_private_key(protocol::generate_x25519_private_key_b64url());
  const auto loaded_p256 = protocol::generate_p256_private_key();
  const auto named_p256 = protocol::generate_p256_private_key();
  using Opener = std::function<protocol::Bytes(const protocol::Envelope&, const protocol::Bytes&)>;
  const auto x25519 = [](const protocol::X25519PrivateKey& key) -> Opener {
    return [key](const auto& envelope, const auto& aad) {
      return protocol::decrypt_from_envelope(key, envelope, aad);
    };
  };
  const auto p256 = [](const protocol::P256PrivateKey& key) -> Opener {
    return [key](const auto& envelope, const auto& aad) {
      return protocol::decrypt_from_p256_envelope(key, envelope, aad);
    };
  };
  struct Case {
    const char* what;
    std::string_view envelope_alg;
    std::string named_key;  // the request's response_public_key
    std::optional<protocol::ResponsePublicKey> loaded;
    Opener opens_with;
  };
  const Case cases[] = {
      {"X25519, loaded", protocol::kX25519EnvelopeAlg,
       protocol::x25519_public_key_b64url(named_x25519),
       protocol::load_x25519_public_key(protocol::x25519_public_key_b64url(loaded_x25519)),
       x25519(loaded_x25519)},
      {"P-256, loaded", protocol::kP256EnvelopeAlg, protocol::p256_public_key_b64url(named_p256),
       protocol::load_p256_public_key(protocol::p256_public_key_b64url(loaded_p256)),
       p256(loaded_p256)},
      {"X25519, loaded, the text no key at all", protocol::kX25519EnvelopeAlg, "not a key",
       protocol::load_x25519_public_key(protocol::x25519_public_key_b64url(loaded_x25519)),
       x25519(loaded_x25519)},
      {"X25519, read from the text", protocol::kX25519EnvelopeAlg,
       protocol::x25519_public_key_b64url(named_x25519), std::nullopt, x25519(named_x25519)},
      {"an unknown name, read from the text as X25519", "other-envelope",
       protocol::x25519_public_key_b64url(named_x25519), std::nullopt, x25519(named_x25519)},
      {"P-256, read from the text", protocol::kP256EnvelopeAlg,
       protocol::p256_public_key_b64url(named_p256), std::nullopt, p256(named_p256)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ChatCall call;
    call.request.request_id = "req-sealed-to";
    call.request.tenant_id = "acct-sealed-to";
    call.request.envelope_alg = std::string(c.envelope_alg);
    call.request.response_public_key = c.named_key;
    call.response_key = c.loaded;
    auto sealer = chat_answer_sealer(call);
    const auto chunk = sealer.seal_next("answer");
    const auto envelope = protocol::to_envelope(chunk.envelope);
    const auto aad = protocol::canonical_json_bytes(protocol::response_aad(call.request, 1));
    EXPECT_EQ(protocol::to_string(c.opens_with(envelope, aad)), "answer");
  }
}

// An answer only the record keeps (the cloud-user road's) holds all its
// chunks under one key agreement, each with a nonce of its own; an answer
// the caller receives gets a fresh agreement per chunk. Either way every
// chunk opens with the key, in order.
TEST(SealedChatTest, OnlyARecordOnlyAnswerSharesItsKeyAgreement) {
  const auto own =
      protocol::load_x25519_private_key(protocol::generate_x25519_private_key_b64url());
  struct Case {
    const char* what;
    AnswerReader reader;
    std::size_t distinct_encs;
  };
  const Case cases[] = {
      {"for the caller", AnswerReader::kCaller, 3},
      {"for the record only", AnswerReader::kRecordOnly, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ChatCall call;
    call.request.request_id = "req-record-road";
    call.request.tenant_id = "acct-record-road";
    call.request.envelope_alg = std::string(protocol::kX25519EnvelopeAlg);
    call.response_key = protocol::load_x25519_public_key(protocol::x25519_public_key_b64url(own));
    auto sealer = chat_answer_sealer(call, c.reader);
    const auto chunks = sealer.seal_text(std::string(200, 'a'));
    ASSERT_EQ(chunks.size(), 3u);
    std::set<std::string> encs;
    std::set<std::string> nonces;
    std::string opened;
    for (const auto& chunk : chunks) {
      encs.insert(chunk.envelope.enc);
      nonces.insert(chunk.envelope.nonce);
      const auto aad =
          protocol::canonical_json_bytes(protocol::response_aad(call.request, chunk.seq));
      opened += protocol::to_string(
          protocol::decrypt_from_envelope(own, protocol::to_envelope(chunk.envelope), aad));
    }
    EXPECT_EQ(opened, std::string(200, 'a'));
    EXPECT_EQ(encs.size(), c.distinct_encs);
    EXPECT_EQ(nonces.size(), chunks.size());
  }
}

}  // namespace
}  // namespace tessaron::relay::services
