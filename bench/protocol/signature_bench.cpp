#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>

#include "protocol/keys.hpp"
#include "protocol/signature.hpp"

namespace tessaron::protocol {
namespace {

// Shaped like a request signature payload: a dozen short members.
nlohmann::json signed_payload() {
  return {
      {"request_id", "req_0123456789abcdef0123456789abcdef"},
      {"tenant_id", "acct_demo"},
      {"timestamp", 1767225600},
      {"nonce", "n0nce-0123456789abcdef"},
      {"model", "secure-deepseek-v4-flash"},
      {"envelope_alg", "x25519-hkdf-sha256-aesgcm-v1"},
      {"envelope_hash", "47DEQpj8HBSa-_TImW-5JCeuQeRkm5NMpJWZG3hSuFU"},
      {"response_public_key", "B6N8vBQgk8i3VdwbEOhstCY3StFqqFPtC9_AsrhtHHw"},
      {"max_tokens", 1024},
      {"temperature", 0.7},
      {"stream", true},
  };
}

void BM_Ed25519SignJson(benchmark::State& state) {
  const std::string private_text = generate_ed25519_private_key_b64url();
  const nlohmann::json payload = signed_payload();
  for (auto _ : state) benchmark::DoNotOptimize(sign_json(private_text, payload));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Ed25519SignJson);

// A key held loaded for the process's life, as the relay's signing keys and
// the connector's device key are.
void BM_Ed25519SignJsonHeldKey(benchmark::State& state) {
  const Ed25519PrivateKey key = load_ed25519_private_key(generate_ed25519_private_key_b64url());
  const nlohmann::json payload = signed_payload();
  for (auto _ : state) benchmark::DoNotOptimize(sign_json(key, payload));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Ed25519SignJsonHeldKey);

// The part of a verification that a cache of callers' loaded keys could
// save: the key loaded from its text.
void BM_Ed25519LoadPublicKey(benchmark::State& state) {
  const std::string public_text =
      ed25519_public_key_b64url(load_ed25519_private_key(generate_ed25519_private_key_b64url()));
  for (auto _ : state) benchmark::DoNotOptimize(load_ed25519_public_key(public_text));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Ed25519LoadPublicKey);

void BM_Ed25519VerifyJson(benchmark::State& state) {
  const std::string private_text = generate_ed25519_private_key_b64url();
  const std::string public_text = ed25519_public_key_b64url(load_ed25519_private_key(private_text));
  const nlohmann::json payload = signed_payload();
  const std::string signature = sign_json(private_text, payload);
  for (auto _ : state) {
    benchmark::DoNotOptimize(verify_json_signature(public_text, payload, signature));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Ed25519VerifyJson);

}  // namespace
}  // namespace tessaron::protocol
