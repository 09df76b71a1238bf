/*
 * Runs the store's operator-side records against a database file and a write-once directory:
 * hashed audit events, report signing keys, archived team reports, detection results and detection
 * schedules. The fixture builds a store from a test clock and a counting random source, so ids,
 * times and archive paths can be written out as literals. A test calls the store and then compares
 * the returned record with the row seen through a raw connection or the file on disk. Refusals are
 * matched by exception type and by text, kind or missing key, and are often followed by a look at
 * what stayed stored. Schedule tests first make a schedule due by direct SQL, then claim, replace
 * or complete it around the end of its lease.
 */
#include "relay/store/operator_records.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "protocol/bytes.hpp"
#include "protocol/encoding.hpp"
#include "protocol/record.hpp"
#include "relay/store/relay_store.hpp"
#include "relay/store/secrets.hpp"
#include "relay/store/tests/error_capture.hpp"
#include "relay/store/tests/store_fixture.hpp"

namespace tessaron::relay::store {
namespace {

namespace fs = std::filesystem;

// The time the tests expect the fixture's clock to show before they move it, so a record made at
// the start of a test carries exactly this value.
constexpr std::int64_t kJan2026 = 1'767'225'600;  // 2026-01-01T00:00:00Z

// Counts upward like the shared fixture's source, or repeats one byte when
// told, so two draws give the same id.
class ScriptedRandom final : public platform::RandomSource {
 public:
  // The counter runs on from one call to the next and wraps from 255 to 0: a first draw of 10
  // bytes gives 0 to 9, the next one 10 to 19. While a byte is being repeated the counter stands
  // still.
  void fill(std::span<std::uint8_t> out) override {
    for (auto& b : out) b = repeat_ ? *repeat_ : next_++;
  }
  // Stays in force for later draws. Repeating 0xab makes a 12-byte archive id come out as "tra_"
  // and twelve times "ab", so a test knows the file name before the archive exists.
  void repeat(std::uint8_t byte) { repeat_ = byte; }

 private:
  // Empty while the source counts; once set, it takes precedence over the counter.
  std::optional<std::uint8_t> repeat_;
  std::uint8_t next_ = 0;
};

// Has a plain gtest base instead of a backend parameter, so each case runs once. SetUp opens the
// store with a write-once directory; a test that needs one without it opens a second store on the
// same database.
class OperatorRecordsTest : public ::testing::Test, public StoreFixture {
 protected:
  void SetUp() override { store_ = std::make_unique<RelayStore>(worm_options()); }

  // The store shares the fixture's random source, so a test can still change what the store will
  // draw after SetUp has built it.
  StoreOptions worm_options() {
    auto o = options();
    o.worm_dir = worm();
    o.random = random_;
    return o;
  }
  fs::path worm() const { return dir() / "worm"; }
  RelayStore& store() { return *store_; }
  std::int64_t now() { return clock().unix_seconds(); }

  // Reads through a connection of its own, so it sees what was committed. The table name is pasted
  // into the statement because SQL cannot bind a name as a parameter; pass literals only.
  std::int64_t count(const char* table) {
    return raw_connection()
        ->query_one(std::string("SELECT COUNT(*) AS n FROM ") + table)
        ->integer("n");
  }

  // The team argument is what lands in team_id_hash, unhashed by this path, and the report digest
  // and key id are likewise stored as given. That is why readable words can stand for them in the
  // tests.
  TeamAuditArchiveItem archive(const std::string& team, std::optional<std::string> project = {},
                               std::int64_t retention_days = 30) {
    return store().archive_team_audit_report(team, std::move(project), report_, "report-digest",
                                             "report-ed25519-v1-000000000001", retention_days);
  }

  // Made anew for each test, so the first id a test draws starts from byte 0. An extra draw placed
  // before an expected literal shifts that literal.
  std::shared_ptr<ScriptedRandom> random_ = std::make_shared<ScriptedRandom>();
  std::unique_ptr<RelayStore> store_;
  // Nested, and with a character outside ASCII, to pin down the archived text: sorted keys at both
  // levels, no spaces, and the é written as its UTF-8 bytes and not as an escape. The inner {1, 2}
  // becomes an array because its first element is no string.
  const protocol::JsonObject report_{
      nlohmann::json{{"z", 1}, {"a", {{"y", "\u00e9"}, {"b", {1, 2}}}}}};
};

// Opened in binary so that sizes, digests and the final newline compare byte for byte. A file that
// cannot be opened reads as an empty string, not as an error.
std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// --- Operator audit ---

TEST_F(OperatorRecordsTest, OperatorEventHashRecomputesFromItsBody) {
  // The metadata carries no operation_id, so the store has to draw one and add it before the event
  // is hashed.
  const auto event = store().insert_operator_audit_event(
      "channel.update", "operator@example.com", "203.0.113.7", "channel", "chn_a",
      protocol::JsonObject(nlohmann::json{{"b", 1}, {"a", "x"}}));
  // The first 10 bytes of the source, 0 to 9, as base64url.
  const std::string operation_id = "op_AAECAwQFBgcICQ";
  // An ordered_json compares its keys in sequence, so this checks the sorted order as well as the
  // values, with the added operation_id taking its sorted place.
  EXPECT_EQ(event.metadata.get(),
            nlohmann::ordered_json({{"a", "x"}, {"b", 1}, {"operation_id", operation_id}}));
  // Actor, source and target id are kept as digests only; the target type and event type stay
  // readable.
  EXPECT_EQ(event.actor_hash, hash_secret("operator@example.com"));
  EXPECT_EQ(event.source_hash, hash_secret("203.0.113.7"));
  EXPECT_EQ(event.target_id_hash, hash_secret("chn_a"));
  EXPECT_EQ(event.created_at, kJan2026);

  // The hashed text is built by hand here, so the test does not lean on the serializer it checks.
  // Keys are sorted, there is no white space, metadata is nested as an object and not as a quoted
  // string, and the row id is no part of it. A changed field name or order would change the hash
  // of each new event.
  const std::string metadata_text = R"({"a":"x","b":1,"operation_id":")" + operation_id + "\"}";
  const std::string body =
      R"({"actor_hash":")" + hash_secret("operator@example.com") +
      R"(","created_at":1767225600,"event_type":"channel.update","metadata":)" + metadata_text +
      R"(,"source_hash":")" + hash_secret("203.0.113.7") + R"(","target_id_hash":")" +
      hash_secret("chn_a") + R"(","target_type":"channel"})";
  // Read from the row itself, because the returned event could agree with the expected hash while
  // the stored columns differ from it.
  const auto stored = raw_connection()->query_one(
      "SELECT metadata_json, event_hash FROM operator_audit_events WHERE id = ?1", {event.id});
  EXPECT_EQ(stored->text("metadata_json"), metadata_text);
  EXPECT_EQ(stored->text("event_hash"), protocol::sha256_hex(protocol::as_byte_view(body)));
  EXPECT_EQ(event.event_hash, stored->text("event_hash"));

  // An operation_id supplied by the caller is kept unchanged. Because it costs no random bytes,
  // the event after it gets bytes 10 to 19, whose base64url form without padding is the literal
  // below.
  const auto own = store().insert_operator_audit_event(
      "channel.update", "operator@example.com", "203.0.113.7", "channel", "chn_a",
      protocol::JsonObject(nlohmann::json{{"operation_id", "op_caller"}}));
  EXPECT_EQ(own.metadata.get(), nlohmann::ordered_json({{"operation_id", "op_caller"}}));
  const auto drawn =
      store().insert_operator_audit_event("x", "a", "s", "t", "i", protocol::JsonObject());
  const auto& drawn_id = drawn.metadata.get().at("operation_id").get<std::string>();
  EXPECT_EQ(drawn_id, "op_CgsMDQ4PEBESEw") << "the next 10 bytes: a caller's id drew none";
}

