/*
 * Drives the detection runner against a real store and a settable clock, with the network probe
 * replaced by a recording callback. A test configures schedules, starts a direct run, a run-now or
 * a scheduler pass, and then reads back the probe calls, schedule rows, history and audit events.
 * Schedules are guarded by a lease in the store: a run claims it before probing, and a second
 * claim fails until it is released or runs out. Due times and lease expiry follow the fixture
 * clock, so tests move that clock instead of waiting.
 */
#include "relay/services/model_detection/model_detection_runner.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "relay/services/common/errors.hpp"
#include "relay/services/model_detection/model_detection_probe.hpp"
#include "relay/services/tests/admin_fixture.hpp"
#include "relay/store/secrets.hpp"

namespace tessaron::relay::services {
namespace {

constexpr std::string_view kFlash = "deepseek-v4-flash";
constexpr std::string_view kPro = "deepseek-v4-pro";
constexpr std::string_view kGpt = "gpt-5.5";
constexpr std::string_view kSeedance = "seedance-2.0";

struct ProbeCall {
  std::string base_url;
  std::string api_key;
  std::string model;
  std::chrono::milliseconds timeout;
};

// Status, the usage dimension and the failure categories all follow `usage_ok`, so the result
// stays consistent: false gives "failed" with "usage_reporting" as the single category.
ModelDetectionResult scripted_result(std::string_view model, bool usage_ok = true) {
  ModelDetectionResult r;
  r.checked_at = "2027-01-15T08:00:00+00:00";
  r.requested_model = model;
  r.listed_model = std::string(model);
  r.returned_model = std::string(model);
  r.dimensions = {{"connectivity", "passed", "models_endpoint_reachable", "s"},
                  {"model_identity", "passed", "model_listed", "s"},
                  {"true_streaming", "passed", "native_sse_observed", "s"},
                  {"usage_reporting", usage_ok ? "passed" : "failed",
                   usage_ok ? "usage_complete" : "usage_incomplete", "s"}};
  r.status = usage_ok ? "passed" : "failed";
  if (!usage_ok) r.failure_categories = {"usage_reporting"};
  return r;
}

class ModelDetectionRunnerTest : public ::testing::Test, public AdminFixture {
 protected:
  ModelDetectionRunnerTest() { settings_.model_detection_scheduler_poll_seconds = 30; }

  // A runner whose probe records its calls and runs `on_probe` (which may
  // throw) before answering a passed result for the requested model.
  ModelDetectionRunner runner(const protocol::SecretBoxKey* key = nullptr) {
    // The callback captures the fixture, so a runner must not outlive it. Runners made by one test
    // share its store and clock, which lets a second runner with another key work on schedules the
    // first one wrote.
    return ModelDetectionRunner(
        store(), admin(), key ? *key : this->key(), settings_, transport_, clock(),
        [this](std::string_view base_url, std::string_view api_key, std::string_view model,
               std::chrono::milliseconds timeout, std::stop_token) {
          // Recorded before the hook runs, so a probe that throws is still counted and a hook sees
          // `calls_.size() == 1` during the first probe.
          calls_.push_back(
              {std::string(base_url), std::string(api_key), std::string(model), timeout});
          if (on_probe_) on_probe_(std::string(model));
          // `usage_ok_` is read at probe time, so a test may change it after the runner is made.
          return scripted_result(model, usage_ok_);
        });
  }

  // The URL and model carry outer blanks on purpose, to show that configuring trims them. The 15
  // minutes must match the offset used in `schedule`.
  AdminModelDetectionScheduleRequest schedule_request(std::optional<std::string> key,
                                                      bool enabled = true) {
    AdminModelDetectionScheduleRequest r;
    r.base_url = "  https://target.example/v1  ";
    r.api_key = std::move(key);
    r.model = " deepseek-v4-flash ";
    r.interval_minutes = 15;
    r.timeout_seconds = 12.5;
    r.enabled = enabled;
    return r;
  }

