/*
 * Builds a SHA-256 hash tree over a batch of event hashes from the leaves up, collecting the proof
 * of each event on the way, and checks a proof by repeating its steps. Building and checking share
 * leaf_digest and node_digest, so they hash the same bytes. One hasher object serves a whole build
 * or check.
 */
#include "protocol/merkle.hpp"

#include "protocol/crypto_internal.hpp"
#include "protocol/errors.hpp"

namespace tessaron::protocol {
namespace {

// Both prefixes are part of the hashed bytes, so changing either alters the roots and invalidates
// proofs already issued.
constexpr std::string_view kLeafPrefix = "leaf:";
constexpr std::string_view kNodePrefix = "node:";
constexpr std::string_view kLeft = "left";
constexpr std::string_view kRight = "right";
constexpr const char* kBadEventHash = "event hash must be 64 hexadecimal digits";
constexpr const char* kBadStepHash = "proof step hash must be 64 hexadecimal digits";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Either letter case is accepted, so the upper-case and lower-case spellings of a hash give the
// same leaf.
MerkleDigest decode_digest_hex(std::string_view text, const char* message) {
  MerkleDigest out{};
  if (text.size() != out.size() * 2) throw ValueError(message);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int high = hex_value(text[2 * i]);
    const int low = hex_value(text[2 * i + 1]);
    if (high < 0 || low < 0) throw ValueError(message);
    // For the digits "af", high is 10 and low is 15, giving 10 * 16 + 15 = 175.
    out[i] = static_cast<std::uint8_t>((high << 4) | low);
  }
  return out;
}

MerkleDigest leaf_digest(detail::Sha256& hasher, std::string_view event_hash_hex) {
  const MerkleDigest event = decode_digest_hex(event_hash_hex, kBadEventHash);
  return hasher.digest({as_byte_view(kLeafPrefix), event});
}

MerkleDigest node_digest(detail::Sha256& hasher, const MerkleDigest& left,
                         const MerkleDigest& right) {
  return hasher.digest({as_byte_view(kNodePrefix), left, right});
}

// A node always covers a contiguous run of events, so an index range stands
// in for the list of events below it.
struct Node {
  // The range is half-open: leaf i covers [i, i + 1), and a parent runs from its left child's
  // begin to its right child's end.
  MerkleDigest digest;
  std::size_t begin;
  std::size_t end;
};

}  // namespace

MerkleDigest hash_leaf(std::string_view event_hash_hex) {
  detail::Sha256 hasher;
  return leaf_digest(hasher, event_hash_hex);
}

MerkleDigest hash_node(const MerkleDigest& left, const MerkleDigest& right) {
  detail::Sha256 hasher;
  return node_digest(hasher, left, right);
}

MerkleRootAndProofs build_merkle_root_and_proofs(std::span<const std::string> event_hashes_hex) {
  if (event_hashes_hex.empty()) throw ValueError("event_hashes_hex must not be empty");
  detail::Sha256 hasher;
  const std::size_t count = event_hashes_hex.size();

  std::vector<Node> level;
  level.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    level.push_back(Node{leaf_digest(hasher, event_hashes_hex[i]), i, i + 1});
  }
  std::size_t depth = 0;
  // Counts the levels above the leaves: 5 events give widths 5, 3, 2, 1 and so a depth of 3. Each
  // proof gets exactly that many steps, because an unpaired node records one too.
  for (std::size_t width = count; width > 1; width = (width + 1) / 2) ++depth;
  std::vector<std::vector<ProofStep>> proofs(count);
  for (auto& proof : proofs) proof.reserve(depth);

  // Gives the same sibling to each event under a node. Levels are handled from the bottom, so
  // appending keeps every proof in leaf-to-root order.
  const auto add_step = [&proofs](const Node& below, std::string_view side,
                                  const std::string& sibling_hex) {
    for (std::size_t e = below.begin; e < below.end; ++e) {
      proofs[e].push_back(ProofStep{std::string(side), sibling_hex});
    }
  };

  std::vector<Node> next;
  // A single event skips the loop: its leaf digest is the root and its proof is empty.
  while (level.size() > 1) {
    next.clear();
    next.reserve((level.size() + 1) / 2);
    for (std::size_t i = 0; i < level.size(); i += 2) {
      const Node& left = level[i];
      if (i + 1 < level.size()) {
        const Node& right = level[i + 1];
        add_step(left, kRight, detail::hex_lower(right.digest));
        add_step(right, kLeft, detail::hex_lower(left.digest));
        next.push_back(Node{node_digest(hasher, left.digest, right.digest), left.begin, right.end});
      } else {
        // The node is recorded as its own right sibling, so the verifier needs no special case.
        // With 3 events, the third proof starts with that event's own leaf digest.
        add_step(left, kRight, detail::hex_lower(left.digest));
        next.push_back(Node{node_digest(hasher, left.digest, left.digest), left.begin, left.end});
      }
    }
    level.swap(next);
  }

  MerkleRootAndProofs result{detail::hex_lower(level.front().digest), {}};
  for (std::size_t i = 0; i < count; ++i) {
    // emplace reports a key that is already present, which is how a repeated text is noticed,
    // after the tree has been built.
    if (!result.proofs.emplace(event_hashes_hex[i], std::move(proofs[i])).second) {
      throw ValueError("event_hashes_hex must not repeat an event hash");
    }
  }
  return result;
}

bool verify_merkle_proof(std::string_view event_hash_hex, std::string_view root_hex,
                         std::span<const ProofStep> proof) {
  detail::Sha256 hasher;
  MerkleDigest current = leaf_digest(hasher, event_hash_hex);
  for (const ProofStep& step : proof) {
    const MerkleDigest sibling = decode_digest_hex(step.hash, kBadStepHash);
    // The side names the sibling's place, so a left sibling is hashed first; swapping the
    // arguments would give another digest.
    if (step.side == kLeft) {
      current = node_digest(hasher, sibling, current);
    } else if (step.side == kRight) {
      current = node_digest(hasher, current, sibling);
    } else {
      throw ValueError("unknown proof side: " + step.side);
    }
  }
  // The root is never decoded, so a malformed one gives false rather than an error.
  return detail::hex_lower(current) == root_hex;
}

}  // namespace tessaron::protocol
