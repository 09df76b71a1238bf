/*
 * Pins the encrypted chat and account protocol from both ends: building and signing a request,
 * opening it as the relay would, sealing an answer in numbered chunks, and opening that answer as
 * the client. Helpers with fixed keys, nonces and sealing material make the output reproducible,
 * so it can be compared with known vectors; other tests use fresh keys and check round trips
 * instead. Tamper tables copy a good request or answer, change one thing and look at whether the
 * signature still verifies and the envelope still opens. Associated data is recomputed from the
 * record's current fields at opening time, which is what makes a changed field show up as a failed
 * decryption.
 */
#include "protocol/secure_chat.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>
#include <variant>
#include <vector>

#include "protocol/answer_sealer.hpp"
#include "protocol/answer_sealer_internal.hpp"
#include "protocol/chat_wire.hpp"
#include "protocol/encoding.hpp"
#include "protocol/envelope.hpp"
#include "protocol/json_text.hpp"
#include "protocol/secure_chat_internal.hpp"
#include "protocol/secure_client.hpp"
#include "protocol/signature.hpp"
#include "protocol/tests/crypto_test_support.hpp"
#include "protocol/tests/secure_chat_vectors.hpp"

namespace tessaron::protocol {
namespace {

using nlohmann::json;
namespace v = vectors;

// Gives the base64url text of 32 equal bytes. It serves as a private key (0x11 is the relay's), as
// a stand-alone public value, and as the all-zero point that must be refused.
std::string key_text(std::uint8_t byte) { return b64url_encode(Bytes(32, byte)); }

constexpr char kModel[] = "secure-deepseek-v4-flash";
// Five seconds after the request timestamp in golden_options, so a mix-up of the two times would
// show in the compared answers.
constexpr std::int64_t kCreated = 1700000005;
constexpr char kAudit[] = "abababababababababababababababababababababababababababababababab";

// The inputs the known answers of secure_chat_vectors.py were computed from.
SecureChatRequestOptions golden_options() {
  // Nonce, request id and timestamp are all given here, because the builder fills in missing ones
  // with values that change from run to run. The user message holds non-ASCII text, quotes and a
  // newline, so the known plaintext also covers JSON escaping.
  SecureChatRequestOptions o;
  o.relay_public_key = v::kRelayPublicKey;
  o.tenant_id = "acct_demo";
  o.vendor_token = "sat_secret-token";
  o.messages = {{"system", "Be brief."}, {"user", "你好 \"world\"\n"}};
  o.model_alias = "deepseek-v4-flash";
  o.max_tokens = 512;
  o.request_id = "req_00112233445566778899aabbccddeeff";
  o.nonce = "0123456789abcdef0123456789abcdef";
  o.timestamp = 1700000000;
  o.client_tool = " codex-cli ";
  return o;
}

ClientIdentity golden_identity() {
  // Ed25519 signatures are deterministic, so with this fixed key the signed envelope text can be
  // compared byte for byte.
  return ClientIdentity("device-0123456789ab", v::kIdentityPrivateKey);
}

// The account request fields secure_chat_vectors.py signs and binds.
SecureAccountRequest golden_account_request() {
  SecureAccountRequest r;
  r.key_id = "web-key-1";
  r.request_id = "req_account_1";
  r.timestamp = 1700000100;
  r.nonce = "fedcba9876543210fedcba9876543210";
  // The first vector key signs and the second receives the answer. Keeping them different lets a
  // test notice when one is used in place of the other.
  r.user_public_key = v::kP256PublicKey;
  r.response_public_key = v::kP256AnswerPublicKey;
  return r;
}

SecureRequestBundle golden_bundle() {
  // The variant with explicit material takes the answer private key, a 32-byte value and the
  // 12-byte nonce that would otherwise be fresh. With all three fixed, each call returns the same
  // request.
  return detail::build_secure_chat_request_with(
      golden_options(), golden_identity(),
      {v::kAnswerPrivateKey, detail::SealMaterial{Bytes(32, 0x44), Bytes(12, 0x55)}});
}

// The relay's view: open the request envelope with its own key.
std::string open_request(const SecureChatRequest& request) {
  // The associated data is built from the request as it is now, not as it was when sealed. A
  // change to any field that request_aad covers therefore makes this throw ValueError, which the
  // tamper tests rely on.
  const Bytes plain =
      decrypt_from_envelope(load_x25519_private_key(key_text(0x11)), to_envelope(request.envelope),
                            canonical_json_bytes(request_aad(request)));
  return to_string(plain);
}

// Seals the known answer text with material that depends on the chunk's position, and hands back
// the chunks. If out is given, it receives the sealer after use, so its running digest and count
// cover these chunks.
std::vector<EncryptedChunk> golden_chunks(const SecureChatRequest& request,
                                          AnswerSealer* out = nullptr) {
  std::int64_t calls = 0;
  // The callback captures the local counter by reference, so it may run only while this function
  // does. A caller that receives the sealer through out should read its digest and count and seal
  // nothing more with it.
  AnswerSealer sealer = detail::AnswerSealerAccess::with_seal(request, [&calls] {
    // Incremented before use: the first chunk gets bytes 0x61 and 0x71, the second 0x62 and 0x72.
    // No two chunks share material.
    ++calls;
    return detail::SealMaterial{Bytes(32, static_cast<std::uint8_t>(0x60 + calls)),
                                Bytes(12, static_cast<std::uint8_t>(0x70 + calls))};
  });
  auto chunks = sealer.seal_text(v::kAnswerText);
  if (out) *out = std::move(sealer);
  return chunks;
}

TEST(SecureChatTest, BuiltRequestMatchesKnownBytes) {
  const SecureChatRequest request = golden_bundle().request;
  // The checks go from the inner layers to the outer text: plaintext, associated data, signature
  // payload, envelope hash, full envelope text. The first one that fails shows which layer
  // changed.
  EXPECT_EQ(open_request(request), v::kPlaintext);
  EXPECT_EQ(canonical_json_text(request_aad(request)), v::kRequestAad);
  EXPECT_EQ(canonical_json_text(signature_payload_for_request(request)), v::kSignaturePayload);
  EXPECT_EQ(envelope_hash(request.envelope), v::kEnvelopeHash);
  EXPECT_EQ(secure_envelope_content(request), v::kEnvelopeText);
  EXPECT_TRUE(verify_request_signature(request));
}

TEST(SecureChatTest, RoundTripThroughTheEnvelopeTextOpensToTheCompactPlaintext) {
  SecureChatRequestOptions options = golden_options();
  // Deriving the public key from the private key that open_request uses ties the two together
  // without relying on the vector constant.
  options.relay_public_key = x25519_public_key_b64url(load_x25519_private_key(key_text(0x11)));
  const SecureRequestBundle bundle = build_secure_chat_request(options, golden_identity());
  const std::string text = secure_envelope_content(bundle.request);
  const SecureChatRequest parsed = parse_secure_envelope_content(text);
  EXPECT_TRUE(verify_request_signature(parsed));
  EXPECT_EQ(open_request(parsed), v::kPlaintext);
  // Plain JSON in any key order is read too.
  json reordered = json::parse(record_json_text(parsed));
  // Comparing record texts rather than inputs shows that both readings end in the same field
  // values.
  EXPECT_EQ(record_json_text(parse_secure_envelope_content(canonical_json_text(reordered))),
            record_json_text(parsed));
  // A prefix with another version is a plain ValueError. The second text has the accepted prefix
  // and gets as far as the record checks, so it fails as a ValidationError.
  EXPECT_THROW(parse_secure_envelope_content("secure-envelope-v2:abc"), ValueError);
  EXPECT_THROW(parse_secure_envelope_content("secure-envelope-v1:e30"), ValidationError);
}

// A caller that keeps the relay's key loaded gets the request the key's
// text gives: the relay opens it to the same plaintext, and it is signed.
TEST(SecureChatTest, BuilderSealsToALoadedRelayKeyAsToItsText) {
  SecureChatRequestOptions options = golden_options();
  // With the text empty, a builder that still went to the options for the key could not produce an
  // envelope the relay opens.
  options.relay_public_key.clear();  // not read
  const SecureRequestBundle bundle = build_secure_chat_request(
      options, golden_identity(), load_x25519_public_key(v::kRelayPublicKey));
  EXPECT_EQ(open_request(bundle.request), v::kPlaintext);
  EXPECT_TRUE(verify_request_signature(bundle.request));
  // The bundle's private key must be the other half of the key named in the request, or the client
  // could not open the answer.
  EXPECT_EQ(bundle.request.response_public_key,
            x25519_public_key_b64url(bundle.response_private_key));
}

// Two independent protections are measured per field. The signature covers what
// signature_payload_for_request lists, and the associated data covers what request_aad lists; the
// two flags in each row say which of them notices the change.
TEST(SecureChatTest, EveryBoundOrSignedFieldIsCoveredAndTheOthersAreNot) {
  const SecureChatRequest original = golden_bundle().request;
  const ClientIdentity other = generate_client_identity();
  struct Case {
    const char* field;
    std::function<void(SecureChatRequest&)> change;
    // False when the change touches the signed payload, the signature itself, or the way it is
    // checked.
    bool still_verifies;
    // False when the change touches the associated data or the envelope's own parts.
    bool still_opens;
  };
  // A valid key of the right kind, so the row fails because the key differs and not because it is
  // malformed.
  const std::string other_x25519 =
      x25519_public_key_b64url(load_x25519_private_key(key_text(0x23)));
  // The signature and user_key_alg rows still open, since neither is part of the associated data.
  // The vendor_token and envelope_alg rows pass both checks, so a reader must not treat those two
  // outer fields as protected. The nonce row works because the golden nonce starts with '0', which
  // makes writing 'f' a real change.
  const Case cases[] = {
      {"tenant_id", [](auto& r) { r.tenant_id = "acct_other"; }, false, false},
      {"key_id", [](auto& r) { r.key_id = "device-ffffffffffff"; }, false, false},
      {"request_id", [](auto& r) { r.request_id += "0"; }, false, false},
      {"timestamp", [](auto& r) { r.timestamp += 1; }, false, false},
      {"nonce", [](auto& r) { r.nonce[0] = 'f'; }, false, false},
      {"model_alias", [](auto& r) { r.model_alias = "deepseek-v4-pro"; }, false, false},
      {"max_tokens", [](auto& r) { r.max_tokens = 513; }, false, false},
      {"response_public_key", [&](auto& r) { r.response_public_key = other_x25519; }, false, false},
      {"user_public_key", [&](auto& r) { r.user_public_key = other.signing_public_key(); }, false,
       false},
      {"envelope.enc", [](auto& r) { r.envelope.enc = key_text(0x45); }, false, false},
      {"envelope.nonce", [](auto& r) { r.envelope.nonce = b64url_encode(Bytes(12, 0x56)); }, false,
       false},
      {"envelope.ciphertext", [](auto& r) { r.envelope.ciphertext[3] ^= 1; }, false, false},
      {"signature", [](auto& r) { r.signature = sign_json(key_text(0x34), json::object()); }, false,
       true},
      {"user_key_alg", [](auto& r) { r.user_key_alg = "rsa"; }, false, true},
      {"vendor_token", [](auto& r) { r.vendor_token = "sat_outer"; }, true, true},
      {"envelope_alg", [](auto& r) { r.envelope_alg = "p256-hkdf-sha256-aesgcm-v1"; }, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    // A new copy per row keeps the changes from adding up.
    SecureChatRequest changed = original;
    c.change(changed);
    EXPECT_EQ(verify_request_signature(changed), c.still_verifies);
    if (c.still_opens) {
      // It is not enough that the envelope opens; it must open to the same text.
      EXPECT_EQ(open_request(changed), v::kPlaintext);
    } else {
      EXPECT_THROW(open_request(changed), ValueError);
    }
  }
}

// A gateway that swaps in its own answer key and re-signs with a device key
// of its own gets a request that verifies, but the envelope no longer opens,
// so the relay never seals an answer to the gateway.
TEST(SecureChatTest, GatewayCannotRedirectTheAnswerByReSigning) {
  SecureChatRequest request = golden_bundle().request;
  const ClientIdentity gateway = generate_client_identity("device-gateway00");
  // This key is valid and its private half is known to the gateway, so the swap would succeed if
  // nothing bound the answer key to the envelope.
  request.response_public_key = x25519_public_key_b64url(load_x25519_private_key(key_text(0x66)));
  request.key_id = gateway.key_id();
  request.user_public_key = gateway.signing_public_key();
  // Signing comes last because the payload covers the three fields replaced above; signed earlier,
  // the request would fail at the signature and the envelope check would prove nothing.
  request.signature =
      sign_json(gateway.signing_private_key(), signature_payload_for_request(request));
  EXPECT_TRUE(verify_request_signature(request));
  EXPECT_THROW(open_request(request), ValueError);
}

TEST(SecureChatTest, EnvelopeHashIgnoresKeyOrder) {
  const SecureChatRequest request = golden_bundle().request;
  json body = json::parse(record_json_text(request));
  const std::string reordered = R"({"nonce":")" + request.envelope.nonce + R"(","ciphertext":")" +
                                request.envelope.ciphertext + R"(","enc":")" +
                                request.envelope.enc + R"("})";
  body["envelope"] = json::parse(reordered);
  // The hash is taken from the parsed envelope's values, so the order of members in the received
  // text has no say in it. The signature still verifies for the same reason.
  const auto parsed = parse_record_text<SecureChatRequest>(body.dump());
  EXPECT_EQ(envelope_hash(parsed.envelope), v::kEnvelopeHash);
  EXPECT_TRUE(verify_request_signature(parsed));
}

