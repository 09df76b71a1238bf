/*
 * Checks the monthly billing statement from two sides: through the portal route of a running app,
 * and by calling the builders on hand-made data. A statement is a JSON document whose integrity
 * block holds a SHA-256 of the rest and a signature over a small payload containing that hash; the
 * CSV form is rendered from the same document and repeats the hash. Route tests share one app and
 * one paid user per test and seed rows through the store. Builder tests need no app, so they can
 * pin member order and exact CSV bytes.
 */
#include "relay/http/billing_statement.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "protocol/bytes.hpp"
#include "protocol/encoding.hpp"
#include "protocol/json_text.hpp"
#include "protocol/keys.hpp"
#include "protocol/signature.hpp"
#include "relay/http/tests/billing_fixture.hpp"
#include "relay/store/audit.hpp"
#include "relay/store/billing.hpp"
#include "relay/store/database.hpp"

namespace tessaron::relay::http::testing::billing_statement_test {
namespace {

using Json = nlohmann::json;

constexpr std::string_view kStatement = "/v1/portal/user/billing/statement";

// Hashes the canonical text rather than the served bytes, so a digest can be recomputed from a
// parsed document after members were removed or changed.
std::string sha256_of(const Json& value) {
  return protocol::sha256_hex(protocol::as_byte_view(protocol::canonical_json_text(value)));
}

class StatementRouteTest : public ::testing::Test {
 protected:
  // Must stay declared before `pro`: members initialise in declaration order, and the initialiser
  // of `pro` calls into this app.
  BillingApp b{PaymentSetup::kDevelopment};
  BillingUser pro = b.user("pro", "user_pro");

  // `query` is appended as it stands, so it brings its own "?". An empty query leaves month and
  // format to the route, which then answers with JSON for 2026-01.
  platform::HttpAnswer statement(const std::string& query, const BillingUser& who) {
    return b.get(std::string(kStatement) + query, who);
  }
};

TEST_F(StatementRouteTest, SignedJsonVerifiesAfterIntegrityIsRemoved) {
  // The audit event is the source of the single row expected under `calls` further down; without
  // it that list would have nothing to check.
  b.store().insert_audit_event("req-statement-1", pro.account_id,
                               {{"request_id", "req-statement-1"},
                                {"model_alias", "deepseek-v4-flash"},
                                {"token_usage", 30}});
  const auto answer = statement("", pro);
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.headers.get("content-type").value_or(""), "application/json");
  EXPECT_EQ(answer.headers.get("cache-control").value_or(""), "no-store");
  EXPECT_NE(
      answer.headers.get("content-disposition").value_or("").find("tessaron-billing-2026-01.json"),
      std::string::npos);

  Json document = Json::parse(answer.body);
  // Parsing and writing again must give back the same bytes. That is what lets a reader who holds
  // only the parsed document arrive at the same digest.
  EXPECT_EQ(answer.body, protocol::canonical_json_text(document)) << "served as canonical text";
  // A copy, not a reference: the member is erased from `document` on the next line and its values
  // are needed until the end of the test.
  const Json integrity = document["integrity"];
  // The digest covers the document without this block, since a hash cannot contain itself. Erase
  // first, then hash.
  document.erase("integrity");
  EXPECT_EQ(integrity["statement_sha256"], sha256_of(document));
  // Comparing the whole object means an added or missing member fails too. The account shows up as
  // a hash, not as its id, and the digest put in here was matched against the body just above,
  // which ties the payload to the statement.
  EXPECT_EQ(
      integrity["signed_payload"],
      (Json{{"format", "tessaron-user-billing-statement-v1"},
            {"generated_at", b.now()},
            {"account_id_hash", protocol::sha256_b64url(protocol::as_byte_view(pro.account_id))},
            {"period_month", "2026-01"},
            {"statement_sha256", integrity["statement_sha256"]}}));
  const auto& runtime = b.app().runtime();
  EXPECT_EQ(integrity["signature_public_key"], runtime.report_signing_public_key);
  EXPECT_EQ(integrity["signature_key_id"], runtime.report_key_id);
  // This app signs with a configured key. A signer built with `false` as its last argument reports
  // "runtime_signed_unpinned" instead, as the builder test below shows.
  EXPECT_EQ(integrity["trust_status"], "persistent_key_configured");
  EXPECT_EQ(integrity["trust_anchor_url"], "/v1/public/report-signing-key");
  // The signature covers `signed_payload`, not the statement itself. A verifier therefore needs
  // two checks: this one, and the digest comparison that links the payload to the body.
  EXPECT_TRUE(protocol::verify_json_signature(runtime.report_signing_public_key,
                                              integrity["signed_payload"],
                                              integrity["signature"].get<std::string>()));