  // Schedules `code` so that it falls due `due_in` seconds from now.
  void schedule(ModelDetectionRunner& r, std::string_view code, std::int64_t due_in = 0,
                bool enabled = true) {
    const std::int64_t now = clock().unix_seconds();
    // A new schedule first falls due one interval after it is configured, so the clock is set back
    // by that interval first. With `due_in` -30 it is configured at now - 930 and falls due at now
    // - 930 + 900 = now - 30. A disabled schedule gets no due time at all.
    clock().set_unix_seconds(now + due_in - 15 * 60);
    r.configure_schedule(code, schedule_request("sk-target-key", enabled), {});
    clock().set_unix_seconds(now);
  }

  std::vector<std::string> probed_models() const {
    std::vector<std::string> out;
    for (const auto& call : calls_) out.push_back(call.model);
    return out;
  }

  settings::Settings settings_;
  std::vector<ProbeCall> calls_;
  std::function<void(const std::string&)> on_probe_;
  bool usage_ok_ = true;
};

TEST_F(ModelDetectionRunnerTest, DetectNowStoresTheResultWithItsEvent) {
  auto r = runner();
  const auto result =
      r.execute_model_detection(kFlash, " https://target.example/v1 ", " sk-key ",
                                "deepseek-v4-flash", 7.25, {"admin-api", "src"}, kDetectEventType);
  ASSERT_EQ(calls_.size(), 1u);
  // The probe sees the values exactly as given.
  EXPECT_EQ(calls_[0].base_url, " https://target.example/v1 ");
  EXPECT_EQ(calls_[0].api_key, " sk-key ");
  EXPECT_EQ(calls_[0].timeout, std::chrono::milliseconds(7250));

  const auto rows = store().model_detection_history(kFlash, 20);
  ASSERT_EQ(rows.size(), 1u);
  // The target hash is over the trimmed URL, the key hash over the key as
  // typed.
  EXPECT_EQ(rows[0].target_base_url_hash, store::hash_secret("https://target.example/v1"));
  EXPECT_EQ(rows[0].api_key_hash, store::hash_secret(" sk-key "));
  // The stored JSON is parsed back, which shows that the history row can be read again and agrees
  // with the result handed to the caller.
  EXPECT_EQ(parse_model_detection_result(rows[0].result.get())->status, result.status);

  const auto events = operator_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event_type, kDetectEventType);
  EXPECT_EQ(events[0].target_type, "marketplace_model");
  // Looks the event up by target type and model code, which proves it was filed under the code
  // that was probed.
  EXPECT_EQ(store().operator_audit_events("marketplace_model", std::string(kFlash), 10, 0).count,
            1);
  const auto& metadata = events[0].metadata.get();
  EXPECT_EQ(metadata.at("status"), "passed");
  EXPECT_EQ(metadata.at("api_key_hash"), store::hash_secret(" sk-key "));
  const std::string text = metadata.dump();
  // Searches the whole dump, so the raw key or the host would be found under any member. The event
  // may carry the key only as its hash.
  EXPECT_EQ(text.find("sk-key"), std::string::npos);
  EXPECT_EQ(text.find("target.example"), std::string::npos);
}

TEST_F(ModelDetectionRunnerTest, ScheduleConfigurationTreatsABlankKeyAsNone) {
  auto r = runner();
  struct Case {
    const char* name;
    std::optional<std::string> key;
  };
  // An absent key and one of blanks alone must act alike: both are refused while no key is stored,
  // and both keep the stored key later on.
  for (const Case& c : {Case{"absent", std::nullopt}, Case{"blanks", "        "}}) {
    SCOPED_TRACE(c.name);
    try {
      r.configure_schedule(kPro, schedule_request(c.key), {});
      ADD_FAILURE() << "a new schedule without a key was accepted";
    } catch (const BusinessError& e) {
      EXPECT_EQ(business_error_answer(e).status, 422);
      EXPECT_EQ(business_error_answer(e).detail, kApiKeyRequiredForNewSchedule);
    }
  }
  // A refused configuration leaves no row behind.
  EXPECT_FALSE(store().model_detection_schedule(kPro));

  r.configure_schedule(kPro, schedule_request("  sk-target-key  "), {});
  const auto first = *store().model_detection_schedule(kPro);
  // A schedule trims the key before hashing it, unlike a direct detection, which hashes the key as
  // typed.
  EXPECT_EQ(first.api_key_hash, store::hash_secret("sk-target-key"));
  EXPECT_EQ(first.target_base_url, "https://target.example/v1");
  EXPECT_EQ(first.requested_model, "deepseek-v4-flash");
  for (const Case& c : {Case{"absent", std::nullopt}, Case{"blanks", "        "}}) {
    SCOPED_TRACE(c.name);
    // Configuring again with `enabled` false pauses the schedule: the due time is cleared but the
    // key stays.
    const auto view = r.configure_schedule(kPro, schedule_request(c.key, false), {});
    EXPECT_TRUE(view.key_configured);
    EXPECT_FALSE(view.enabled);
    EXPECT_EQ(view.next_run_at, std::nullopt);
    const auto kept = *store().model_detection_schedule(kPro);
    // Equal ciphertext shows that the stored key was carried over as it was, not sealed anew.
    EXPECT_EQ(kept.api_key_ciphertext, first.api_key_ciphertext);
    EXPECT_EQ(kept.api_key_hash, first.api_key_hash);
  }
  // The kept key still opens: a run reaches the probe with it.
  r.run_schedule_now(kPro, {});
  // The last configuration paused the schedule, yet run-now still probes: pausing stops only the
  // scheduler pass.
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0].api_key, "sk-target-key");
  // The 12.5 seconds of the request reach the probe as 12500 ms, so the fraction is not cut off.
  EXPECT_EQ(calls_[0].timeout, std::chrono::milliseconds(12500));
}

