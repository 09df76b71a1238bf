/*
 * Exercises the loading, generating and copying of X25519, Ed25519 and P-256 keys through their
 * base64url texts. A private key is loaded or generated, its public text is derived from it, and
 * the result is compared with fixed vectors, with another generated key or with the text of the
 * original. Texts that hold no usable key must raise ValueError, and P-256 public keys differ from
 * the others in being DER structures instead of 32 raw bytes.
 */
#include "protocol/keys.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "protocol/crypto_internal.hpp"
#include "protocol/encoding.hpp"
#include "protocol/errors.hpp"
#include "protocol/tests/crypto_test_support.hpp"
#include "protocol/tests/vectors/crypto_vectors.hpp"

namespace tessaron::protocol {
namespace {

using testing::from_hex;
using testing::value_error_text;

TEST(KeysTest, PublicKeyTextsMatchIndependentDerivations) {
  EXPECT_EQ(x25519_public_key_b64url(load_x25519_private_key(vectors::kX25519RecipientPrivate)),
            vectors::kX25519RecipientPublic);
  EXPECT_EQ(ed25519_public_key_b64url(load_ed25519_private_key(vectors::kEd25519Seed)),
            vectors::kEd25519Public);
  const P256PrivateKey p256 =
      detail::p256_private_key_from_scalar(from_hex(vectors::kP256RecipientScalarHex));
  EXPECT_EQ(p256_public_key_b64url(p256), vectors::kP256RecipientPublic);
}

TEST(KeysTest, GeneratedKeysHaveTheirTextFormsAndDiffer) {
  struct Case {
    const char* name;
    std::function<std::string()> generate;
    std::function<std::string(const std::string&)> public_text;
  };
  const Case cases[] = {
      {"x25519", generate_x25519_private_key_b64url,
       [](const std::string& text) {
         return x25519_public_key_b64url(load_x25519_private_key(text));
       }},
      {"ed25519", generate_ed25519_private_key_b64url,
       [](const std::string& text) {
         return ed25519_public_key_b64url(load_ed25519_private_key(text));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string first = c.generate();
    const std::string second = c.generate();
    // 32 bytes are 256 bits, and at 6 bits a character that takes 43 characters without padding.
    EXPECT_EQ(first.size(), 43u);
    EXPECT_EQ(b64url_decode(first).size(), 32u);
    EXPECT_NE(first, second);
    const std::string public_text = c.public_text(first);
    EXPECT_EQ(public_text.size(), 43u);
    EXPECT_NE(public_text, c.public_text(second));
  }

  const std::string p256_text = p256_public_key_b64url(generate_p256_private_key());
  // The DER form is 91 bytes: a 26-byte header, then 65 bytes for an uncompressed point. 728 bits
  // at 6 a character make 122.
  EXPECT_EQ(p256_text.size(), 122u);
  EXPECT_EQ(b64url_decode(p256_text).size(), 91u);
  EXPECT_NO_THROW(load_p256_public_key(p256_text));
  EXPECT_NE(p256_text, p256_public_key_b64url(generate_p256_private_key()));
}

TEST(KeysTest, RawKeyLoadersAcceptExactly32Bytes) {
  // Lambdas drop the loaders' differing return types, so that one table can run all four.
  const std::function<void(const std::string&)> loaders[] = {
      [](const std::string& text) { load_x25519_private_key(text); },
      [](const std::string& text) { load_x25519_public_key(text); },
      [](const std::string& text) { load_ed25519_private_key(text); },
      [](const std::string& text) { load_ed25519_public_key(text); },
  };
  struct Case {
    const char* name;
    std::string text;
  };
  // The last row has the right length, 43 characters, so it is the + that must be refused:
  // base64url uses - and _ in place of + and /.
  const Case cases[] = {
      {"empty", ""},
      {"31 bytes", b64url_encode(Bytes(31, 7))},
      {"33 bytes", b64url_encode(Bytes(33, 7))},
      {"64 bytes", b64url_encode(Bytes(64, 7))},
      {"not base64url", std::string(42, 'A') + "+"},
  };
  for (std::size_t i = 0; i < std::size(loaders); ++i) {
    SCOPED_TRACE(i);
    // A 32-byte input must pass each loader first; otherwise the refusals below could come from
    // something other than length or alphabet.
    EXPECT_NO_THROW(loaders[i](b64url_encode(Bytes(32, 7))));
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_THROW(loaders[i](c.text), ValueError);
    }
  }
}

TEST(KeysTest, P256LoaderRefusesOtherKeysWithItsTexts) {
  const std::string valid = vectors::kP256RecipientPublic;
  Bytes truncated = b64url_decode(valid);
  truncated.pop_back();
  Bytes trailing = b64url_decode(valid);
  trailing.push_back(0);
  Bytes off_curve = b64url_decode(valid);
  off_curve.back() ^= 0x01;  // last byte of y: the point leaves the curve

  struct Case {
    const char* name;
    std::string text;
    std::string error;  // empty: any ValueError
  };
  // A well-formed key of the wrong algorithm or curve gets a fixed message. For damaged bytes only
  // the exception type is held, since the table leaves the message open.
  const Case cases[] = {
      {"Ed25519 key", vectors::kEd25519Spki, "expected P-256 public key"},
      {"RSA key", vectors::kRsaSpki, "expected P-256 public key"},
      {"secp384r1 key", vectors::kP384Spki, "expected P-256 curve"},
      {"garbage DER", b64url_encode(to_bytes("not a DER structure")), ""},
      {"empty", "", ""},
      {"truncated DER", b64url_encode(truncated), ""},
      {"trailing byte", b64url_encode(trailing), ""},
      {"point off the curve", b64url_encode(off_curve), ""},
      {"raw X25519 key", vectors::kX25519RecipientPublic, ""},
      {"not base64url", valid + "+", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string error = value_error_text([&] { load_p256_public_key(c.text); });
    EXPECT_NE(error, "<no ValueError>");
    if (!c.error.empty()) {
      EXPECT_EQ(error, c.error);
    }
  }
  EXPECT_NO_THROW(load_p256_public_key(valid));
  EXPECT_NO_THROW(load_p256_public_key(vectors::kP256RecipientPublicCompressed));
}

TEST(KeysTest, CopiesShareTheKeyAndOutliveTheOriginal) {
  // The original sits in a unique_ptr so that reset() can destroy it before the copies are used.
  auto original =
      std::make_unique<X25519PrivateKey>(load_x25519_private_key(vectors::kX25519RecipientPrivate));
  X25519PrivateKey copy = *original;
  // Starting from a different key shows that assignment really replaces what the target held.
  X25519PrivateKey assigned = load_x25519_private_key(generate_x25519_private_key_b64url());
  assigned = *original;
  original.reset();
  EXPECT_EQ(x25519_public_key_b64url(copy), vectors::kX25519RecipientPublic);
  EXPECT_EQ(x25519_public_key_b64url(assigned), vectors::kX25519RecipientPublic);

  X25519PrivateKey moved = std::move(copy);
  EXPECT_EQ(x25519_public_key_b64url(moved), vectors::kX25519RecipientPublic);
  // A moved-from key is refused rather than dereferenced.
  EXPECT_THROW(x25519_public_key_b64url(copy), ValueError);  // NOLINT(bugprone-use-after-move)
}

}  // namespace
}  // namespace tessaron::protocol
