/*
 * Checks sealing a plaintext to a recipient's public key and opening it again, on X25519 and on
 * P-256. Known-answer tests fix the one-time key and the nonce so that the envelope can be
 * compared field by field with stored vectors. The remaining sealing tests use fresh randomness
 * and run the same steps on both curves through a small table of functions, whose recipient key
 * lives in the fixture. They cover round trips, altered envelopes, wrong associated data and wrong
 * keys. The last test covers the JSON form of an envelope.
 */
#include "protocol/envelope.hpp"

#include <gtest/gtest.h>
#include <openssl/err.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "protocol/crypto_internal.hpp"
#include "protocol/encoding.hpp"
#include "protocol/errors.hpp"
#include "protocol/json_text.hpp"
#include "protocol/tests/crypto_test_support.hpp"
#include "protocol/tests/vectors/crypto_vectors.hpp"

namespace tessaron::protocol {
namespace {

using testing::flip_bit;
using testing::from_hex;

// The order is the one-time private key, then the nonce. Both are normally drawn afresh for each
// seal; fixing them makes the output repeatable, which only a comparison with stored bytes needs.
detail::SealMaterial x25519_material() {
  return {b64url_decode(vectors::kX25519OneTimePrivate), b64url_decode(vectors::kEnvelopeNonce)};
}

// Same pair as for X25519 with the same nonce, but the one-time key is a raw P-256 scalar kept as
// hex, so it goes through from_hex.
detail::SealMaterial p256_material() {
  return {from_hex(vectors::kP256OneTimeScalarHex), b64url_decode(vectors::kEnvelopeNonce)};
}

TEST(EnvelopeTest, X25519SealMatchesKnownBytesAndOpensThem) {
  struct Case {
    const char* plaintext;
    const char* aad;
    const char* ciphertext;
  };
  // The second row has neither plaintext nor associated data; the envelope must still carry a
  // ciphertext, since the authentication tag is there even with nothing to encrypt.
  const Case cases[] = {
      {vectors::kX25519Plaintext, vectors::kX25519Aad, vectors::kX25519Ciphertext},
      {"", "", vectors::kX25519EmptyCiphertext},
  };
  // The private half of the public key used for sealing, so each row is checked in both
  // directions: the seal must give the stored envelope, and the stored envelope, not the one just
  // made, must open.
  const X25519PrivateKey recipient = load_x25519_private_key(vectors::kX25519RecipientPrivate);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ciphertext);
    const Envelope expected{vectors::kX25519Enc, vectors::kEnvelopeNonce, c.ciphertext};
    EXPECT_EQ(detail::encrypt_for_public_key_with(vectors::kX25519RecipientPublic,
                                                  as_byte_view(c.plaintext), as_byte_view(c.aad),
                                                  x25519_material()),
              expected);
    EXPECT_EQ(to_string(decrypt_from_envelope(recipient, expected, as_byte_view(c.aad))),
              c.plaintext);
  }
}

TEST(EnvelopeTest, P256SealBindsTheUncompressedRecipientWhateverTheTextForm) {
  const Envelope expected{vectors::kP256Enc, vectors::kEnvelopeNonce, vectors::kP256Ciphertext};
  // The same point in its uncompressed and compressed text. Equal envelopes from both show that
  // the text given by the caller does not enter the key derivation as it stands; otherwise a
  // recipient could not tell which form the sender had used.
  for (const char* recipient_text :
       {vectors::kP256RecipientPublic, vectors::kP256RecipientPublicCompressed}) {
    SCOPED_TRACE(recipient_text);
    EXPECT_EQ(detail::encrypt_for_p256_public_key_with(
                  recipient_text, as_byte_view(vectors::kP256Plaintext),
                  as_byte_view(vectors::kP256Aad), p256_material()),
              expected);
  }
  const P256PrivateKey recipient =
      detail::p256_private_key_from_scalar(from_hex(vectors::kP256RecipientScalarHex));
  EXPECT_EQ(
      to_string(decrypt_from_p256_envelope(recipient, expected, as_byte_view(vectors::kP256Aad))),
      vectors::kP256Plaintext);

  // The opener salts with `enc` as received: re-encoding it uncompressed
  // would derive another key and fail this envelope.
  const Envelope compressed{vectors::kP256EncCompressed, vectors::kEnvelopeNonce,
                            vectors::kP256CiphertextCompressedEnc};
  EXPECT_EQ(
      to_string(decrypt_from_p256_envelope(recipient, compressed, as_byte_view(vectors::kP256Aad))),
      vectors::kP256Plaintext);
}