TEST_F(ModelDetectionRunnerTest, ScheduleConfigurationRefusals) {
  auto r = runner();
  auto blank_url = schedule_request("sk-target-key");
  blank_url.base_url = "   ";
  auto blank_model = schedule_request("sk-target-key");
  blank_model.model = " ";
  // Blanks count as missing for either field, and both cases give the same answer.
  for (const auto& request : {blank_url, blank_model}) {
    try {
      r.configure_schedule(kFlash, request, {});
      ADD_FAILURE() << "accepted";
    } catch (const BusinessError& e) {
      EXPECT_EQ(business_error_answer(e).status, 422);
      EXPECT_EQ(business_error_answer(e).detail, kBaseUrlAndModelRequired);
    }
  }
  r.configure_schedule(kFlash, schedule_request("sk-target-key"), {});
  // Takes the lease straight from the store, as a run in progress would, for 300 seconds. ASSERT
  // because the refusal below means nothing unless the lease is held.
  ASSERT_TRUE(store().claim_model_detection_schedule_now(kFlash, clock().unix_seconds(), 300));
  try {
    r.configure_schedule(kFlash, schedule_request("sk-target-key"), {});
    ADD_FAILURE() << "replaced a leased schedule";
  } catch (const BusinessError& e) {
    EXPECT_EQ(business_error_answer(e).status, 409);
    EXPECT_EQ(business_error_answer(e).detail, kScheduleRunning);
  }
}

