#include <benchmark/benchmark.h>

#include <string>

#include "protocol/bytes.hpp"
#include "protocol/envelope.hpp"
#include "protocol/keys.hpp"

namespace tessaron::protocol {
namespace {

// An answer chunk is a short text; 80 characters is a typical streamed piece.
const std::string kPlaintext(80, 'a');
const std::string kAad =
    R"({"request_id":"req_0123456789abcdef0123456789abcdef","seq":7,"tenant_id":"acct_demo"})";

void BM_X25519Seal(benchmark::State& state) {
  const X25519PrivateKey recipient = load_x25519_private_key(generate_x25519_private_key_b64url());
  const std::string recipient_text = x25519_public_key_b64url(recipient);
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        encrypt_for_public_key(recipient_text, as_byte_view(kPlaintext), as_byte_view(kAad)));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_X25519Seal);

void BM_X25519Open(benchmark::State& state) {
  const X25519PrivateKey recipient = load_x25519_private_key(generate_x25519_private_key_b64url());
  const Envelope envelope = encrypt_for_public_key(x25519_public_key_b64url(recipient),
                                                   as_byte_view(kPlaintext), as_byte_view(kAad));
  for (auto _ : state) {
    benchmark::DoNotOptimize(decrypt_from_envelope(recipient, envelope, as_byte_view(kAad)));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_X25519Open);

// What sealing to a key held loaded saves over its text: the key loaded
// from its text, as every chunk of an answer once did.
void BM_X25519LoadPublicKey(benchmark::State& state) {
  const std::string recipient_text =
      x25519_public_key_b64url(load_x25519_private_key(generate_x25519_private_key_b64url()));
  for (auto _ : state) benchmark::DoNotOptimize(load_x25519_public_key(recipient_text));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_X25519LoadPublicKey);

void BM_P256Seal(benchmark::State& state) {
  const P256PrivateKey recipient = generate_p256_private_key();
  const std::string recipient_text = p256_public_key_b64url(recipient);
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        encrypt_for_p256_public_key(recipient_text, as_byte_view(kPlaintext), as_byte_view(kAad)));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_P256Seal);

void BM_P256Open(benchmark::State& state) {
  const P256PrivateKey recipient = generate_p256_private_key();
  const Envelope envelope = encrypt_for_p256_public_key(
      p256_public_key_b64url(recipient), as_byte_view(kPlaintext), as_byte_view(kAad));
  for (auto _ : state) {
    benchmark::DoNotOptimize(decrypt_from_p256_envelope(recipient, envelope, as_byte_view(kAad)));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_P256Open);

}  // namespace
}  // namespace tessaron::protocol