TEST(SecureChatTest, WebP256SignaturesInRawAndDerForm) {
  const json payload = json::parse(v::kAccountSignaturePayload);
  json changed = payload;
  // One second later than the signed value, the smallest change a timestamp can have.
  changed["timestamp"] = 1700000101;
  // A raw P-256 signature is 64 bytes, 32 for r and 32 for s. Dropping the last one leaves text
  // that decodes well but has a length that fits neither half.
  const std::string raw63 = b64url_encode([] {
    Bytes b = b64url_decode(v::kP256RawSignature);
    b.pop_back();
    return b;
  }());
  struct Case {
    const char* what;
    std::string key;
    json value;
    std::string signature;
    bool ok;
  };
  // Both signature forms are accepted for the same key and value. The other rows must give false
  // and not throw, even where the key or signature text cannot be decoded, so a caller can use the
  // result directly.
  const Case cases[] = {
      {"DER signature", v::kP256PublicKey, payload, v::kP256DerSignature, true},
      {"raw r||s signature", v::kP256PublicKey, payload, v::kP256RawSignature, true},
      {"changed value", v::kP256PublicKey, changed, v::kP256RawSignature, false},
      {"63-byte signature", v::kP256PublicKey, payload, raw63, false},
      {"key text not base64url", "%%%not-base64%%%", payload, v::kP256DerSignature, false},
      {"signature text not base64url", v::kP256PublicKey, payload, "@@", false},
      {"P-384 key", v::kP384PublicKey, payload, v::kP384Signature, false},
      {"Ed25519 raw key", key_text(0x33), payload, v::kP256DerSignature, false},
      {"empty signature", v::kP256PublicKey, payload, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(verify_web_p256_signature(c.key, c.value, c.signature), c.ok);
  }

  SecureAccountRequest account = golden_account_request();
  // The signed vector names this key as the answer key, unlike golden_account_request, so it is
  // replaced before the payload is compared.
  account.response_public_key = v::kP256PublicKey;
  account.envelope = {"ZW5j", "bm9uY2U", "Y2lwaGVy"};
  // The vector signature was made over the payload text, so it fits the record only if the record
  // yields exactly that text. That is why the canonical payload is compared first.
  account.signature = v::kP256RawSignature;
  EXPECT_EQ(canonical_json_text(signature_payload_for_account_request(account)),
            v::kAccountSignaturePayload);
  EXPECT_TRUE(verify_account_signature(account));
  // The nonce starts with 'f', so this changes one character of the signed payload.
  account.nonce[0] = '0';
  EXPECT_FALSE(verify_account_signature(account));
  // Puts the signed value back, so the next refusal can come from user_key_alg alone.
  account.nonce[0] = 'f';
  account.user_key_alg = "rsa";
  EXPECT_FALSE(verify_account_signature(account));
}

TEST(SecureChatTest, Ed25519BranchPassesOnUndecodableKeys) {
  SecureChatRequest request = golden_bundle().request;
  // One byte short of an Ed25519 key. On this branch a bad key throws where the P-256 check
  // returns false, so callers of verify_request_signature must be ready for both outcomes.
  request.user_public_key = b64url_encode(Bytes(31, 1));
  EXPECT_THROW(verify_request_signature(request), ValueError);
}

TEST(SecureChatTest, ResponseKeysThatCannotBeSealedToAreRefused) {
  const std::string x25519 = key_text(0x22);
  // The points of small order, each in the form that decodes to it (0, 1, the
  // two of order 8, -1) and the non-canonical forms p and p + 1.
  const auto point = [](const char* hex) { return b64url_encode(testing::from_hex(hex)); };
  struct Case {
    const char* what;
    // A view is enough here, because the rows use constants and literals that outlive the table.
    std::string_view alg;
    std::string key;
    bool ok;
  };
  // A shared secret computed with a point of small order does not depend on the sender's private
  // key, so anything sealed to it could be opened by anyone. Length alone does not catch this:
  // those rows all have the right 32 bytes. The P-256 rows cover the curve equation, the wrong
  // curve and the wrong encoding.
  const Case cases[] = {
      {"X25519 32 bytes", kX25519EnvelopeAlg, x25519, true},
      {"X25519 31 bytes", kX25519EnvelopeAlg, b64url_encode(Bytes(31, 1)), false},
      {"X25519 given a P-256 key", kX25519EnvelopeAlg, v::kP256PublicKey, false},
      {"X25519 zero point", kX25519EnvelopeAlg, key_text(0), false},
      {"X25519 point 1", kX25519EnvelopeAlg,
       point("0100000000000000000000000000000000000000000000000000000000000000"), false},
      {"X25519 order 8, first", kX25519EnvelopeAlg,
       point("e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800"), false},
      {"X25519 order 8, second", kX25519EnvelopeAlg,
       point("5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157"), false},
      {"X25519 p - 1", kX25519EnvelopeAlg,
       point("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"), false},
      {"X25519 p, a second form of 0", kX25519EnvelopeAlg,
       point("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"), false},
      {"X25519 p + 1, a second form of 1", kX25519EnvelopeAlg,
       point("eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"), false},
      {"P-256 point off the curve", kP256EnvelopeAlg, testing::flip_bit(v::kP256PublicKey, -1),
       false},
      {"P-256 key", kP256EnvelopeAlg, v::kP256PublicKey, true},
      {"P-256 given a P-384 key", kP256EnvelopeAlg, v::kP384PublicKey, false},
      {"P-256 given raw bytes", kP256EnvelopeAlg, x25519, false},
      {"unknown variant", "rsa-oaep", x25519, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.ok) {
      // The check and the loader are held to the same verdict, so code that runs one and then the
      // other cannot be surprised by the second.
      EXPECT_NO_THROW(check_response_public_key(c.alg, c.key));
      // The loaded key is of the curve its name asks for.
      EXPECT_EQ(std::holds_alternative<P256PublicKey>(load_response_public_key(c.alg, c.key)),
                c.alg == kP256EnvelopeAlg);
    } else {
      EXPECT_THROW(check_response_public_key(c.alg, c.key), ValueError);
      EXPECT_THROW(load_response_public_key(c.alg, c.key), ValueError);
    }
  }
}

// An answer key on each curve, the cases naming them, and the opener of a
// chunk sealed to one of them.
struct AnswerKeys {
  // One row per curve. The alg value picks the private key in open, so it must match the curve of
  // public_key.
  struct Case {
    const char* what;
    std::string_view alg;
    std::string public_key;
  };
  // Takes over the X25519 key, which lets a test fix it, while the P-256 key is newly generated
  // for each object.
  explicit AnswerKeys(X25519PrivateKey x) : x25519(std::move(x)) {}
  std::vector<Case> cases() const {
    return {{"X25519", kX25519EnvelopeAlg, x25519_public_key_b64url(x25519)},
            {"P-256", kP256EnvelopeAlg, p256_public_key_b64url(p256)}};
  }
  // Throws ValueError if the chunk was sealed to another key or under other associated data. An
  // alg other than the P-256 one is taken to mean X25519.
  std::string open(const Case& c, const EncryptedChunk& chunk, const Bytes& aad) const {
    const Envelope envelope = to_envelope(chunk.envelope);
    return to_string(c.alg == kP256EnvelopeAlg ? decrypt_from_p256_envelope(p256, envelope, aad)
                                               : decrypt_from_envelope(x25519, envelope, aad));
  }

  X25519PrivateKey x25519;
  P256PrivateKey p256 = generate_p256_private_key();
};

// A sealer handed the key its caller loaded and checked seals to that key
// without reading the request's key text again: every chunk opens with the
// answer key under the associated data of its own seq, on either curve, for
// chat and account answers alike.
TEST(SecureChatTest, ASealerGivenTheLoadedKeySealsToThatKey) {
  const AnswerKeys keys(load_x25519_private_key(key_text(0x22)));
  // 80 + 80 + 10 characters.
  const std::string text(170, 'q');  // three chunks
  for (const auto& c : keys.cases()) {
    SCOPED_TRACE(c.what);
    const auto open = [&](const EncryptedChunk& chunk, const Bytes& aad) {
      return keys.open(c, chunk, aad);
    };

    // The response_public_key field is left unset, so the sealer can only have the key from its
    // second argument. The alg still has to be set to match that key.
    SecureChatRequest chat;
    chat.request_id = "req_loaded";
    chat.tenant_id = "acct_demo";
    chat.envelope_alg = std::string(c.alg);
    AnswerSealer chat_sealer(chat, load_response_public_key(c.alg, c.public_key));
    const auto chunks = chat_sealer.seal_text(text);
    ASSERT_EQ(chunks.size(), 3u);
    std::string opened;
    for (const auto& chunk : chunks) {
      // The chunk's own seq goes into the associated data, so a chunk numbered differently from
      // how it was sealed would not open.
      opened += open(chunk, canonical_json_bytes(response_aad(chat, chunk.seq)));
    }
    EXPECT_EQ(opened, text);
    // The sealer updates its digest as it goes; the free function computes it from the finished
    // list. Both must agree, because a streaming sender has just the first.
    EXPECT_EQ(chat_sealer.digest().encrypted_response_hash,
              encrypted_response_hash(chunks).encrypted_response_hash);

    SecureAccountRequest account;
    account.key_id = "web-key-1";
    account.request_id = "req_account_loaded";
    account.envelope_alg = std::string(c.alg);
    AnswerSealer account_sealer(account, load_response_public_key(c.alg, c.public_key));
    // seal_next seals a single piece as the next chunk. It is the first on this sealer, hence seq
    // 1 in the line below.
    const auto chunk = account_sealer.seal_next("{}");
    EXPECT_EQ(open(chunk, canonical_json_bytes(account_response_aad(account, 1))), "{}");
  }
}

// An answer kept only for the record shares one key agreement between its
// chunks, yet each chunk still opens alone, in order, under its own seq's
// associated data, and no nonce comes twice under that agreement (past 256
// chunks too, where the index carries into a second byte). An answer for a
// caller keeps a fresh agreement per chunk, and two record answers do not
// share one.
TEST(SecureChatTest, ARecordOnlyAnswerSharesOneAgreementAndNoNonce) {
  const AnswerKeys keys(load_x25519_private_key(key_text(0x33)));
  // 260 full pieces of 80 characters and one of 7, which takes the index past 255.
  const std::string text(80 * 260 + 7, 'r');  // 261 chunks
  for (const auto& c : keys.cases()) {
    SCOPED_TRACE(c.what);
    SecureChatRequest request;
    request.request_id = "req_record";
    request.tenant_id = "acct_record";
    request.envelope_alg = std::string(c.alg);
    const auto open = [&](const EncryptedChunk& chunk, std::int64_t seq) {
      return keys.open(c, chunk, canonical_json_bytes(response_aad(request, seq)));
    };

    // for_record is the variant that reuses one key agreement; the plain constructor used further
    // down makes a new one for each chunk.
    AnswerSealer record =
        AnswerSealer::for_record(request, load_response_public_key(c.alg, c.public_key));
    const auto chunks = record.seal_text(text);
    ASSERT_EQ(chunks.size(), 261u);
    std::string opened;
    // Sets drop duplicates, so their sizes count distinct values: one enc means one agreement, and
    // as many nonces as chunks means none was repeated.
    std::set<std::string> encs;
    std::set<std::string> nonces;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      EXPECT_EQ(chunks[i].seq, static_cast<std::int64_t>(i + 1));
      opened += open(chunks[i], chunks[i].seq);
      encs.insert(chunks[i].envelope.enc);
      nonces.insert(chunks[i].envelope.nonce);
    }
    EXPECT_EQ(opened, text);
    EXPECT_EQ(encs.size(), 1u);
    // This is the rule that sharing an agreement puts at risk: with AES-GCM, two messages under
    // the same key and nonce reveal how their plaintexts differ and weaken the tag.
    EXPECT_EQ(nonces.size(), chunks.size());
    // chunks[1] was sealed as seq 2, so opening it as seq 1 must fail even though key and
    // agreement are the same.
    EXPECT_THROW(open(chunks[1], 1), ValueError);  // the order stays bound
    EXPECT_EQ(record.chunk_count(), 261);
    const auto digest = encrypted_response_hash(chunks);
    EXPECT_EQ(record.digest().encrypted_response_hash, digest.encrypted_response_hash);
    EXPECT_EQ(record.digest().encrypted_response_bytes, digest.encrypted_response_bytes);

    // Same request and same recipient key, so a different enc can come only from a new agreement.
    AnswerSealer other =
        AnswerSealer::for_record(request, load_response_public_key(c.alg, c.public_key));
    EXPECT_NE(other.seal_next("x").envelope.enc, chunks[0].envelope.enc);

    AnswerSealer for_caller(request, load_response_public_key(c.alg, c.public_key));
    const auto peer_chunks = for_caller.seal_text(std::string(80 * 3, 'p'));
    std::set<std::string> peer_encs;
    for (const auto& chunk : peer_chunks) peer_encs.insert(chunk.envelope.enc);
    // Three chunks, three agreements.
    EXPECT_EQ(peer_encs.size(), peer_chunks.size());
  }
}