TEST_F(ModelDetectionRunnerTest, RunNowRefusesAWhileLeasedOrMissingSchedule) {
  auto r = runner();
  try {
    r.run_schedule_now(kFlash, {});
    ADD_FAILURE() << "ran a missing schedule";
  } catch (const BusinessError& e) {
    EXPECT_EQ(business_error_answer(e).status, 409);
    EXPECT_EQ(business_error_answer(e).detail, kScheduleNotConfigured);
  }
  // Due only in ten minutes, since run-now does not wait for the due time.
  schedule(r, kFlash, 600);
  std::optional<int> second_status;
  // The hook calls run-now again from inside the first run's probe, while that run holds the
  // lease. The inner call must be refused before it reaches the probe; otherwise the hook would
  // call itself over and over.
  on_probe_ = [&](const std::string&) {
    try {
      r.run_schedule_now(kFlash, {});
    } catch (const BusinessError& e) {
      second_status = business_error_answer(e).status;
      EXPECT_EQ(business_error_answer(e).detail, kScheduleAlreadyRunning);
    }
  };
  const auto out = r.run_schedule_now(kFlash, {});
  // The optional stays empty if the hook never ran or the inner call was accepted, so both cases
  // fail here.
  EXPECT_EQ(second_status, 409);
  EXPECT_EQ(calls_.size(), 1u);
  EXPECT_EQ(out.schedule.last_status, "passed");
  // Finishing the run records its status and gives the lease back.
  EXPECT_FALSE(out.schedule.running);
}

TEST_F(ModelDetectionRunnerTest, RunNowWithAKeyThatNoLongerOpensMarksTheSchedule) {
  auto r = runner();
  schedule(r, kFlash, 600);
  // The schedule was sealed with the fixture's key, so a runner holding a key derived from other
  // bytes can find the row but cannot open its credential.
  const auto other_key = protocol::derive_secretbox_key(protocol::Bytes(32, 0x77));
  auto rotated = runner(&other_key);
  std::vector<std::string> failures;
  try {
    // The callback gets the type of the underlying error, while the caller sees just the 503
    // business error.
    rotated.run_schedule_now(kFlash, {},
                             [&](const ManualRunFailure& f) { failures.push_back(f.error_type); });
    ADD_FAILURE() << "ran with a key that does not open";
  } catch (const BusinessError& e) {
    EXPECT_EQ(business_error_answer(e).status, 503);
    EXPECT_EQ(business_error_answer(e).detail, kScheduledCredentialUnavailable);
  }
  // The credential is opened before the probe, so a failure there sends nothing out.
  EXPECT_TRUE(calls_.empty());
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0], "tessaron::protocol::ValueError");
  const auto row = *store().model_detection_schedule(kFlash);
  EXPECT_EQ(row.last_status, "error");
  EXPECT_EQ(row.last_error_code, "credential_unavailable");
  // The lease is released on this path too; otherwise the schedule would stay blocked until the
  // lease ran out.
  EXPECT_EQ(row.lease_until, std::nullopt);
}

TEST_F(ModelDetectionRunnerTest, AUsageOnlyFailureIsTheScheduleErrorCode) {
  auto r = runner();
  schedule(r, kFlash, 600);
  // A completed detection that failed is not an exception: run-now returns normally and the
  // failure shows in the schedule's status and error code.
  usage_ok_ = false;
  const auto out = r.run_schedule_now(kFlash, {});
  EXPECT_EQ(out.schedule.last_status, "failed");
  EXPECT_EQ(out.schedule.last_error_code, "usage_reporting");
  EXPECT_EQ(operator_events().back().event_type, kRunNowEventType);
}

