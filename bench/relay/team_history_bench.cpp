// The checks that run before every chat call and the two history views,
// each against what it must not grow with or the bare read beneath it, in
// the same run:
//   - has_daily_token_budget and team_monthly_budget_violation (a team of
//     ten, one member on a project) on a file of 10^3 and one of 10^6 audit
//     rows, the team's own rows the same in both: the large file may cost
//     at most 1.3 times the small one;
//   - a page of 50 portal call items and the team's month summary on the
//     large file, against one plain indexed SELECT of the same rows.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bench/relay/store_bench_support.hpp"
#include "protocol/api/team_records.hpp"
#include "protocol/json_text.hpp"
#include "relay/store/account_history.hpp"
#include "relay/store/portal.hpp"
#include "relay/store/relay_store.hpp"
#include "relay/store/secrets.hpp"
#include "test_support/manual_clock.hpp"

namespace tessaron::relay::store {
namespace {

using bench::scratch;

// The four time values belong together: kNow is noon on the day that begins at kDayStart, in the
// month that begins at kMarchStart. Moving one without the others would put the seeded calls
// outside the day or month being checked.
constexpr std::int64_t kMarchStart = 1'772'323'200;  // 2026-03-01T00:00:00Z
constexpr std::int64_t kNow = 1'773'576'000;         // 2026-03-15T12:00:00Z
constexpr std::int64_t kDayStart = 1'773'532'800;    // 2026-03-15T00:00:00Z
// Counts member 0 too, the team's owner and the account whose budgets are checked.
constexpr int kMembers = 10;
constexpr int kCallerEvents = 100;  // the checked account's calls, all today
constexpr int kMemberEvents = 20;   // each other member's calls this month
constexpr int kOtherTenants = 1'000;

std::string member_tenant(int i) { return "acct_m" + std::to_string(i); }

// The clock is shared with the store's options, so setting it here later also moves the time the
// open store sees.
struct BenchStore {
  std::shared_ptr<testing::ManualClock> clock;
  std::unique_ptr<RelayStore> store;
  std::filesystem::path file;
  std::string team_id;
};

// Writes the team's 100 + 9 * 20 = 280 rows first, then fills up to `rows` with other tenants'
// calls: 720 in the small file, 999,720 in the large one. A `rows` below 280 would still give 280.
// One transaction spares a commit per row.
void insert_events(Connection& db, std::int64_t rows) {
  run_transaction(db, TxBegin::immediate, [&](Connection& c) {
    std::int64_t n = 0;
    // `n` numbers the request ids across all tenants and also counts the rows written, which is
    // what ends the filling loop below.
    const auto add = [&](const std::string& tenant, std::int64_t at) {
      const std::string id = "req_" + std::to_string(n++);
      const nlohmann::json event = {{"request_id", id},
                                    {"token_usage", 10},
                                    {"token_usage_total", 12},
                                    {"token_usage_prompt", 8},
                                    {"token_usage_completion", 4},
                                    {"model_alias", "m"},
                                    {"client_tool", "codex"},
                                    {"latency_ms", 300},
                                    {"encrypted_response_hash", "rs"}};
      c.execute(
          "INSERT INTO audit_events (request_id, tenant_id, event_hash, event_json, "
          "model_alias, created_at) VALUES (?1, ?2, ?3, ?4, 'm', ?5)",
          {id, tenant, hash_secret(id), protocol::canonical_json_text(event), at});
    };
    // One call a minute from midnight, the last at 01:39, so all of them lie before kNow and count
    // for both the day and the month.
    for (int i = 0; i < kCallerEvents; ++i) add(member_tenant(0), kDayStart + 60 * i);
    for (int m = 1; m < kMembers; ++m) {
      // Hourly from 01:00 to 20:00 on 1 March: inside the month but not today, so these rows
      // matter to the team's month only.
      for (int i = 0; i < kMemberEvents; ++i) add(member_tenant(m), kMarchStart + 3'600 * (i + 1));
    }
    // Everyone else's calls over the past year, the checked accounts' time
    // range included.
    while (n < rows) {
      // The step 7919 shares no factor with the 31,536,000 seconds of a year, so the times scatter
      // without repeating and none lies after kNow. For n = 280 the offset is 2,217,320 s, about
      // 25.7 days back, for "acct_o280".
      add("acct_o" + std::to_string(n % kOtherTenants), kNow - (n * 7919) % 31'536'000);
    }
  });
}

// Builds the team through the store's own operations, then adds the audit rows with plain SQL. The
// clock stands at one minute into March during the setup, ahead of the team's first call at 01:00,
// and moves to kNow only once the rows are in.
BenchStore make_store(const std::string& name, std::int64_t rows) {
  BenchStore b;
  b.clock = std::make_shared<testing::ManualClock>(kMarchStart + 60);
  b.file = scratch().path() / (name + ".sqlite3");
  auto options = bench::options_at(b.file);
  options.clock = b.clock;
  b.store = std::make_unique<RelayStore>(options);
  auto& s = *b.store;
  std::vector<std::int64_t> portal(kMembers);
  for (int i = 0; i < kMembers; ++i) {
    s.bootstrap_tenant(member_tenant(i), "token-" + std::to_string(i), "m");
    portal[i] = s.create_portal_account("user", "m" + std::to_string(i) + "@example.com",
                                        "password-bench", "Member", std::nullopt, member_tenant(i))
                    .id;
  }
  // The limit of 10^9, here and on the project, is far above the team's seeded usage, at most 280
  // * 12 = 3,360 tokens.
  b.team_id = s.create_team_workspace(portal[0], member_tenant(0), "Bench", 1'000'000'000).team_id;
  for (int i = 1; i < kMembers; ++i) {
    // The same digest goes into the invitation and its acceptance.
    const std::string phone = hash_secret("phone-" + std::to_string(i));
    const auto invite = s.create_team_invitation(b.team_id, portal[0], phone, "h", "member");
    s.accept_team_invitation(invite.invite_id, portal[i], member_tenant(i), phone);
  }
  s.create_team_project(b.team_id, portal[0], "Alpha", 1'000'000'000);
  const auto project = s.team_projects(b.team_id, portal[0]).at(0).project_id;
  // Relies on the owner being first in the member list; at this point the team already has all ten
  // members.
  const auto owner_member = s.team_workspace_for_account(portal[0])->members.at(0).member_id;
  s.assign_team_project_member(b.team_id, project, owner_member, portal[0]);
  auto db = Connection::open(b.file);
  insert_events(*db, rows);
  b.clock->set_unix_seconds(kNow);
  return b;
}

// Built on first use and kept until exit. Since scratch() is first called no later than during
// this build, its directory is destroyed after the store, which therefore closes before its file
// is removed.
BenchStore& small_store() {
  static BenchStore b = make_store("small", 1'000);
  return b;
}
BenchStore& large_store() {
  static BenchStore b = make_store("large", 1'000'000);
  return b;
}

// Shared by both sizes, so the pair differs only in the file it reads.
void daily_budget(benchmark::State& state, BenchStore& b) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(b.store->has_daily_token_budget(member_tenant(0), 1'000));
  }
}
void BM_DailyBudgetSmall(benchmark::State& state) { daily_budget(state, small_store()); }
void BM_DailyBudgetLarge(benchmark::State& state) { daily_budget(state, large_store()); }

void team_violation(benchmark::State& state, BenchStore& b) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(b.store->team_monthly_budget_violation(member_tenant(0), 1'000));
  }
}
void BM_TeamViolationSmall(benchmark::State& state) { team_violation(state, small_store()); }
void BM_TeamViolationLarge(benchmark::State& state) { team_violation(state, large_store()); }

void BM_CallItemsPage(benchmark::State& state) {
  auto& b = large_store();
  for (auto _ : state) {
    benchmark::DoNotOptimize(b.store->portal_user_call_items(member_tenant(0), 50));
  }
}
// The lower bound is the smallest 64-bit integer, so it excludes no row while the query keeps its
// time range. The account has 100 rows, enough to fill the page of 50.
void BM_CallItemsBareSelect(benchmark::State& state) {
  auto db = Connection::open(large_store().file);
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        db->query("SELECT request_id, event_json, event_hash, merkle_proof_json, created_at "
                  "FROM audit_events WHERE tenant_id = ?1 AND created_at >= ?2 "
                  "ORDER BY created_at DESC, request_id DESC LIMIT 50",
                  {member_tenant(0), std::numeric_limits<std::int64_t>::min()}));
  }
}

void BM_TeamSummary(benchmark::State& state) {
  auto& b = large_store();
  for (auto _ : state) benchmark::DoNotOptimize(b.store->team_audit_summary(b.team_id));
}
// One query per member, together returning the team's 280 rows of the month, with the event JSON
// fetched but not parsed.
void BM_TeamSummaryBareSelect(benchmark::State& state) {
  auto db = Connection::open(large_store().file);
  for (auto _ : state) {
    for (int m = 0; m < kMembers; ++m) {
      benchmark::DoNotOptimize(
          db->query("SELECT request_id, event_json, created_at FROM audit_events "
                    "WHERE tenant_id = ?1 AND created_at >= ?2",
                    {member_tenant(m), kMarchStart}));
    }
  }
}

// main looks the results up by these function names. A name that no longer matches makes
// print_ratio return true without printing, so a rename must be made in both places.
BENCHMARK(BM_DailyBudgetSmall);
BENCHMARK(BM_DailyBudgetLarge);
BENCHMARK(BM_TeamViolationSmall);
BENCHMARK(BM_TeamViolationLarge);
BENCHMARK(BM_CallItemsPage);
BENCHMARK(BM_CallItemsBareSelect);
BENCHMARK(BM_TeamSummary);
BENCHMARK(BM_TeamSummaryBareSelect);

}  // namespace
}  // namespace tessaron::relay::store

int main(int argc, char** argv) {
  // Both files exist before any timing starts.
  tessaron::relay::store::small_store();
  tessaron::relay::store::large_store();
  return tessaron::bench::run_benchmarks(
      argc, argv, {"--benchmark_repetitions=5", "--benchmark_report_aggregates_only=true"},
      [](const tessaron::bench::RatioReporter& r) {
        // Medians of 10 and 14 would give 1.4, break the limit of 1.3 and make the exit status 1.
        bool ok = r.print_ratio("BM_DailyBudgetLarge", "BM_DailyBudgetSmall",
                                "daily budget check, 10^6 vs 10^3 audit rows", 1.3);
        // The call stands before `&& ok` so that this ratio is printed even when the first one
        // broke its limit.
        ok = r.print_ratio("BM_TeamViolationLarge", "BM_TeamViolationSmall",
                           "team budget check (10 members), 10^6 vs 10^3 audit rows", 1.3) &&
             ok;
        // Without a limit these two ratios are only printed and cannot change the exit status.
        r.print_ratio("BM_CallItemsPage", "BM_CallItemsBareSelect",
                      "portal call items page of 50 vs bare indexed SELECT, 10^6 rows");
        r.print_ratio("BM_TeamSummary", "BM_TeamSummaryBareSelect",
                      "team audit summary vs bare indexed SELECT, 10^6 rows");
        return ok;
      });
}