TEST_F(OperatorRecordsTest, OperatorEventsFilterThroughDigestsAndPage) {
  struct Insert {
    const char* target_type;
    const char* target_id;
  };
  // Together with the two events added after the loop this makes seven: five of type channel,
  // three for chn_a, and two that are both. The same id under two target types shows that the
  // filters are independent.
  const Insert inserts[] = {{"channel", "chn_a"},
                            {"channel", "chn_b"},
                            {"tenant", "chn_a"},
                            {"channel", "chn_a"},
                            {"tenant", "acct_1"}};
  std::vector<std::int64_t> ids;
  for (const auto& i : inserts) {
    ids.push_back(store()
                      .insert_operator_audit_event("op", "actor", "source", i.target_type,
                                                   i.target_id, protocol::JsonObject())
                      .id);
    // Gives each of the five events its own second, and leaves the two that follow the loop to
    // share the next one.
    clock().advance_seconds(1);
  }
  // The last two share one second: the larger id comes first.
  store().insert_operator_audit_event("op", "actor", "source", "channel", "chn_c",
                                      protocol::JsonObject());
  const auto same_second = store().insert_operator_audit_event("op", "actor", "source", "channel",
                                                               "chn_d", protocol::JsonObject());

  struct Case {
    const char* name;
    std::optional<std::string_view> type;
    std::optional<std::string_view> target;
    std::int64_t count;
  };
  // A filter value is hashed before it is compared with the stored column, so passing the digest
  // itself hashes it a second time and finds nothing. An empty string counts as no filter and does
  // not search for an empty id.
  const Case cases[] = {
      {"no filter", std::nullopt, std::nullopt, 7},
      {"empty filters are none", "", "", 7},
      {"type", "channel", std::nullopt, 5},
      {"target id", std::nullopt, "chn_a", 3},
      {"both", "channel", "chn_a", 2},
      {"the digest is not a target id", std::nullopt, hash_secret("chn_a"), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto page = store().operator_audit_events(c.type, c.target);
    EXPECT_EQ(page.count, c.count);
    EXPECT_EQ(static_cast<std::int64_t>(page.items.size()), c.count);
  }

  const auto all = store().operator_audit_events(std::nullopt, std::nullopt);
  ASSERT_EQ(all.items.size(), 7u);
  EXPECT_EQ(all.items[0].id, same_second.id) << "newest first, then the larger id";
  EXPECT_EQ(all.items[6].id, ids[0]);
  // Limit 2, offset 1. The channel events, newest first, are chn_d, chn_c, the fourth insert, the
  // second and the first; skipping one leaves chn_c and the fourth insert.
  const auto page = store().operator_audit_events("channel", std::nullopt, 2, 1);
  EXPECT_EQ(page.count, 5) << "the count is of every match, not of the page";
  ASSERT_EQ(page.items.size(), 2u);
  // chn_c was inserted directly before chn_d, so its id is one less.
  EXPECT_EQ(page.items[0].id, same_second.id - 1);
  EXPECT_EQ(page.items[1].id, ids[3]);
  // An offset equal to the number of events gives an empty page and not an error.
  EXPECT_TRUE(store().operator_audit_events(std::nullopt, std::nullopt, 10, 7).items.empty());
  EXPECT_EQ(raw_connection()
                ->query_one("SELECT COUNT(*) AS n FROM operator_audit_events WHERE "
                            "target_id_hash = 'chn_a' OR actor_hash = 'actor'")
                ->integer("n"),
            0)
      << "no identity is stored in the clear";
}

// --- Report signing keys ---

TEST_F(OperatorRecordsTest, ReportKeysRotateAndReactivate) {
  // Registering a key makes it the active one and, in the same step, retires the key that was
  // active before it.
  store().register_report_signing_key("key-a", "pub-a");
  clock().advance_seconds(100);
  store().register_report_signing_key("key-b", "pub-b");
  auto keys = store().report_signing_keys();
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0].key_id, "key-b");
  EXPECT_EQ(keys[0].status, "active");
  EXPECT_EQ(keys[0].first_seen_at, now());
  EXPECT_EQ(keys[1].key_id, "key-a");
  EXPECT_EQ(keys[1].status, "retired");
  EXPECT_EQ(keys[1].retired_at, now());
  // Being replaced moves last_seen_at too, although key-a was not registered again; only
  // first_seen_at keeps the original time.
  EXPECT_EQ(keys[1].last_seen_at, now());
  EXPECT_EQ(keys[1].first_seen_at, kJan2026);

  // Registering a retired key with its own public key is allowed and swaps the roles back. The
  // list puts the active key first whatever the order of insertion.
  clock().advance_seconds(100);
  store().register_report_signing_key("key-a", "pub-a");
  keys = store().report_signing_keys();
  EXPECT_EQ(keys[0].key_id, "key-a");
  EXPECT_EQ(keys[0].status, "active");
  EXPECT_FALSE(keys[0].retired_at) << "re-activation clears the retirement";
  EXPECT_EQ(keys[0].last_seen_at, now());
  EXPECT_EQ(keys[0].first_seen_at, kJan2026);
  EXPECT_EQ(keys[1].key_id, "key-b");
  EXPECT_EQ(keys[1].status, "retired");
  EXPECT_EQ(keys[1].retired_at, now());

  // Registering the key that is already active refreshes only its last_seen_at. The retirement of
  // key-b still dates from 100 seconds earlier, when key-a came back.
  clock().advance_seconds(100);
  store().register_report_signing_key("key-a", "pub-a");
  EXPECT_EQ(store().report_signing_keys()[1].retired_at, now() - 100)
      << "registering the active key again leaves the retired ones alone";
  EXPECT_EQ(store().report_signing_keys()[0].last_seen_at, now());

  // key-c retires key-a, and key-b is already retired, so it may be revoked. That leaves one key
  // in each status, and the list orders them active, retired, revoked.
  store().register_report_signing_key("key-c", "pub-c");
  store().revoke_report_signing_key("key-b");
  keys = store().report_signing_keys();
  std::vector<std::string> order;
  for (const auto& k : keys) order.push_back(k.key_id + ":" + k.status);
  EXPECT_EQ(order, (std::vector<std::string>{"key-c:active", "key-a:retired", "key-b:revoked"}));
}