TEST_F(ModelDetectionRunnerTest, APassTakesThreeDueCodesByDueTimeThenCode) {
  auto r = runner();
  // Requested models name the codes, so the probe order shows the pass order.
  struct Due {
    std::string_view code;
    std::int64_t due_in;
  };
  // Configured out of due order, so the probe order cannot come from insertion. The two at -300
  // tie and go by code, "deepseek-v4-pro" before "gpt-5.5"; "seedance-2.0" at -100 takes the third
  // place, and "deepseek-v4-flash" at -50 waits for the next pass.
  for (const Due& d : {Due{kSeedance, -100}, Due{kGpt, -300}, Due{kPro, -300}, Due{kFlash, -50}}) {
    auto request = schedule_request("sk-target-key");
    request.model = std::string(d.code);
    const std::int64_t now = clock().unix_seconds();
    clock().set_unix_seconds(now + d.due_in - 15 * 60);
    r.configure_schedule(d.code, request, {});
    clock().set_unix_seconds(now);
  }
  // A paused schedule is never due.
  auto paused = schedule_request("sk-target-key", false);
  paused.model = "gpt-image-2";
  r.configure_schedule("gpt-image-2", paused, {});

  // A pass returns its failures, so empty means that each claimed run went through.
  EXPECT_TRUE(r.run_scheduler_pass().empty());
  EXPECT_EQ(probed_models(),
            (std::vector<std::string>{"deepseek-v4-pro", "gpt-5.5", "seedance-2.0"}));
  EXPECT_EQ(store().model_detection_schedule(kPro)->last_status, "passed");
  EXPECT_EQ(operator_events().back().event_type, kScheduledEventType);

  calls_.clear();
  // The three codes already run have moved on to later due times, which leaves the one that did
  // not fit into the first pass.
  EXPECT_TRUE(r.run_scheduler_pass().empty());
  EXPECT_EQ(probed_models(), (std::vector<std::string>{"deepseek-v4-flash"}));
  calls_.clear();
  // A year on, the four enabled schedules are due again. At three codes a pass, two passes reach
  // all of them, and the paused one must still be absent.
  clock().advance_seconds(365 * 24 * 3600);
  r.run_scheduler_pass();
  r.run_scheduler_pass();
  for (const auto& model : probed_models()) EXPECT_NE(model, "gpt-image-2");
}

TEST_F(ModelDetectionRunnerTest, APassSkipsALostClaimAndSurvivesAThrow) {
  auto r = runner();
  schedule(r, kFlash, -30);
  schedule(r, kPro, -20);
  schedule(r, kGpt, -10);
  on_probe_ = [&](const std::string&) {
    if (calls_.size() == 1) {
      // Another relay takes the last code while this one works on the first.
      EXPECT_TRUE(store().claim_model_detection_schedule_now(kGpt, clock().unix_seconds(), 300));
      throw std::runtime_error("probe blew up");
    }
  };
  const auto failures = r.run_scheduler_pass();
  // One failure, from the throw. A claim lost to another holder is skipped and not reported.
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].catalog_model_code, kFlash);
  EXPECT_EQ(failures[0].error_type, "std::runtime_error");
  EXPECT_EQ(calls_.size(), 2u);  // flash threw, pro ran, gpt was taken
  const auto flash = *store().model_detection_schedule(kFlash);
  EXPECT_EQ(flash.last_status, "error");
  // The thrown error's type goes to the caller in the failure list, while the row gets a fixed
  // error code.
  EXPECT_EQ(flash.last_error_code, "scheduler_execution_error");
  EXPECT_EQ(store().model_detection_schedule(kPro)->last_status, "passed");
  // The other holder has the lease and has recorded nothing, so this pass must leave the row's
  // status untouched.
  EXPECT_EQ(store().model_detection_schedule(kGpt)->last_status, std::nullopt);
}

TEST_F(ModelDetectionRunnerTest, AProbeOutlastingTheLeaseLetsTheCodeBeClaimedAgain) {
  auto r = runner();
  schedule(r, kFlash, -1);
  std::optional<bool> reclaimed;
  on_probe_ = [&](const std::string&) {
    // The pass took its lease when it claimed the code, and the clock moves only here. After 299
    // seconds a new claim still fails; after 299 + 2 = 301 it succeeds, although the first probe
    // has not returned.
    clock().advance_seconds(299);
    EXPECT_FALSE(store().claim_model_detection_schedule_now(kFlash, clock().unix_seconds(), 300));
    clock().advance_seconds(2);
    reclaimed =
        store().claim_model_detection_schedule_now(kFlash, clock().unix_seconds(), 300).has_value();
  };
  r.run_scheduler_pass();
  EXPECT_EQ(reclaimed, true);
}

