#pragma once

// What the store benchmarks share: console output plus the ratios between
// benchmarks of the same run (a figure is never read without the baseline
// it is measured against), a scratch directory and store options.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "relay/store/relay_store.hpp"

namespace tessaron::bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      const auto& name = run.run_name.function_name;
      // The median when there are repetitions, else the single run.
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        medians_[name] = run.GetAdjustedRealTime();
      } else if (run.run_type == Run::RT_Iteration && run.repetitions <= 1) {
        medians_[name] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // Prints "label: ratio" and, with a limit, whether it holds; false only
  // when a limit is broken.
  bool print_ratio(const std::string& measured, const std::string& baseline,
                   const std::string& label, std::optional<double> limit = std::nullopt) const {
    auto m = medians_.find(measured);
    auto b = medians_.find(baseline);
    if (m == medians_.end() || b == medians_.end() || b->second <= 0) return true;
    const double ratio = m->second / b->second;
    if (limit) {
      std::printf("%s: %.3fx (limit %.2fx) %s\n", label.c_str(), ratio, *limit,
                  ratio <= *limit ? "ok" : "EXCEEDED");
      return ratio <= *limit;
    }
    std::printf("%s: %.3fx\n", label.c_str(), ratio);
    return true;
  }

  // Prints a goal given as a figure of its own (in the benchmark's unit)
  // beside the ratios; false only when it is missed.
  bool print_below(const std::string& measured, const std::string& label, double limit) const {
    auto m = medians_.find(measured);
    if (m == medians_.end()) return true;
    std::printf("%s: %.1f (goal <= %.1f) %s\n", label.c_str(), m->second, limit,
                m->second <= limit ? "ok" : "EXCEEDED");
    return m->second <= limit;
  }

 private:
  std::map<std::string, double> medians_;
};

// A scratch directory for one benchmark run.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "relay-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The run's one scratch directory, removed at exit.
inline ScratchDir& scratch() {
  static ScratchDir dir;
  return dir;
}

inline relay::store::StoreOptions options_at(const std::filesystem::path& file) {
  relay::store::StoreOptions options;
  options.database_path = file;
  return options;
}

