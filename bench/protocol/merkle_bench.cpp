#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "protocol/bytes.hpp"
#include "protocol/encoding.hpp"
#include "protocol/merkle.hpp"

namespace tessaron::protocol {
namespace {

std::vector<std::string> event_hashes(std::size_t count) {
  std::vector<std::string> hashes;
  hashes.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    hashes.push_back(sha256_hex(to_bytes("event-" + std::to_string(i))));
  }
  return hashes;
}

void BM_MerkleRootAndProofs(benchmark::State& state) {
  const std::vector<std::string> hashes = event_hashes(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(build_merkle_root_and_proofs(hashes));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_MerkleRootAndProofs)->Arg(10000)->Unit(benchmark::kMillisecond);

// The same without freeing the result (140,000 proof steps), which the
// caller pays for when it drops the batch.
void BM_MerkleRootAndProofsBuildOnly(benchmark::State& state) {
  const std::vector<std::string> hashes = event_hashes(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto built = build_merkle_root_and_proofs(hashes);
    state.PauseTiming();
    { const auto dropped = std::move(built); }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_MerkleRootAndProofsBuildOnly)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_MerkleVerify(benchmark::State& state) {
  const std::vector<std::string> hashes = event_hashes(10000);
  const MerkleRootAndProofs built = build_merkle_root_and_proofs(hashes);
  const std::vector<ProofStep>& proof = built.proofs.at(hashes[1234]);
  for (auto _ : state)
    benchmark::DoNotOptimize(verify_merkle_proof(hashes[1234], built.root, proof));
}
BENCHMARK(BM_MerkleVerify);

}  // namespace
}  // namespace tessaron::protocol
