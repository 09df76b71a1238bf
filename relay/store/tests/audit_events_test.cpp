/*
 * Tests the audit log from insert to proof: events are stored as canonical JSON under a digest,
 * sealed in batches into a Merkle tree, and written as snapshot files to a write-once directory.
 * Expected roots and proofs are built by small helpers here, so the store's tree is checked
 * against a second calculation. Later tests cover listings, then threads, forked writers and
 * failing commits. What they share is that database and directory must agree: each snapshot
 * belongs to a committed batch, and a failed seal leaves its events pending for the next one.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "protocol/json_text.hpp"
#include "relay/store/audit.hpp"
#include "relay/store/credit.hpp"
#include "relay/store/relay_store.hpp"
#include "relay/store/tests/billing_fixture.hpp"
#include "test_support/wal_commits.hpp"

namespace tessaron::relay::store {
namespace {

namespace fs = std::filesystem;

// Turns digest text back into raw bytes, two digits at a time: "0a1b" gives the bytes 10 and 27. A
// last digit without a partner is dropped.
std::string hex_bytes(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// The tree's nodes as sha256sum computes them.
std::string leaf(std::string_view event_hash) {
  // The digest enters as its 32 raw bytes, not as 64 characters. The "leaf:" and "node:" prefixes
  // keep a leaf from ever having the same input as an inner node.
  return sha256sum_hex("leaf:" + hex_bytes(event_hash));
}
// Left and right are not interchangeable, which is why each proof step has to name its side.
std::string node(std::string_view left, std::string_view right) {
  return sha256sum_hex("node:" + hex_bytes(left) + hex_bytes(right));
}

// Spelled exactly as the store writes a step, with keys in sorted order and no spaces, since tests
// compare stored proofs as text.
std::string step(std::string_view hash, std::string_view side) {
  return "{\"hash\":\"" + std::string(hash) + "\",\"side\":\"" + std::string(side) + "\"}";
}

class AuditTest : public ::testing::Test, public BillingFixture {
 protected:
  void SetUp() override {
    add_tenant("acct");
    // The tenant is added first and stays in the database file. Reopening only changes the
    // options, so from here on seals write snapshots.
    reopen(worm_options());
  }

  fs::path worm() const { return dir() / "worm"; }
  StoreOptions worm_options() {
    auto o = billing_options();
    o.worm_dir = worm();
    return o;
  }

  // A small document that names its request, so no two share a digest.
  static nlohmann::json event_of(std::string_view request_id) {
    return {{"request_id", request_id}, {"model_alias", kAlias}};
  }

  std::string insert(std::string_view request_id, std::string_view tenant = "acct") {
    return store().insert_audit_event(request_id, tenant, event_of(request_id)).event_hash;
  }

  // Reads the column over a separate connection, as text, so a test sees what was stored and not
  // what the store makes of it.
  std::string stored_proof(std::string_view request_id) {
    return raw_connection()
        ->query_one("SELECT merkle_proof_json FROM audit_events WHERE request_id = ?1",
                    {request_id})
        ->text("merkle_proof_json");
  }

  // An event without a batch id is pending. Sealing sets the id, so 0 means that everything is in
  // a batch.
  std::int64_t pending() {
    return count("SELECT COUNT(*) FROM audit_events WHERE merkle_batch_id IS NULL");
  }
};

TEST_F(AuditTest, AnEventIsStoredAsCanonicalJsonUnderItsDigest) {
  const nlohmann::json document = {
      {"model_alias", "m-1"}, {"channel_hash", "ch_1"}, {"b", {2, 1}}, {"a", "两"}};
  // Canonical form sorts the keys, drops all spaces and leaves the non-ASCII character as it is.
  // The document above lists its keys in another order to show that this has no effect on the
  // digest.
  const std::string canonical =
      "{\"a\":\"两\",\"b\":[2,1],\"channel_hash\":\"ch_1\",\"model_alias\":\"m-1\"}";
  const auto inserted = store().insert_audit_event("req-1", "acct", document);
  EXPECT_EQ(inserted.event_hash, sha256sum_hex(canonical));
  EXPECT_EQ(inserted.settlement_failure, std::nullopt);
  const auto row = raw_connection()->query_one("SELECT * FROM audit_events");
  EXPECT_EQ(row->text("event_json"), canonical);
  // The document's channel_hash is copied to a column of another name, channel_id_hash, which lets
  // listings filter without parsing JSON.
  EXPECT_EQ(row->text("channel_id_hash"), "ch_1");
  EXPECT_EQ(row->text("model_alias"), "m-1");
  EXPECT_EQ(row->text("tenant_id"), "acct");
  EXPECT_EQ(row->integer("created_at"), clock().unix_seconds());

  const auto event = store().get_audit_event("req-1");
  ASSERT_TRUE(event);
  EXPECT_EQ(event->request_id, "req-1");
  EXPECT_EQ(event->tenant_id, "acct");
  EXPECT_EQ(event->event_hash, inserted.event_hash);
  EXPECT_EQ(event->event.get(), nlohmann::ordered_json(document));
  EXPECT_EQ(event->merkle_batch_id, std::nullopt);
  EXPECT_EQ(event->merkle_root, std::nullopt);
  EXPECT_EQ(event->merkle_proof, std::nullopt);
  EXPECT_EQ(event->created_at, clock().unix_seconds());
  EXPECT_FALSE(store().get_audit_event("req-unknown"));

  // Neither channel nor alias in the document: the columns stay absent instead of becoming empty
  // texts.
  store().insert_audit_event("req-2", "acct", {{"n", 2}});
  const auto bare = store().get_audit_event("req-2");
  EXPECT_EQ(bare->channel_id_hash, std::nullopt);
  EXPECT_EQ(bare->model_alias, std::nullopt);
}

TEST_F(AuditTest, ARepeatedRequestIdOrDigestStoresNothing) {
  add_price();
  grant("acct", 100'000);
  ASSERT_TRUE(store().preauthorize_usage_credit("acct", "req-1", kAlias, kBrokerMode, 1'000, 0));
  auto first = billed_event(1'000, 0);
  first["request_id"] = "req-1";
  store().insert_audit_event("req-1", "acct", first);
  // A second hold is open when the refused inserts run. Had one of them settled credit before
  // failing, this hold or the ledger count would show it.
  ASSERT_TRUE(store().preauthorize_usage_credit("acct", "req-2", kAlias, kBrokerMode, 1'000, 0));
  const auto ledger = count("SELECT COUNT(*) FROM credit_ledger");

  auto other = first;
  other["token_usage_prompt"] = 5;
  EXPECT_THROW(store().insert_audit_event("req-1", "acct", other), ConstraintError)
      << "the same request id";
  // The document still names req-1 inside, so its digest equals the stored one, and the digest
  // alone is enough to refuse it.
  EXPECT_THROW(store().insert_audit_event("req-2", "acct", first), ConstraintError)
      << "the same document under another request id";
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_events"), 1);
  EXPECT_EQ(store().get_audit_event("req-1")->event.get()["token_usage_prompt"], 1'000);
  EXPECT_EQ(count("SELECT COUNT(*) FROM credit_ledger"), ledger);
  EXPECT_EQ(hold("req-2")->text("status"), "active");
}

TEST_F(AuditTest, PendingEventsComeOldestFirstThenByRequestId) {
  const std::int64_t t = clock().unix_seconds();
  std::map<std::string, std::string> hashes;
  // The clock also jumps back between inserts, so the order of insertion matches neither the time
  // nor the id. Sorted by time and then id, c, b, a, d become b, d, a, c.
  for (const auto& [id, at] : {std::pair{"req-c", t + 1}, std::pair{"req-b", t},
                               std::pair{"req-a", t + 1}, std::pair{"req-d", t}}) {
    clock().set_unix_seconds(at);
    hashes[id] = insert(id);
  }
  const auto all = store().pending_event_hashes();
  std::vector<std::string> ids;
  for (const auto& p : all) {
    ids.push_back(p.request_id);
    EXPECT_EQ(p.event_hash, hashes[p.request_id]);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"req-b", "req-d", "req-a", "req-c"}));
  EXPECT_EQ(store().pending_event_hashes(2).size(), 2u);
  EXPECT_EQ(store().pending_event_hashes(2).back().request_id, "req-d");
  // A limit of 0 gives nothing; it does not mean "no limit".
  EXPECT_TRUE(store().pending_event_hashes(0).empty());
}

TEST_F(AuditTest, ThreeEventsGiveTheRootAndProofsOfThePairedTree) {
  const std::string h1 = insert("req-1");
  const std::string h2 = insert("req-2");
  const std::string h3 = insert("req-3");
  const auto id = store().seal_pending_merkle_batch();
  ASSERT_EQ(id, 1);
  const std::string l1 = leaf(h1), l2 = leaf(h2), l3 = leaf(h3);
  const std::string n12 = node(l1, l2);
  // With three leaves the last has no partner and is paired with itself, so the second level is
  // node(l1, l2) and node(l3, l3).
  const std::string root = node(n12, node(l3, l3));
  const auto batch = raw_connection()->query_one("SELECT * FROM merkle_batches");
  EXPECT_EQ(batch->text("root_hash"), root);
  EXPECT_EQ(batch->integer("event_count"), 3);
  EXPECT_EQ(batch->integer("created_at"), clock().unix_seconds());
  // The pairing with itself shows in the proof: the first step of req-3 is its own leaf on the
  // right, the second the other half of the tree on the left.
  EXPECT_EQ(stored_proof("req-3"), "[" + step(l3, "right") + "," + step(n12, "left") + "]");
  EXPECT_EQ(stored_proof("req-1"),
            "[" + step(l2, "right") + "," + step(node(l3, l3), "right") + "]");

  const auto event = store().get_audit_event("req-3");
  EXPECT_EQ(event->merkle_batch_id, 1);
  EXPECT_EQ(event->merkle_root, root);
  EXPECT_EQ(event->merkle_proof, (std::vector<protocol::ProofStep>{{"right", l3}, {"left", n12}}));
  for (const char* request : {"req-1", "req-2", "req-3"}) {
    const auto v = store().verify_audit_event(request);
    EXPECT_EQ(v.merkle_root, root);
    EXPECT_TRUE(v.proof_valid) << request;
  }
  EXPECT_EQ(pending(), 0);
  EXPECT_EQ(store().seal_pending_merkle_batch(), std::nullopt);
}

// A single leaf is already the root and is not paired with itself: the self-pairing applies only
// while a level has more than one node.
TEST_F(AuditTest, OneEventIsItsOwnRootWithAnEmptyProof) {
  const std::string h = insert("req-1");
  ASSERT_EQ(store().seal_pending_merkle_batch(), 1);
  EXPECT_EQ(raw_connection()->query_one("SELECT root_hash FROM merkle_batches")->text("root_hash"),
            leaf(h));
  EXPECT_EQ(stored_proof("req-1"), "[]");
  EXPECT_TRUE(store().verify_audit_event("req-1").proof_valid);
  EXPECT_EQ(store().get_audit_event("req-1")->merkle_proof, std::vector<protocol::ProofStep>{});
}

// Pending and unknown are kept apart: a pending event verifies as false without a root, an unknown
// one throws with its id as the key.
TEST_F(AuditTest, VerifyingAPendingOrUnknownEvent) {
  const std::string h = insert("req-1");
  const auto v = store().verify_audit_event("req-1");
  EXPECT_EQ(v.event_hash, h);
  EXPECT_EQ(v.merkle_root, std::nullopt);
  EXPECT_FALSE(v.proof_valid);
  try {
    store().verify_audit_event("req-unknown");
    FAIL() << "verified an unknown event";
  } catch (const NotFoundError& e) {
    EXPECT_EQ(e.key(), "req-unknown");
  }
}

TEST_F(AuditTest, ATamperedProofOrRootVerifiesFalse) {
  insert("req-1");
  // With a second event the root differs from the leaf of req-1. Otherwise the "[]" case below
  // would be a correct proof.
  insert("req-2");
  ASSERT_TRUE(store().seal_pending_merkle_batch());
  const std::string good = stored_proof("req-1");
  std::string flipped = good;
  // A stored proof opens with ten characters, [{"hash":" in full, so index 10 is the first digit
  // of the sibling's digest. The change keeps it a valid hex digit, so only the computed root can
  // give it away.
  flipped[10] = flipped[10] == '0' ? '1' : '0';
  struct Case {
    const char* name;
    const char* column;
    std::string value;
  };
  const Case cases[] = {
      {"proof that is no JSON", "proof", "not json"},
      {"proof that is an object", "proof", "{}"},
      {"proof without its step", "proof", "[]"},
      {"one sibling digit changed", "proof", flipped},
      {"an unknown side", "proof",
       "[{\"hash\":\"" + leaf(std::string(64, '0')) + "\",\"side\":\"up\"}]"},
      {"a sibling that is no digest", "proof", "[{\"hash\":\"xyz\",\"side\":\"left\"}]"},
      {"a step of another shape", "proof", "[[\"left\",\"00\"]]"},
      {"the root in upper case", "root", "upper"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto db = raw_connection();
    const auto root =
        db->query_one("SELECT root_hash FROM merkle_batches WHERE id = 1")->text("root_hash");
    if (std::string_view(c.column) == "proof") {
      db->execute("UPDATE audit_events SET merkle_proof_json = ?1 WHERE request_id = 'req-1'",
                  {c.value});
    } else {
      // The letter case matters: the same digest in capitals is not accepted as the root.
      std::string upper = root;
      for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      db->execute("UPDATE merkle_batches SET root_hash = ?1 WHERE id = 1", {upper});
    }
    EXPECT_FALSE(store().verify_audit_event("req-1").proof_valid);
    // Both columns are put back after each case. The check that follows shows that the false came
    // from the altered value, and the next case starts from a good state.
    db->execute("UPDATE audit_events SET merkle_proof_json = ?1 WHERE request_id = 'req-1'",
                {good});
    db->execute("UPDATE merkle_batches SET root_hash = lower(root_hash) WHERE id = 1");
    EXPECT_TRUE(store().verify_audit_event("req-1").proof_valid) << "restored";
  }
  // Reading is more lenient than verifying needs to be: a proof that cannot be parsed is reported
  // as absent, and the event itself still loads.
  raw_connection()->execute(
      "UPDATE audit_events SET merkle_proof_json = 'garbage' WHERE request_id = 'req-1'");
  EXPECT_EQ(store().get_audit_event("req-1")->merkle_proof, std::nullopt);
}

// Calls the check directly, without a store, on a tree of two leaves. The first two cases show
// that either leaf reaches the root; each of the others breaks one thing.
TEST(VerifiedMerkleEvent, FalseOnAnythingButAProofThatLeadsToTheRoot) {
  const std::string a(64, 'a');
  const std::string b(64, 'b');
  const std::string la = leaf(a), lb = leaf(b);
  const std::string root = node(la, lb);
  std::string upper_root = root;
  for (char& ch : upper_root) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const std::string proof = "[" + step(lb, "right") + "]";
  struct Case {
    const char* name;
    std::string event_hash;
    std::optional<std::string> root;
    std::optional<std::string> proof;
    bool verified;
  };
  const Case cases[] = {
      {"a proof that leads to the root", a, root, proof, true},
      {"the sibling's own proof", b, root, "[" + step(la, "left") + "]", true},
      {"no root", a, std::nullopt, proof, false},
      {"no proof", a, root, std::nullopt, false},
      {"the wrong side", a, root, "[" + step(lb, "left") + "]", false},
      {"a root in upper case", a, upper_root, proof, false},
      {"an event hash that is no digest", "a", root, proof, false},
      {"an unknown side", a, root, "[" + step(lb, "up") + "]", false},
      {"a step with a member more", a, root,
       "[{\"hash\":\"" + lb + "\",\"side\":\"right\",\"x\":1}]", false},
      {"a side that is no text", a, root, "[{\"hash\":\"" + lb + "\",\"side\":1}]", false},
      {"text that does not parse", a, root, "[{", false},
      {"a proof that is no list", a, root, "\"" + lb + "\"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The function takes optional views while the cases hold optional strings. The views point
    // into `c`, which outlives the call.
    const auto view = [](const std::optional<std::string>& s) {
      return s ? std::optional<std::string_view>(*s) : std::nullopt;
    };
    EXPECT_EQ(verified_merkle_event(c.event_hash, view(c.root), view(c.proof)), c.verified);
  }
}

// --- Snapshots ---

TEST(MerkleSnapshotName, TwelveDigitsOfIdAndSixteenOfRoot) {
  // The id is padded with zeros to twelve digits, so file names sort by batch. Of the root only
  // the first sixteen characters are used, and the rest is cut off.
  EXPECT_EQ(merkle_snapshot_name(7, "0a1b2c3d4e5f6a7b8c9d0e1f"),
            "merkle-batch-000000000007-0a1b2c3d4e5f6a7b.json");
  EXPECT_EQ(merkle_snapshot_name(123456789012, std::string(64, 'f')),
            "merkle-batch-123456789012-ffffffffffffffff.json");
}

TEST_F(AuditTest, ASealWritesItsSnapshotAndChecksumFile) {
  const std::string h1 = insert("req-1");
  const std::string h2 = insert("req-2");
  // Puts the seal 30 seconds after the inserts, so created_at in the file can be told apart from
  // the events' own time.
  clock().advance_seconds(30);
  const std::int64_t sealed_at = clock().unix_seconds();
  ASSERT_EQ(store().seal_pending_merkle_batch(), 1);
  const std::string l1 = leaf(h1), l2 = leaf(h2);
  const std::string root = node(l1, l2);
  const std::string name = "merkle-batch-000000000001-" + root.substr(0, 16) + ".json";
  // The whole file byte for byte: canonical JSON with sorted keys, followed by one newline. The
  // newline is part of what the checksum covers.
  const std::string expected =
      "{\"batch_id\":1,\"created_at\":" + std::to_string(sealed_at) +
      ",\"event_count\":2,\"events\":[{\"event_hash\":\"" + h1 +
      "\",\"request_id\":\"req-1\"},{\"event_hash\":\"" + h2 +
      "\",\"request_id\":\"req-2\"}],\"format\":\"keelwire-relay-merkle-batch-v1\","
      "\"proofs\":{\"req-1\":[" +
      step(l2, "right") + "],\"req-2\":[" + step(l1, "left") + "]},\"root_hash\":\"" + root +
      "\"}\n";
  EXPECT_EQ(files_in(worm()), (std::vector<fs::path>{worm() / name, worm() / (name + ".sha256")}));
  EXPECT_EQ(file_bytes(worm() / name), expected);
  // Digest, two spaces and the bare file name form a line that sha256sum can check when run in the
  // directory itself.
  EXPECT_EQ(file_bytes(worm() / (name + ".sha256")), sha256sum_hex(expected) + "  " + name + "\n");
  EXPECT_TRUE(sha256sum_check_passes(worm()));
  // Readable by the owner and writable by nobody, for both files.
  EXPECT_EQ(file_mode(worm() / name), 0400u);
  EXPECT_EQ(file_mode(worm() / (name + ".sha256")), 0400u);

  EXPECT_EQ(store().seal_pending_merkle_batch(), std::nullopt);
  EXPECT_EQ(files_in(worm()).size(), 2u) << "nothing pending writes nothing";
}

// The directory is left over from SetUp, so an empty listing shows that the seal wrote nothing
// there.
TEST_F(AuditTest, WithoutAWriteOnceDirectoryASealWritesNoFile) {
  reopen(billing_options());
  insert("req-1");
  ASSERT_EQ(store().seal_pending_merkle_batch(), 1);
  EXPECT_TRUE(files_in(worm()).empty());
}

// The files of a seal that died before its commit, whose batch id the
// rollback gives to the next seal of the same events: put back a copy of
// the database taken before the seal and keep the files.
TEST_F(AuditTest, ASealAdoptsTheFilesOfItsOwnBatchLeftBeforeACrash) {
  for (bool remove_digest : {false, true}) {
    SCOPED_TRACE(remove_digest ? "digest file lost" : "both files there");
    reopen(worm_options());
    // Both rounds share one database and directory. The prefix gives the second round new ids and
    // digests, so its events are not refused as repeats.
    const std::string prefix = remove_digest ? "b-" : "a-";
    insert(prefix + "req-1");
    insert(prefix + "req-2");
    const fs::path copy = dir() / (prefix + "before-seal.sqlite3");
    // VACUUM INTO writes a complete single file, including what is still in the journal, which
    // copying the database file alone could miss.
    raw_connection()->execute("VACUUM INTO ?1", {copy.string()});
    const auto batches_before = count("SELECT COUNT(*) FROM merkle_batches");
    const auto files_before = files_in(worm());
    const auto id = store().seal_pending_merkle_batch();
    ASSERT_TRUE(id);
    const std::int64_t sealed_at = clock().unix_seconds();
    const auto files = files_in(worm());
    ASSERT_EQ(files.size(), files_before.size() + 2);
    std::map<fs::path, std::string> bytes;
    for (const auto& f : files) bytes[f] = file_bytes(f);

    close_store();
    // The journal files have to go with the database. A leftover -wal belongs to the replaced file
    // and must not be applied to the copy.
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(database_path().string() + suffix);
    fs::copy_file(copy, database_path());
    ASSERT_FALSE(raw_connection()->query_one("SELECT id FROM merkle_batches WHERE id = ?1", {*id}))
        << "the copy predates the batch";
    if (remove_digest) {
      for (const auto& f : files) {
        const bool new_file =
            std::find(files_before.begin(), files_before.end(), f) == files_before.end();
        // Removes only the digest file of this round. The one from the first round stays and must
        // still match at the end.
        if (new_file && f.extension() == ".sha256") fs::remove(f);
      }
      ASSERT_EQ(files_in(worm()).size(), files.size() - 1);
    }
    // Without this step the adopted time and the current time would be equal, and the check on
    // created_at below would prove nothing.
    clock().advance_seconds(100);
    reopen(worm_options());
    EXPECT_EQ(count("SELECT COUNT(*) FROM merkle_batches"), batches_before);
    EXPECT_EQ(store().seal_pending_merkle_batch(), id) << "the rolled-back id is given again";
    const auto batch =
        raw_connection()->query_one("SELECT created_at FROM merkle_batches WHERE id = ?1", {*id});
    EXPECT_EQ(batch->integer("created_at"), sealed_at) << "the batch takes the file's time";
    EXPECT_EQ(files_in(worm()), files);
    // With the digest file lost, the seal has to write it again with exactly the old bytes; with
    // both there, neither may change.
    for (const auto& f : files) EXPECT_EQ(file_bytes(f), bytes[f]) << f;
    EXPECT_TRUE(sha256sum_check_passes(worm()));
    EXPECT_TRUE(store().verify_audit_event(prefix + "req-1").proof_valid);
    EXPECT_EQ(pending(), 0);
  }
}

// The write-once directory holds a snapshot only of a batch the database
// holds, and one per batch: every snapshot at its top names a committed
// batch with that root, and no batch id twice.
void expect_archive_matches_batches(const fs::path& worm, Connection& db) {
  std::map<std::int64_t, int> per_id;
  for (const auto& file : files_in(worm)) {
    const std::string name = file.filename().string();
    // Skips the set-aside directory and the digest files, whose names end in .sha256.
    if (!fs::is_regular_file(file) || !name.ends_with(".json")) continue;
    // "merkle-batch-" is 13 characters long and the padded id takes the next 12, so 000000000007
    // is read as 7.
    const std::int64_t id = std::stoll(name.substr(13, 12));
    ++per_id[id];
    const auto batch = db.query_one("SELECT root_hash FROM merkle_batches WHERE id = ?1", {id});
    ASSERT_TRUE(batch) << name << " names a batch the database does not hold";
    EXPECT_EQ(merkle_snapshot_name(id, batch->text("root_hash")), name)
        << "the database holds batch " << id << " with another root";
  }
  for (const auto& [id, n] : per_id) EXPECT_EQ(n, 1) << "snapshots of batch " << id;
}

// A seal that dies between its snapshot and its commit leaves a snapshot of
// a batch the database never held, whose id the rollback frees for the
// next seal. Found at the next start, it is moved aside, so that seal's own
// snapshot is the batch's only one.
TEST_F(AuditTest, ASnapshotOfASealThatDiedBeforeItsCommitIsSetAsideAtStart) {
  insert("req-1");
  insert("req-2");
  // Closed before the fork, since an open SQLite connection must not be carried into a child
  // process.
  close_store();
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child leaves through _exit in every case, so it never runs the parent's test teardown.
    // Its exit codes 0 and 2 both fail the signal check below: a seal that commits or throws is
    // not the crash wanted here.
    try {
      RelayStore writer(worm_options());
      // An empty journal and files of at most 4 KiB: room for the snapshot
      // and its digest file, none for the commit's first frame, so the
      // process dies of SIGXFSZ inside the commit.
      writer.connect()->query("PRAGMA wal_checkpoint(TRUNCATE)");
      rlimit cap{};
      ::getrlimit(RLIMIT_FSIZE, &cap);
      // Only the soft limit is lowered. It applies to this process alone, so the parent can go on
      // writing the same files.
      cap.rlim_cur = 4096;
      ::setrlimit(RLIMIT_FSIZE, &cap);
      writer.seal_pending_merkle_batch();
    } catch (...) {
      ::_exit(2);
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << "status " << status;
  reopen(worm_options());
  EXPECT_EQ(count("SELECT COUNT(*) FROM merkle_batches"), 0) << "the seal never committed";
  const auto orphan_files = files_in(worm());
  ASSERT_EQ(orphan_files.size(), 2u) << "the dead seal's snapshot and digest file";
  std::map<std::string, std::string> orphan_bytes;
  // Keyed by bare name, because the files are expected in another directory later with the same
  // name and bytes.
  for (const auto& f : orphan_files) orphan_bytes[f.filename().string()] = file_bytes(f);

  insert("req-3");  // the next seal of batch 1 has another root
  const auto orphans = store().set_aside_orphan_merkle_snapshots();
  ASSERT_EQ(orphans.size(), 1u);
  EXPECT_EQ(orphans[0].batch_id, 1);
  EXPECT_EQ(orphans[0].file_name, orphan_files[0].filename().string());
  EXPECT_EQ(orphans[0].reason, SNAPSHOT_BATCH_NOT_HELD);
  EXPECT_TRUE(orphans[0].set_aside) << orphans[0].failure;
  // The dead seal never committed, so the id 1 was not used up. The batch now also contains req-3
  // and gets a different root and file name.
  EXPECT_EQ(store().seal_pending_merkle_batch(), 1);

  expect_archive_matches_batches(worm(), *raw_connection());
  EXPECT_TRUE(sha256sum_check_passes(worm()));
  EXPECT_TRUE(store().verify_audit_event("req-3").proof_valid);
  const fs::path aside = worm() / MERKLE_SET_ASIDE_DIR;
  ASSERT_EQ(files_in(aside).size(), 2u);
  for (const auto& f : files_in(aside)) {
    EXPECT_EQ(file_bytes(f), orphan_bytes[f.filename().string()]) << "moved as it was: " << f;
  }
  // The scan looks at the top of the directory only, so files already set aside are not found
  // again.
  EXPECT_TRUE(store().set_aside_orphan_merkle_snapshots().empty()) << "nothing at the next start";
}

// Two snapshots of one committed batch id (the second written beside a dead
// seal's by another process that took the id): the one whose root the
// database does not hold is set aside, the other stays.
TEST_F(AuditTest, OfTwoSnapshotsOfOneBatchTheOneWithAnotherRootIsSetAside) {
  insert("req-1");
  ASSERT_EQ(store().seal_pending_merkle_batch(), 1);
  const auto kept = files_in(worm());
  // The same batch id with a made-up root: a valid snapshot name that the committed batch does not
  // match.
  const std::string other = merkle_snapshot_name(1, std::string(64, 'f'));
  { std::ofstream(worm() / other) << "{\"batch_id\":1}\n"; }
  const auto orphans = store().set_aside_orphan_merkle_snapshots();
  ASSERT_EQ(orphans.size(), 1u);
  EXPECT_EQ(orphans[0].file_name, other);
  EXPECT_EQ(orphans[0].reason, SNAPSHOT_ROOT_DIFFERS);
  EXPECT_TRUE(orphans[0].set_aside);
  std::vector<fs::path> top;
  // The set-aside directory now exists beside the snapshots, so only regular files are compared
  // with the earlier listing.
  for (const auto& f : files_in(worm())) {
    if (fs::is_regular_file(f)) top.push_back(f);
  }
  EXPECT_EQ(top, kept);
  expect_archive_matches_batches(worm(), *raw_connection());
  EXPECT_TRUE(fs::exists(worm() / MERKLE_SET_ASIDE_DIR / other));
}

TEST_F(AuditTest, ASealThatMeetsAnotherFileFailsAndLeavesNothingOfItsOwn) {
  const std::string h1 = insert("req-1");
  const std::string h2 = insert("req-2");
  // The name can be worked out beforehand: the first batch has id 1, and the root follows from the
  // two digests. Failed seals use up no id, so it holds for both cases.
  const std::string name = merkle_snapshot_name(1, node(leaf(h1), leaf(h2)));
  struct Case {
    const char* name;
    std::string taken;
  };
  const Case cases[] = {
      {"the snapshot's name holds other bytes", name},
      {"the digest file's name holds other bytes", name + ".sha256"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    { std::ofstream(worm() / c.taken) << "{\"batch_id\":1,\"created_at\":5}\n"; }
    try {
      store().seal_pending_merkle_batch();
      FAIL() << "sealed over another file";
    } catch (const InternalError& e) {
      // The message has to carry both the reason and the path, so an operator can find the file in
      // the way.
      EXPECT_NE(std::string(e.what()).find("File exists"), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.taken), std::string::npos) << e.what();
    }
    // In the second case the snapshot is written before the digest file is refused, so the seal
    // has to remove its own file and still leave the foreign one alone.
    EXPECT_EQ(files_in(worm()), std::vector<fs::path>{worm() / c.taken})
        << "the snapshot this seal wrote is gone";
    EXPECT_EQ(pending(), 2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM merkle_batches"), 0);
    fs::remove(worm() / c.taken);
  }
  EXPECT_EQ(store().seal_pending_merkle_batch(), 1) << "sealing is not blocked for good";
  EXPECT_TRUE(sha256sum_check_passes(worm()));
}

TEST_F(AuditTest, AnUnwritableDirectoryFailsTheSealAndKeepsEventsPending) {
  insert("req-1");
  fs::remove_all(worm());
  // Removing the directory makes the snapshot impossible to write. The batch is not committed
  // without its files, so the event stays pending for a later seal.
  EXPECT_THROW(store().seal_pending_merkle_batch(), InternalError);
  EXPECT_EQ(pending(), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM merkle_batches"), 0);
}

// The chat road records a call and seals the pending events in one
// commit; a seal that fails takes nothing of the call with it, and the
// next seal takes the event.
TEST_F(AuditTest, RecordingWithItsSealIsOneCommit) {
  const std::string earlier = insert("req-earlier");
  const auto before = testing::wal_commits(database_path());
  const std::string hash =
      store().insert_and_seal_audit_event("req-1", "acct", event_of("req-1")).event_hash;
  // Recording and sealing also take in the event that was pending before, so a single commit
  // leaves nothing pending.
  EXPECT_EQ(testing::wal_commits(database_path()) - before, 1);
  EXPECT_EQ(pending(), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM merkle_batches"), 1);
  for (const auto* id : {"req-earlier", "req-1"}) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(store().verify_audit_event(id).proof_valid);
  }
  EXPECT_EQ(store().get_audit_event("req-1")->event_hash, hash);
  EXPECT_EQ(files_in(worm()).size(), 2u) << "the batch's snapshot and digest";

  fs::remove_all(worm());
  // Does not throw although the directory is gone: the call is kept, and the failed seal shows
  // only in the pending count.
  store().insert_and_seal_audit_event("req-2", "acct", event_of("req-2"));
  EXPECT_TRUE(store().get_audit_event("req-2"));
  EXPECT_EQ(pending(), 1) << "the seal failed alone";
  EXPECT_EQ(count("SELECT COUNT(*) FROM merkle_batches"), 1);
  fs::create_directories(worm());
  // The id follows batch 1 directly, as the failed seal rolled its own back.
  EXPECT_EQ(store().seal_pending_merkle_batch(), 2);
  EXPECT_TRUE(store().verify_audit_event("req-2").proof_valid);
  EXPECT_FALSE(earlier.empty());
}

// A seal inside a write group is committed by the group: when the group's
// commit fails, the batch is gone and so must be its files, or a snapshot
// would claim a batch id the next seal gives to other events.
TEST_F(AuditTest, ASealWhoseGroupFailsToCommitLeavesNoFile) {
  insert("req-1");
  EXPECT_THROW(store().group_writes([&] {
    auto db = store().connect();
    // A key checked only at the commit makes the commit itself fail.
    db->execute("PRAGMA defer_foreign_keys = ON");
    // No tenant acct-none exists. With the key check deferred, this insert passes and so does the
    // seal after it; the error comes only when the group commits.
    db->execute(
        "INSERT INTO device_keys (tenant_id, key_id, user_public_key, created_at) "
        "VALUES ('acct-none', 'key', 'public', 0)");
    ASSERT_EQ(store().seal_pending_merkle_batch(), 1);
  }),
               ConstraintError);
  EXPECT_TRUE(files_in(worm()).empty());
  EXPECT_EQ(pending(), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM merkle_batches"), 0);

  // A further event changes the root and so the file name. A snapshot left by the failed group
  // would show up as extra files in the count below.
  insert("req-2");
  EXPECT_EQ(store().seal_pending_merkle_batch(), 1);
  EXPECT_EQ(files_in(worm()).size(), 2u);
  EXPECT_TRUE(store().verify_audit_event("req-1").proof_valid);
  EXPECT_TRUE(sha256sum_check_passes(worm()));
}

// Inside a caller's write group the group's commit decides, and the seal
// is left to the caller.
TEST_F(AuditTest, RecordingInsideAGroupLeavesTheSealToTheCaller) {
  // Unlike a call outside a group, which seals at once, the event stays pending when the group has
  // committed.
  store().group_writes(
      [&] { store().insert_and_seal_audit_event("req-1", "acct", event_of("req-1")); });
  EXPECT_EQ(pending(), 1);
  EXPECT_TRUE(store().get_audit_event("req-1"));
}

// Calls recorded at once from many threads share commits: each is stored
// once under its own digest and sealed, a request id recorded twice fails
// for its second caller only, and no call returns before its commit (its
// proof verifies on a connection of its own as soon as it returns).
TEST_F(AuditTest, CallsRecordedTogetherEachStandAlone) {
  constexpr int kThreads = 12;
  constexpr int kCalls = 15;
  std::atomic<int> refused{0};
  std::atomic<int> unproven{0};
  const int recorded = count_successes(kThreads, kCalls, [&](int) {
    static std::atomic<int> next{0};
    const int n = next++;
    // Every fifth call repeats the request id of the call before it.
    const std::string id = "req-" + std::to_string(n % 5 == 4 ? n - 1 : n);
    auto event = event_of(id);
    // The call number makes each document unique, so a refusal comes from the repeated request id
    // and not from an equal digest.
    event["call"] = n;
    try {
      const auto inserted = store().insert_and_seal_audit_event(id, "acct", event);
      // A separate connection sees only committed data, so a call that returned too early would
      // find no row here or no proof.
      const auto db = raw_connection();
      const auto row = db->query_one(
          "SELECT a.event_hash AS event_hash, b.root_hash AS root, a.merkle_proof_json AS proof "
          "FROM audit_events a JOIN merkle_batches b ON b.id = a.merkle_batch_id "
          "WHERE a.request_id = ?1",
          {id});
      if (!row || row->text("event_hash") != inserted.event_hash ||
          !verified_merkle_event(inserted.event_hash, row->text("root"), row->text("proof"))) {
        ++unproven;
      }
      return true;
    } catch (const ConstraintError&) {
      ++refused;
      return false;
    }
  });
  EXPECT_EQ(unproven.load(), 0) << "a call returned before its record and seal were committed";
  // Each of the 180 calls ends as either recorded or refused; any other outcome would leave a gap
  // in the sum.
  EXPECT_EQ(recorded + refused.load(), kThreads * kCalls);
  EXPECT_EQ(recorded, count("SELECT COUNT(*) FROM audit_events"));
  EXPECT_GE(refused.load(), 1);
  EXPECT_EQ(pending(), 0);
  for (const auto& row : raw_connection()->query("SELECT request_id FROM audit_events")) {
    EXPECT_TRUE(store().verify_audit_event(row.text("request_id")).proof_valid);
  }
}

// --- Listings ---

TEST_F(AuditTest, OperatorItemsReadTheDocumentWithDefaults) {
  // Pairs of fields that compete have different values, so the checks show which one wins: 42 over
  // 7 for the tokens, 1000 over 999 for the start.
  const nlohmann::json full = {
      {"client_tool", " codex_cli/1.2 "},
      {"model_alias", "m-1"},
      {"token_usage_total", 42},
      {"token_usage", 7},
      {"token_usage_prompt", 30},
      {"token_usage_completion", "12"},
      {"request_message_count", 3},
      {"request_content_chars", 900},
      {"request_max_message_chars", 500},
      {"request_estimated_prompt_tokens", 250},
      {"request_role_counts", {{"user", 2}, {"system", 1}, {"tool", "x"}}},
      {"request_started_at", 1000},
      {"timestamp", 999},
      {"response_completed_at", 1002},
      {"latency_ms", 2000},
      {"response_chunk_count", 17},
      {"response_format", "sse"},
      {"response_stage", "completed"},
      {"streaming_requested", true},
      {"streaming_mode", "relay"},
      {"gateway_key_id", "gk_1"},
      {"client_upstream_hash", "cu"},
      {"request_ciphertext_hash", "rc"},
      {"encrypted_response_hash", "er"},
      {"upstream_receipt_status", "verified"},
      {"upstream_receipt_hash", "uh"},
      {"upstream_receipt_key_id", "uk"},
  };
  store().insert_audit_event("req-full", "acct", full);
  ASSERT_TRUE(store().seal_pending_merkle_batch());
  // A second later, so the empty document is listed first.
  clock().advance_seconds(1);
  store().insert_audit_event("req-empty", "acct", nlohmann::json::object());

  const auto page = store().admin_audit_events();
  ASSERT_EQ(page.total, 2);
  ASSERT_EQ(page.items.size(), 2u);
  const auto& empty = page.items[0];
  const auto& item = page.items[1];
  EXPECT_EQ(item.request_id, "req-full");
  EXPECT_EQ(item.account_id, "acct");
  EXPECT_EQ(item.client_tool, "Codex");
  EXPECT_EQ(item.event_hash, store().get_audit_event("req-full")->event_hash);
  EXPECT_EQ(item.model_alias, "m-1");
  EXPECT_EQ(item.token_usage, 42);
  EXPECT_EQ(item.token_usage_prompt, 30);
  // The document holds the text "12", which is read as a number.
  EXPECT_EQ(item.token_usage_completion, 12);
  EXPECT_EQ(item.request_message_count, 3);
  EXPECT_EQ(item.request_content_chars, 900);
  EXPECT_EQ(item.request_max_message_chars, 500);
  EXPECT_EQ(item.request_estimated_prompt_tokens, 250);
  // The count for "tool" is not a number and is dropped, while the other roles remain.
  EXPECT_EQ(item.request_role_counts.get(), (nlohmann::ordered_json{{"system", 1}, {"user", 2}}));
  EXPECT_EQ(item.created_at, clock().unix_seconds() - 1);
  EXPECT_EQ(item.request_started_at, 1000);
  EXPECT_EQ(item.response_completed_at, 1002);
  EXPECT_EQ(item.latency_ms, 2000);
  EXPECT_EQ(item.response_chunk_count, 17);
  EXPECT_EQ(item.response_format, "sse");
  EXPECT_EQ(item.response_stage, "completed");
  EXPECT_TRUE(item.streaming_requested);
  EXPECT_EQ(item.streaming_mode, "relay");
  EXPECT_EQ(item.merkle_root, store().get_audit_event("req-full")->merkle_root);
  EXPECT_TRUE(item.merkle_root);
  EXPECT_TRUE(item.verified);
  EXPECT_EQ(item.gateway_key_id, "gk_1");
  EXPECT_EQ(item.client_upstream_hash, "cu");
  EXPECT_EQ(item.request_ciphertext_hash, "rc");
  EXPECT_EQ(item.encrypted_response_hash, "er");
  EXPECT_EQ(item.upstream_receipt_status, "verified");
  EXPECT_EQ(item.upstream_receipt_hash, "uh");
  EXPECT_EQ(item.upstream_receipt_key_id, "uk");

  // An empty document is still listed. Counts become 0 and the alias an empty text, while times,
  // formats and hashes stay absent, so "not known" is not shown as zero.
  EXPECT_EQ(empty.request_id, "req-empty");
  EXPECT_EQ(empty.client_tool, "OpenAI-compatible");
  EXPECT_EQ(empty.model_alias, "");
  EXPECT_EQ(empty.token_usage, 0);
  EXPECT_EQ(empty.token_usage_prompt, 0);
  EXPECT_EQ(empty.request_role_counts.get(), nlohmann::ordered_json::object());
  EXPECT_EQ(empty.request_started_at, std::nullopt);
  EXPECT_EQ(empty.latency_ms, std::nullopt);
  EXPECT_EQ(empty.response_format, std::nullopt);
  EXPECT_FALSE(empty.streaming_requested);
  EXPECT_EQ(empty.merkle_root, std::nullopt);
  EXPECT_FALSE(empty.verified);
  EXPECT_EQ(empty.gateway_key_id, std::nullopt);
}

TEST_F(AuditTest, OperatorItemsTakeTheTotalThenTheOlderCount) {
  struct Case {
    const char* name;
    nlohmann::json document;
    std::int64_t token_usage;
    std::optional<std::int64_t> started_at;
    std::string client_tool;
  };
  // A total that is missing, null or 0 gives way to token_usage, so 4 is expected three times. The
  // timestamp of 77 stands in for a missing start time, and a client_tool that is no text gets the
  // default name.
  const Case cases[] = {
      {"total given",
       {{"token_usage_total", 9}, {"token_usage", 4}},
       9,
       std::nullopt,
       "OpenAI-compatible"},
      {"total missing",
       {{"token_usage", 4}, {"client_tool", "Cherry Studio"}},
       4,
       std::nullopt,
       "Cherry Studio"},
      {"total null",
       {{"token_usage_total", nullptr}, {"token_usage", 4}, {"timestamp", 77}},
       4,
       77,
       "OpenAI-compatible"},
      {"total zero",
       {{"token_usage_total", 0}, {"token_usage", 4}, {"client_tool", "workbuddy"}},
       4,
       std::nullopt,
       "WorkBuddy"},
      {"neither", {{"client_tool", 5}}, 0, std::nullopt, "OpenAI-compatible"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "req-" + std::to_string(++n);
    auto document = c.document;
    // Keeps the digests apart even if two cases had equal fields.
    document["request_id"] = id;
    store().insert_audit_event(id, "acct", document);
    // Asks for the newest item only. The clock moves on after each case, so that is the one just
    // inserted.
    const auto page = store().admin_audit_events("acct", 1, 0);
    ASSERT_EQ(page.items.size(), 1u);
    EXPECT_EQ(page.items[0].request_id, id);
    EXPECT_EQ(page.items[0].token_usage, c.token_usage);
    EXPECT_EQ(page.items[0].request_started_at, c.started_at);
    EXPECT_EQ(page.items[0].client_tool, c.client_tool);
    clock().advance_seconds(1);
  }
}

TEST_F(AuditTest, OperatorListingFiltersPagesAndOrdersNewestFirst) {
  add_tenant("acct_b");
  const std::int64_t t = clock().unix_seconds();
  // a-3 goes in before a-2 within the same second. Both listings show a-3 first, so ties are
  // broken by descending request id and not by order of insertion.
  for (const auto& [id, tenant, at] :
       {std::tuple{"a-1", "acct", t}, std::tuple{"a-3", "acct", t + 1},
        std::tuple{"a-2", "acct", t + 1}, std::tuple{"b-1", "acct_b", t + 2},
        std::tuple{"a-4", "acct", t + 3}}) {
    clock().set_unix_seconds(at);
    insert(id, tenant);
  }
  const auto ids = [](const AdminAuditEventsPage& page) {
    std::vector<std::string> out;
    for (const auto& item : page.items) out.push_back(item.request_id);
    return out;
  };
  EXPECT_EQ(ids(store().admin_audit_events()),
            (std::vector<std::string>{"a-4", "b-1", "a-3", "a-2", "a-1"}));
  // The tenant's events are a-4, a-3, a-2 and a-1. Skipping one and taking two gives the middle
  // pair, while the total of 4 ignores the paging.
  const auto filtered = store().admin_audit_events("acct", 2, 1);
  EXPECT_EQ(filtered.total, 4);
  EXPECT_EQ(ids(filtered), (std::vector<std::string>{"a-3", "a-2"}));
  EXPECT_EQ(ids(store().admin_audit_events("acct", 10, 3)), (std::vector<std::string>{"a-1"}));
  EXPECT_TRUE(store().admin_audit_events("acct", 10, 4).items.empty());
  EXPECT_EQ(store().admin_audit_events("acct_none").total, 0);
  // SQLite reads a negative LIMIT as no limit at all, so the value cannot be passed through as it
  // is.
  EXPECT_TRUE(store().admin_audit_events(std::nullopt, -1).items.empty())
      << "a negative limit gives nothing, not everything";

  for (int i = 0; i < 100; ++i) insert("bulk-" + std::to_string(i));
  const auto first_page = store().admin_audit_events();
  // The five events above plus the 100 added here, which is enough to exceed the default page.
  EXPECT_EQ(first_page.total, 105);
  EXPECT_EQ(first_page.items.size(), 100u) << "default limit";
}

// The unfiltered list's total is the number of calls kept beside the table,
// moved by each insert in its own transaction, so no call counts the table.
TEST_F(AuditTest, TheUnfilteredTotalIsAKeptCountThatEveryInsertMoves) {
  for (int i = 0; i < 3; ++i) insert("r-" + std::to_string(i));
  EXPECT_EQ(store().admin_audit_events().total, 3);
  EXPECT_ANY_THROW(insert("r-0")) << "a repeated request id";
  EXPECT_EQ(store().admin_audit_events().total, 3) << "a refused insert moves nothing";

  // The total is read from the kept number, not from the table.
  raw_connection()->execute("UPDATE audit_event_count SET row_count = 1000");
  EXPECT_EQ(store().admin_audit_events().total, 1000);
  EXPECT_EQ(store().admin_audit_events("acct").total, 3) << "a filtered list counts its rows";

  // A file without the kept number (an older version's) counts once at
  // the next start, and inserts move it from there.
  {
    auto db = raw_connection();
    // The triggers go as well as the table. An insert would otherwise fire a trigger that writes
    // to a table no longer there.
    db->execute("DROP TRIGGER audit_events_count_insert");
    db->execute("DROP TRIGGER audit_events_count_delete");
    db->execute("DROP TABLE audit_event_count");
  }
  reopen(worm_options());
  EXPECT_EQ(store().admin_audit_events().total, 3);
  insert("r-3");
  EXPECT_EQ(store().admin_audit_events().total, 4);
  // A second start has to find the number in place: 4 shows that it was neither reset nor counted
  // on top of the old value.
  reopen(worm_options());
  EXPECT_EQ(store().admin_audit_events().total, 4) << "a later start keeps it";
}

TEST_F(AuditTest, ChannelListingTakesBothBoundsInclusively) {
  const std::int64_t t = clock().unix_seconds();
  for (const auto& [id, channel, at] :
       {std::tuple{"c-1", "ch_1", t}, std::tuple{"c-2", "ch_1", t + 10},
        std::tuple{"c-3", "ch_1", t + 20}, std::tuple{"c-4", "ch_2", t + 10},
        std::tuple{"c-5", "ch_1", t + 30}}) {
    clock().set_unix_seconds(at);
    store().insert_audit_event(
        id, "acct", {{"request_id", id}, {"channel_hash", channel}, {"model_alias", "m"}});
  }
  ASSERT_TRUE(store().seal_pending_merkle_batch());
  const auto ids = [](const std::vector<AuditEventRow>& rows) {
    std::vector<std::string> out;
    for (const auto& row : rows) out.push_back(row.request_id);
    return out;
  };
  struct Case {
    const char* name;
    std::optional<std::int64_t> start, end;
    std::int64_t limit;
    std::vector<std::string> expected;
  };
  // Events of ch_1 lie at t, t + 10, t + 20 and t + 30. Bounds set exactly on t + 10 and t + 20
  // include both, and moving each inward by one second leaves nothing. c-4 shares a time with c-2
  // but is on ch_2, so it must never appear.
  const Case cases[] = {
      {"no bounds", std::nullopt, std::nullopt, 1000, {"c-5", "c-3", "c-2", "c-1"}},
      {"both bounds on events", t + 10, t + 20, 1000, {"c-3", "c-2"}},
      {"start only", t + 20, std::nullopt, 1000, {"c-5", "c-3"}},
      {"end only", std::nullopt, t + 10, 1000, {"c-2", "c-1"}},
      {"an empty range", t + 11, t + 19, 1000, {}},
      {"a limit", std::nullopt, std::nullopt, 2, {"c-5", "c-3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ids(store().audit_events_for_channel("ch_1", c.start, c.end, c.limit)), c.expected);
  }
  const auto rows = store().audit_events_for_channel("ch_2");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].tenant_id, "acct");
  EXPECT_EQ(rows[0].channel_id_hash, "ch_2");
  EXPECT_EQ(rows[0].model_alias, "m");
  EXPECT_EQ(rows[0].created_at, t + 10);
  EXPECT_EQ(rows[0].event.get()["channel_hash"], "ch_2");
  EXPECT_TRUE(rows[0].merkle_root);
  ASSERT_TRUE(rows[0].merkle_proof);
  // The listing carries everything a reader needs to check an event without asking the store
  // again: digest, root and proof.
  EXPECT_TRUE(protocol::verify_merkle_proof(rows[0].event_hash, *rows[0].merkle_root,
                                            *rows[0].merkle_proof));
}

// --- Concurrency and crashes ---

TEST_F(AuditTest, TwoSealsAtOnceMakeOneBatch) {
  for (int i = 0; i < 50; ++i) insert("req-" + std::to_string(i));
  std::vector<std::optional<std::int64_t>> results(2);
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      while (!go) std::this_thread::yield();
      results[t] = store().seal_pending_merkle_batch();
    });
  }
  go = true;
  for (auto& th : threads) th.join();
  // Exactly one of them may have an id. The loser finds nothing pending and returns an absent
  // value, as a seal without events does.
  EXPECT_NE(results[0].has_value(), results[1].has_value()) << "one batch and one absent";
  EXPECT_EQ(count("SELECT COUNT(*) FROM merkle_batches"), 1);
  EXPECT_EQ(count("SELECT event_count FROM merkle_batches"), 50);
  EXPECT_EQ(files_in(worm()).size(), 2u);
}

TEST_F(AuditTest, ConcurrentBilledCallsEachLandInOneVerifiedBatch) {
  add_price();
  add_tenant("acct_b");
  grant("acct", 1'000'000);
  grant("acct_b", 1'000'000);
  const int calls = count_successes(8, 100, [&](int thread) {
    // The counter is shared by all threads, so each id is unique even without the thread number.
    static std::atomic<int> serial{0};
    const std::string id = "req-" + std::to_string(thread) + "-" + std::to_string(++serial);
    const std::string tenant = thread % 2 == 0 ? "acct" : "acct_b";
    // Follows the order of a real billed call: hold credit, then insert the event, which settles
    // the hold, then seal. Even threads bill one tenant and odd threads the other.
    store().preauthorize_usage_credit(tenant, id, kAlias, kBrokerMode, 200, 100);
    auto event = billed_event(100, 50);
    event["request_id"] = id;
    const auto inserted = store().insert_audit_event(id, tenant, event);
    store().seal_pending_merkle_batch();
    if (inserted.settlement_failure) ADD_FAILURE() << *inserted.settlement_failure;
    return !inserted.settlement_failure;
  });
  EXPECT_EQ(calls, 800);
  EXPECT_EQ(pending(), 0);
  EXPECT_EQ(count("SELECT SUM(event_count) FROM merkle_batches"), 800);
  auto db = raw_connection();
  const auto batches =
      db->query("SELECT id, root_hash, created_at FROM merkle_batches ORDER BY id");
  std::int64_t expected_id = 0;
  std::int64_t last_time = 0;
  std::set<fs::path> snapshots;
  for (const auto& b : batches) {
    // A seal that lost the race must not use up an id, so the ids run from 1 without a hole.
    EXPECT_EQ(b.integer("id"), ++expected_id) << "ids ascend without gaps";
    EXPECT_GE(b.integer("created_at"), last_time);
    last_time = b.integer("created_at");
    snapshots.insert(worm() / merkle_snapshot_name(b.integer("id"), b.text("root_hash")));
  }
  for (const auto& s : snapshots) EXPECT_TRUE(fs::exists(s)) << s;
  // Together with the check that each expected snapshot exists, the exact file count rules out
  // leftovers of any other seal.
  EXPECT_EQ(files_in(worm()).size(), 2 * batches.size()) << "one snapshot and digest per batch";
  EXPECT_TRUE(sha256sum_check_passes(worm()));
  int verified = 0;
  for (const auto& row : db->query("SELECT request_id FROM audit_events")) {
    verified += store().verify_audit_event(row.text("request_id")).proof_valid ? 1 : 0;
  }
  EXPECT_EQ(verified, 800);
  EXPECT_EQ(count("SELECT COUNT(*) FROM credit_ledger WHERE entry_type = 'usage_debit'"), 800);
  EXPECT_EQ(count("SELECT COUNT(*) FROM credit_preauthorizations WHERE status = 'settled'"), 800);
  // Each call of 100 and 50 tokens costs 200 micros, so 1,840,000 are left of the 2,000,000
  // granted. A debit lost or made twice would change the sum.
  EXPECT_EQ(available("acct") + available("acct_b"), 2'000'000 - 800 * 200);
  expect_ledger_matches_balance("acct");
  expect_ledger_matches_balance("acct_b");
}

// A writer killed at any point leaves every event it acknowledged, and the
// next seal picks up whatever the killed one left, files included.
TEST_F(AuditTest, AcknowledgedEventsSurviveAKilledWriter) {
  std::set<std::string> acknowledged;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Closed in each round, as the child opens a store of its own and must not inherit open
    // connections.
    close_store();
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      try {
        RelayStore writer(worm_options());
        // Runs until the parent kills the process, so the kill can land at any step: within an
        // insert, within a seal, or between files and commit.
        for (int i = 0;; ++i) {
          const std::string id = "crash-" + std::to_string(round) + "-" + std::to_string(i);
          writer.insert_audit_event(id, "acct", event_of(id));
          writer.seal_pending_merkle_batch();
          const std::string line = id + "\n";
          // An id is sent only after its insert and seal have returned. Each id the parent reads
          // must therefore survive, while an unsent one may or may not be there.
          if (::write(fds[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
            ::_exit(3);
          }
          clock().advance_seconds(1);
        }
      } catch (...) {
        ::_exit(2);
      }
    }
    ::close(fds[1]);
    // Stops the writer also when an assertion below ends the test early.
    struct Reaper {
      pid_t pid;
      // Runs at each exit of the scope, including a failed ASSERT that returns early. The normal
      // path sets pid to 0 after its own wait, so a process id that has been given up is not
      // signalled.
      ~Reaper() {
        if (pid > 0) {
          ::kill(pid, SIGKILL);
          ::waitpid(pid, nullptr, 0);
        }
      }
    } reaper{pid};
    std::string buffer;
    int acks = 0;
    // 20, 27 and then 34 acknowledgements, so the rounds stop the writer at different points.
    const int wanted = 20 + 7 * round;
    while (acks < wanted) {
      pollfd p{fds[0], POLLIN, 0};
      // Waits at most 60 seconds, so a writer that hangs fails the test and does not block it for
      // good.
      ASSERT_EQ(::poll(&p, 1, 60'000), 1) << "the writer stopped acknowledging";
      char chunk[256];
      const ssize_t n = ::read(fds[0], chunk, sizeof chunk);
      ASSERT_GT(n, 0) << "the writer ended";
      buffer.append(chunk, static_cast<std::size_t>(n));
      // One read can return several lines or end in the middle of one. Complete lines are taken
      // out, and the rest waits in the buffer for the next read.
      for (auto eol = buffer.find('\n'); eol != std::string::npos; eol = buffer.find('\n')) {
        acknowledged.insert(buffer.substr(0, eol));
        buffer.erase(0, eol + 1);
        ++acks;
      }
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    reaper.pid = 0;
    ::close(fds[0]);
    EXPECT_TRUE(WIFSIGNALED(status));

    // The child moved only its own copy of the clock, so the parent jumps an hour ahead to get
    // past the times the child stored.
    clock().advance_seconds(3600);
    reopen(worm_options());
    for (const auto& id : acknowledged) EXPECT_TRUE(store().get_audit_event(id)) << id;
    // Events that the killed writer had inserted but not sealed are taken here. If files of an
    // unfinished seal are in the directory, this seal has to cope with them.
    store().seal_pending_merkle_batch();
    EXPECT_EQ(pending(), 0);
    for (const auto& row : raw_connection()->query("SELECT request_id FROM audit_events")) {
      EXPECT_TRUE(store().verify_audit_event(row.text("request_id")).proof_valid)
          << row.text("request_id");
    }
    // Looks from the database towards the files: each committed batch must have its snapshot,
    // including a batch whose commit came just before the kill.
    for (const auto& b : raw_connection()->query("SELECT id, root_hash FROM merkle_batches")) {
      EXPECT_TRUE(fs::exists(worm() / merkle_snapshot_name(b.integer("id"), b.text("root_hash"))));
    }
    EXPECT_TRUE(sha256sum_check_passes(worm()));
  }
}

}  // namespace
}  // namespace tessaron::relay::store
