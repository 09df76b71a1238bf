/*
 * Runs the admin model detection routes and the scheduler behind them against a scripted upstream,
 * then reads the answers, history, schedule rows, audit events and warnings. A passing probe makes
 * two upstream requests, the model list and then a streamed completion, so a test sets the list
 * and pushes one stream per probe. The fixture keeps the relay's own scheduler off, and tests that
 * need it start the loop or a pass themselves. Two requests seen by the fake mean that a probe has
 * reached its stream, which is how the tests catch one midway. Across the tests, the target's key
 * must not turn up in the answers or audit metadata.
 */
#include "relay/http/model_detection_routes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "relay/http/background_task.hpp"
#include "relay/http/tests/relay_test_app.hpp"
#include "relay/store/secrets.hpp"
#include "test_support/eventually.hpp"
#include "test_support/fake_upstream.hpp"
#include "test_support/host_map_transport.hpp"

namespace tessaron::relay::http::model_detection_routes_test {
namespace {

using nlohmann::json;
using tessaron::testing::eventually;
using tessaron::testing::FakeUpstream;
using testing::RelayTestApp;
using testing::RelayTestAppOptions;

const std::string kAdminToken(32, 'd');
constexpr const char* kModels = R"({"data":[{"id":"deepseek-v4-flash"}]})";
const std::string kBase = "/v1/admin/marketplace/models/";

// One server-sent event: the empty line after the data line is what ends it.
std::string chunk(const std::string& payload) { return "data: " + payload + "\n\n"; }

// Builds the reply of a healthy model: a content delta, an optional usage block, and the end
// marker. Without the usage block the text still arrives, but detection fails with
// usage_reporting.
FakeUpstream::Reply good_stream(bool with_usage = true) {
  FakeUpstream::Reply reply;
  reply.content_type = "text/event-stream";
  std::vector<std::string> blocks = {
      chunk(R"({"model":"deepseek-v4-flash","choices":[{"delta":{"content":"OK"}}]})")};
  if (with_usage) {
    blocks.push_back(chunk(
        R"({"model":"deepseek-v4-flash","choices":[],"usage":{"prompt_tokens":12,"completion_tokens":1}})"));
  }
  blocks.push_back("data: [DONE]\n\n");
  reply.blocks = std::move(blocks);
  return reply;
}

// Collects the messages in the order they were logged, so callers can rely on position. A message
// field that did not hold a string would make std::get throw.
std::vector<std::string> warnings(const RelayTestApp& app) {
  std::vector<std::string> out;
  for (const auto& record : app.server_records()) {
    if (record.level != platform::LogLevel::warning) continue;
    for (const auto& f : record.fields) {
      if (f.key == "message") out.push_back(std::get<std::string>(f.value));
    }
  }
  return out;
}

class ModelDetectionRoutesTest : public ::testing::Test {
 protected:
  // The probe goes out https-only under the address policy: the fake stands
  // behind a public https name the transport maps to loopback.
  RelayTestAppOptions options() {
    RelayTestAppOptions o;
    o.env["RELAY_ADMIN_TOKEN"] = kAdminToken;
    // A background pass could claim a schedule or take a pushed reply before the test does, so the
    // automatic scheduler stays off here.
    o.env["RELAY_MODEL_DETECTION_SCHEDULER_ENABLED"] = "false";
    auto transport = std::make_shared<tessaron::testing::HostMapTransport>();
    // Requests for the public name reach the fake's port, so a test can use an ordinary https URL
    // as its target.
    transport->map("api.provider.test", fake_.port());
    o.transport = transport;
    return o;
  }
  static std::string target() { return "https://api.provider.test/v1"; }

  // The path begins with the catalog model code, since the common prefix is added here together
  // with the admin token.
  platform::HttpAnswer call(const std::string& method, const std::string& path,
                            const std::string& body = {}) {
    return app_.call(
        method, kBase + path,
        {{"Authorization", "Bearer " + kAdminToken}, {"Content-Type", "application/json"}}, body);
  }

  std::string detect_body(const std::string& key = "sk-target-key") {
    return json{{"base_url", target()},
                {"api_key", key},
                {"model", "deepseek-v4-flash"},
                {"timeout_seconds", 5}}
        .dump();
  }
  // Leaving the key out is different from sending a blank one: without it the api_key field is
  // absent, which asks to keep the stored key. The spaces around the URL check that it is trimmed,
  // because the view must show target() exactly.
  std::string schedule_body(std::optional<std::string> key, bool enabled = true) {
    json body{{"base_url", " " + target() + " "},
              {"model", "deepseek-v4-flash"},
              {"interval_minutes", 15},
              {"timeout_seconds", 5},
              {"enabled", enabled}};
    if (key) body["api_key"] = *key;
    return body.dump();
  }