TEST_F(OperatorRecordsTest, ReportKeyRefusals) {
  // The second registration retires key-a, which is needed here because an active key cannot be
  // revoked.
  store().register_report_signing_key("key-a", "pub-a");
  store().register_report_signing_key("key-b", "pub-b");
  clock().advance_seconds(50);
  store().revoke_report_signing_key("key-a");
  // Index 1 is key-a, since the active key-b sorts first. The value is kept to show that a second
  // revocation 50 seconds later raises nothing and does not move the time.
  const auto revoked_at = store().report_signing_keys()[1].revoked_at;
  EXPECT_EQ(revoked_at, now());
  clock().advance_seconds(50);
  store().revoke_report_signing_key("key-a");
  EXPECT_EQ(store().report_signing_keys()[1].status, "revoked");
  EXPECT_EQ(store().report_signing_keys()[1].revoked_at, revoked_at) << "revoked once";

  struct Case {
    const char* name;
    std::function<void()> call;
    std::string text;
  };
  // The revoked key is offered with its own public key, so its status alone is the cause of the
  // refusal. The two conflicts differ in length, one longer by many characters and one by a single
  // one, and both must end in the same answer.
  const Case values[] = {
      {"revoke the active key", [&] { store().revoke_report_signing_key("key-b"); },
       "active report signing key cannot be revoked"},
      {"register a revoked key", [&] { store().register_report_signing_key("key-a", "pub-a"); },
       "configured report signing key is revoked"},
      {"same id, another public key",
       [&] { store().register_report_signing_key("key-b", "pub-other"); },
       "report signing key id conflicts with stored public key"},
      {"same id, a public key of other length",
       [&] { store().register_report_signing_key("key-b", "pub-bb"); },
       "report signing key id conflicts with stored public key"},
  };
  for (const auto& c : values) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_text<ValueError>(c.call), c.text);
  }
  EXPECT_EQ(not_found_key([&] { store().revoke_report_signing_key("key-x"); }), "key-x");
  // The id is new, so none of the refusals above applies; it is the stored public key that
  // clashes, and this comes out as a constraint error instead of a ValueError.
  EXPECT_THROW(store().register_report_signing_key("key-c", "pub-b"), ConstraintError)
      << "a public key already stored under another id";

  // If the failed registration of key-c had kept its first effect, the retirement of key-b, no
  // active key would be left. The whole registration has to be undone together.
  const auto keys = store().report_signing_keys();
  ASSERT_EQ(keys.size(), 2u) << "nothing was added";
  EXPECT_EQ(keys[0].key_id, "key-b");
  EXPECT_EQ(keys[0].status, "active") << "a refused registration retires nothing";
  EXPECT_FALSE(keys[0].retired_at);
}

// --- Team report archives ---

TEST_F(OperatorRecordsTest, ArchiveLandsInItsMonthWithADigestFileSha256sumAccepts) {
  // The first 12 bytes of the source, 0 to 11, written as hex give the archive id. The retention
  // of 0 days is raised to one day, 86400 seconds.
  const auto item = archive("team-digest", std::nullopt, 0);
  EXPECT_EQ(item.archive_id, "tra_000102030405060708090a0b");
  EXPECT_EQ(item.scope_type, "team");
  EXPECT_FALSE(item.project_id);
  EXPECT_EQ(item.created_at, kJan2026);
  EXPECT_EQ(item.retained_until, kJan2026 + 86400) << "retention 0 keeps one day";

  const auto dir = worm() / "team-reports" / "2026" / "01";
  const auto file = dir / (item.archive_id + ".json");
  // The newline belongs to the archived object: it is counted in report_size_bytes and covered by
  // object_sha256.
  const std::string expected = "{\"a\":{\"b\":[1,2],\"y\":\"\u00e9\"},\"z\":1}\n";
  EXPECT_EQ(file_text(file), expected);
  EXPECT_EQ(item.report_size_bytes, static_cast<std::int64_t>(expected.size()));
  EXPECT_EQ(item.object_sha256, protocol::sha256_hex(protocol::as_byte_view(expected)));
  // This is the line format sha256sum reads: digest, two spaces, file name. The name has no
  // directory in it, so a check has to run from the folder that holds both files.
  EXPECT_EQ(file_text(dir / (item.archive_id + ".json.sha256")),
            item.object_sha256 + "  " + item.archive_id + ".json\n");
  // Readable by its owner and writable by nobody, which is why tests that alter an archive first
  // have to add the write permission.
  EXPECT_EQ(file_mode(file), 0400u);
  // Lets the real tool judge the digest file; it exits with 0 only if the digest matches. The cd
  // is needed because the listed name is relative.
  const std::string check = "cd '" + dir.string() + "' && sha256sum --quiet -c " + item.archive_id +
                            ".json.sha256 >/dev/null";
  EXPECT_EQ(std::system(check.c_str()), 0);

  // The path column is relative to the write-once directory, not absolute, and project_id is a
  // real NULL for a team archive.
  const auto row = raw_connection()->query_one(
      "SELECT team_id_hash, report_sha256, signature_key_id, relative_path, project_id "
      "FROM team_audit_archives WHERE archive_id = ?1",
      {item.archive_id});
  EXPECT_EQ(row->text("team_id_hash"), "team-digest");
  EXPECT_EQ(row->text("report_sha256"), "report-digest");
  EXPECT_EQ(row->text("signature_key_id"), "report-ed25519-v1-000000000001");
  EXPECT_EQ(row->text("relative_path"), "team-reports/2026/01/" + item.archive_id + ".json");
  EXPECT_TRUE(row->is_null("project_id"));

  // Thirty days give exactly thirty days, so the single day granted for 0 is a lower bound and not
  // an extra day added to each archive.
  EXPECT_EQ(archive("team-digest", std::nullopt, 30).retained_until, kJan2026 + 30 * 86400);
}

