#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessaron::protocol {

using MerkleDigest = std::array<std::uint8_t, 32>;

// One step of an inclusion proof: `side` ("left" or "right") is where the
// sibling stands, `hash` the sibling's digest as 64 lower-case hex digits.
struct ProofStep {
  std::string side;
  std::string hash;

  friend bool operator==(const ProofStep&, const ProofStep&) = default;
};

struct MerkleRootAndProofs {
  std::string root;  // 64 lower-case hex digits
  // Keyed by the event hash text as given; each proof runs from the leaf up.
  std::map<std::string, std::vector<ProofStep>, std::less<>> proofs;
};

// SHA-256("leaf:" + the 32 bytes the event hash stands for). Raises
// ValueError unless the text is exactly 64 hex digits.
MerkleDigest hash_leaf(std::string_view event_hash_hex);
// SHA-256("node:" + left + right).
MerkleDigest hash_node(const MerkleDigest& left, const MerkleDigest& right);

// Root and per-event proofs of one batch, in batch order; an odd last node is
// paired with itself. Raises ValueError for an empty list
// ("event_hashes_hex must not be empty"), a malformed hash, or a hash that
// appears twice (proofs are keyed by it).
MerkleRootAndProofs build_merkle_root_and_proofs(std::span<const std::string> event_hashes_hex);

// True exactly when the proof leads from the event hash to `root_hex`, compared
// as text (an upper-case root does not match). Raises ValueError for a
// malformed hash or an unknown side ("unknown proof side: " + side).
bool verify_merkle_proof(std::string_view event_hash_hex, std::string_view root_hex,
                         std::span<const ProofStep> proof);

}  // namespace tessaron::protocol
