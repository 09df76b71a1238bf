/*
 * Builds a RelayStore on a temporary SQLite file and opens a second connection to that file, so a
 * test can act through the store and then seed or check rows by plain SQL. The store and the
 * fixture read one shared manual clock, which moves only when a test or add_devices advances it.
 * Tenants come first: the plan, device and money helpers take a tenant id and do not create the
 * tenant. Ledger entries go through the ledger's own append function, while prices and audit
 * events are inserted directly. error_text turns a thrown StoreError into a string that a test can
 * compare.
 */
#pragma once

// A store for the money tests: a hand-moved clock, the system's random
// source (these tests write thousands of ids) and direct access to the
// rows the operations are checked against.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "platform/random_source.hpp"
#include "protocol/json_text.hpp"
#include "relay/store/credit.hpp"
#include "relay/store/relay_store.hpp"
#include "relay/store/secrets.hpp"
#include "relay/store/tests/store_fixture.hpp"
#include "test_support/manual_clock.hpp"

namespace tessaron::relay::store {

inline constexpr std::string_view CASHIER = "pellacor_cashier";
inline constexpr std::string_view DEVELOPMENT = "development_demo";
// Amounts are counted in micros, a millionth of a yuan: 10 x 1,000,000.
inline constexpr std::int64_t TEN_CNY = 10'000'000;

class OrderFixture {
 public:
  OrderFixture() : clock_(std::make_shared<testing::ManualClock>()) {
    StoreOptions options;
    options.database_path = dir_.path() / "relay.sqlite3";
    // The store shares ownership of this clock, so advancing clock() also changes the time the
    // store sees.
    options.clock = clock_;
    // The store and db_ write to the same file, so a store statement may have to wait for a lock
    // that db_ holds.
    options.busy_timeout = std::chrono::milliseconds(3000);
    store_ = std::make_unique<RelayStore>(std::move(options));
    db_ = Connection::open(dir_.path() / "relay.sqlite3");
  }

  RelayStore& store() { return *store_; }
  testing::ManualClock& clock() { return *clock_; }
  std::int64_t now() const { return clock_->unix_seconds(); }
  // The test's own connection, outside the store's pool.
  Connection& db() { return *db_; }

  void add_tenant(std::string_view tenant_id, std::string_view plan_code = "user_free",
                  std::string_view upstream_model = "deepseek-v4-flash") {
    // The row must exist before set_plan, which only updates. The token follows from the id: "t1"
    // gets "t1-token".
    store_->bootstrap_tenant(tenant_id, std::string(tenant_id) + "-token", upstream_model);
    set_plan(tenant_id, plan_code);
  }

  std::string plan_of(std::string_view tenant_id) {
    // The row is dereferenced unchecked, so the tenant must exist.
    return db_->query_one("SELECT plan_code FROM tenants WHERE tenant_id = ?1", {tenant_id})
        ->text("plan_code");
  }
  void set_plan(std::string_view tenant_id, std::string_view plan_code) {
    // An unknown tenant matches no row and the update passes without an error.
    db_->execute("UPDATE tenants SET plan_code = ?2 WHERE tenant_id = ?1", {tenant_id, plan_code});
  }

  // Client-device tokens issued one second apart, the last one newest.
  void add_devices(std::string_view tenant_id, int count) {
    for (int i = 0; i < count; ++i) {
      const std::string device = std::string(tenant_id) + "-device-" + std::to_string(i);
      store_->issue_tenant_device_token(tenant_id, device, device + "-token", count);
      // With a count of 3 the tokens are issued at T, T+1 and T+2, and the clock is left at T+3.
      clock_->advance_seconds(1);
    }
  }
  std::int64_t active_devices(std::string_view tenant_id) {
    // Counts unrevoked rows of every purpose, not just those add_devices made.
    return db_
        ->query_one(
            "SELECT COUNT(*) AS n FROM tenant_access_tokens WHERE tenant_id = ?1 "
            "AND revoked_at IS NULL",
            {tenant_id})
        ->integer("n");
  }