// Both variants behind one face, so each behaviour is checked on both curves.
struct Variant {
  const char* name;
  // Must be called before open, because the key that open uses does not exist until then. Each
  // further call replaces that key, so envelopes sealed to an earlier recipient no longer open.
  std::function<std::string()> new_recipient;  // returns the recipient's public text
  // Takes the recipient's public text, the plaintext and the associated data, in that order. The
  // last two are both views of bytes, so swapping them would still compile.
  std::function<Envelope(const std::string&, ByteView, ByteView)> seal;
  std::function<Bytes(const Envelope&, ByteView)> open;  // opens with the last recipient
};

class EnvelopeVariantTest : public ::testing::Test {
 protected:
  // Each call builds a new table, but its functions capture the fixture and so work on the same
  // two keys. The order, X25519 first and P-256 second, is relied on by the test that picks
  // entries by index.
  std::vector<Variant> variants() {
    return {
        {"x25519",
         [this] {
           x25519_ = std::make_unique<X25519PrivateKey>(
               load_x25519_private_key(generate_x25519_private_key_b64url()));
           return x25519_public_key_b64url(*x25519_);
         },
         [](const std::string& to, ByteView plain, ByteView aad) {
           return encrypt_for_public_key(to, plain, aad);
         },
         [this](const Envelope& e, ByteView aad) {
           return decrypt_from_envelope(*x25519_, e, aad);
         }},
        {"p256",
         [this] {
           p256_ = std::make_unique<P256PrivateKey>(generate_p256_private_key());
           return p256_public_key_b64url(*p256_);
         },
         [](const std::string& to, ByteView plain, ByteView aad) {
           return encrypt_for_p256_public_key(to, plain, aad);
         },
         [this](const Envelope& e, ByteView aad) {
           return decrypt_from_p256_envelope(*p256_, e, aad);
         }},
    };
  }

  // Null until the matching new_recipient has run. GoogleTest makes a new fixture object for each
  // test, so no key passes from one test to the next.
  std::unique_ptr<X25519PrivateKey> x25519_;
  std::unique_ptr<P256PrivateKey> p256_;
};

TEST_F(EnvelopeVariantTest, RoundTripsAndCiphertextIsSixteenBytesLonger) {
  for (const auto& v : variants()) {
    SCOPED_TRACE(v.name);
    const std::string recipient = v.new_recipient();
    // An empty plaintext, a single byte, a middle size and several kilobytes, sealed one after
    // another to the same recipient.
    for (const std::size_t size : {0u, 1u, 80u, 4096u}) {
      SCOPED_TRACE(size);
      Bytes plaintext(size);
      for (std::size_t i = 0; i < size; ++i) plaintext[i] = static_cast<std::uint8_t>(i);
      const Bytes aad = to_bytes("aad:" + std::to_string(size));
      const Envelope envelope = v.seal(recipient, plaintext, aad);
      // The 16 bytes are the authentication tag, so the length of the plaintext can be read from
      // the envelope: 80 bytes give 96.
      EXPECT_EQ(b64url_decode(envelope.ciphertext).size(), size + 16);
      EXPECT_EQ(b64url_decode(envelope.nonce).size(), 12u);
      EXPECT_EQ(v.open(envelope, aad), plaintext);
      if (size == 0) {
        // With no plaintext the ciphertext is the tag alone: 128 bits at six per character make 22
        // characters without padding.
        EXPECT_EQ(envelope.ciphertext.size(), 22u);
      }
    }
  }
}

// Each seal must draw its own one-time key and nonce. If either were reused, equal plaintexts
// could be recognised from the envelopes, and a repeated key and nonce would break GCM's
// protection.
TEST_F(EnvelopeVariantTest, TwoSealsOfTheSamePlaintextShareNothing) {
  for (const auto& v : variants()) {
    SCOPED_TRACE(v.name);
    const std::string recipient = v.new_recipient();
    const Envelope first = v.seal(recipient, as_byte_view("same"), {});
    const Envelope second = v.seal(recipient, as_byte_view("same"), {});
    EXPECT_NE(first.enc, second.enc);
    EXPECT_NE(first.nonce, second.nonce);
    EXPECT_NE(first.ciphertext, second.ciphertext);
  }
}