TEST_F(OperatorRecordsTest, ArchiveMonthIsTheUtcMonth) {
  struct Case {
    std::int64_t at;
    const char* month;
  };
  // One second on either side of two boundaries: the turn of the year, and the end of January 31 *
  // 86400 seconds later. Taking the month in a local time zone would file some of these in the
  // wrong folder.
  const Case cases[] = {
      {kJan2026 - 1, "team-reports/2025/12/"},
      {kJan2026, "team-reports/2026/01/"},
      {kJan2026 + 31 * 86400 - 1, "team-reports/2026/01/"},
      {kJan2026 + 31 * 86400, "team-reports/2026/02/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.at);
    // The clock is set before the archive is made because the folder is chosen from the creation
    // time.
    clock().set_unix_seconds(c.at);
    const auto item = archive("team");
    const auto row = raw_connection()->query_one(
        "SELECT relative_path FROM team_audit_archives WHERE archive_id = ?1", {item.archive_id});
    EXPECT_EQ(row->text("relative_path"), c.month + item.archive_id + ".json");
    EXPECT_TRUE(fs::exists(worm() / row->text("relative_path")));
  }
}

TEST_F(OperatorRecordsTest, ReadingChecksTeamPathAndDigest) {
  const auto item = archive("team-a", "proj_1");
  // Reading returns the index entry together with the exact bytes of the file, final newline
  // included, so the caller can compare the size with report_size_bytes.
  const auto file = store().read_team_audit_archive("team-a", item.archive_id);
  EXPECT_EQ(file.item.archive_id, item.archive_id);
  EXPECT_EQ(file.item.project_id, "proj_1");
  EXPECT_EQ(file.item.scope_type, "project");
  EXPECT_EQ(file.item.object_sha256, item.object_sha256);
  EXPECT_EQ(file.bytes.size(), static_cast<std::size_t>(item.report_size_bytes));
  EXPECT_EQ(file.bytes.back(), '\n');

  // The wrong team and an unknown id fail in the same way, with a NotFoundError that carries the
  // requested id. A caller cannot tell from it that another team holds that archive.
  EXPECT_EQ(not_found_key([&] { store().read_team_audit_archive("team-b", item.archive_id); }),
            item.archive_id)
      << "another team's digest";
  EXPECT_EQ(not_found_key([&] { store().read_team_audit_archive("team-a", "tra_missing"); }),
            "tra_missing");

  const auto path = worm() / "team-reports" / "2026" / "01" / (item.archive_id + ".json");
  // The archive was written with mode 0400, so the owner needs write permission before the file
  // can be altered.
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
  std::string changed = file.bytes;
  // Byte 2 is the "a" of {"a": and becomes "b". The file stays valid JSON of the same length, so
  // neither a parser nor a size check would notice; only the digest does.
  changed[2] = changed[2] == 'a' ? 'b' : 'a';
  std::ofstream(path, std::ios::binary | std::ios::trunc) << changed;
  EXPECT_EQ(
      error_text<ValueError>([&] { store().read_team_audit_archive("team-a", item.archive_id); }),
      "team audit archive integrity check failed");
  // The index row still exists, so this is not reported as an unknown archive but as a failure of
  // the storage behind it.
  fs::remove(path);
  EXPECT_THROW(store().read_team_audit_archive("team-a", item.archive_id), InternalError)
      << "a missing file is a file-system error";
}

TEST_F(OperatorRecordsTest, WithoutAWriteOnceDirectoryNothingIsArchived) {
  // Made by the store that has a directory, so the read below asks for an archive that does exist.
  // The refusal is then about the configuration and not about a missing row.
  const auto item = archive("team");
  auto plain = open_store();
  EXPECT_EQ(error_text<InternalError>([&] {
              plain->archive_team_audit_report("team", std::nullopt, report_, "d", "k", 1);
            }),
            "audit WORM storage is not configured");
  EXPECT_EQ(
      error_text<InternalError>([&] { plain->read_team_audit_archive("team", item.archive_id); }),
      "audit WORM storage is not configured");
  EXPECT_EQ(count("team_audit_archives"), 1);
}

TEST_F(OperatorRecordsTest, ALinkLeadingOutOfTheDirectoryIsRefusedOnWriteAndRead) {
  const auto outside = dir() / "outside";
  fs::create_directories(outside);
  // The link sits on the first folder an archive path goes through, so following it would create
  // the year and month folders outside the write-once directory.
  fs::create_directory_symlink(outside, worm() / "team-reports");
  EXPECT_EQ(error_text<InternalError>([&] { archive("team"); }), "invalid audit WORM archive path");
  EXPECT_TRUE(fs::is_empty(outside)) << "nothing was created at the link's far end";
  EXPECT_EQ(count("team_audit_archives"), 0);

  // Removing the link deletes only the link, not the folder it points to; the next archive can
  // then create a real folder under that name.
  fs::remove(worm() / "team-reports");
  const auto item = archive("team");
  // The genuine tree is moved out and linked back, so the file can be reached and its digest still
  // matches. Only its real location is wrong, and the read refuses it for that, as a ValueError
  // where the write raised an InternalError.
  fs::rename(worm() / "team-reports", outside / "moved");
  fs::create_directory_symlink(outside / "moved", worm() / "team-reports");
  EXPECT_EQ(
      error_text<ValueError>([&] { store().read_team_audit_archive("team", item.archive_id); }),
      "invalid team audit archive path");
}

TEST_F(OperatorRecordsTest, FileFailuresLeaveNoIndexRow) {
  // Fixes the archive id, so that files can be put in the way of an archive before it is written.
  // Each step below blocks one stage: the folders, the archive file, then the digest file.
  random_->repeat(0xab);
  const std::string id = "tra_abababababababababababab";
  const auto month = worm() / "team-reports" / "2026" / "01";

  fs::create_directories(worm());
  std::ofstream(worm() / "team-reports") << "a file where a directory must go";
  EXPECT_THROW(archive("team"), InternalError);
  EXPECT_EQ(count("team_audit_archives"), 0);
  fs::remove(worm() / "team-reports");

  fs::create_directories(month);
  // Occupies the archive's own name. The write must fail there, before the digest file is started
  // and without touching the content already present.
  std::ofstream(month / (id + ".json")) << "taken";
  EXPECT_THROW(archive("team"), InternalError);
  EXPECT_EQ(file_text(month / (id + ".json")), "taken") << "an existing file is never replaced";
  EXPECT_FALSE(fs::exists(month / (id + ".json.sha256")));
  EXPECT_EQ(count("team_audit_archives"), 0);
  fs::remove(month / (id + ".json"));

  // Now only the digest file is blocked. Files are written archive first, digest second, and the
  // index row comes last, so this failure leaves an archive file on disk that no row refers to.
  std::ofstream(month / (id + ".json.sha256")) << "taken";
  EXPECT_THROW(archive("team"), InternalError);
  EXPECT_TRUE(fs::exists(month / (id + ".json"))) << "the archive file written first stays";
  EXPECT_EQ(count("team_audit_archives"), 0);
}

TEST_F(OperatorRecordsTest, ARetentionBeyondTheClockIsRefusedBeforeAnyFile) {
  EXPECT_EQ(error_text<ValueError>([&] {
              // Half the largest 64-bit number, taken as days, overflows once it is turned into
              // seconds. The range is checked first, so not even the team-reports folder appears.
              archive("team", std::nullopt, std::numeric_limits<std::int64_t>::max() / 2);
            }),
            "team audit archive retention is out of range");
  EXPECT_FALSE(fs::exists(worm() / "team-reports"));
  EXPECT_EQ(count("team_audit_archives"), 0);
}

// The archive's refusals the team service tells apart by their kind: a
// store without a write-once directory, a path that leads out of it, and
// a file whose digest changed.
TEST_F(OperatorRecordsTest, ArchiveRefusalsNameTheirKind) {
  // Archived before the cases run, because two of them read it back. The cases share the directory
  // and run in the order listed.
  const auto kept = archive("team");
  auto plain = open_store();
  const auto outside = dir() / "outside";
  fs::create_directories(outside);
  struct Case {
    const char* name;
    // Each case returns its text itself, since refusal_of needs the exception type at compile time
    // and the cases expect two different types.
    std::function<std::string()> refusal;
    std::string expected;
  };
  const Case cases[] = {
      {"write without a directory",
       [&] {
         return refusal_of<InternalError>(
             [&] { plain->archive_team_audit_report("team", std::nullopt, report_, "d", "k", 1); });
       },
       "WormNotConfigured: audit WORM storage is not configured"},
      {"read without a directory",
       [&] {
         return refusal_of<InternalError>(
             [&] { plain->read_team_audit_archive("team", kept.archive_id); });
       },
       "WormNotConfigured: audit WORM storage is not configured"},
      {"write through a link out of the directory",
       [&] {
         // The real tree is set aside for the time of this case and put back before it returns;
         // the last case needs the file of the first archive at its usual path.
         fs::rename(worm() / "team-reports", dir() / "reports-aside");
         fs::create_directory_symlink(outside, worm() / "team-reports");
         // Held in a variable so that the link can be removed and the tree restored before the
         // result is returned.
         auto refused = refusal_of<InternalError>([&] { archive("team"); });
         fs::remove(worm() / "team-reports");
         fs::rename(dir() / "reports-aside", worm() / "team-reports");
         return refused;
       },
       "InvalidWormArchivePath: invalid audit WORM archive path"},
      {"read a file whose digest changed",
       [&] {
         const auto path = worm() / "team-reports" / "2026" / "01" / (kept.archive_id + ".json");
         fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
         // Still a valid JSON object with a final newline, so the changed digest is what gives it
         // away.
         std::ofstream(path, std::ios::binary | std::ios::trunc) << "{}\n";
         return refusal_of<ValueError>(
             [&] { store().read_team_audit_archive("team", kept.archive_id); });
       },
       "TeamArchiveIntegrityFailed: team audit archive integrity check failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.refusal(), c.expected);
  }
}

TEST_F(OperatorRecordsTest, ArchiveRowsAreAppendOnly) {
  const auto item = archive("team");
  auto db = raw_connection();
  // Sent over a raw connection, past the store's own methods, so the refusal has to come from the
  // database itself. The update would end the retention early; the delete would drop the archive
  // from the index.
  const char* statements[] = {
      "UPDATE team_audit_archives SET retained_until = 0 WHERE archive_id = ?1",
      "DELETE FROM team_audit_archives WHERE archive_id = ?1",
  };
  for (const char* sql : statements) {
    SCOPED_TRACE(sql);
    EXPECT_EQ(error_text<ConstraintError>([&] { db->execute(sql, {item.archive_id}); }),
              "team audit archives are append-only");
  }
  // The read succeeds with the same retention date, so neither statement had any effect.
  EXPECT_EQ(store().read_team_audit_archive("team", item.archive_id).item.retained_until,
            item.retained_until);
}

TEST_F(OperatorRecordsTest, ArchiveListsByTeamAndProjectNewestFirst) {
  const auto team = archive("team-a");
  const auto p1 = archive("team-a", "proj_1");
  // Inserted third but dated 10 seconds before the others. It must come last in the list, which
  // shows that the creation time decides and the order of insertion only breaks ties.
  clock().advance_seconds(-10);
  const auto older = archive("team-a", "proj_1");
  clock().advance_seconds(10);
  const auto p2 = archive("team-a", "proj_2");
  archive("team-b");
  // An empty project id is treated as none: the archive gets team scope and no project_id, instead
  // of a project with an empty name.
  const auto empty_project = archive("team-a", "");
  EXPECT_EQ(empty_project.scope_type, "team");
  EXPECT_FALSE(empty_project.project_id);

  auto ids = [](const std::vector<TeamAuditArchiveItem>& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i.archive_id);
    return out;
  };
  // Four archives share one second and come back last inserted first; the one dated earlier
  // follows them. The archive of team-b does not appear.
  EXPECT_EQ(ids(store().team_audit_archives("team-a", std::nullopt)),
            (std::vector<std::string>{empty_project.archive_id, p2.archive_id, p1.archive_id,
                                      team.archive_id, older.archive_id}))
      << "newest first, one second's archives in reverse insertion order";
  EXPECT_EQ(ids(store().team_audit_archives("team-a", "proj_1")),
            (std::vector<std::string>{p1.archive_id, older.archive_id}));
  EXPECT_EQ(store().team_audit_archives("team-a", "").size(), 5u) << "an empty project is none";
  EXPECT_TRUE(store().team_audit_archives("team-c", std::nullopt).empty());
}

TEST_F(OperatorRecordsTest, ArchiveListLimitIsKeptWithinOneToAHundred) {
  auto db = raw_connection();
  for (int i = 0; i < 120; ++i) {
    // Rows are inserted directly because only the listing is tested; no files stand behind them.
    // Row i has created_at i, so tra_119 is the newest.
    db->execute(
        "INSERT INTO team_audit_archives (archive_id, team_id_hash, scope_type, project_id, "
        "report_sha256, object_sha256, signature_key_id, report_size_bytes, relative_path, "
        "created_at, retained_until) VALUES (?1, 'team', 'team', NULL, 'r', 'o', 'k', 1, ?2, "
        "?3, ?3)",
        {"tra_" + std::to_string(i), "team-reports/x/" + std::to_string(i), i});
  }
  // Limits below 1 are raised to 1 and those above 100 cut to 100. With 120 rows stored, the
  // result for 500 shows the cap and not the size of the table.
  const std::pair<std::int64_t, std::size_t> cases[] = {{0, 1},   {-5, 1},    {1, 1},
                                                        {20, 20}, {100, 100}, {500, 100}};
  for (const auto& [limit, size] : cases) {
    SCOPED_TRACE(limit);
    EXPECT_EQ(store().team_audit_archives("team", std::nullopt, limit).size(), size);
  }
  EXPECT_EQ(store().team_audit_archives("team", std::nullopt, 1)[0].archive_id, "tra_119");
}

// --- Detection results ---

nlohmann::json result_document(const std::string& status, const std::string& checked_at = "t") {
  // A document the store accepts when the status is "passed" or "failed". The store checks the
  // first three fields; latency_ms is simply carried along in the stored result.
  return {{"requested_model", "deepseek-v4-flash"},
          {"status", status},
          {"checked_at", checked_at},
          {"latency_ms", 120}};
}

TEST_F(OperatorRecordsTest, DetectionResultsAreCheckedAndStoredCanonically) {
  const auto row = store().insert_model_detection_result(
      "deepseek-v4-flash", protocol::JsonObject(result_document("passed", "2026-01-01T00:00:00Z")),
      "url-hash", "key-hash");
  EXPECT_EQ(row.catalog_model_code, "deepseek-v4-flash");
  EXPECT_EQ(row.requested_model, "deepseek-v4-flash");
  EXPECT_EQ(row.status, "passed");
  EXPECT_EQ(row.checked_at, "2026-01-01T00:00:00Z");
  EXPECT_EQ(row.target_base_url_hash, "url-hash");
  EXPECT_EQ(row.api_key_hash, "key-hash");
  EXPECT_EQ(row.created_at, kJan2026);
  EXPECT_EQ(row.result.get().at("latency_ms"), 120);
  // The stored text has sorted keys and no spaces, whatever order the document was built in.
  EXPECT_EQ(
      raw_connection()
          ->query_one("SELECT result_json FROM model_detection_results WHERE id = ?1", {row.id})
          ->text("result_json"),
      R"({"checked_at":"2026-01-01T00:00:00Z","latency_ms":120,)"
      R"("requested_model":"deepseek-v4-flash","status":"passed"})");

  // Starts from a valid "failed" document, so the removed field is its only fault.
  auto without = [](const char* key) {
    auto d = result_document("failed");
    d.erase(key);
    return d;
  };
  // Replaces one field of a valid document, which leaves that value as the only possible cause of
  // a refusal.
  auto with = [](const char* key, nlohmann::json value) {
    auto d = result_document("failed");
    d[key] = std::move(value);
    return d;
  };
  struct Case {
    const char* name;
    std::string code;
    nlohmann::json document;
    std::string text;
  };
  // Two faults at once settle the order of the checks: the bad status is reported, and the missing
  // checked_at is not mentioned.
  auto both_faults = with("status", "unknown");
  both_faults.erase("checked_at");
  const std::string invalid = "invalid model detection result";
  const std::string no_time = "model detection result is missing checked_at";
  // The status "error" is refused here although completing a schedule accepts it. The code "m"
  // differs from the requested model on purpose; that difference is no fault, as the insert at the
  // end of the test shows.
  const Case cases[] = {
      {"no code", "", result_document("passed"), invalid},
      {"no requested model", "m", without("requested_model"), invalid},
      {"empty requested model", "m", with("requested_model", ""), invalid},
      {"status error", "m", result_document("error"), invalid},
      {"no status", "m", without("status"), invalid},
      {"status that is no text", "m", with("status", true), invalid},
      {"not an object", "m", nlohmann::json::array({1}), invalid},
      {"no checked_at", "m", without("checked_at"), no_time},
      {"empty checked_at", "m", with("checked_at", ""), no_time},
      {"null checked_at", "m", with("checked_at", nullptr), no_time},
      {"both faults", "m", both_faults, invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_text<ValueError>([&] {
                store().insert_model_detection_result(c.code, protocol::JsonObject(c.document), "u",
                                                      "k");
              }),
              c.text);
  }
  EXPECT_EQ(count("model_detection_results"), 1) << "nothing written when refused";
  // The number 17 is accepted and becomes the text "17", while null and an empty string count as
  // missing.
  EXPECT_EQ(store()
                .insert_model_detection_result("m", protocol::JsonObject(with("checked_at", 17)),
                                               "u", "k")
                .checked_at,
            "17")
      << "a checked_at that is no text is kept as its text";
}

TEST_F(OperatorRecordsTest, DetectionHistoryAndLatestResults) {
  std::vector<std::int64_t> ids;
  // The clock moves after even i only, so 0 stands alone and then 1 and 2, 3 and 4, up to 23 and
  // 24 share a second. There are 25 results, more than the largest page.
  for (int i = 0; i < 25; ++i) {
    ids.push_back(store()
                      .insert_model_detection_result(
                          "model-a",
                          protocol::JsonObject(result_document("passed", std::to_string(i))), "u",
                          "k")
                      .id);
    if (i % 2 == 0) clock().advance_seconds(1);
  }
  store().insert_model_detection_result(
      "model-b", protocol::JsonObject(result_document("failed", "b1")), "u", "k");
  const auto b2 = store().insert_model_detection_result(
      "model-b", protocol::JsonObject(result_document("passed", "b2")), "u", "k");

  // The limit is held between 1 and 20: 0 still returns one result, and 500 returns 20 of the 25.
  const std::pair<std::int64_t, std::size_t> limits[] = {{0, 1}, {5, 5}, {20, 20}, {500, 20}};
  for (const auto& [limit, size] : limits) {
    SCOPED_TRACE(limit);
    EXPECT_EQ(store().model_detection_history("model-a", limit).size(), size);
  }
  // Results 24 and 23 share a second and are ordered by id; 22 belongs to the second before.
  const auto history = store().model_detection_history("model-a", 3);
  EXPECT_EQ(history[0].id, ids[24]);
  EXPECT_EQ(history[1].id, ids[23]) << "same second: the larger id first";
  EXPECT_EQ(history[2].id, ids[22]);
  EXPECT_EQ(store().model_detection_history("model-b").size(), 2u);
  EXPECT_TRUE(store().model_detection_history("model-c").empty());

  // One entry for each catalog code, holding the stored document of its newest result. Ties go to
  // the higher id here too, so this agrees with the first entry of the history.
  const auto latest = store().latest_model_detection_results();
  ASSERT_EQ(latest.size(), 2u);
  EXPECT_EQ(latest.at("model-a").get().at("checked_at"), "24");
  EXPECT_EQ(latest.at("model-b").get().at("checked_at"), "b2")
      << "two results in one second: the higher id (" << b2.id << ") is the latest";
}

// --- Detection schedules ---

ModelDetectionScheduleFields schedule_fields(const std::string& status = "active",
                                             std::int64_t interval_minutes = 60) {
  // A valid set of fields; callers vary the status and the interval, which decide whether and when
  // a next run is planned. The key fields hold short words, as the store gives the ciphertext back
  // just as it was passed in.
  return {.target_base_url = "https://api.example.com/v1",
          .target_base_url_hash = "url-hash",
          .requested_model = "deepseek-v4-flash",
          .api_key_ciphertext = "ct",
          .api_key_nonce = "nonce",
          .api_key_hash = "key-hash",
          .interval_minutes = interval_minutes,
          .timeout_seconds = 12.5,
          .status = status};
}

class DetectionScheduleTest : public OperatorRecordsTest {
 protected:
  // A schedule that is due now and free.
  void make_due(const std::string& code, std::int64_t at) {
    // Written by SQL because an upsert always plans an active schedule a full interval ahead.
    // Clearing the lease also frees the schedule from an earlier claim, so a test can call this
    // again for each round. The status is left as it is.
    raw_connection()->execute(
        "UPDATE model_detection_schedules SET next_run_at = ?2, lease_until = NULL "
        "WHERE catalog_model_code = ?1",
        {code, at});
  }
  std::optional<std::int64_t> lease_of(const std::string& code) {
    // Needs a stored schedule: the optional is dereferenced without a check.
    return store().model_detection_schedule(code)->lease_until;
  }
};

TEST_F(DetectionScheduleTest, UpsertPlansTheNextRunAndKeepsTheRunHistory) {
  // An interval of 15 minutes puts the first run 900 seconds after the upsert, not at once.
  const auto created = store().upsert_model_detection_schedule("m", schedule_fields("active", 15));
  EXPECT_EQ(created.status, "active");
  EXPECT_EQ(created.next_run_at, now() + 15 * 60);
  EXPECT_EQ(created.interval_minutes, 15);
  EXPECT_DOUBLE_EQ(created.timeout_seconds, 12.5);
  EXPECT_FALSE(created.lease_until);
  EXPECT_FALSE(created.last_run_at);
  EXPECT_EQ(created.created_at, now());
  EXPECT_EQ(store().model_detection_schedule("m")->api_key_ciphertext, "ct");
  EXPECT_FALSE(store().model_detection_schedule("other"));

  // Completes a run without a claim before it, which is allowed, and leaves a run history for the
  // replacement below to preserve.
  store().complete_model_detection_schedule("m", "failed", "upstream_timeout");
  clock().advance_seconds(100);
  auto replacement = schedule_fields("paused", 30);
  replacement.target_base_url = "https://other.example.com/v1";
  // Replaces the configuration and drops the planned run, but keeps created_at and the last run's
  // time, status and error code. The clock had not moved between creation and completion, so
  // created_at also serves as the expected time of the last run.
  const auto replaced = store().upsert_model_detection_schedule("m", replacement);
  EXPECT_EQ(replaced.status, "paused");
  EXPECT_FALSE(replaced.next_run_at) << "a paused schedule has no next run";
  EXPECT_EQ(replaced.target_base_url, "https://other.example.com/v1");
  EXPECT_EQ(replaced.interval_minutes, 30);
  EXPECT_EQ(replaced.created_at, created.created_at);
  EXPECT_EQ(replaced.updated_at, now());
  EXPECT_EQ(replaced.last_run_at, created.created_at) << "the last run stays";
  EXPECT_EQ(replaced.last_status, "failed");
  EXPECT_EQ(replaced.last_error_code, "upstream_timeout");

  // "running" is not a status a schedule can be given. The refusal leaves the paused schedule as
  // it was.
  EXPECT_EQ(error_text<ValueError>(
                [&] { store().upsert_model_detection_schedule("m", schedule_fields("running")); }),
            "invalid model detection schedule status");
  EXPECT_EQ(store().model_detection_schedule("m")->status, "paused");
}

// The detection runner tells a live lease from any other failure of the
// upsert by the refusal's kind.
TEST_F(DetectionScheduleTest, ALiveLeaseIsRefusedAsItsKind) {
  store().upsert_model_detection_schedule("m", schedule_fields());
  // Without this the claim would find nothing, since the upsert planned the run an hour ahead.
  make_due("m", now());
  ASSERT_TRUE(store().claim_model_detection_schedule("m", std::nullopt, 300));
  EXPECT_EQ(refusal_of<InternalError>(
                [&] { store().upsert_model_detection_schedule("m", schedule_fields("paused")); }),
            "DetectionScheduleRunning: model detection schedule is running");
  // The lease is still live here, yet the bad status is what gets reported: the fields are checked
  // before the lease.
  EXPECT_EQ(refusal_of<ValueError>(
                [&] { store().upsert_model_detection_schedule("m", schedule_fields("running")); }),
            "InvalidDetectionScheduleStatus: invalid model detection schedule status");
}

TEST_F(DetectionScheduleTest, AScheduleIsNotReplacedWhileALeaseIsLive) {
  store().upsert_model_detection_schedule("m", schedule_fields());
  make_due("m", now());
  ASSERT_TRUE(store().claim_model_detection_schedule("m", std::nullopt, 300));
  const auto leased = store().model_detection_schedule("m");

  // The lease runs for 300 seconds from the claim. At 299 it still blocks the upsert; at 300 it
  // has ended, so the end itself is not part of the lease.
  clock().advance_seconds(299);
  EXPECT_EQ(error_text<InternalError>(
                [&] { store().upsert_model_detection_schedule("m", schedule_fields("paused")); }),
            "model detection schedule is running");
  const auto kept = store().model_detection_schedule("m");
  EXPECT_EQ(kept->status, "active") << "the refused upsert wrote nothing";
  EXPECT_EQ(kept->lease_until, leased->lease_until);
  EXPECT_EQ(kept->updated_at, leased->updated_at);

  clock().advance_seconds(1);
  const auto replaced = store().upsert_model_detection_schedule("m", schedule_fields("paused"));
  EXPECT_FALSE(replaced.lease_until) << "an ended lease is cleared";
  EXPECT_EQ(replaced.status, "paused");
}

TEST_F(DetectionScheduleTest, ClaimAndReplacementRacingNeverBothWin) {
  store().upsert_model_detection_schedule("m", schedule_fields());
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    // Clears the lease the previous round may have left and makes the schedule due again, so both
    // threads have a chance to win each round.
    make_due("m", now());
    // Holds both threads back until each may start, so that their calls overlap more often than if
    // one ran as soon as it was created.
    std::atomic<bool> go{false};
    // The result of each thread is a plain variable, written by that thread alone and read only
    // after both joins, so no lock is needed.
    std::optional<ModelDetectionScheduleRow> claimed;
    bool upserted = false;
    std::thread claimer([&] {
      while (!go.load()) std::this_thread::yield();
      claimed = store().claim_model_detection_schedule("m");
    });
    std::thread replacer([&] {
      while (!go.load()) std::this_thread::yield();
      // Losing to the claim shows up as an InternalError and leaves the flag false. Any other
      // exception would leave the thread function and end the program.
      try {
        store().upsert_model_detection_schedule("m", schedule_fields());
        upserted = true;
      } catch (const InternalError&) {
      }
    });
    go = true;
    claimer.join();
    replacer.join();
    const auto stored = store().model_detection_schedule("m");
    // If the claim comes first, its lease refuses the upsert. If the upsert comes first, it plans
    // the next run an hour ahead and the claim finds nothing due. Both winning would mean that a
    // check and its write were split by the other call.
    ASSERT_NE(claimed.has_value(), upserted) << "exactly one of the two may win";
    if (claimed) {
      EXPECT_EQ(stored->lease_until, now() + 300) << "the claim holds its lease";
    } else {
      EXPECT_FALSE(stored->lease_until) << "the replacement cleared the lease";
    }
  }
}