  // This member must stay above app_: options() reads its port while app_ is being built, and
  // members are destroyed in reverse, so the app goes before its upstream.
  FakeUpstream fake_;
  RelayTestApp app_{options()};
};

TEST_F(ModelDetectionRoutesTest, RefusalsCarryTheirStatusAndText) {
  // This row is claimed at once, so its lease is held for the two "while leased" cases further
  // down. They are refused because of the lease, before the stored key matters.
  app_.store().upsert_model_detection_schedule(
      "gpt-5.5", {target(), "h", "m", "bm90LWEtYm94", "bm90LWEtbm9uY2U", "k", 15, 5, "active"});
  ASSERT_TRUE(app_.store().claim_model_detection_schedule_now("gpt-5.5"));
  struct Case {
    const char* name;
    std::string method, path, body;
    int status;
    std::optional<std::string> detail;  // none: a schema refusal
  };
  // A code outside the catalog. Every route must refuse it, whatever the rest of the request
  // holds.
  const std::string foreign = "deepseek-chat/";
  const Case cases[] = {
      {"detect, foreign code", "POST", foreign + "detect", detect_body(), 404,
       "catalog model not found"},
      {"code compared exactly", "POST", "DeepSeek-V4-Flash/detect", detect_body(), 404,
       "catalog model not found"},
      {"history, foreign code", "GET", foreign + "detection-history", "", 404,
       "catalog model not found"},
      {"schedule, foreign code", "GET", foreign + "detection-schedule", "", 404,
       "catalog model not found"},
      {"put, foreign code", "PUT", foreign + "detection-schedule", schedule_body("sk-target-key"),
       404, "catalog model not found"},
      {"run, foreign code", "POST", foreign + "detection-schedule/run", "", 404,
       "catalog model not found"},
      {"key too short", "POST", "deepseek-v4-flash/detect", detect_body("sk-1234"), 422,
       std::nullopt},
      {"limit 0", "GET", "deepseek-v4-flash/detection-history?limit=0", "", 422, std::nullopt},
      {"limit 21", "GET", "deepseek-v4-flash/detection-history?limit=21", "", 422, std::nullopt},
      {"blank base url", "PUT", "deepseek-v4-flash/detection-schedule",
       R"({"base_url":"   ","model":"m","api_key":"sk-target-key"})", 422,
       "base_url and model are required"},
      {"new schedule without key", "PUT", "deepseek-v4-flash/detection-schedule",
       schedule_body(std::nullopt), 422, "api_key is required for a new schedule"},
      {"new schedule with a blank key", "PUT", "deepseek-v4-flash/detection-schedule",
       schedule_body("          "), 422, "api_key is required for a new schedule"},
      {"run unconfigured", "POST", "deepseek-v4-flash/detection-schedule/run", "", 409,
       "model detection schedule is not configured"},
      {"put while leased", "PUT", "gpt-5.5/detection-schedule", schedule_body("sk-target-key"), 409,
       "model detection schedule is running"},
      {"run while leased", "POST", "gpt-5.5/detection-schedule/run", "", 409,
       "model detection schedule is already running"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = call(c.method, c.path, c.body);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    // A refusal by the route has one fixed text, compared as the whole body. A schema refusal has
    // a list under detail, and only that shape is checked.
    if (c.detail) {
      EXPECT_EQ(answer.body, (json{{"detail", *c.detail}}.dump()));
    } else {
      EXPECT_TRUE(json::parse(answer.body).at("detail").is_array()) << answer.body;
    }
  }
  // None of the refused requests may have caused a probe.
  EXPECT_TRUE(fake_.received().empty());
}

// A failed detection is still a completed request: the route answers 200 and puts the verdict in
// the result. Both outcomes must leave a history row and an audit event.
TEST_F(ModelDetectionRoutesTest, DetectNowStoresAPassAndAFailureAlike) {
  fake_.set_models(kModels);
  fake_.push(good_stream());
  auto answer = call("POST", "deepseek-v4-flash/detect", detect_body());
  ASSERT_EQ(answer.status, 200) << answer.body;
  auto body = json::parse(answer.body);
  EXPECT_EQ(body.at("catalog_model_code"), "deepseek-v4-flash");
  EXPECT_EQ(body.at("result").at("status"), "passed");
  EXPECT_EQ(answer.body.find("sk-target-key"), std::string::npos);

  // The model list now answers 500 and no stream is pushed, so the first dimension to report is
  // the HTTP status.
  fake_.set_models("{}", 500);
  answer = call("POST", "deepseek-v4-flash/detect", detect_body());
  ASSERT_EQ(answer.status, 200) << answer.body;
  body = json::parse(answer.body);
  EXPECT_EQ(body.at("result").at("status"), "failed");
  EXPECT_EQ(body.at("result").at("dimensions").at(0).at("code"), "http_status");

  const auto rows = app_.store().model_detection_history("deepseek-v4-flash", 20);
  ASSERT_EQ(rows.size(), 2u);
  // History comes newest first, so the passing run, which was made first, is at index 1.
  EXPECT_EQ(rows[1].status, "passed");
  // The row identifies the key by its hash, so runs can be matched to a target without storing the
  // key.
  EXPECT_EQ(rows[1].api_key_hash, store::hash_secret("sk-target-key"));
  const auto events = app_.store().operator_audit_events("marketplace_model",
                                                         std::string("deepseek-v4-flash"), 10, 0);
  ASSERT_EQ(events.count, 2);
  for (const auto& event : events.items) {
    EXPECT_EQ(event.event_type, "marketplace_model_detected");
    // Searching the dumped text covers nested fields too, wherever the key or the loopback address
    // might have ended up.
    const std::string metadata = event.metadata.get().dump();
    EXPECT_EQ(metadata.find("sk-target-key"), std::string::npos);
    EXPECT_EQ(metadata.find("127.0.0.1"), std::string::npos);
  }
}

TEST_F(ModelDetectionRoutesTest, ScheduleKeepsItsKeyAndPausesWithoutANextRun) {
  auto answer = call("GET", "deepseek-v4-flash/detection-schedule");
  ASSERT_EQ(answer.status, 200);
  EXPECT_EQ(json::parse(answer.body).at("configured"), false);

  answer = call("PUT", "deepseek-v4-flash/detection-schedule", schedule_body("sk-target-key"));
  ASSERT_EQ(answer.status, 200) << answer.body;
  auto view = json::parse(answer.body);
  EXPECT_EQ(view.at("format"), "tessaron-admin-model-detection-schedule-v1");
  EXPECT_EQ(view.at("base_url"), target());
  // The first run is due one interval after saving: 15 minutes is 900 seconds on the app's clock,
  // not the real one.
  EXPECT_EQ(view.at("next_run_at"), app_.clock().unix_seconds() + 15 * 60);
  EXPECT_EQ(view.at("key_configured"), true);
  EXPECT_EQ(answer.body.find("sk-target-key"), std::string::npos);

  // No key is sent this time. The schedule exists, so this is accepted and the stored key stays,
  // where a new schedule would be refused with 422.
  answer = call("PUT", "deepseek-v4-flash/detection-schedule",
                schedule_body(std::nullopt, /*enabled=*/false));
  ASSERT_EQ(answer.status, 200) << answer.body;
  view = json::parse(answer.body);
  EXPECT_EQ(view.at("enabled"), false);
  EXPECT_EQ(view.at("key_configured"), true);
  EXPECT_TRUE(view.at("next_run_at").is_null());
  // A later read must equal what the PUT answered, so the view shows what was stored and not an
  // echo of the request.
  EXPECT_EQ(json::parse(call("GET", "deepseek-v4-flash/detection-schedule").body), view);

  // A paused schedule still runs once when asked, with the kept key.
  fake_.set_models(kModels);
  fake_.push(good_stream(/*with_usage=*/false));
  answer = call("POST", "deepseek-v4-flash/detection-schedule/run");
  ASSERT_EQ(answer.status, 200) << answer.body;
  const auto run = json::parse(answer.body);
  // The stream lacks its usage block, so the run fails for a known reason. Running by hand records
  // that status but must not give the paused schedule a next run.
  EXPECT_EQ(run.at("schedule").at("last_status"), "failed");
  EXPECT_EQ(run.at("schedule").at("last_error_code"), "usage_reporting");
  EXPECT_TRUE(run.at("schedule").at("next_run_at").is_null());
  // The bearer value shows that the key saved by the first PUT was sealed, kept through the
  // second, and opened again for the probe.
  EXPECT_EQ(fake_.received().front().headers.get("authorization"), "Bearer sk-target-key");
}

// The first run is held open in the middle of its stream while a second is asked for. The lease
// taken by the first must turn the second away without disturbing it.
TEST_F(ModelDetectionRoutesTest, RunNowTwiceAtOnceAnswersOne409) {
  ASSERT_EQ(
      call("PUT", "deepseek-v4-flash/detection-schedule", schedule_body("sk-target-key")).status,
      200);
  fake_.set_models(kModels);
  FakeUpstream::Reply held = good_stream();
  // The reply stays open until release() is called, which keeps the first run, and so its lease,
  // alive for as long as the test needs.
  held.hang = true;
  fake_.push(held);
  platform::HttpAnswer first;
  std::thread runner([&] { first = call("POST", "deepseek-v4-flash/detection-schedule/run"); });
  // Waiting for the second upstream request makes sure the first run owns the lease before the
  // other call is made. This is an EXPECT because returning here with the thread still joinable
  // would end the whole process.
  EXPECT_TRUE(eventually([&] { return fake_.received().size() >= 2; }));
  const auto second = call("POST", "deepseek-v4-flash/detection-schedule/run");
  // The release has to come before the join, or the join would wait on a probe that is itself
  // waiting for the rest of its stream.
  fake_.release();
  runner.join();
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.body, R"({"detail":"model detection schedule is already running"})");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(json::parse(first.body).at("result").at("status"), "passed");
}

TEST_F(ModelDetectionRoutesTest, RunNowWithAnUnopenableKeyAnswers503AndWarns) {
  // A sealed key that does not open under the relay's key, as after the key
  // changed.
  app_.store().upsert_model_detection_schedule("deepseek-v4-flash",
                                               {target(), "h", "deepseek-v4-flash", "bm90LWEtYm94",
                                                "bm90LWEtbm9uY2UtYXQtYWxs", "k", 15, 5, "active"});
  const auto answer = call("POST", "deepseek-v4-flash/detection-schedule/run");
  EXPECT_EQ(answer.status, 503);
  EXPECT_EQ(answer.body, R"({"detail":"scheduled model detection credential is unavailable"})");
  const auto view = json::parse(call("GET", "deepseek-v4-flash/detection-schedule").body);
  EXPECT_EQ(view.at("last_status"), "error");
  EXPECT_EQ(view.at("last_error_code"), "credential_unavailable");
  // The run had claimed the schedule before the key failed to open. The lease must be given up, or
  // later runs would be refused as already running.
  EXPECT_EQ(view.at("running"), false);
  const auto logged = warnings(app_);
  ASSERT_FALSE(logged.empty());
  // The warning names the model and the type of the error but not its text. It is looked for at
  // the end, as other warnings may come before it.
  EXPECT_EQ(logged.back(),
            "Manual scheduled model detection failed model=deepseek-v4-flash "
            "error_type=tessaron::protocol::ValueError");
  // Without a key there is nothing to send, so the probe must not start.
  EXPECT_TRUE(fake_.received().empty());
}

TEST_F(ModelDetectionRoutesTest, HistoryHonoursTheLimitAndMarksOlderTargets) {
  // The model list stays in place for all seven probes, while a stream serves one probe and is
  // pushed again each time.
  fake_.set_models(kModels);
  for (int i = 0; i < 4; ++i) {
    fake_.push(good_stream());
    ASSERT_EQ(call("POST", "deepseek-v4-flash/detect", detect_body("sk-older-key")).status, 200);
  }
  for (int i = 0; i < 3; ++i) {
    fake_.push(good_stream());
    ASSERT_EQ(call("POST", "deepseek-v4-flash/detect", detect_body("sk-newer-key")).status, 200);
  }
  const auto answer = call("GET", "deepseek-v4-flash/detection-history?limit=5");
  ASSERT_EQ(answer.status, 200) << answer.body;
  const auto body = json::parse(answer.body);
  EXPECT_EQ(body.at("format"), "tessaron-admin-model-detection-history-v1");
  EXPECT_EQ(body.at("summary").at("window_size"), 5);
  // Seven runs are stored and five are returned: the three newer and two of the four older. Only
  // the three that share the latest target are counted as samples. URL and model are equal
  // throughout, so the key alone makes the target different.
  EXPECT_EQ(body.at("summary").at("sample_count"), 3);
  ASSERT_EQ(body.at("items").size(), 5u);
  std::vector<bool> same;
  for (const auto& item : body.at("items")) same.push_back(item.at("same_target_as_latest"));
  EXPECT_EQ(same, (std::vector<bool>{true, true, true, false, false}));
}

TEST(ModelDetectionScheduler, StartsWithTheRelayOnlyWhenSwitchedOn) {
  struct Case {
    std::optional<std::string> setting;
    bool started;
  };
  // An unset variable must behave like "true": the scheduler is on unless it is switched off. The
  // setting takes effect when the relay starts, so every case builds its own app.
  for (const Case& c : {Case{std::nullopt, true}, Case{"true", true}, Case{"false", false}}) {
    SCOPED_TRACE(c.setting.value_or("(unset)"));
    RelayTestApp app({.env = {{"RELAY_MODEL_DETECTION_SCHEDULER_ENABLED", c.setting}}});
    const auto names = app.app().tasks->names();
    EXPECT_EQ(std::find(names.begin(), names.end(), "model-detection-scheduler") != names.end(),
              c.started);
  }
}

// Feeds the loop a pass that throws and then passes that report a failure. The thrown error must
// be logged without ending the loop, and the reported failures get a warning of their own.
TEST_F(ModelDetectionRoutesTest, TheSchedulerLoopOutlivesAFailedPass) {
  // The loop runs on the task's thread while the test reads the count from its own, so the counter
  // is atomic.
  std::atomic<int> passes{0};
  BackgroundTask task(
      "model-detection-scheduler",
      [&](BackgroundTask& self) {
        run_model_detection_scheduler(
            self,
            [&](std::stop_token) -> std::vector<services::SchedulerFailure> {
              // fetch_add returns the value before the increment, so 0 marks the first pass and no
              // other one throws.
              if (passes.fetch_add(1) == 0) throw std::runtime_error("database is locked");
              return {{"seedance-2.0", "UpstreamRequestFailed"}};
            },
            std::chrono::milliseconds(1), app_.runtime().log);
      },
      app_.runtime().log.server_logger());
  // The count rises at the start of a pass. A value of 2 would show only that the second had
  // begun, perhaps before its failure was logged, so the test waits for a third.
  EXPECT_TRUE(eventually([&] { return passes.load() >= 3; }));
  task.stop();
  std::vector<std::string> logged;
  for (const auto& line : warnings(app_)) {
    // The first letter is left out so that both "Model detection" and "model detection" match.
    if (line.find("odel detection") != std::string::npos) logged.push_back(line);
  }
  // The loop may have run more passes before it stopped, so the number is a lower bound, and the
  // two entries read below must exist.
  ASSERT_GE(logged.size(), 2u);
  EXPECT_EQ(logged[0], "Model detection scheduler pass failed error_type=std::runtime_error");
  EXPECT_EQ(logged[1],
            "Scheduled model detection failed model=seedance-2.0 error_type=UpstreamRequestFailed");
}

TEST_F(ModelDetectionRoutesTest, StoppingTheSchedulerCancelsAStalledProbe) {
  ASSERT_EQ(
      call("PUT", "deepseek-v4-flash/detection-schedule", schedule_body("sk-target-key")).status,
      200);
  // The schedule was saved with a 15 minute interval, so this brings it exactly to its due time
  // and the scheduler's pass will claim it.
  app_.clock().advance_seconds(15 * 60);
  fake_.set_models(kModels);
  FakeUpstream::Reply held = good_stream();
  held.hang = true;
  fake_.push(held);
  // The name and body come from the task description itself, so the test covers its wiring to the
  // runtime as well as the loop.
  const BackgroundTaskSpec scheduler = model_detection_scheduler_task();
  EXPECT_EQ(scheduler.name, "model-detection-scheduler");
  // The task's lambda refers to this variable, so it is declared before the task and outlives it.
  const auto runtime = app_.app().slot->runtime();
  BackgroundTask task(
      scheduler.name, [&](BackgroundTask& self) { scheduler.body(self, *runtime); },
      app_.runtime().log.server_logger());
  // The probe is now stalled inside its stream, which is the moment when stopping is hardest.
  EXPECT_TRUE(eventually([&] { return fake_.received().size() >= 2; }));
  const auto asked = std::chrono::steady_clock::now();
  task.stop();
  // The schedule allows a probe five seconds, so finishing within one shows that the stop
  // cancelled it and did not wait for the timeout. Real time is measured here, since the app's
  // clock does not move by itself.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(1));
  // Cancelled, not judged: nothing was stored and the lease stays to lapse.
  EXPECT_TRUE(app_.store().model_detection_history("deepseek-v4-flash", 20).empty());
  EXPECT_EQ(app_.store().model_detection_schedule("deepseek-v4-flash")->last_status, std::nullopt);
}

// The probe carries the target's key: a URL that names this host, however
// spelt, must never be called, whether given to detect, saved for the
// schedule, or already stored and run by hand or by the scheduler.
TEST_F(ModelDetectionRoutesTest, NoDetectionReachesALocalListener) {
  // A real listener on loopback: any URL below that got through would leave a request on it, which
  // is firmer proof than an error text.
  FakeUpstream listener;
  listener.set_models(kModels);
  const std::string port = std::to_string(listener.port());
  // Many of these are other spellings of 127.0.0.1. 2130706433 is 127 * 2^24 + 1, 0x7f is 127, a
  // short form such as 127.1 fills the middle with zeros, %31%32%37 decodes to 127, and U+3002 is
  // a full stop that host name processing may turn into a dot. The fd00:: and 10. addresses are
  // private ranges.
  const std::vector<std::string> urls = {
      "http://127.0.0.1:" + port + "/v1",
      "https://127.0.0.1:" + port + "/v1",
      "http://localhost:" + port + "/v1",
      "https://localhost:" + port + "/v1",
      "https://[::1]:" + port + "/v1",
      "https://0.0.0.0:" + port + "/v1",
      "https://[::ffff:127.0.0.1]:" + port + "/v1",
      "https://2130706433:" + port + "/v1",
      "https://0x7f.1:" + port + "/v1",
      "https://127.1:" + port + "/v1",
      "https://[fd00::2]:" + port + "/v1",
      "https://%31%32%37.0.0.1:" + port + "/v1",
      "https://127\u30020\u30020\u30021:" + port + "/v1",
      "https://user@127.0.0.1:" + port + "/v1",
      "https://10.0.0.5:" + port + "/v1",
  };
  // A schedule with a sealed key, saved through the route, then pointed at
  // each URL as a row stored before URLs were checked would be.
  ASSERT_EQ(
      call("PUT", "deepseek-v4-flash/detection-schedule", schedule_body("sk-target-key")).status,
      200);
  // The row is copied by value, because the upserts below overwrite it. Its sealed key does open,
  // so a run that stops has stopped because of the URL and not the key.
  const auto saved = *app_.store().model_detection_schedule("deepseek-v4-flash");
  for (const auto& url : urls) {
    SCOPED_TRACE(url);
    const json detect{{"base_url", url},
                      {"api_key", "sk-target-key"},
                      {"model", "deepseek-v4-flash"},
                      {"timeout_seconds", 3}};
    // Detect reports a blocked URL as a failed result with status 200, while saving the same URL
    // as a schedule is refused outright with 400.
    const auto detected = call("POST", "deepseek-v4-flash/detect", detect.dump());
    ASSERT_EQ(detected.status, 200) << detected.body;
    EXPECT_EQ(json::parse(detected.body).at("result").at("status"), "failed") << detected.body;

    json schedule = json::parse(schedule_body("sk-target-key"));
    schedule["base_url"] = url;
    EXPECT_EQ(call("PUT", "deepseek-v4-flash/detection-schedule", schedule.dump()).status, 400);

    // Writing to the store goes round the check made when a schedule is saved, so the run itself
    // has to refuse the URL.
    app_.store().upsert_model_detection_schedule(
        "deepseek-v4-flash", {url, "h", "deepseek-v4-flash", saved.api_key_ciphertext,
                              saved.api_key_nonce, saved.api_key_hash, 15, 3, "active"});
    // The answer is not looked at: what counts is that neither listener hears from this run or
    // from the pass below.
    call("POST", "deepseek-v4-flash/detection-schedule/run");
    // A day is far longer than the 15 minute interval, so the schedule is due again and the pass
    // has a reason to try the URL.
    app_.clock().advance_seconds(24 * 3600);
    app_.runtime().model_detection->run_scheduler_pass();
  }
  EXPECT_TRUE(listener.received().empty());
  EXPECT_TRUE(fake_.received().empty());
}

}  // namespace
}  // namespace tessaron::relay::http::model_detection_routes_test