TEST(SecureChatTest, ChunkTextCountsCodePoints) {
  const std::string emoji = "\xF0\x9F\x98\x80";  // 4 UTF-8 bytes, one code point
  std::string emoji81;
  for (int i = 0; i < 81; ++i) emoji81 += emoji;
  std::string chinese80;
  for (int i = 0; i < 80; ++i) chinese80 += "中";
  struct Case {
    const char* what;
    std::string text;
    // The expected length of each piece in bytes, while the limit itself counts code points.
    std::vector<std::size_t> byte_sizes;
  };
  // The limit is 80 code points, so the emoji row cuts after 80 * 4 = 320 bytes and leaves 4. A
  // count in bytes would cut the Chinese row into three pieces. Exact multiples such as 160 must
  // not leave an empty piece at the end, whereas empty text does give one piece.
  const Case cases[] = {
      {"empty text is one empty piece", "", {0}},
      {"80 code points", std::string(80, 'a'), {80}},
      {"81 code points", std::string(81, 'a'), {80, 1}},
      {"161 code points", std::string(161, 'a'), {80, 80, 1}},
      {"160 code points", std::string(160, 'a'), {80, 80}},
      {"80 Chinese characters are 240 bytes in one piece", chinese80, {240}},
      {"81 four-byte emoji", emoji81, {320, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto pieces = chunk_text(c.text);
    std::vector<std::size_t> sizes;
    std::string joined;
    for (const auto& p : pieces) {
      sizes.push_back(p.size());
      joined += p;
    }
    EXPECT_EQ(sizes, c.byte_sizes);
    // Joining the pieces must restore the input, so a cut neither loses nor adds bytes.
    EXPECT_EQ(joined, c.text);
  }
  // The second argument replaces the limit; the last piece takes what is left. A limit of 0 could
  // never make progress and is refused.
  EXPECT_EQ(chunk_text("abcde", 2), (std::vector<std::string>{"ab", "cd", "e"}));
  EXPECT_THROW(chunk_text("x", 0), ValueError);
}

TEST(SecureChatTest, SealedAnswerFormsMatchKnownBytes) {
  SecureChatRequest request = golden_bundle().request;
  // Just a place to receive the sealer: golden_chunks assigns the one it used over this object.
  AnswerSealer sealer(request);
  const auto chunks = golden_chunks(request, &sealer);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].seq, 1);
  EXPECT_EQ(chunks[1].seq, 2);

  const SecureChatResponse answer{request.request_id, chunks, kAudit};
  // From here on the same two chunks go through each transport form: whole JSON answer, NDJSON
  // line, stream events, and the text carried inside an OpenAI-style answer. A difference in one
  // of them points to the form and not to the sealing.
  EXPECT_EQ(record_json_text(answer), v::kJsonAnswer);
  EXPECT_EQ(ndjson_chunk_line(chunks[0]), v::kNdjsonLine);
  EXPECT_EQ(sse_event(stream_chunk_event(request.request_id, kModel, kCreated,
                                         secure_chunk_content(request.request_id, chunks[0]))),
            v::kSseChunkEvent);
  EXPECT_EQ(sse_event(stream_stop_event(request.request_id, kModel, kCreated, kAudit)),
            v::kSseStopEvent);
  EXPECT_EQ(secure_response_content(request.request_id, kAudit, chunks), v::kResponseContent);
  EXPECT_EQ(openai_encrypted_response(request.request_id, kModel, kCreated, kAudit, chunks),
            v::kOpenAiAnswer);

  const auto digest = encrypted_response_hash(chunks);
  EXPECT_EQ(digest.encrypted_response_hash, v::kEncryptedResponseHash);
  EXPECT_EQ(digest.encrypted_response_bytes, v::kEncryptedResponseBytes);
  // The moved sealer must report what the list gives, which shows that the digest survives the
  // move and was kept in step with the chunks.
  EXPECT_EQ(sealer.digest().encrypted_response_hash, v::kEncryptedResponseHash);
  EXPECT_EQ(sealer.digest().encrypted_response_bytes, v::kEncryptedResponseBytes);
  EXPECT_EQ(sealer.chunk_count(), 2);

  // A chunk sent as content text carries the request id with it, so a reader gets both back from
  // the one string.
  const auto chunk =
      decode_secure_chunk_content(secure_chunk_content(request.request_id, chunks[1]));
  EXPECT_EQ(chunk.request_id, request.request_id);
  EXPECT_EQ(chunk.chunk.seq, 2);
  EXPECT_EQ(envelope_hash(chunk.chunk.envelope), envelope_hash(chunks[1].envelope));
}

