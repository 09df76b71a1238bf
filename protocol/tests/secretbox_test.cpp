/*
 * Checks the secret box functions against known bytes, and against changes that must stop a box
 * from opening. The tests that seal share one key derived from the same fixed 32 bytes; one of
 * them adds a second key to show that it opens nothing. For the byte comparison a fixed nonce goes
 * in through the detail function, while the public sealing call is expected to pick a new nonce
 * each time. A refused box and a key of the wrong length are both expected to surface as
 * ValueError.
 */
#include "protocol/secretbox.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/crypto_internal.hpp"
#include "protocol/encoding.hpp"
#include "protocol/errors.hpp"
#include "protocol/keys.hpp"
#include "protocol/tests/crypto_test_support.hpp"
#include "protocol/tests/vectors/crypto_vectors.hpp"

namespace tessaron::protocol {
namespace {

using testing::flip_bit;
using testing::from_hex;

// The 32 bytes are all different (0, 1, ... 31), so a derivation that dropped or reordered input
// would miss the known key.
Bytes material_0_to_31() {
  Bytes material(32);
  for (std::size_t i = 0; i < material.size(); ++i) material[i] = static_cast<std::uint8_t>(i);
  return material;
}

TEST(SecretBoxTest, DerivedKeyAndBoxesMatchKnownBytes) {
  const SecretBoxKey key = derive_secretbox_key(material_0_to_31());
  EXPECT_EQ(key.bytes().size(), 32u);
  EXPECT_EQ(Bytes(key.bytes().begin(), key.bytes().end()), from_hex(vectors::kBoxKeyHex));

  struct Case {
    const char* plaintext;
    const char* aad;
    const char* ciphertext;
  };
  const Case cases[] = {
      {vectors::kBoxPlaintext, vectors::kBoxAad, vectors::kBoxCiphertext},
      {"", "", vectors::kBoxEmptyCiphertext},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ciphertext);
    // Both members hold base64url text, so comparing whole boxes also pins the encoding. The nonce
    // is the same for both cases; plaintext and associated data are what differ.
    const SecretBox expected{vectors::kBoxNonce, c.ciphertext};
    EXPECT_EQ(detail::encrypt_secretbox_with(key, c.plaintext, as_byte_view(c.aad),
                                             b64url_decode(vectors::kBoxNonce)),
              expected);
    EXPECT_EQ(decrypt_secretbox(key, expected, as_byte_view(c.aad)), c.plaintext);
  }
}

TEST(SecretBoxTest, FreshBoxesRoundTripAndNeverRepeat) {
  const SecretBoxKey key = derive_secretbox_key(material_0_to_31());
  const Bytes aad = to_bytes("channel_key:chn_a");
  for (const std::string& plaintext :
       std::vector<std::string>{"", "x", "sch_0123456789abcdef", std::string(1000, 'k')}) {
    SCOPED_TRACE(plaintext.size());
    const SecretBox first = encrypt_secretbox(key, plaintext, aad);
    const SecretBox second = encrypt_secretbox(key, plaintext, aad);
    EXPECT_NE(first.nonce, second.nonce);
    // This holds for the empty plaintext too: its ciphertext is just the tag, which depends on the
    // nonce.
    EXPECT_NE(first.ciphertext, second.ciphertext);
    EXPECT_EQ(b64url_decode(first.nonce).size(), 12u);
    // The ciphertext carries a 16-byte tag after the text, so the empty plaintext gives 16 bytes
    // and the 1000-byte one gives 1016.
    EXPECT_EQ(b64url_decode(first.ciphertext).size(), plaintext.size() + 16);
    EXPECT_EQ(decrypt_secretbox(key, first, aad), plaintext);
  }
}

TEST(SecretBoxTest, OtherKeyAssociatedDataOrBytesFail) {
  const SecretBoxKey key = derive_secretbox_key(material_0_to_31());
  // The relay derives its key from its X25519 private key; another relay key
  // must not open this relay's boxes.
  const SecretBoxKey other_relay_key =
      derive_secretbox_key(b64url_decode(generate_x25519_private_key_b64url()));
  const Bytes aad = to_bytes("upstream_credential:chn_a");
  const SecretBox good = encrypt_secretbox(key, "sk-live", aad);

  struct Case {
    const char* name;
    // A reference, so the key it names must outlive the table; both keys are locals declared
    // before it.
    const SecretBoxKey& key;
    SecretBox box;
    Bytes aad;
  };
  // Each row changes one input and leaves the rest as sealed. The short nonce decodes well but has
  // 8 bytes instead of 12; the "=" row fails because 12 bytes encode to exactly 16 characters and
  // take no padding.
  const Case cases[] = {
      {"key from another X25519 private key", other_relay_key, good, aad},
      {"other owner in associated data", key, good, to_bytes("upstream_credential:chn_b")},
      {"empty associated data", key, good, {}},
      {"flipped nonce", key, {flip_bit(good.nonce, 3), good.ciphertext}, aad},
      {"flipped ciphertext", key, {good.nonce, flip_bit(good.ciphertext, 0)}, aad},
      {"flipped tag", key, {good.nonce, flip_bit(good.ciphertext, -1)}, aad},
      {"short nonce", key, {b64url_encode(Bytes(8, 0)), good.ciphertext}, aad},
      {"undecodable nonce", key, {good.nonce + "=", good.ciphertext}, aad},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(decrypt_secretbox(c.key, c.box, c.aad), ValueError);
  }
}

TEST(SecretBoxTest, OpeningRequiresValidUtf8) {
  const SecretBoxKey key = derive_secretbox_key(material_0_to_31());
  struct Case {
    const char* name;
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"two-byte", "\xc3\xa9", true},
      {"three-byte", "\xe2\x82\xac", true},
      {"four-byte", "\xf0\x9d\x84\x9e", true},
      {"highest code point", "\xf4\x8f\xbf\xbf", true},
      {"lone continuation", "\x80", false},
      {"overlong slash", "\xc0\xaf", false},
      {"overlong three-byte", "\xe0\x80\xaf", false},
      {"surrogate", "\xed\xa0\x80", false},
      {"above U+10FFFF", "\xf4\x90\x80\x80", false},
      {"truncated sequence", "ab\xe2\x82", false},
      {"invalid lead", "\xff", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Sealing accepts bytes that are not UTF-8; the check sits on the opening side, so this call
    // must succeed for the invalid rows as well.
    const SecretBox box = encrypt_secretbox(key, c.text);
    if (c.valid) {
      EXPECT_EQ(decrypt_secretbox(key, box), c.text);
    } else {
      EXPECT_THROW(decrypt_secretbox(key, box), ValueError);
    }
  }
}

TEST(SecretBoxTest, KeyMustBe32Bytes) {
  EXPECT_THROW(SecretBoxKey(Bytes(31, 1)), ValueError);
  EXPECT_THROW(SecretBoxKey(Bytes(33, 1)), ValueError);
  EXPECT_NO_THROW(SecretBoxKey(Bytes(32, 1)));
}

}  // namespace
}  // namespace tessaron::protocol