// `count` accounts "acct_0" … in one transaction, created a second apart,
// as an operator's account table grows.
inline void seed_accounts(relay::store::RelayStore& store, int count) {
  store.transaction(relay::store::TxBegin::immediate, [&](relay::store::Connection& db) {
    for (int i = 0; i < count; ++i) {
      db.execute(
          "INSERT INTO tenants (tenant_id, vendor_token_hash, upstream_model, "
          "max_tokens_per_request, daily_token_budget, status, created_at) "
          "VALUES (?1, 'digest', 'deepseek-v4-flash', 8000, 200000, 'active', ?2)",
          {"acct_" + std::to_string(i), static_cast<std::int64_t>(1'700'000'000 + i)});
    }
  });
}

// The audit document of one sealed chat call, as the chat road records it.
inline nlohmann::json chat_audit_document(const std::string& request_id) {
  return nlohmann::json{{"request_id", request_id},
                        {"model_alias", "secure-deepseek-v4-flash"},
                        {"request_ciphertext_hash", "ct"},
                        {"encrypted_response_hash", "er"},
                        {"gateway_key_id", "gk"},
                        {"upstream_credential_mode", "gateway_token_broker"},
                        {"upstream_receipt_status", "missing"},
                        {"token_usage", 10}};
}

// `rows` audit rows of the accounts "seed_0" to "seed_999" (which must
// exist), sealed in one batch and spread over the last day: the table of a
// busy relay.
inline void seed_sealed_audit_rows(relay::store::Connection& db, std::int64_t rows) {
  relay::store::run_transaction(
      db, relay::store::TxBegin::immediate, [&](relay::store::Connection& c) {
        c.execute(
            "INSERT INTO merkle_batches (root_hash, event_count, created_at) VALUES (?1, ?2, 1)",
            {std::string(64, '0'), rows});
        c.execute(
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?1) "
            "INSERT INTO audit_events (request_id, tenant_id, event_hash, event_json, model_alias, "
            "merkle_batch_id, merkle_proof_json, created_at) "
            "SELECT 'seed_req_' || i, 'seed_' || (i % 1000), printf('%064x', i), "
            "'{\"request_id\":\"seed_req_' || i || '\",\"token_usage_total\":1410}', "
            "'deepseek-v4-flash', 1, '[]', strftime('%s','now') - (i % 80000) FROM n",
            {rows});
      });
}

// `rows` audit rows of `tenant`'s own, spread over today's seconds up to
// `now` and sealed in one batch: the history of an account (a coding agent,
// say) that has called all day. Each document is of the size and shape the
// chat road writes, with its usage.
inline void seed_own_audit_rows(relay::store::Connection& db, std::string_view tenant,
                                std::int64_t rows, std::int64_t now) {
  const std::int64_t day_start = now - now % 86400;
  relay::store::run_transaction(
      db, relay::store::TxBegin::immediate, [&](relay::store::Connection& c) {
        c.execute(
            "INSERT INTO merkle_batches (root_hash, event_count, created_at) VALUES (?1, ?2, ?3)",
            {std::string(64, '0'), rows, now});
        const auto batch = c.last_insert_rowid();
        c.execute(
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?1) "
            "INSERT INTO audit_events (request_id, tenant_id, event_hash, event_json, model_alias, "
            "merkle_batch_id, merkle_proof_json, created_at) "
            "SELECT ?2 || '_own_' || i, ?2, printf('own%061x', i), "
            "'{\"audit_outcome\":null,\"client_tool\":\"codex\",\"model_alias\":"
            "\"deepseek-v4-flash\",\"request_ciphertext_hash\":\"' || "
            "substr(replace(hex(zeroblob(22)), '0', 'c'), 1, 43) || '\",\"request_id\":\"' || "
            "?2 || '_own_' || i || '\",\"request_padding\":\"' || "
            "substr(replace(hex(zeroblob(600)), '0', 'p'), 1, 1100) || "
            "'\",\"token_usage\":20,\"token_usage_completion\":8,\"token_usage_prompt\":12,"
            "\"token_usage_total\":20}', 'deepseek-v4-flash', ?3, '[]', "
            "?4 + (i % (?5 - ?4 + 1)) FROM n",
            {rows, tenant, batch, day_start, now});
      });
}

// Google Benchmark's flags with this program's defaults in front, so flags
// given on the command line still win.
inline std::vector<char*> with_default_flags(int argc, char** argv,
                                             std::vector<const char*> defaults) {
  std::vector<char*> args{argv[0]};
  for (const char* d : defaults) args.push_back(const_cast<char*>(d));
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  return args;
}

// A flag of this program's own, "<prefix>N", taken out of the arguments;
// the rest are left for Google Benchmark.
inline std::vector<char*> take_number_flag(int argc, char** argv, std::string_view prefix,
                                           std::int64_t& value) {
  std::vector<char*> rest{argv[0]};
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with(prefix)) {
      value = std::stoll(std::string(arg.substr(prefix.size())));
    } else {
      rest.push_back(argv[i]);
    }
  }
  return rest;
}

// "--seeded=N": the rows of the large file.
inline std::vector<char*> take_seeded_flag(int argc, char** argv, std::int64_t& seeded) {
  return take_number_flag(argc, argv, "--seeded=", seeded);
}

// Repeated, interleaved runs reported as aggregates: every program's ratios
// are read from medians.
inline std::vector<const char*> repeated_runs(const char* repetitions_flag) {
  return {repetitions_flag, "--benchmark_enable_random_interleaving=true",
          "--benchmark_report_aggregates_only=true"};
}

// Runs the registered benchmarks with this program's default flags, then
// `report(reporter)` prints the ratios and answers whether every limit
// held; the exit status is 1 when one did not.
template <class Report>
int run_benchmarks(int argc, char** argv, std::vector<const char*> defaults, Report&& report) {
  auto args = with_default_flags(argc, argv, std::move(defaults));
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const bool ok = report(static_cast<const RatioReporter&>(reporter));
  benchmark::Shutdown();
  return ok ? 0 : 1;
}

}  // namespace tessaron::bench