// The billed counts ride on the same forms as one more member: the OpenAI
// answer's usage in OpenAI's order, the stop event's usage in canonical
// order, which readers that look only for chunks step over.
TEST(SecureChatTest, BilledCountsAreOneMoreMemberOfTheKnownForms) {
  SecureChatRequest request = golden_bundle().request;
  const auto chunks = golden_chunks(request);
  // Prompt, completion and total: 12 + 36 = 48.
  const TokenUsage billed{12, 36, 48};

  std::string answer(v::kOpenAiAnswer);
  const std::string bare = R"("usage":{"total_tokens":0})";
  // Stops the test if the marker is gone, since replace would throw on a position of npos.
  ASSERT_NE(answer.find(bare), std::string::npos);
  answer.replace(answer.find(bare), bare.size(),
                 R"("usage":{"prompt_tokens":12,"completion_tokens":36,"total_tokens":48})");
  // The expected text is the known answer with the usage member exchanged, so the counts may
  // change nothing else in it.
  EXPECT_EQ(openai_encrypted_response(request.request_id, kModel, kCreated, kAudit, chunks, billed),
            answer);

  std::string stop(v::kSseStopEvent);
  ASSERT_TRUE(stop.ends_with("}\n\n"));
  // The event ends in a closing brace and two newlines. Inserting at size - 3 puts the new member
  // just before that brace, inside the outermost object.
  stop.insert(stop.size() - 3,
              R"(,"usage":{"completion_tokens":36,"prompt_tokens":12,"total_tokens":48})");
  const auto counted =
      sse_event(stream_stop_event(request.request_id, kModel, kCreated, kAudit, billed));
  EXPECT_EQ(counted, stop);
  // The reader takes one line without its newline, so the blank line that ends the event is cut
  // off too.
  const auto line = counted.substr(0, counted.find('\n'));
  const auto read = read_sealed_stream_line(line);
  // Neither a fault nor a value: the line is understood as carrying no chunk and is passed over.
  EXPECT_FALSE(read.fault);
  EXPECT_FALSE(read.value);
}

