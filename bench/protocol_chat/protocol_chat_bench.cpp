#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "protocol/answer_sealer.hpp"
#include "protocol/envelope.hpp"
#include "protocol/errors.hpp"
#include "protocol/json_text.hpp"
#include "protocol/keys.hpp"
#include "protocol/record.hpp"
#include "protocol/secure_chat.hpp"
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

// A small chat as the connector and the relay meet it on every call: one
// short question and a three-chunk answer. Each side's cost is timed on its
// own, and the round trip adds them up.
const std::string kShortAnswer(200, 'r');

SecureChatRequestOptions small_options(const std::string& relay_public_key) {
  SecureChatRequestOptions o = options(relay_public_key);
  o.messages = {{"user", "What is the capital of France?"}};
  return o;
}

struct SmallCall {
  X25519PrivateKey relay_key = load_x25519_private_key(generate_x25519_private_key_b64url());
  std::string relay_public_key = x25519_public_key_b64url(relay_key);
  ClientIdentity identity = generate_client_identity();
  SecureChatRequestOptions options = small_options(relay_public_key);
};

// The relay's protocol steps on a sealed request: the device signature, the
// response key, the envelope, the payload.
PlainChatPayload relay_opens(const SmallCall& call, const SecureChatRequest& request) {
  if (!verify_request_signature(request)) throw ValueError("bench request does not verify");
  check_response_public_key(request.envelope_alg, request.response_public_key);
  const Bytes aad = canonical_json_bytes(request_aad(request));
  const Bytes plain = decrypt_from_envelope(call.relay_key, to_envelope(request.envelope), aad);
  return parse_record_text<PlainChatPayload>(
      std::string_view(reinterpret_cast<const char*>(plain.data()), plain.size()));
}

std::vector<EncryptedChunk> relay_seals(const SecureChatRequest& request) {
  AnswerSealer sealer(request);
  auto chunks = sealer.seal_text(kShortAnswer);
  benchmark::DoNotOptimize(sealer.digest());
  return chunks;
}

void BM_ConnectorSealsSmallRequest(benchmark::State& state) {
  SmallCall call;
  for (auto _ : state) {
    auto bundle = build_secure_chat_request(call.options, call.identity);
    benchmark::DoNotOptimize(bundle);
  }
}
BENCHMARK(BM_ConnectorSealsSmallRequest)->Unit(benchmark::kMicrosecond);

void BM_RelayOpensSmallRequest(benchmark::State& state) {
  SmallCall call;
  const auto bundle = build_secure_chat_request(call.options, call.identity);
  for (auto _ : state) benchmark::DoNotOptimize(relay_opens(call, bundle.request));
}
BENCHMARK(BM_RelayOpensSmallRequest)->Unit(benchmark::kMicrosecond);

void BM_RelaySealsSmallAnswer(benchmark::State& state) {
  SmallCall call;
  const auto bundle = build_secure_chat_request(call.options, call.identity);
  for (auto _ : state) benchmark::DoNotOptimize(relay_seals(bundle.request));
}
BENCHMARK(BM_RelaySealsSmallAnswer)->Unit(benchmark::kMicrosecond);

void BM_ConnectorOpensSmallAnswer(benchmark::State& state) {
  SmallCall call;
  const auto bundle = build_secure_chat_request(call.options, call.identity);
  const auto chunks = relay_seals(bundle.request);
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        open_answer_chunks(bundle.request, bundle.response_private_key, chunks));
  }
}
BENCHMARK(BM_ConnectorOpensSmallAnswer)->Unit(benchmark::kMicrosecond);

// The relay's own seal of a cloud user's small call, which it answers in
// the clear: the request sealed to its own key and signed, the answer
// sealed for the record to the call's response key. As it was, with both
// keys read from their text, the signing identity made for the call and
// the response key checked like a caller's; and with the relay's key and
// identity loaded once and the key it made for the call taken as it is.
void BM_CloudSelfSealReadingKeys(benchmark::State& state) {
  SmallCall call;
  const Ed25519PrivateKey signing = load_ed25519_private_key(generate_ed25519_private_key_b64url());
  for (auto _ : state) {
    const ClientIdentity identity("cloud-user-v1-bench", signing);
    const auto bundle = build_secure_chat_request(call.options, identity);
    benchmark::DoNotOptimize(relay_seals(bundle.request));
  }
}
BENCHMARK(BM_CloudSelfSealReadingKeys)->Unit(benchmark::kMicrosecond);

void BM_CloudSelfSealLoadedKeys(benchmark::State& state) {
  SmallCall call;
  const ClientIdentity identity("cloud-user-v1-bench",
                                load_ed25519_private_key(generate_ed25519_private_key_b64url()));
  const X25519PublicKey relay_key = load_x25519_public_key(call.relay_public_key);
  for (auto _ : state) {
    const auto bundle = build_secure_chat_request(call.options, identity, relay_key);
    AnswerSealer sealer(bundle.request, load_x25519_public_key(bundle.request.response_public_key));
    benchmark::DoNotOptimize(sealer.seal_text(kShortAnswer));
    benchmark::DoNotOptimize(sealer.digest());
  }
}
BENCHMARK(BM_CloudSelfSealLoadedKeys)->Unit(benchmark::kMicrosecond);

// The whole exchange, also from several threads at once, since the relay
// serves calls on a pool of workers.
void BM_SmallChatRoundTrip(benchmark::State& state) {
  static const SmallCall call;
  for (auto _ : state) {
    const auto bundle = build_secure_chat_request(call.options, call.identity);
    benchmark::DoNotOptimize(relay_opens(call, bundle.request));
    const auto chunks = relay_seals(bundle.request);
    benchmark::DoNotOptimize(
        open_answer_chunks(bundle.request, bundle.response_private_key, chunks));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SmallChatRoundTrip)->Unit(benchmark::kMicrosecond)->ThreadRange(1, 4)->UseRealTime();

}  // namespace
}  // namespace tessaron::protocol