TEST_F(DetectionScheduleTest, LeasesStretchEndAndFreeTheSchedule) {
  store().upsert_model_detection_schedule("m", schedule_fields());
  // Due at 50 and claimed at 60: the requested 10 seconds are raised to the minimum of 30, so the
  // lease ends at 90.
  make_due("m", 50);
  const auto short_lease = store().claim_model_detection_schedule("m", 60, 10);
  ASSERT_TRUE(short_lease);
  EXPECT_EQ(short_lease->lease_until, 90) << "a 10-second lease becomes 30";
  EXPECT_EQ(short_lease->updated_at, 60);

  // Frees the schedule from the short lease. The next claim, at 100 for 300 seconds, is above the
  // minimum and ends at exactly 400.
  make_due("m", 50);
  ASSERT_TRUE(store().claim_model_detection_schedule("m", 100, 300));
  EXPECT_EQ(lease_of("m"), 400);
  // One second before the end the schedule is neither listed as due nor open to a claim, scheduled
  // or manual.
  EXPECT_TRUE(store().due_model_detection_schedule_codes(399).empty());
  EXPECT_FALSE(store().claim_model_detection_schedule("m", 399));
  EXPECT_FALSE(store().claim_model_detection_schedule_now("m", 399)) << "a live lease holds";
  EXPECT_EQ(store().due_model_detection_schedule_codes(400), std::vector<std::string>{"m"})
      << "free again at 400 though the run never completed";
  // A claim does not use up the due time, so a run that never completes is picked up again when
  // its lease ends. The default lease of 300 seconds now leads to 700.
  EXPECT_TRUE(store().claim_model_detection_schedule("m", 400));
  EXPECT_EQ(lease_of("m"), 700);
}