// Holds one golden request and its sealed answer for the opening tests. GoogleTest builds a new
// fixture for each test, so a change to the members in one does not reach another.
class AnswerOpeningTest : public ::testing::Test {
 protected:
  // Must stay declared before chunks, whose initializer reads bundle.request; members are
  // initialized in declaration order.
  SecureRequestBundle bundle = golden_bundle();
  std::vector<EncryptedChunk> chunks = golden_chunks(bundle.request);

  std::string open(const std::vector<EncryptedChunk>& list) {
    return open_answer_chunks(bundle.request, bundle.response_private_key, list);
  }
};

TEST_F(AnswerOpeningTest, EveryAnswerFormOpensToTheText) {
  EXPECT_EQ(decrypt_secure_chat_response(bundle.request, bundle.response_private_key,
                                         json::parse(v::kJsonAnswer)),
            v::kAnswerText);
  // Each chunk line already ends with a newline, so the pieces around the first one form lines
  // that hold nothing but spaces, a carriage return or a tab. The reader must skip those without
  // counting them as chunks.
  const std::string ndjson = std::string("\n  \n") + ndjson_chunk_line(chunks[0]) + "\r\n\t\n" +
                             ndjson_chunk_line(chunks[1]);
  const NdjsonAnswer read =
      decrypt_secure_chat_ndjson(bundle.request, bundle.response_private_key, ndjson);
  EXPECT_EQ(read.text, v::kAnswerText);
  ASSERT_EQ(read.chunks.size(), 2u);
  EXPECT_EQ(read.chunks[1].seq, 2);
  EXPECT_EQ(decrypt_secure_response_content(bundle.request, bundle.response_private_key,
                                            v::kResponseContent),
            v::kAnswerText);
}

TEST_F(AnswerOpeningTest, NdjsonLinesMustBeObjects) {
  const std::string text = ndjson_chunk_line(chunks[0]) + "[1,2]\n";
  // EXPECT_THROW would not give access to the message, so the exception is caught by hand. FAIL
  // covers the path where nothing is thrown. The valid chunk in front shows that a good start does
  // not save the answer.
  try {
    decrypt_secure_chat_ndjson(bundle.request, bundle.response_private_key, text);
    FAIL() << "array line accepted";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "encrypted chunk must be a JSON object");
  }
  // Broken JSON must arrive as ValueError too, not as the JSON library's own exception type.
  EXPECT_THROW(decrypt_secure_chat_ndjson(bundle.request, bundle.response_private_key, "{oops\n"),
               ValueError);
}