TEST_F(ModelDetectionRunnerTest, ACancelledProbeEndsThePassAtOnce) {
  auto r = runner();
  schedule(r, kFlash, -30);
  schedule(r, kPro, -20);
  on_probe_ = [](const std::string&) { throw ModelDetectionCancelled(); };
  // Cancellation leaves the pass, unlike an ordinary exception, which is recorded before the next
  // code runs. The second due schedule is therefore not probed.
  EXPECT_THROW(r.run_scheduler_pass(), ModelDetectionCancelled);
  EXPECT_EQ(calls_.size(), 1u);
  // Nothing was recorded: the lease lapses by itself.
  EXPECT_EQ(store().model_detection_schedule(kFlash)->last_status, std::nullopt);
  EXPECT_TRUE(store().model_detection_history(kFlash, 20).empty());

  std::stop_source stop;
  stop.request_stop();
  calls_.clear();
  on_probe_ = nullptr;
  // Moves past the lease left by the cancelled run. Both schedules can now be claimed, so the
  // empty call list below is due to the stop request and not to a held lease.
  clock().advance_seconds(301);
  EXPECT_THROW(r.run_scheduler_pass(stop.get_token()), ModelDetectionCancelled);
  EXPECT_TRUE(calls_.empty());
}

TEST_F(ModelDetectionRunnerTest, HistoryMarksItemsOfAnOlderTarget) {
  auto r = runner();
  for (int i = 0; i < 3; ++i) {
    r.execute_model_detection(kFlash, "https://old.example/v1", "sk-old-key", "deepseek-v4-flash",
                              30, {}, kDetectEventType);
    clock().advance_seconds(60);
  }
  // With three old and four new rows stored, a window of six drops the oldest. Items 0 to 3 are
  // then the new target and items 4 and 5 the old one, newest first.
  for (int i = 0; i < 4; ++i) {
    clock().advance_seconds(60);
    r.execute_model_detection(kFlash, "https://new.example/v1", "sk-new-key", "deepseek-v4-flash",
                              30, {}, kDetectEventType);
  }
  const auto history = r.detection_history(kFlash, 6);
  EXPECT_EQ(history.summary.window_size, 6);
  // Six newest rows: four of the new target, two of the old one.
  ASSERT_EQ(history.items.size(), 6u);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_TRUE(history.items[i].same_target_as_latest) << i;
  EXPECT_FALSE(history.items[4].same_target_as_latest);
  EXPECT_FALSE(history.items[5].same_target_as_latest);
  EXPECT_GT(history.items[0].id, history.items[1].id);
  // The summary counts only the rows that share the newest row's target, 4 of the 6 in the window.
  EXPECT_EQ(history.summary.sample_count, 4);
}

TEST_F(ModelDetectionRunnerTest, GatheredEvidenceFeedsThePublicCatalogue) {
  auto r = runner();
  r.execute_model_detection(kFlash, "https://target.example/v1", "sk-key", "deepseek-v4-flash", 30,
                            {}, kDetectEventType);
  const ModelEvidence evidence = r.public_model_evidence();
  // All three parts are dereferenced below, so the test ends here if one is missing.
  ASSERT_TRUE(evidence.results && evidence.histories && evidence.freshness);
  EXPECT_EQ(evidence.results->size(), 1u);
  // One detection gives one result but seven histories and freshness entries, so these also cover
  // codes that were never probed.
  EXPECT_EQ(evidence.histories->size(), 7u);
  EXPECT_EQ(evidence.freshness->size(), 7u);
  const auto entry = public_model_detail(kFlash, "en-US", evidence);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->status, "passed");
  EXPECT_EQ(entry->availability.status, "available");
  EXPECT_EQ(entry->detection.history.sample_count, 1);
  // A code without a result still has a public entry, and its detection reads "pending".
  EXPECT_EQ(public_model_detail(kPro, "en-US", evidence)->detection.status, "pending");
}

}  // namespace
}  // namespace tessaron::relay::services
