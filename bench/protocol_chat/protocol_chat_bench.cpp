#include <benchmark/benchmark.h>

#include <string>

#include "protocol/answer_sealer.hpp"
#include "protocol/keys.hpp"
#include "protocol/secure_client.hpp"

namespace tessaron::protocol {
namespace {

// 100,000 code points of mixed one- and three-byte characters: 1,250 chunks.
std::string long_answer() {
  std::string text;
  for (int i = 0; i < 50000; ++i) text += (i % 2) ? "答" : "a";
  text += std::string(50000, 'b');
  return text;
}

SecureChatRequestOptions options(const std::string& relay_public_key) {
  SecureChatRequestOptions o;
  o.relay_public_key = relay_public_key;
  o.tenant_id = "acct_bench";
  o.vendor_token = "sat_bench_token_value_0000000000000000000000";
  o.messages = {{"system", "You are terse."}, {"user", std::string(400, 'q')}};
  o.model_alias = "deepseek-v4-flash";
  o.max_tokens = 4096;
  o.client_tool = "Codex";
  return o;
}

struct Fixture {
  std::string relay_public_key =
      x25519_public_key_b64url(load_x25519_private_key(generate_x25519_private_key_b64url()));
  ClientIdentity identity = generate_client_identity();
  SecureRequestBundle bundle = build_secure_chat_request(options(relay_public_key), identity);
  std::string answer = long_answer();
};

void BM_SealLongAnswer(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) {
    AnswerSealer sealer(f.bundle.request);
    auto chunks = sealer.seal_text(f.answer);
    benchmark::DoNotOptimize(chunks);
    benchmark::DoNotOptimize(sealer.digest());
  }
  state.counters["chunks"] = 1250;
}
BENCHMARK(BM_SealLongAnswer)->Unit(benchmark::kMillisecond);

void BM_OpenLongAnswer(benchmark::State& state) {
  Fixture f;
  AnswerSealer sealer(f.bundle.request);
  const auto chunks = sealer.seal_text(f.answer);
  for (auto _ : state) {
    auto text = open_answer_chunks(f.bundle.request, f.bundle.response_private_key, chunks);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_OpenLongAnswer)->Unit(benchmark::kMillisecond);

void BM_BuildAndSignRequest(benchmark::State& state) {
  Fixture f;
  const auto o = options(f.relay_public_key);
  for (auto _ : state) {
    auto bundle = build_secure_chat_request(o, f.identity);
    benchmark::DoNotOptimize(bundle);
  }
}
BENCHMARK(BM_BuildAndSignRequest)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tessaron::protocol