TEST_F(AnswerOpeningTest, ChunksOutOfSequenceFailTheWholeOpen) {
  const EncryptedChunk first = chunks[0];
  const EncryptedChunk second = chunks[1];
  // These two copies keep the sealed envelope and change the visible number alone, which nothing
  // encrypts.
  EncryptedChunk second_as_first = second;
  second_as_first.seq = 1;
  EncryptedChunk first_as_second = first;
  first_as_second.seq = 2;
  struct Case {
    const char* what;
    std::vector<EncryptedChunk> list;
  };
  // The rows fall to two different checks. Reordered, duplicated, dropped and zero-based lists
  // break the rule that seq runs 1, 2, 3 in list order. The renumbered rows satisfy that rule, and
  // fail because each envelope was sealed under associated data with its original seq.
  const Case cases[] = {
      {"reordered with their own seqs", {second, first}},
      {"duplicated", {first, first, second}},
      {"first dropped", {second}},
      {"sealed for seq 2 but listed as 1", {second_as_first}},
      {"renumbered to list order", {second_as_first, first_as_second}},
      {"numbered from 0", {EncryptedChunk{0, first.envelope}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_THROW(open(c.list), ValueError);
    // The same list is put into the other answer forms, so a reader that skipped the sequence
    // check in one form would be found.
    json answer = {{"encrypted_chunks", json::array()}};
    std::string lines;
    for (const auto& chunk : c.list) {
      answer["encrypted_chunks"].push_back(json::parse(ndjson_chunk_line(chunk)));
      lines += ndjson_chunk_line(chunk);
    }
    EXPECT_THROW(decrypt_secure_chat_response(bundle.request, bundle.response_private_key, answer),
                 ValueError);
    EXPECT_THROW(decrypt_secure_chat_ndjson(bundle.request, bundle.response_private_key, lines),
                 ValueError);
    EXPECT_THROW(decrypt_secure_response_content(bundle.request, bundle.response_private_key,
                                                 secure_response_content("r", kAudit, c.list)),
                 ValueError);
  }
  // The control: the untouched chunks in order still open, so the failures above come from the
  // changes.
  EXPECT_EQ(open({first, second}), v::kAnswerText);
}

// A forged or faulty answer may cut a character between two chunks; every
// chunk must be valid text on its own even when the joined text would be.
TEST_F(AnswerOpeningTest, ACharacterSplitAcrossChunksFailsTheWholeOpen) {
  // Encrypts each piece directly to the answer key and so goes around the cutting by code points.
  // Numbers and associated data are right, which leaves the text of the pieces as the one thing
  // that can be wrong.
  const auto seal_pieces = [&](std::vector<std::string> pieces) {
    std::vector<EncryptedChunk> list;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      const auto seq = static_cast<std::int64_t>(i) + 1;
      list.push_back({seq, to_envelope_model(encrypt_for_public_key(
                               bundle.request.response_public_key, as_byte_view(pieces[i]),
                               canonical_json_bytes(response_aad(bundle.request, seq))))});
    }
    return list;
  };
  // Shows that chunks made by this helper do open when each piece is whole.
  EXPECT_EQ(open(seal_pieces({"a答", "b"})), "a答b");
  // "答" is E7 AD 94.
  const auto split = seal_pieces({"a\xe7\xad", std::string("\x94") + "b"});
  EXPECT_THROW(open(split), ValueError);
  // The NDJSON reader must apply the same rule per chunk, and not check just the joined text.
  std::string lines;
  for (const auto& chunk : split) lines += ndjson_chunk_line(chunk);
  EXPECT_THROW(decrypt_secure_chat_ndjson(bundle.request, bundle.response_private_key, lines),
               ValueError);
}

TEST_F(AnswerOpeningTest, MalformedAnswersFail) {
  // In order: not an object, no chunk list, a seq given as text, a chunk without an envelope, and
  // a number where a chunk should be. The third uses a real envelope, so the type of seq is what
  // fails there.
  const json bad_answers[] = {
      json::array(),
      json::object(),
      {{"encrypted_chunks",
        {{{"seq", "1"}, {"envelope", json::parse(v::kNdjsonLine)["envelope"]}}}}},
      {{"encrypted_chunks", {{{"seq", 1}}}}},
      {{"encrypted_chunks", {7}}},
  };
  for (const auto& answer : bad_answers) {
    SCOPED_TRACE(answer.dump());
    EXPECT_THROW(decrypt_secure_chat_response(bundle.request, bundle.response_private_key, answer),
                 ValueError);
  }
}

TEST(SecureChatTest, EmptyAnswerIsOneChunkAndStreamsWithoutKeepingChunks) {
  const SecureRequestBundle bundle = golden_bundle();
  AnswerSealer sealer(bundle.request);
  // Empty text still produces a sealed chunk, so the client has something to authenticate. The
  // checks below follow that one chunk through opening, the content text and the JSON record.
  const auto chunks = sealer.seal_text("");
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].seq, 1);
  EXPECT_EQ(open_answer_chunks(bundle.request, bundle.response_private_key, chunks), "");
  EXPECT_EQ(decode_secure_response_content(
                secure_response_content(bundle.request.request_id, kAudit, chunks))
                .encrypted_chunks.size(),
            1u);
  EXPECT_EQ(
      json::parse(record_json_text(SecureChatResponse{"r", chunks, kAudit}))["encrypted_chunks"]
          .size(),
      1u);

  AnswerSealer streaming(bundle.request);
  std::string lines;
  // With a callback the chunks are handed over as they are sealed. 200 characters make 80 + 80 +
  // 40, three chunks.
  streaming.seal_text(std::string(200, 'z'),
                      [&](const EncryptedChunk& chunk) { lines += ndjson_chunk_line(chunk); });
  EXPECT_EQ(streaming.chunk_count(), 3);
  const NdjsonAnswer read =
      decrypt_secure_chat_ndjson(bundle.request, bundle.response_private_key, lines);
  EXPECT_EQ(read.text, std::string(200, 'z'));
  // The digest of the streaming sealer must equal one computed from what the receiver read, though
  // the sender kept no list.
  EXPECT_EQ(streaming.digest().encrypted_response_hash,
            encrypted_response_hash(read.chunks).encrypted_response_hash);
}

TEST(SecureChatTest, AccountAnswersAreSealedToTheBrowserKey) {
  const P256PrivateKey browser = generate_p256_private_key();
  SecureAccountRequest request;
  request.key_id = "web-key-1";
  request.request_id = "req_account_1";
  // The envelope_alg is not set here; account requests default to the P-256 variant, so the key
  // has to be a P-256 one.
  request.response_public_key = p256_public_key_b64url(browser);
  AnswerSealer sealer(request);
  const auto chunks = sealer.seal_text("{\"status\":\"active\"}");
  ASSERT_EQ(chunks.size(), 1u);
  const Bytes plain =
      decrypt_from_p256_envelope(browser, to_envelope(chunks[0].envelope),
                                 canonical_json_bytes(account_response_aad(request, 1)));
  EXPECT_EQ(to_string(plain), "{\"status\":\"active\"}");
  // Account answers are bound to key id, request id and seq. Unlike a chat answer's associated
  // data, there is no tenant in it.
  EXPECT_EQ(canonical_json_text(account_response_aad(request, 1)),
            R"({"key_id":"web-key-1","request_id":"req_account_1","seq":1})");

  request.response_public_key = key_text(0x22);  // not a P-256 key
  // The constructor itself refuses the key, before there is any text to seal.
  EXPECT_THROW(AnswerSealer{request}, ValueError);
}