  std::int64_t available(std::string_view tenant_id) {
    const auto row = db_->query_one(
        "SELECT available_micros FROM credit_accounts WHERE tenant_id = ?1", {tenant_id});
    // A tenant without a credit account reads as 0, the same as one whose balance is zero.
    return row ? row->integer("available_micros") : 0;
  }
  std::int64_t entries(std::string_view tenant_id, std::string_view entry_type) {
    // COUNT(*) gives one row even when nothing matches, so the dereference holds and the answer is
    // 0.
    return db_
        ->query_one(
            "SELECT COUNT(*) AS n FROM credit_ledger WHERE tenant_id = ?1 AND entry_type = ?2",
            {tenant_id, entry_type})
        ->integer("n");
  }
  std::int64_t all_entries() {
    return db_->query_one("SELECT COUNT(*) AS n FROM credit_ledger")->integer("n");
  }
  std::int64_t order_events(std::string_view order_id) {
    return db_
        ->query_one("SELECT COUNT(*) AS n FROM billing_order_events WHERE order_id = ?1",
                    {order_id})
        ->integer("n");
  }
  // The metadata of the order's newest event.
  std::string last_event_metadata(std::string_view order_id) {
    // Ordered by rowid because events can share a second while the clock stands still. The order
    // needs at least one event, or there is no row to dereference.
    return db_
        ->query_one(
            "SELECT metadata_json FROM billing_order_events WHERE order_id = ?1 "
            "ORDER BY rowid DESC LIMIT 1",
            {order_id})
        ->text("metadata_json");
  }

  // One ledger entry through the ledger's own append, at a business time of
  // the test's choosing; the account's balance moves with it. Stands for
  // grants, spending and usage debits whose operations are not under test.
  void append_entry(std::string_view tenant_id, std::string_view entry_type, std::int64_t delta,
                    std::int64_t created_at, std::optional<std::string> request_id = std::nullopt,
                    std::optional<std::string> price_version_id = std::nullopt) {
    NewCreditEntry entry;
    // The counter makes each idempotency key distinct within a fixture ("test-entry-1",
    // "test-entry-2"), so no entry is taken for a repeat of an earlier one.
    const std::string n = std::to_string(++entry_counter_);
    entry.tenant_id = std::string(tenant_id);
    entry.idempotency_key = "test-entry-" + n;
    entry.entry_type = std::string(entry_type);
    entry.delta_available_micros = delta;
    entry.request_id = std::move(request_id);
    entry.price_version_id = std::move(price_version_id);
    entry.description = "entry " + n;
    entry.created_at = created_at;
    // An immediate transaction takes SQLite's write lock at its start, so no other connection
    // writes between the append's first read and the commit. The append gets now() separately from
    // entry.created_at, which may lie in the past.
    run_transaction(*db_, TxBegin::immediate,
                    [&](Connection& db) { append_credit_entry_db(db, random_, now(), entry); });
  }

  // A version effective and assigned from the start of time.
  void add_price(std::string_view price_version_id, std::string_view model_alias,
                 std::string_view source, bool assign = true) {
    // At these rates one input unit costs 1 micro and one output unit 2 micros, which keeps
    // expected charges easy to work out by hand.
    db_->execute(
        "INSERT INTO billing_price_versions (price_version_id, model_alias, currency, "
        "input_price_micros_per_million, output_price_micros_per_million, source, effective_at, "
        "created_at) VALUES (?1, ?2, 'CNY', 1000000, 2000000, ?3, 0, ?4)",
        {price_version_id, model_alias, source, now()});
    // Without the assignment the version exists but no alias points to it.
    if (assign) {
      db_->execute(
          "INSERT INTO billing_price_assignments (model_alias, active_price_version_id, "
          "activated_at, updated_at) VALUES (?1, ?2, 0, ?3)",
          {model_alias, price_version_id, now()});
    }
  }

  void add_audit_row(std::string_view tenant_id, std::string_view request_id,
                     const nlohmann::json& event, std::int64_t created_at) {
    const auto text = protocol::canonical_json_text(event);
    // The hash covers the request id and the text together, so one event stored under two request
    // ids gets two hashes. The model alias is taken from the event only if it is a string there;
    // otherwise an empty Value is bound.
    db_->execute(
        "INSERT INTO audit_events (request_id, tenant_id, event_hash, event_json, model_alias, "
        "created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
        {request_id, tenant_id, hash_secret(std::string(request_id) + text), text,
         event.contains("model_alias") && event["model_alias"].is_string()
             ? Value(event["model_alias"].get<std::string>())
             : Value(),
         created_at});
  }

 private:
  // Members are destroyed in reverse order, so db_ and the store are gone before the directory is.
  TempDir dir_;
  std::shared_ptr<testing::ManualClock> clock_;
  std::unique_ptr<RelayStore> store_;
  std::unique_ptr<Connection> db_;
  platform::SystemRandom random_;
  int entry_counter_ = 0;
};

// The text of the store error `body` raises, or "" when it raises none.
template <class F>
std::string error_text(F&& body) {
  try {
    body();
  } catch (const StoreError& e) {
    // Only StoreError is turned into text; an exception of another type passes through and fails
    // the test.
    return e.what();
  }
  return "";
}

}  // namespace tessaron::relay::store
