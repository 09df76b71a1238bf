/*
 * Checks that signing JSON covers its canonical bytes, and that verification separates a wrong
 * signature from input it cannot use. One value, whose stored signature is a known answer, runs
 * through most tests, so signing and verifying are each held to a fixed result as well as to each
 * other. Failure takes two forms: a usable but non-matching signature gives false, while text that
 * cannot be decoded or a key of the wrong size throws ValueError.
 */
#include "protocol/signature.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "protocol/encoding.hpp"
#include "protocol/errors.hpp"
#include "protocol/keys.hpp"
#include "protocol/tests/crypto_test_support.hpp"
#include "protocol/tests/vectors/crypto_vectors.hpp"

namespace tessaron::protocol {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using testing::flip_bit;

// Insertion order differs from the canonical (sorted) order on purpose.
ordered_json signed_value() {
  return ordered_json::parse(
      R"({"tenant_id":"tnt_1","b":1,"a":"é","nested":{"z":[1,2.5,null],"y":true}})");
}

TEST(SignatureTest, SignsTheCanonicalBytesDeterministically) {
  EXPECT_EQ(sign_json(vectors::kEd25519Seed, signed_value()), vectors::kEd25519Signature);
  // Parsing the canonical text gives the same value with its keys in another order, so an equal
  // signature shows that key order never reaches the signed bytes.
  EXPECT_EQ(sign_json(vectors::kEd25519Seed, json::parse(vectors::kEd25519Canonical)),
            vectors::kEd25519Signature);
  EXPECT_TRUE(
      verify_json_signature(vectors::kEd25519Public, signed_value(), vectors::kEd25519Signature));
  EXPECT_TRUE(verify_json_signature(vectors::kEd25519Public, json(signed_value()),
                                    vectors::kEd25519Signature));
}

TEST(SignatureTest, GeneratedKeysSignAndVerify) {
  const std::string private_text = generate_ed25519_private_key_b64url();
  const std::string public_text = ed25519_public_key_b64url(load_ed25519_private_key(private_text));
  const json value = {{"request_id", "req_1"}, {"seq", 3}};
  const std::string signature = sign_json(private_text, value);
  // An Ed25519 signature is 64 bytes, or 512 bits; at 6 bits a character, unpadded base64url needs
  // 86 characters.
  EXPECT_EQ(signature.size(), 86u);
  EXPECT_TRUE(verify_json_signature(public_text, value, signature));
  EXPECT_FALSE(verify_json_signature(vectors::kEd25519Public, value, signature));
}

TEST(SignatureTest, VerificationIsFalseForAnyOtherValueOrSignature) {
  const std::string good = vectors::kEd25519Signature;
  const ordered_json reordered = ordered_json::parse(
      R"({"nested":{"y":true,"z":[1,2.5,null]},"a":"é","b":1,"tenant_id":"tnt_1"})");
  EXPECT_TRUE(verify_json_signature(vectors::kEd25519Public, reordered, good));

  // Each call edits a fresh copy, so a case differs from the signed value by its own change alone.
  const auto changed = [](auto change) {
    ordered_json value = signed_value();
    change(value);
    return value;
  };
  struct Case {
    const char* name;
    ordered_json value;
    std::string signature;
  };
  // The number type counts: 1 and 1.0 compare equal in nlohmann::json, yet the signature for 1
  // must not pass for 1.0. Array order counts too, unlike key order. The 63-byte, 65-byte and
  // empty signatures decode cleanly, so they must return false and not throw.
  const Case cases[] = {
      {"one changed field", changed([](ordered_json& v) { v["b"] = 2; }), good},
      {"changed nested field", changed([](ordered_json& v) { v["nested"]["y"] = false; }), good},
      {"integer become double", changed([](ordered_json& v) { v["b"] = 1.0; }), good},
      {"array reordered", changed([](ordered_json& v) {
         v["nested"]["z"] = {2.5, 1, nullptr};
       }),
       good},
      {"extra key", changed([](ordered_json& v) { v["c"] = nullptr; }), good},
      {"flipped signature bit", signed_value(), flip_bit(good, 10)},
      {"63-byte signature", signed_value(), b64url_encode(Bytes(63, 1))},
      {"65-byte signature", signed_value(), b64url_encode(Bytes(65, 1))},
      {"empty signature", signed_value(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(verify_json_signature(vectors::kEd25519Public, c.value, c.signature));
  }
}

TEST(SignatureTest, UndecodableInputRaisesInsteadOfReturningFalse) {
  struct Case {
    const char* name;
    std::string public_key;
    std::string signature;
  };
  // The character + belongs to standard base64, not to the URL-safe alphabet. Adding AAA to the
  // 86-character signature makes 89, which is 22 groups of four plus one, and a single leftover
  // character cannot hold a byte.
  const Case cases[] = {
      {"31-byte public key", b64url_encode(Bytes(31, 1)), vectors::kEd25519Signature},
      {"33-byte public key", b64url_encode(Bytes(33, 1)), vectors::kEd25519Signature},
      {"undecodable public key", std::string(vectors::kEd25519Public) + "!",
       vectors::kEd25519Signature},
      {"undecodable signature", vectors::kEd25519Public, "abc+"},
      {"signature with impossible length", vectors::kEd25519Public,
       std::string(vectors::kEd25519Signature) + "AAA"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(verify_json_signature(c.public_key, signed_value(), c.signature), ValueError);
  }
  EXPECT_THROW(sign_json(b64url_encode(Bytes(31, 1)), signed_value()), ValueError);
}

}  // namespace
}  // namespace tessaron::protocol