  // A changed statement no longer matches its digest.
  document["summary"]["closing_balance_micros"] = 1;
  EXPECT_NE(integrity["statement_sha256"], sha256_of(document));

  // The period runs from 1 January 2026 00:00 UTC to 1 February 00:00 UTC: 1769904000 - 1767225600
  // = 2678400 seconds, which is 31 days of 86400.
  EXPECT_EQ(document["period"], (Json{{"month", "2026-01"},
                                      {"starts_at", 1767225600},
                                      {"ends_at", 1769904000},
                                      {"timezone", "UTC"}}));
  // Stops the test before the index below, because `[0]` on an empty non-const JSON array would
  // add a null element instead of failing.
  ASSERT_EQ(document["calls"].size(), 1u);
  EXPECT_EQ(document["calls"][0]["request_id"], "req-statement-1");
  // Development billing granted the welcome credit when the statement
  // looked at the account's billing.
  EXPECT_EQ(document["summary"]["closing_balance_micros"].get<std::int64_t>() > 0, true);
}

TEST_F(StatementRouteTest, CsvCarriesTheDigestOfTheSameStatement) {
  // Two separate requests can share a digest only if they see the same rows and the same time, as
  // `generated_at` is part of the hashed body. Changing data or moving the clock between them
  // would break the comparison.
  const auto json_answer = statement("?month=2026-01", pro);
  const auto csv_answer = statement("?month=2026-01&format=csv", pro);
  ASSERT_EQ(csv_answer.status, 200) << csv_answer.body;
  EXPECT_EQ(csv_answer.headers.get("content-type").value_or(""), "text/csv; charset=utf-8");
  EXPECT_EQ(csv_answer.headers.get("cache-control").value_or(""), "no-store");
  EXPECT_NE(csv_answer.headers.get("content-disposition")
                .value_or("")
                .find("tessaron-billing-2026-01.csv"),
            std::string::npos);
  // The file opens with the UTF-8 byte order mark. A hex escape swallows as many hex digits as
  // follow it, so "\xBF" may touch the title only because "T" is not one; a title starting with A
  // to F would need a split literal.
  EXPECT_TRUE(csv_answer.body.starts_with("\xEF\xBB\xBFTessaron 月度账单,2026-01\r\n"));
  const std::string digest = Json::parse(json_answer.body)["integrity"]["statement_sha256"];
  // Including the label before and the line end after the digest proves it fills its field
  // exactly.
  EXPECT_NE(csv_answer.body.find("账单 SHA-256," + digest + "\r\n"), std::string::npos);
}

TEST_F(StatementRouteTest, RefusalsBeforeAnythingIsBuilt) {
  // Lives outside the table because the cases keep pointers to their users; it has to outlast the
  // loop.
  const auto free_user = b.user("free");
  struct Case {
    const char* name;
    const BillingUser* who;
    std::string query;
    int status;
    std::string detail;  // empty: the schema's list
  };
  // Two kinds of 422 are told apart. "2026-13" has the right shape and is refused as a month, with
  // a fixed text; "2026-1" already fails the schema, whose detail is a list. December 9999 has the
  // right shape too, but its period would have to end in year 10000.
  const Case cases[] = {
      {"the free plan", &free_user, "", 403, "billing_statement_export_not_allowed"},
      {"month thirteen", &pro, "?month=2026-13", 422, "invalid billing month"},
      {"month zero", &pro, "?month=2026-00", 422, "invalid billing month"},
      {"year zero", &pro, "?month=0000-01", 422, "invalid billing month"},
      {"the last month of year 9999", &pro, "?month=9999-12", 422, "invalid billing month"},
      {"a month of one digit", &pro, "?month=2026-1", 422, ""},
      {"an unknown format", &pro, "?format=xml", 422, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = statement(c.query, *c.who);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    if (c.detail.empty()) {
      EXPECT_TRUE(json_of(answer)["detail"].is_array()) << answer.body;
    } else {
      EXPECT_EQ(detail_of(answer), c.detail);
    }
  }
}

TEST_F(StatementRouteTest, VanishedLinkedAccountIsNotFound) {
  // A second connection to the app's own database file, used to create a state that the foreign
  // keys would otherwise prevent.
  auto db = store::Connection::open(b.app().dir() / "relay.sqlite3");
  // SQLite keeps this setting per connection, so the app's own connections are unaffected. It has
  // to come before the delete, which could otherwise be refused or cascade because of rows that
  // refer to the tenant.
  db->execute("PRAGMA foreign_keys = OFF");
  db->execute("DELETE FROM tenants WHERE tenant_id = ?1", {pro.account_id});
  // The user's credentials still get through, so the missing tenant is reported as 404 rather than
  // as a failed sign-in.
  const auto answer = statement("", pro);
  EXPECT_EQ(answer.status, 404) << answer.body;
  EXPECT_EQ(detail_of(answer), "linked account not found");
}

// One stored value that looks like a provider key is enough to refuse the whole export; it is not
// masked or left out. The prefix plus 30 characters gives the alias its key-like shape.
TEST_F(StatementRouteTest, TokenShapedModelNameRefusesTheJsonExport) {
  b.store().insert_audit_event("req-leak-1", pro.account_id,
                               {{"request_id", "req-leak-1"},
                                {"model_alias", "sk-proj-" + std::string(30, 'x')},
                                {"token_usage", 5}});
  const auto answer = statement("", pro);
  EXPECT_EQ(answer.status, 403) << answer.body;
  EXPECT_EQ(detail_of(answer), "acceptance report contains sensitive values");
}

// --- The documents themselves ---

struct SignerFixture {
  // Declaration order matters: the public key is derived from this key, and the signer is built
  // from both. The key is new for each fixture, so signatures cannot be written into expected
  // text.
  protocol::Ed25519PrivateKey key =
      protocol::load_ed25519_private_key(protocol::generate_ed25519_private_key_b64url());
  std::string public_key = protocol::ed25519_public_key_b64url(key);
  ReportSigner signer{key, "report-ed25519-v1-abc", public_key, false};
};

// The figures agree with each other: 1,000,000 opening + 0 credit - 100,000 debit = 900,000
// closing, and 7 + 3 = 10 tokens. Several strings are picked for what CSV does to them.
store::BillingStatement small_statement() {
  store::BillingStatement data;
  data.currency = "CNY";
  data.opening_balance_micros = 1'000'000;
  data.closing_balance_micros = 900'000;
  data.credit_micros = 0;
  data.debit_micros = 100'000;
  data.usage_charge_micros = 100'000;
  data.ledger_entry_count = 1;
  data.request_count = 1;
  data.input_tokens = 7;
  data.output_tokens = 3;
  // "=cmd" would be read as a formula by a spreadsheet, and the model holds both a comma and
  // quotes. The two nullopt fields must come out as empty columns.
  data.calls.push_back({.requested_at = 1767225700,
                        .request_id = "=cmd",
                        .model = "a,\"b\"",
                        .client_tool = "codex",
                        .status = "succeeded",
                        .input_tokens = 7,
                        .output_tokens = 3,
                        .total_tokens = 10,
                        .billing_status = "pending_price",
                        .cost_micros = 0,
                        .currency = std::nullopt,
                        .price_version_id = std::nullopt});
  // The negative amount starts with a minus sign but is a number and stays bare in the CSV, while
  // the text "+pv" gets an apostrophe in front.
  data.ledger_entries.push_back({.entry_id = "led_1",
                                 .entry_type = "usage_debit",
                                 .delta_available_micros = -100'000,
                                 .balance_after_micros = 900'000,
                                 .currency = "CNY",
                                 .request_id = "req-1",
                                 .price_version_id = "+pv",
                                 .input_tokens = 7,
                                 .output_tokens = 3,
                                 .created_at = 1767225800});
  // A paid order of 10,000,000 next to a credit of 0 is no contradiction here: the builder shows
  // the values it is handed and does not reconcile them.
  protocol::BillingOrderItem order;
  order.order_id = "ord_1";
  order.order_type = "credit_topup";
  order.amount_micros = 10'000'000;
  order.currency = "CNY";
  order.status = "paid";
  order.provider = "development_demo";
  order.created_at = 1767225900;
  data.orders.push_back(order);
  // One call counted and one included, which goes with `calls_truncated` being false in the
  // document.
  data.calls_included = 1;
  data.ledger_entries_included = 1;
  return data;
}

TEST(BillingStatementDocument, MembersInOrderAndTheRuntimeKeyTrust) {
  SignerFixture s;
  const BillingMonthWindow window{"2026-01", 1767225600, 1769904000};
  const auto statement =
      build_user_billing_statement(small_statement(), "acct-1", window, 1767300000, s.signer);
  // The expected order is not alphabetical, so the builder's result must be a JSON type that keeps
  // insertion order. The digest does not depend on that order: the route test gets it from a parse
  // that sorts its keys.
  std::vector<std::string> keys;
  for (const auto& [key, value] : statement.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"format", "generated_at", "account_id_hash", "period",
                                            "summary", "calls", "ledger_entries", "orders",
                                            "redaction", "integrity"}));
  EXPECT_EQ(statement["integrity"]["trust_status"], "runtime_signed_unpinned");
  EXPECT_EQ(statement["summary"]["calls_truncated"], false);
  // Walks whatever flags the block holds, so a newly added one is held to false as well.
  for (const auto& [key, value] : statement["redaction"].items()) {
    SCOPED_TRACE(key);
    EXPECT_EQ(value, false);
  }
  // Works on a copy because the integrity block of `statement` is still read below.
  auto body = statement;
  body.erase("integrity");
  EXPECT_EQ(statement["integrity"]["statement_sha256"],
            protocol::sha256_hex(protocol::as_byte_view(protocol::canonical_json_text(body))));
  EXPECT_TRUE(
      protocol::verify_json_signature(s.public_key, statement["integrity"]["signed_payload"],
                                      statement["integrity"]["signature"].get<std::string>()));
}

