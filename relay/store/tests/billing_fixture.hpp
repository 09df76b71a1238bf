/*
 * Puts a RelayStore on a temporary database and gives tests two ways into it: store operations set
 * up tenants, prices and credit, while SQL over raw_connection() reads back the account, hold and
 * ledger rows, so an assertion does not lean on the store's own readers. The store can be closed
 * and reopened within one test, and the random source is kept across that. The digest helpers hand
 * their work to the sha256sum command through a shell.
 */
#pragma once

// A store on a temporary file with accounts, a price and readers of the
// money tables straight from SQL, for the credit and audit suites.

#include <gtest/gtest.h>
#include <stdio.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "relay/store/credit.hpp"
#include "relay/store/relay_store.hpp"
#include "relay/store/tests/store_fixture.hpp"

namespace tessaron::relay::store {

inline constexpr std::string_view kAlias = "deepseek-v4-flash";
inline constexpr std::string_view kPriceId = "price_test_v1";
inline constexpr std::string_view kBrokerMode = "gateway_token_broker";

// SHA-256 of `bytes` as coreutils' sha256sum computes it: an implementation
// apart from the one the store uses.
inline std::string sha256sum_hex(std::string_view bytes) {
  TempDir dir;
  const auto path = dir.path() / "input";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before sha256sum opens it.
  std::ofstream(path, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  const std::string command = "sha256sum " + path.string();
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("cannot run sha256sum");
  std::array<char, 65> hex{};
  // The digest is 32 bytes, so 64 hex digits, and sha256sum prints it before the file name;
  // reading 64 characters stops just ahead of that name.
  const size_t n = std::fread(hex.data(), 1, 64, pipe);
  ::pclose(pipe);
  // popen succeeds once the shell starts, so a command that fails shows up here as a short read.
  if (n != 64) throw std::runtime_error("sha256sum gave no digest");
  return std::string(hex.data(), 64);
}

// Whether `sha256sum -c` accepts every digest file in `dir`.
inline bool sha256sum_check_passes(const std::filesystem::path& dir) {
  // The digest files name their targets relative to the working directory, hence the cd. With no
  // matching file the shell passes the pattern on as it stands, sha256sum fails to open it and the
  // result is false.
  const std::string command =
      "cd '" + dir.string() + "' && sha256sum --quiet -c *.json.sha256 >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

inline std::vector<std::filesystem::path> files_in(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> out;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) out.push_back(entry.path());
  // A directory iterator gives entries in no specified order; sorting lets two listings be
  // compared.
  std::sort(out.begin(), out.end());
  return out;
}

inline std::string file_bytes(const std::filesystem::path& path) {
  // Binary mode keeps the bytes as stored. A file that cannot be opened reads as an empty string.
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class BillingFixture : public StoreFixture {
 public:
  // Built in the body because billing_options() reads random_, whose initializer has run by then.
  BillingFixture() { store_ = std::make_unique<RelayStore>(billing_options()); }

  // Ledger ids are 12 random bytes: the counting source of the plain
  // fixture repeats them after 64 entries.
  StoreOptions billing_options() {
    auto o = options();
    o.random = random_;
    return o;
  }

  RelayStore& store() { return *store_; }
  void reopen(StoreOptions options) {
    // Destroys the old store first; assignment alone would build the new one while the old is
    // still open.
    store_.reset();
    store_ = std::make_unique<RelayStore>(std::move(options));
  }
  // Leaves store_ null, so store() must not be called again before reopen().
  void close_store() { store_.reset(); }

  void add_tenant(std::string_view tenant_id) {
    store().bootstrap_tenant(tenant_id, "token-" + std::string(tenant_id), "deepseek-v4-flash");
  }

  // One million tokens cost 1 CNY in and 2 CNY out: 1,000 in and 500 out
  // cost 2,000 micros.
  void add_price(std::string_view id = kPriceId, std::string_view alias = kAlias,
                 std::int64_t input = 1'000'000, std::int64_t output = 2'000'000) {
    NewPriceVersion v;
    v.price_version_id = id;
    v.model_alias = alias;
    v.input_price_micros_per_million = input;
    v.output_price_micros_per_million = output;
    v.source = "test";
    store().add_price_version(v);
  }

  // The running number gives each call its own key, such as grant:acct:1 and then grant:acct:2, so
  // equal grants are told apart.
  void grant(std::string_view tenant_id, std::int64_t amount, std::string_view currency = "CNY") {
    store().grant_credit(tenant_id, amount, currency,
                         "grant:" + std::string(tenant_id) + ":" + std::to_string(++grants_),
                         "test grant");
  }

  // A billable call's audit document.
  static nlohmann::json billed_event(std::int64_t prompt, std::int64_t completion,
                                     std::string_view alias = kAlias) {
    return {{"model_alias", alias},
            {"upstream_credential_mode", kBrokerMode},
            {"token_usage_prompt", prompt},
            {"token_usage_completion", completion},
            {"token_usage_total", prompt + completion},
            {"audit_outcome", "succeeded"}};
  }

  std::optional<CreditAccountRow> account(std::string_view tenant_id) {
    const auto row = raw_connection()->query_one(
        "SELECT tenant_id, currency, available_micros, frozen_micros, updated_at "
        "FROM credit_accounts WHERE tenant_id = ?1",
        {tenant_id});
    if (!row) return std::nullopt;
    return CreditAccountRow{row->text("tenant_id"), row->text("currency"),
                            row->integer("available_micros"), row->integer("frozen_micros"),
                            row->integer("updated_at")};
  }
  // A missing account reads as 0 here; use account() to tell it from an empty one.
  std::int64_t available(std::string_view tenant_id) {
    const auto a = account(tenant_id);
    return a ? a->available_micros : 0;
  }

  std::optional<Row> hold(std::string_view request_id) {
    return raw_connection()->query_one(
        "SELECT * FROM credit_preauthorizations WHERE request_id = ?1", {request_id});
  }

  std::optional<Row> usage_debit(std::string_view request_id) {
    return raw_connection()->query_one(
        "SELECT * FROM credit_ledger WHERE request_id = ?1 AND entry_type = 'usage_debit'",
        {request_id});
  }

  // The statement must return a row whose first column is an integer, as SELECT COUNT(*) does.
  std::int64_t count(std::string_view sql) {
    return raw_connection()->query_one(sql)->values().front().integer();
  }

  // Every change of an account went through one ledger entry: its balance
  // is the sum of the changes and the last entry's figure, and never below
  // zero.
  void expect_ledger_matches_balance(std::string_view tenant_id) {
    SCOPED_TRACE(std::string(tenant_id));
    auto db = raw_connection();
    const auto a = account(tenant_id);
    // ASSERT_TRUE leaves this function alone; the calling test carries on after the failure.
    ASSERT_TRUE(a);
    // SUM over no rows is NULL, which COALESCE turns into 0, so an account without entries must
    // hold nothing. Changes of +10,000 and -2,000 require a balance of 8,000.
    const auto sums = db->query_one(
        "SELECT COALESCE(SUM(delta_available_micros), 0) AS available, "
        "COALESCE(SUM(delta_frozen_micros), 0) AS frozen FROM credit_ledger WHERE tenant_id = ?1",
        {tenant_id});
    EXPECT_EQ(sums->integer("available"), a->available_micros);
    EXPECT_EQ(sums->integer("frozen"), a->frozen_micros);
    // rowid follows insertion, which also orders entries written within the same second.
    const auto last = db->query_one(
        "SELECT balance_after_micros, frozen_after_micros FROM credit_ledger "
        "WHERE tenant_id = ?1 ORDER BY rowid DESC LIMIT 1",
        {tenant_id});
    if (last) {
      EXPECT_EQ(last->integer("balance_after_micros"), a->available_micros);
      EXPECT_EQ(last->integer("frozen_after_micros"), a->frozen_micros);
    }
    EXPECT_GE(a->available_micros, 0);
    EXPECT_GE(a->frozen_micros, 0);
  }

 private:
  // Shared with the options of each store built from billing_options(), so a reopened store goes
  // on with the same source.
  std::shared_ptr<platform::RandomSource> random_ = std::make_shared<platform::SystemRandom>();
  std::unique_ptr<RelayStore> store_;
  int grants_ = 0;
};

}  // namespace tessaron::relay::store