TEST_F(EnvelopeVariantTest, AnyChangeOrOtherAssociatedDataFailsTheOpening) {
  for (const auto& v : variants()) {
    SCOPED_TRACE(v.name);
    const std::string recipient = v.new_recipient();
    const Bytes aad = to_bytes("request:req_1");
    const Envelope good = v.seal(recipient, as_byte_view("secret prompt"), aad);
    // Works on a copy, so each row differs from the good envelope in one field only and the rows
    // do not build on each other.
    const auto with = [&good](auto change) {
      Envelope e = good;
      change(e);
      return e;
    };
    struct Case {
      const char* name;
      Envelope envelope;
      Bytes aad;
    };
    // The plaintext has 13 bytes, so the ciphertext decodes to 29: index 0 hits the encrypted text
    // and index -1 the tag at the end. Fifteen bytes cannot hold even a tag, and "+" is not a
    // base64url letter. The associated data rows leave the envelope alone and include one that
    // differs just by a trailing blank.
    const Case cases[] = {
        {"flipped bit of enc (last byte)", with([](Envelope& e) { e.enc = flip_bit(e.enc, -1); }),
         aad},
        {"flipped bit of nonce", with([](Envelope& e) { e.nonce = flip_bit(e.nonce, 0); }), aad},
        {"flipped bit of ciphertext",
         with([](Envelope& e) { e.ciphertext = flip_bit(e.ciphertext, 0); }), aad},
        {"flipped bit of the tag",
         with([](Envelope& e) { e.ciphertext = flip_bit(e.ciphertext, -1, 0x80); }), aad},
        {"truncated below the tag",
         with([](Envelope& e) { e.ciphertext = b64url_encode(Bytes(15, 0)); }), aad},
        {"16-byte nonce", with([](Envelope& e) { e.nonce = b64url_encode(Bytes(16, 0)); }), aad},
        {"11-byte nonce", with([](Envelope& e) { e.nonce = b64url_encode(Bytes(11, 0)); }), aad},
        {"undecodable ciphertext", with([](Envelope& e) { e.ciphertext += "+"; }), aad},
        {"other associated data", good, to_bytes("request:req_2")},
        {"empty associated data", good, {}},
        {"longer associated data", good, to_bytes("request:req_1 ")},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_THROW(v.open(c.envelope, c.aad), ValueError);
      // OpenSSL keeps its errors in a queue per thread. An entry left behind here could later be
      // taken for the failure of an unrelated call on the same thread.
      EXPECT_EQ(ERR_peek_error(), 0u) << "a handled failure leaves the error queue empty";
    }
    // Another recipient of the same curve cannot open it either.
    v.new_recipient();
    // This has to come after the rows above. new_recipient has replaced the key by now, and with
    // the new key those rows would throw whatever had been changed in them.
    EXPECT_THROW(v.open(good, aad), ValueError);
  }
}

TEST_F(EnvelopeVariantTest, EnvelopesOfOneCurveDoNotOpenWithTheOther) {
  // One table is kept for the whole test, with 0 for X25519 and 1 for P-256. Both recipients are
  // made before the first open, so each opening below has a key and fails because of the envelope,
  // not for want of one.
  const auto all = variants();
  const std::string x25519_recipient = all[0].new_recipient();
  const std::string p256_recipient = all[1].new_recipient();
  const Envelope x25519_envelope = all[0].seal(x25519_recipient, as_byte_view("hi"), {});
  const Envelope p256_envelope = all[1].seal(p256_recipient, as_byte_view("hi"), {});
  EXPECT_THROW(all[1].open(x25519_envelope, {}), ValueError);
  EXPECT_THROW(all[0].open(p256_envelope, {}), ValueError);
  // Sealing to the other curve's key text is refused before anything is sealed.
  EXPECT_THROW(all[0].seal(p256_recipient, as_byte_view("hi"), {}), ValueError);
  EXPECT_THROW(all[1].seal(x25519_recipient, as_byte_view("hi"), {}), ValueError);
}

// Writing and reading follow different rules. The written form has a fixed key order, which the
// exact text comparison pins, while reading goes by name, so another order and an unknown extra
// key are accepted.
TEST(EnvelopeTest, DictFormKeepsFieldOrderAndNeedsAllThreeTexts) {
  const Envelope envelope{"e", "n", "c"};
  EXPECT_EQ(compact_json_text(envelope_to_dict(envelope)),
            R"({"enc":"e","nonce":"n","ciphertext":"c"})");
  EXPECT_EQ(envelope_from_dict(envelope_to_dict(envelope)), envelope);
  EXPECT_EQ(envelope_from_dict(
                nlohmann::json::parse(R"({"ciphertext":"c","nonce":"n","enc":"e","extra":1})")),
            envelope);

  // Each field is left out once; the other rows give a number or null in place of a text, or a
  // value that is not an object at all.
  const char* refused[] = {
      R"({"nonce":"n","ciphertext":"c"})",
      R"({"enc":"e","ciphertext":"c"})",
      R"({"enc":"e","nonce":"n"})",
      R"({"enc":"e","nonce":1,"ciphertext":"c"})",
      R"({"enc":null,"nonce":"n","ciphertext":"c"})",
      R"(["e","n","c"])",
      R"("enc")",
  };
  for (const char* text : refused) {
    SCOPED_TRACE(text);
    // Both JSON types are tried because envelope_from_dict takes either: the plain one sorts its
    // keys and the ordered one keeps them as parsed. A refusal has to be a ValueError in both, not
    // an exception of the JSON library.
    EXPECT_THROW(envelope_from_dict(nlohmann::json::parse(text)), ValueError);
    EXPECT_THROW(envelope_from_dict(nlohmann::ordered_json::parse(text)), ValueError);
  }
}

}  // namespace
}  // namespace tessaron::protocol