TEST(BillingStatementDocument, CsvGoldenBytes) {
  SignerFixture s;
  const BillingMonthWindow window{"2026-01", 1767225600, 1769904000};
  const auto statement =
      build_user_billing_statement(small_statement(), "acct-1", window, 1767300000, s.signer);
  // Digest and signature are taken from the document and spliced into the expected text, since the
  // signature changes with the fixture's fresh key.
  const std::string digest = statement["integrity"]["statement_sha256"];
  const std::string signature = statement["integrity"]["signature"];
  // Rows end in CRLF and empty rows part the sections. The model a,"b" becomes "a,""b""": wrapped
  // in quotes with the inner ones doubled. The call row ends in "0,," because cost is 0 while
  // currency and price version are empty.
  const std::string expected =
      "\xEF\xBB\xBF"
      "Tessaron 月度账单,2026-01\r\n"
      "币种,CNY\r\n"
      "期初余额(micros),1000000\r\n"
      "期末余额(micros),900000\r\n"
      "本期入账(micros),0\r\n"
      "本期扣减(micros),100000\r\n"
      "模型调用费用(micros),100000\r\n"
      "输入 Token,7\r\n"
      "输出 Token,3\r\n"
      "账单 SHA-256," +
      digest +
      "\r\n"
      "签名 Key ID,report-ed25519-v1-abc\r\n"
      "Ed25519 签名," +
      signature +
      "\r\n"
      "\r\n"
      "调用时间,Request ID,模型,工具,状态,输入 Token,输出 Token,总 "
      "Token,计费状态,费用(micros),币种,价格版本\r\n"
      "1767225700,'=cmd,\"a,\"\"b\"\"\",codex,succeeded,7,3,10,pending_price,0,,\r\n"
      "\r\n"
      "流水时间,流水 ID,类型,可用额度变动(micros),变动后余额(micros),Request ID,价格版本\r\n"
      "1767225800,led_1,usage_debit,-100000,900000,req-1,'+pv\r\n"
      "\r\n"
      "订单时间,订单 ID,类型,状态,金额(micros),币种\r\n"
      "1767225900,ord_1,credit_topup,paid,10000000,CNY\r\n";
  EXPECT_EQ(build_user_billing_statement_csv(statement), expected);
}

}  // namespace
}  // namespace tessaron::relay::http::testing::billing_statement_test
