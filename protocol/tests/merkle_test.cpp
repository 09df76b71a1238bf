/*
 * Holds the Merkle tree over event hashes to known roots and proofs and then probes it with
 * altered input. build_merkle_root_and_proofs turns a batch into one root and a proof for each
 * event; verify_merkle_proof walks a proof from the event's leaf upwards and compares the result
 * with the root. The tests keep two kinds of failure apart: a well-formed value that does not
 * match gives false, while a malformed event hash, step hash or side raises ValueError. The hex
 * constants give the inner digests for the sample events, so the expected proofs can be written
 * out by name.
 */
#include "protocol/merkle.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "protocol/encoding.hpp"
#include "protocol/errors.hpp"
#include "protocol/tests/crypto_test_support.hpp"

namespace tessaron::protocol {
namespace {

using testing::value_error_text;

// SHA-256 of "event-1" .. "event-5"; roots and proofs below come from an
// independent Python build of the same tree (tests/vectors/make_crypto_vectors.py).
const std::vector<std::string> kEvents = {
    "ce36863f51b6baf9d16397ffb3e9af506b284a816f72d487e55943c1fd974d6d",
    "b4e3d14e7519279e6a352f776d75a905a9de9a27efdb6d802fe4e700224ade2e",
    "1441ba5507f9658d9bea29b0d9567e6900468e0153fa990194e0f0f94699694b",
    "7867155e59d4840ba0ddc4e8a2105ef5c2da06643a2a0c51891cd41ae063eb97",
    "2e46e678bb4f65f93919deca4cfccb22d0fda59b85464af3b8a69e955233f91e",
};
const std::string kLeaf1 = "7d8a30f80226736d4de5a892ca69b3a011f931e960fb8ea1ffccec968858d90d";
const std::string kLeaf2 = "919642856e10a0f8bf3bf65813328c1723dfa33f7ffad1581a2665c24d43ef94";
const std::string kLeaf3 = "9c8ef9898e4d98b4117710db83188907908e672786a186c667164f46a2296b47";
const std::string kLeaf4 = "3042515e1e54535036049289b2c4ffed5191e6c7b238d90a77b2e6f6562d0b36";
const std::string kLeaf5 = "e1647071229222a7eaf4351cdd986dd27e4983f58f6d90f68c810adeec89c01b";
const std::string kNode12 = "6b5b3eddd3878cab2bb02ad3416c45c053f75bebfae117938c9818292c1da300";
// The digits name the leaves below a node. An odd level pairs its last node with itself, so with
// three events leaf 3 is hashed with leaf 3.
const std::string kNode33 = "1e67baedcaf71fd2c85336b3a5fcda6050bcbb1a5a0ce01fb53fd0fd5882f17d";
const std::string kNode34 = "e852bd1fe364cdb68967ff01e98c6a00aaea770ad1ff385e2e36c36898a749ac";
const std::string kNode55 = "d937886853a1dfab94c8ab3fcad4ca28fa2043768c720b697f66e550838ca45e";
const std::string kNode1234 = "18f3158b164aed27d9346a45993223140b0cc75f6378767417c3c543bd938483";
const std::string kNode5555 = "15af69d7d0f46e31371fdb2013a2e52a15209170a5ecff47cfc0c85550f04725";

// The side is where the sibling stands, not the node being proved: L(hash) is hashed in front of
// the running digest and R(hash) behind it.
ProofStep L(const std::string& hash) { return {"left", hash}; }
ProofStep R(const std::string& hash) { return {"right", hash}; }

TEST(MerkleTest, RootsAndProofsMatchKnownTrees) {
  struct Case {
    std::size_t count;
    std::string root;
    std::vector<std::vector<ProofStep>> proofs;  // in batch order
  };
  // With five events the levels are 1 2 3 4 5, then 12 34 55, then 1234 5555, then the root. Event
  // 5 therefore meets a copy of itself twice, R(kLeaf5) and R(kNode55), before L(kNode1234).
  const Case cases[] = {
      {1, kLeaf1, {{}}},
      {2, kNode12, {{R(kLeaf2)}, {L(kLeaf1)}}},
      {3,
       "0d022842c676211ed648f816320913425eeaee7e5188141edab0a5c7e5648dfa",
       {{R(kLeaf2), R(kNode33)}, {L(kLeaf1), R(kNode33)}, {R(kLeaf3), L(kNode12)}}},
      {5,
       "0828d106bd395814b84efc5e51ca6f46d432e6f554eacb3cbe7d096aa2649749",
       {{R(kLeaf2), R(kNode34), R(kNode5555)},
        {L(kLeaf1), R(kNode34), R(kNode5555)},
        {R(kLeaf4), L(kNode12), R(kNode5555)},
        {L(kLeaf3), L(kNode12), R(kNode5555)},
        {R(kLeaf5), R(kNode55), L(kNode1234)}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count);
    const std::vector<std::string> events(kEvents.begin(), kEvents.begin() + c.count);
    const MerkleRootAndProofs built = build_merkle_root_and_proofs(events);
    EXPECT_EQ(built.root, c.root);
    ASSERT_EQ(built.proofs.size(), c.count);
    for (std::size_t i = 0; i < c.count; ++i) {
      SCOPED_TRACE(i);
      // Proofs are looked up by event hash, and at() would throw for a missing one, so the test
      // stops here first. Together with the size check this leaves no room for extra entries.
      ASSERT_TRUE(built.proofs.contains(events[i]));
      EXPECT_EQ(built.proofs.at(events[i]), c.proofs[i]);
      EXPECT_TRUE(verify_merkle_proof(events[i], c.root, c.proofs[i]));
    }
  }
}

TEST(MerkleTest, LeafAndNodeDigestsUseTheirPrefixes) {
  const MerkleDigest leaf1 = hash_leaf(kEvents[0]);
  const MerkleDigest leaf2 = hash_leaf(kEvents[1]);
  EXPECT_EQ(b64url_encode(leaf1), b64url_encode(testing::from_hex(kLeaf1)));
  EXPECT_EQ(b64url_encode(hash_node(leaf1, leaf2)), b64url_encode(testing::from_hex(kNode12)));
  const MerkleDigest leaf3 = hash_leaf(kEvents[2]);
  EXPECT_EQ(b64url_encode(hash_node(leaf3, leaf3)), b64url_encode(testing::from_hex(kNode33)));
}

// Returns the text with one digit swapped for a different lowercase hex digit: 9 becomes a, f
// becomes 0 and others go up by one. The result stays well formed, so verification has to answer
// false and not throw.
std::string change_hex_digit(std::string text, std::size_t position) {
  const char digit = text[position];
  text[position] = digit == 'f' ? '0' : digit == '9' ? 'a' : static_cast<char>(digit + 1);
  return text;
}

TEST(MerkleTest, EveryProofVerifiesAndAnyChangedDigitBreaksIt) {
  // Going up to 33 builds batches on both sides of each power of two through 32, where the depth
  // of the tree changes.
  for (std::size_t count = 1; count <= 33; ++count) {
    SCOPED_TRACE(count);
    std::vector<std::string> events;
    for (std::size_t i = 0; i < count; ++i) {
      // The count and index in the hashed text keep the events distinct; a batch with a repeated
      // hash is refused.
      events.push_back(
          sha256_hex(to_bytes("batch-" + std::to_string(count) + "-" + std::to_string(i))));
    }
    const MerkleRootAndProofs built = build_merkle_root_and_proofs(events);
    // The depth is the number of halvings needed, rounded up: for 5 events 4 is too small and 8 is
    // enough, so 3 steps. A single event has an empty proof.
    std::size_t depth = 0;
    while ((std::size_t{1} << depth) < count) ++depth;
    for (std::size_t i = 0; i < count; ++i) {
      SCOPED_TRACE(i);
      const std::string& event = events[i];
      const std::vector<ProofStep>& proof = built.proofs.at(event);
      EXPECT_EQ(proof.size(), depth);
      ASSERT_TRUE(verify_merkle_proof(event, built.root, proof));

      // 7 shares no factor with 64, so the altered digit differs from event to event within a
      // batch.
      const std::size_t position = (i * 7) % 64;
      EXPECT_FALSE(verify_merkle_proof(change_hex_digit(event, position), built.root, proof));
      EXPECT_FALSE(verify_merkle_proof(event, change_hex_digit(built.root, position), proof));
      for (std::size_t s = 0; s < proof.size(); ++s) {
        std::vector<ProofStep> changed = proof;
        changed[s].hash = change_hex_digit(changed[s].hash, position);
        EXPECT_FALSE(verify_merkle_proof(event, built.root, changed)) << "step " << s;
        // A node paired with itself has the same digest on either side, so
        // only full trees make every side matter.
        if ((count & (count - 1)) == 0) {
          // Start again from the intact proof, so that the side is the only thing changed.
          changed = proof;
          changed[s].side = changed[s].side == "left" ? "right" : "left";
          EXPECT_FALSE(verify_merkle_proof(event, built.root, changed)) << "side " << s;
        }
      }
    }
  }
}

TEST(MerkleTest, RootComparisonIsExactText) {
  const std::vector<std::string> events(kEvents.begin(), kEvents.begin() + 2);
  const std::vector<ProofStep> proof = {R(kLeaf2)};
  std::string upper = kNode12;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(verify_merkle_proof(kEvents[0], kNode12, proof));
  EXPECT_FALSE(verify_merkle_proof(kEvents[0], upper, proof));
  EXPECT_FALSE(verify_merkle_proof(kEvents[0], kNode12 + " ", proof));
  // A root of the wrong form is a plain mismatch, unlike a malformed event or step hash, which
  // raises.
  EXPECT_FALSE(verify_merkle_proof(kEvents[0], "", proof));
}

TEST(MerkleTest, MalformedInputRaisesValueError) {
  struct Case {
    const char* name;
    std::function<void()> action;
    std::string error;  // empty: any ValueError
  };
  const std::vector<ProofStep> good = {R(kLeaf2)};
  // Several rows keep the length right and spoil one character, or keep the characters right and
  // spoil the length, so each check is reached on its own. Proofs are keyed by event hash, so a
  // repeated hash would leave two entries for one key.
  const Case cases[] = {
      {"empty batch", [] { build_merkle_root_and_proofs({}); },
       "event_hashes_hex must not be empty"},
      {"repeated event hash",
       [] {
         build_merkle_root_and_proofs(std::vector<std::string>{kEvents[0], kEvents[1], kEvents[0]});
       },
       ""},
      {"63 hex digits in batch",
       [] { build_merkle_root_and_proofs(std::vector<std::string>{kEvents[0].substr(1)}); }, ""},
      {"65 hex digits in batch",
       [] { build_merkle_root_and_proofs(std::vector<std::string>{kEvents[0] + "0"}); }, ""},
      {"non-hex digit in batch",
       [] { build_merkle_root_and_proofs(std::vector<std::string>{"g" + kEvents[0].substr(1)}); },
       ""},
      {"unknown side",
       [] {
         verify_merkle_proof(kEvents[0], kNode12, std::vector<ProofStep>{{"up", kLeaf2}});
       },
       "unknown proof side: up"},
      {"empty side",
       [] {
         verify_merkle_proof(kEvents[0], kNode12, std::vector<ProofStep>{{"", kLeaf2}});
       },
       "unknown proof side: "},
      {"capitalised side",
       [] {
         verify_merkle_proof(kEvents[0], kNode12, std::vector<ProofStep>{{"Left", kLeaf2}});
       },
       "unknown proof side: Left"},
      {"short step hash",
       [] {
         verify_merkle_proof(kEvents[0], kNode12,
                             std::vector<ProofStep>{{"right", kLeaf2.substr(2)}});
       },
       ""},
      {"non-hex step hash",
       [] {
         verify_merkle_proof(kEvents[0], kNode12,
                             std::vector<ProofStep>{{"right", "x" + kLeaf2.substr(1)}});
       },
       ""},
      {"malformed event hash", [&good] { verify_merkle_proof("abc", kNode12, good); }, ""},
      {"malformed leaf", [] { hash_leaf(" " + kEvents[0].substr(1)); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string error = value_error_text(c.action);
    EXPECT_NE(error, "<no ValueError>");
    if (!c.error.empty()) {
      EXPECT_EQ(error, c.error);
    }
  }
}

}  // namespace
}  // namespace tessaron::protocol
