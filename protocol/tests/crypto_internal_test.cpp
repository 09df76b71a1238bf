#include "protocol/crypto_internal.hpp"

#include <gtest/gtest.h>

#include <array>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "protocol/encoding.hpp"
#include "protocol/envelope.hpp"
#include "protocol/json_text.hpp"
#include "protocol/keys.hpp"
#include "protocol/signature.hpp"

namespace tessaron::protocol {
namespace {

constexpr int kThreads = 8;
constexpr int kRoundsPerThread = 25;

Bytes random_of(std::size_t size) {
  Bytes out(size);
  detail::random_bytes(out);
  return out;
}

// What one round must give, computed on one thread from keys loaded afresh
// for that round alone.
struct Round {
  std::string plaintext;
  Bytes aad;
  detail::SealMaterial material;
  Envelope x25519_sealed;  // with `material`, to the relay key
  Envelope p256_sealed;    // with fresh material, to the browser key
  nlohmann::json signed_value;
  std::string signature;
};

// The relay's keys and a device key are loaded once and used by every
// worker at the same time, with the operation contexts prepared on them,
// the contexts each thread keeps and the algorithms fetched for the
// process. Each worker must get exactly what a freshly loaded key gives.
TEST(SharedKeysTest, ManyThreadsAtOnceGetWhatFreshlyLoadedKeysGive) {
  const std::string relay_text = generate_x25519_private_key_b64url();
  const std::string signer_text = generate_ed25519_private_key_b64url();
  const X25519PrivateKey relay_key = load_x25519_private_key(relay_text);
  const std::string relay_public = x25519_public_key_b64url(relay_key);
  const P256PrivateKey browser_key = generate_p256_private_key();
  const std::string browser_public = p256_public_key_b64url(browser_key);
  const Ed25519PrivateKey signer = load_ed25519_private_key(signer_text);

  std::vector<Round> rounds;
  for (int i = 0; i < kThreads * kRoundsPerThread; ++i) {
    Round round;
    round.plaintext = "chunk " + std::to_string(i) + std::string(static_cast<std::size_t>(i), 'x');
    round.aad = canonical_json_bytes(nlohmann::json{{"seq", i}});
    round.material = {random_of(32), random_of(detail::kGcmNonceSize)};
    round.x25519_sealed = detail::encrypt_for_public_key_with(
        x25519_public_key_b64url(load_x25519_private_key(relay_text)),
        as_byte_view(round.plaintext), round.aad, round.material);
    round.p256_sealed =
        encrypt_for_p256_public_key(browser_public, as_byte_view(round.plaintext), round.aad);
    round.signed_value = {{"request_id", "req_" + std::to_string(i)}, {"seq", i}};
    round.signature = sign_json(signer_text, round.signed_value);
    rounds.push_back(std::move(round));
  }

  std::array<std::vector<std::string>, kThreads> failures;
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      const auto fail = [&](int i, const std::string& what) {
        failures[t].push_back("round " + std::to_string(i) + ": " + what);
      };
      for (int r = 0; r < kRoundsPerThread; ++r) {
        const int i = t * kRoundsPerThread + r;
        const Round& round = rounds[i];
        try {
          if (detail::encrypt_for_public_key_with(relay_public, as_byte_view(round.plaintext),
                                                  round.aad,
                                                  round.material) != round.x25519_sealed) {
            fail(i, "X25519 seal differs");
          }
          if (to_string(decrypt_from_envelope(relay_key, round.x25519_sealed, round.aad)) !=
              round.plaintext) {
            fail(i, "X25519 open differs");
          }
          if (to_string(decrypt_from_p256_envelope(browser_key, round.p256_sealed, round.aad)) !=
              round.plaintext) {
            fail(i, "P-256 open differs");
          }
          if (sign_json(signer, round.signed_value) != round.signature) {
            fail(i, "signature differs");
          }
        } catch (const std::exception& error) {
          fail(i, error.what());
        }
      }
    });
  }
  for (auto& worker : workers) worker.join();
  for (const auto& thread_failures : failures) {
    for (const auto& failure : thread_failures) ADD_FAILURE() << failure;
  }
}

}  // namespace
}  // namespace tessaron::protocol