TEST_F(DetectionScheduleTest, ManualClaimsIgnoreStatusAndDueTime) {
  // Two reasons for a scheduled claim to pass a schedule by: one is paused and has no next run,
  // the other is active but due only in an hour. A manual claim takes both.
  store().upsert_model_detection_schedule("paused", schedule_fields("paused"));
  store().upsert_model_detection_schedule("later", schedule_fields("active", 60));
  for (const char* code : {"paused", "later"}) {
    SCOPED_TRACE(code);
    EXPECT_FALSE(store().claim_model_detection_schedule(code)) << "not due for a scheduled run";
    const auto manual = store().claim_model_detection_schedule_now(code);
    ASSERT_TRUE(manual);
    EXPECT_EQ(manual->lease_until, now() + 300);
  }
  EXPECT_FALSE(store().claim_model_detection_schedule("missing"));
  EXPECT_FALSE(store().claim_model_detection_schedule_now("missing"));

  store().upsert_model_detection_schedule("zero", schedule_fields("paused"));
  // The time is optional, and a given 0 must not be mistaken for an absent one: the lease ends at
  // 0 + 300 and not 300 seconds from now.
  const auto at_zero = store().claim_model_detection_schedule_now("zero", 0, 300);
  ASSERT_TRUE(at_zero);
  EXPECT_EQ(at_zero->lease_until, 300) << "a given 0 is used as 0, not as now";
  EXPECT_EQ(at_zero->updated_at, 0);
}