// The browser seals its account request to the relay's P-256 key; a gateway
// that swaps the answer key or re-signs under its own device key must not get
// an envelope the relay still opens.
TEST(SecureChatTest, EveryFieldTheAccountRequestBindsIsCovered) {
  SecureAccountRequest original = golden_account_request();
  // Set so that a later row can change it. The comparison with the known associated data shows
  // that it does not appear there.
  original.tenant_id = "acct_demo";
  EXPECT_EQ(canonical_json_text(account_request_aad(original)), v::kAccountRequestAad);

  const P256PrivateKey relay = generate_p256_private_key();
  const std::string plaintext =
      record_json_text(PlainAccountPayload{"status", "acct_demo", "sat_secret-token"});
  // The associated data is taken from the record at this moment, so the bound fields must have
  // their final values before this call. Setting one afterwards would make even the unchanged row
  // fail.
  original.envelope = to_envelope_model(
      encrypt_for_p256_public_key(p256_public_key_b64url(relay), as_byte_view(plaintext),
                                  canonical_json_bytes(account_request_aad(original))));
  // Plays the relay: it rebuilds the associated data from the request it is given, so a changed
  // field leads to a mismatch.
  const auto open = [&](const SecureAccountRequest& r) {
    return to_string(decrypt_from_p256_envelope(relay, to_envelope(r.envelope),
                                                canonical_json_bytes(account_request_aad(r))));
  };
  struct Case {
    const char* field;
    std::function<void(SecureAccountRequest&)> change;
    bool still_opens;
  };
  // The first row is the control. The tenant_id and signature rows still open because
  // account_request_aad leaves both out; the others change a bound field. The nonce starts with
  // 'f', so writing '0' really alters it.
  const Case cases[] = {
      {"unchanged", [](auto&) {}, true},
      {"request_id", [](auto& r) { r.request_id += "0"; }, false},
      {"key_id", [](auto& r) { r.key_id = "web-key-2"; }, false},
      {"user_public_key", [](auto& r) { r.user_public_key = v::kP256AnswerPublicKey; }, false},
      {"response_public_key", [](auto& r) { r.response_public_key = v::kP256PublicKey; }, false},
      {"timestamp", [](auto& r) { r.timestamp += 1; }, false},
      {"nonce", [](auto& r) { r.nonce[0] = '0'; }, false},
      {"tenant_id (not used)", [](auto& r) { r.tenant_id = "acct_other"; }, true},
      {"signature", [](auto& r) { r.signature = v::kP256RawSignature; }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    SecureAccountRequest changed = original;
    c.change(changed);
    if (c.still_opens) {
      EXPECT_EQ(open(changed), plaintext);
    } else {
      EXPECT_THROW(open(changed), ValueError);
    }
  }
}

TEST(SecureChatTest, BuilderFillsMissingValuesAndRefusesBadLimits) {
  SecureChatRequestOptions options = golden_options();
  // Three ways of saying "missing": 0 for the timestamp, an empty nonce, and an unset request id.
  // The builder must treat each as a value to fill in.
  options.timestamp = 0;
  options.nonce = "";
  options.request_id.reset();
  // Replaces the clock, which makes the filled-in timestamp predictable.
  options.now = [] { return std::int64_t{1712345678}; };
  const auto request = build_secure_chat_request(options, golden_identity()).request;
  EXPECT_EQ(request.timestamp, 1712345678);
  // 32 hex digits in the layout of a version 4 UUID without dashes: digit 13 is the version 4 and
  // digit 17 the variant, 8 to b.
  EXPECT_THAT(request.nonce, ::testing::MatchesRegex("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}"));
  EXPECT_THAT(request.request_id,
              ::testing::MatchesRegex("req_[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}"));
  // The options do carry a token, but the outer request, which travels unencrypted, must not show
  // it.
  EXPECT_EQ(request.vendor_token, "");
  EXPECT_EQ(request.user_key_alg, "ed25519");
  EXPECT_EQ(request.envelope_alg, "x25519-hkdf-sha256-aesgcm-v1");
  // A second build from the same options must not reuse the nonce.
  EXPECT_NE(build_secure_chat_request(options, golden_identity()).request.nonce, request.nonce);

  struct Case {
    const char* what;
    std::function<void(SecureChatRequestOptions&)> change;
    bool validation;  // else a ValueError
  };
  // The values lie just outside the accepted ranges or are unusable as keys. Bad limits are
  // reported as record validation errors, a bad relay key as a ValueError, and the flag in each
  // row selects between them.
  const Case cases[] = {
      {"max_tokens 0", [](auto& o) { o.max_tokens = 0; }, true},
      {"max_tokens 128001", [](auto& o) { o.max_tokens = 128001; }, true},
      {"temperature 2.5", [](auto& o) { o.temperature = 2.5; }, true},
      {"temperature -0.1", [](auto& o) { o.temperature = -0.1; }, true},
      {"relay key of 31 bytes", [](auto& o) { o.relay_public_key = b64url_encode(Bytes(31, 1)); },
       false},
      {"relay key not base64url", [](auto& o) { o.relay_public_key = "***"; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SecureChatRequestOptions o = golden_options();
    c.change(o);
    if (c.validation) {
      EXPECT_THROW(build_secure_chat_request(o, golden_identity()), ValidationError);
    } else {
      EXPECT_THROW(build_secure_chat_request(o, golden_identity()), ValueError);
    }
  }
  // The upper limit itself is allowed, and so is leaving the temperature out.
  SecureChatRequestOptions edge = golden_options();
  edge.max_tokens = 128000;
  edge.temperature.reset();
  EXPECT_NO_THROW(build_secure_chat_request(edge, golden_identity()));
}

TEST(SecureChatTest, GeneratedIdentities) {
  const ClientIdentity a = generate_client_identity();
  EXPECT_THAT(a.key_id(), ::testing::MatchesRegex("device-[0-9a-f]{12}"));
  // Recomputing the public key from the private text confirms that the two halves of a generated
  // identity belong together.
  EXPECT_EQ(a.signing_public_key(),
            ed25519_public_key_b64url(load_ed25519_private_key(a.signing_private_key())));
  EXPECT_NE(generate_client_identity().signing_public_key(), a.signing_public_key());
  EXPECT_EQ(generate_client_identity("device-fixed").key_id(), "device-fixed");
  // The key is checked at construction, so an unusable one does not wait until the first signature
  // to fail.
  EXPECT_THROW(ClientIdentity("k", "short"), ValueError);
}

TEST(SecureChatTest, ChatRecordsReadStrictly) {
  const json base = json::parse(record_json_text(golden_bundle().request));
  struct Case {
    const char* what;
    std::function<void(json&)> change;
    // The type of the one issue the reader must report.
    const char* type;  // nullptr: accepted
  };
  // Numbers are not converted: text, true and 1.5 are refused for integer fields. An absent field
  // with a default is fine, but an explicit null for it is not. Unknown keys are ignored, and an
  // unsupported user_key_alg is read here because refusing it is left to the signature check.
  const Case cases[] = {
      {"max_tokens as text", [](json& b) { b["max_tokens"] = "8000"; }, "int_type"},
      {"max_tokens true", [](json& b) { b["max_tokens"] = true; }, "int_type"},
      {"max_tokens 128001", [](json& b) { b["max_tokens"] = 128001; }, "less_than_equal"},
      {"timestamp as float", [](json& b) { b["timestamp"] = 1.5; }, "int_type"},
      {"null vendor_token with a default", [](json& b) { b["vendor_token"] = nullptr; },
       "string_type"},
      {"no vendor_token", [](json& b) { b.erase("vendor_token"); }, nullptr},
      {"unknown key",
       [](json& b) {
         b["extra"] = {{"x", 1}};
       },
       nullptr},
      {"no signature", [](json& b) { b.erase("signature"); }, "missing"},
      {"envelope as text", [](json& b) { b["envelope"] = "x"; }, "model_type"},
      {"envelope without enc", [](json& b) { b["envelope"].erase("enc"); }, "missing"},
      {"rsa user_key_alg is read", [](json& b) { b["user_key_alg"] = "rsa"; }, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    json body = base;
    c.change(body);
    if (!c.type) {
      EXPECT_NO_THROW(parse_record<SecureChatRequest>(body, {"body"}));
      continue;
    }
    try {
      parse_record<SecureChatRequest>(body, {"body"});
      ADD_FAILURE() << "accepted";
    } catch (const ValidationError& e) {
      // Exactly one issue, so a single mistake is not reported again under another name.
      ASSERT_EQ(e.issues().size(), 1u);
      EXPECT_EQ(e.issues()[0].type, c.type);
    }
  }

  const auto payload = parse_record_text<PlainChatPayload>(R"({"messages":[]})");
  // An absent temperature becomes 0.2, while an explicit null, tested below, stays empty. Code
  // that reads the field has to tell the two apart.
  EXPECT_EQ(payload.temperature, 0.2);
  EXPECT_TRUE(payload.stream);
  EXPECT_EQ(payload.client_tool, "OpenAI-compatible");
  EXPECT_THROW(parse_record_text<PlainChatPayload>(R"({"messages":[],"client_tool":"codex"})"),
               ValidationError);
  EXPECT_EQ(
      parse_record_text<PlainChatPayload>(R"({"messages":[],"temperature":null})").temperature,
      std::nullopt);
  EXPECT_THROW(parse_record_text<PlainAccountPayload>(
                   R"({"action":"delete","account_id":"a","access_token":"t"})"),
               ValidationError);
  // The envelope's members may be empty text at this stage, since reading checks shape and not
  // content. Account requests default to the P-256 variant, where the chat builder uses X25519.
  EXPECT_EQ(
      parse_record_text<SecureAccountRequest>(
          R"({"user_public_key":"k","key_id":"k","request_id":"r","timestamp":1,"nonce":"n",)"
          R"("response_public_key":"p","envelope":{"enc":"","nonce":"","ciphertext":""},"signature":"s"})")
          .envelope_alg,
      "p256-hkdf-sha256-aesgcm-v1");

  struct Proxy {
    const char* body;
    bool ok;
  };
  // The rows mark the limits: an API key of 8 characters passes and 7 fails, the payload must be
  // an object, and a timeout of 3 passes while 2.9 and 180.5 fail. Leaving the timeout out is
  // allowed.
  const Proxy proxies[] = {
      {R"({"distributor_base_url":"https://g","distributor_api_key":"12345678","payload":{}})",
       true},
      {R"({"distributor_base_url":"https://g","distributor_api_key":"1234567","payload":{}})",
       false},
      {R"({"distributor_base_url":"https://g","distributor_api_key":"12345678","payload":[]})",
       false},
      {R"({"distributor_base_url":"https://g","distributor_api_key":"12345678","payload":{},"timeout_seconds":3})",
       true},
      {R"({"distributor_base_url":"https://g","distributor_api_key":"12345678","payload":{},"timeout_seconds":2.9})",
       false},
      {R"({"distributor_base_url":"https://g","distributor_api_key":"12345678","payload":{},"timeout_seconds":180.5})",
       false},
  };
  for (const auto& p : proxies) {
    SCOPED_TRACE(p.body);
    if (p.ok) {
      EXPECT_NO_THROW(parse_record_text<DistributionProxyRequest>(p.body));
    } else {
      EXPECT_THROW(parse_record_text<DistributionProxyRequest>(p.body), ValidationError);
    }
  }
  EXPECT_EQ(
      parse_record_text<UserDistributionRelayRequest>(R"({"payload":{"a":1}})").timeout_seconds,
      90.0);
}

TEST(SecureChatTest, DebugFormsLeaveSecretsOut) {
  PlainChatPayload payload;
  payload.messages = {{"user", "hi"}};
  payload.vendor_token = "sat_secret";
  payload.upstream_base_url = "https://upstream.example";
  payload.upstream_api_key = "sk-secret";
  const std::string debug = record_debug_text(payload);
  // The vendor token, the upstream base URL and the upstream key are all missing from this text.
  // Comparing it whole means that a newly added member cannot slip into the debug form unnoticed.
  EXPECT_EQ(debug,
            R"({"messages":[{"role":"user","content":"hi"}],"temperature":0.2,"stream":true,)"
            R"("client_tool":"OpenAI-compatible"})");
  // The outer request has its own token field, so it needs the same treatment as the payload.
  // Searching for the value is enough here, whatever name it might appear under.
  SecureChatRequest request = golden_bundle().request;
  request.vendor_token = "sat_outer_secret";
  EXPECT_EQ(record_debug_text(request).find("sat_outer_secret"), std::string::npos);
  // Only the debug form drops them; the JSON form (nlohmann's conversion hook) keeps them.
  const nlohmann::ordered_json j = payload;
  EXPECT_EQ(j.at("upstream_api_key"), "sk-secret");
}

TEST(ClientIdentity, KeyObjectIdentitySignsAsItsTextTwinAndKeepsNoText) {
  const ClientIdentity from_text = golden_identity();
  const ClientIdentity from_key("device-0123456789ab",
                                load_ed25519_private_key(v::kIdentityPrivateKey));
  // An identity made from a key object has no private key text to give. Code that signs by passing
  // signing_private_key() to sign_json needs an identity built from text.
  EXPECT_TRUE(from_key.signing_private_key().empty());
  EXPECT_EQ(from_key.signing_public_key(), from_text.signing_public_key());

  const auto options = golden_options();
  // Neither build fixes its sealing material the way golden_bundle does, so the two requests are
  // not compared as a whole. Equal public keys and a signature that verifies show that both
  // identities sign with the same key.
  const auto by_text = build_secure_chat_request(options, from_text).request;
  const auto by_key = build_secure_chat_request(options, from_key).request;
  EXPECT_EQ(by_key.user_public_key, by_text.user_public_key);
  EXPECT_EQ(by_key.key_id, "device-0123456789ab");
  EXPECT_TRUE(verify_request_signature(by_key));
}

}  // namespace
}  // namespace tessaron::protocol