TEST_F(DetectionScheduleTest, TwoClaimersOfOneDueScheduleGetOneRecord) {
  store().upsert_model_detection_schedule("m", schedule_fields());
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    // The clock stands still between rounds, so the lease won in one round would still be live in
    // the next and nobody could claim.
    make_due("m", now());
    EXPECT_EQ(
        count_successes(
            2, 1, [&](int) { return store().claim_model_detection_schedule("m").has_value(); }),
        1);
  }
}

TEST_F(DetectionScheduleTest, CompletionRecordsTheRunAndPlansTheNext) {
  store().upsert_model_detection_schedule("active", schedule_fields("active", 10));
  store().upsert_model_detection_schedule("paused", schedule_fields("paused", 10));
  // Both schedules hold a lease when they are completed, so the empty leases checked below are the
  // work of the completion.
  store().claim_model_detection_schedule_now("active");
  store().claim_model_detection_schedule_now("paused");
  clock().advance_seconds(45);

  // The next run is counted from the moment of completion: 10 minutes after it, with the 45
  // seconds the run took not deducted.
  const auto active = store().complete_model_detection_schedule("active", "passed");
  EXPECT_EQ(active.last_run_at, now());
  EXPECT_EQ(active.last_status, "passed");
  EXPECT_FALSE(active.last_error_code);
  EXPECT_EQ(active.next_run_at, now() + 600);
  EXPECT_FALSE(active.lease_until);
  EXPECT_EQ(active.updated_at, now());

  // The explicit time 5000 replaces the clock for both last_run_at and updated_at. The error code
  // is stored with the status, but no next run is planned while the schedule is paused.
  const auto paused = store().complete_model_detection_schedule("paused", "error", "timeout", 5000);
  EXPECT_EQ(paused.last_run_at, 5000);
  EXPECT_EQ(paused.updated_at, 5000);
  EXPECT_EQ(paused.last_error_code, "timeout");
  EXPECT_FALSE(paused.next_run_at) << "a paused schedule is not planned";
  EXPECT_FALSE(paused.lease_until);

  // With 0 taken as the time of completion, the 10-minute interval gives a next run at 600.
  EXPECT_EQ(
      store().complete_model_detection_schedule("active", "failed", std::nullopt, 0).next_run_at,
      600)
      << "a given 0 is used as 0";

  // A completion must name an outcome; "running" is none, and the refusal keeps the last status
  // already recorded.
  EXPECT_EQ(error_text<ValueError>(
                [&] { store().complete_model_detection_schedule("active", "running"); }),
            "invalid model detection completion status");
  EXPECT_EQ(store().model_detection_schedule("active")->last_status, "failed");
  EXPECT_EQ(not_found_key([&] { store().complete_model_detection_schedule("missing", "passed"); }),
            "missing");
  // Completing an unknown code does not create a schedule for it.
  EXPECT_FALSE(store().model_detection_schedule("missing"));
}

TEST_F(DetectionScheduleTest, TimesBeyondSixtyFourBitsAreRefusedAndWriteNothing) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  const std::string text = "model detection schedule time is out of range";
  EXPECT_EQ(error_text<ValueError>([&] {
              // kMax / 60 minutes still fit into 64 bits as seconds, within 59 of the maximum; it
              // is adding the present time that overflows. A check on the multiplication alone
              // would let this through.
              store().upsert_model_detection_schedule("m", schedule_fields("active", kMax / 60));
            }),
            text);
  EXPECT_FALSE(store().model_detection_schedule("m"));
  store().upsert_model_detection_schedule("m", schedule_fields());
  make_due("m", now());
  // The lease length has a minimum but is not capped, so its end, now plus the maximum, has to be
  // checked for overflow as well.
  EXPECT_EQ(error_text<ValueError>(
                [&] { store().claim_model_detection_schedule("m", std::nullopt, kMax); }),
            text);
  EXPECT_EQ(error_text<ValueError>([&] {
              // Completion at the largest time leaves no room for the 60-minute interval that is
              // added to plan the next run.
              store().complete_model_detection_schedule("m", "passed", std::nullopt, kMax);
            }),
            text);
  // The claim and the completion were both refused before they wrote anything: no lease, no last
  // run, and the due time set above is unchanged.
  const auto kept = store().model_detection_schedule("m");
  EXPECT_FALSE(kept->lease_until);
  EXPECT_FALSE(kept->last_run_at);
  EXPECT_EQ(kept->next_run_at, now());
}

TEST_F(DetectionScheduleTest, DueCodesInRunOrderWithinTheirLimit) {
  for (int i = 0; i < 25; ++i) {
    // Starting at 100 keeps the codes at three digits, so their order as text is also their order
    // as numbers.
    const std::string code = "m" + std::to_string(100 + i);
    store().upsert_model_detection_schedule(code, schedule_fields());
    // Three schedules share each time; within a time the code decides.
    make_due(code, 1000 - i / 3);
  }
  store().upsert_model_detection_schedule("paused", schedule_fields("paused"));
  store().upsert_model_detection_schedule("leased", schedule_fields());
  // Earliest of the due times, yet it must not be listed: the claim at 1 leases it until 5001,
  // beyond the times asked for with a result below.
  make_due("leased", 0);
  ASSERT_TRUE(store().claim_model_detection_schedule("leased", 1, 5000));

  // m124 is alone at 992, as 24 / 3 is 8; m121, m122 and m123 share 993. The order is by due time
  // and then by code, and the default limit cuts it off before m123.
  EXPECT_EQ(store().due_model_detection_schedule_codes(2000),
            (std::vector<std::string>{"m124", "m121", "m122"}))
      << "the default limit is 3";
  // Held between 1 and 20, as the 25 due schedules show for a limit of 500.
  const std::pair<std::int64_t, std::size_t> limits[] = {{0, 1}, {20, 20}, {500, 20}};
  for (const auto& [limit, size] : limits) {
    SCOPED_TRACE(limit);
    EXPECT_EQ(store().due_model_detection_schedule_codes(2000, limit).size(), size);
  }
  // A schedule is due at its exact time: 993 takes in the three planned for 993 along with the one
  // at 992, and nothing planned for 994.
  EXPECT_EQ(store().due_model_detection_schedule_codes(993, 20),
            (std::vector<std::string>{"m124", "m121", "m122", "m123"}));
  // If 0 were read as the present, the schedules due around 1000 would be listed. At time 0 only
  // the leased one has reached its due time, and its lease keeps it out.
  EXPECT_TRUE(store().due_model_detection_schedule_codes(0).empty()) << "a given 0 is used as 0";
}

}  // namespace
}  // namespace tessaron::relay::store
