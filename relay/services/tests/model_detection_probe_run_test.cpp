/*
 * Runs the model detection probe against fake upstream servers and checks the verdict for each of
 * its four dimensions. A probe first fetches the model list, then makes a streaming chat call, and
 * a failure early on leaves later dimensions marked as not run. Each test scripts the fake's
 * replies before it starts the probe, then compares the resulting codes and, where it matters, the
 * requests the fake received. The last test covers cancellation, which surfaces as an exception
 * and not as a result.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <stop_token>
#include <thread>

#include "relay/services/model_detection/model_detection_probe.hpp"
#include "relay/services/upstream/upstream_url_policy.hpp"
#include "test_support/eventually.hpp"
#include "test_support/fake_upstream.hpp"
#include "test_support/host_map_transport.hpp"
#include "test_support/manual_clock.hpp"

namespace tessaron::relay::services {
namespace {

using testing::FakeUpstream;

constexpr const char* kModels = R"({"data":[{"id":"gpt-x"},{"id":"other"}]})";

// The blank line is what ends an event in an SSE stream. Without it the data would run on into the
// next chunk.
std::string chunk(const std::string& json) { return "data: " + json + "\n\n"; }

FakeUpstream::Reply sse(std::vector<std::string> blocks) {
  FakeUpstream::Reply reply;
  reply.content_type = "text/event-stream";
  reply.blocks = std::move(blocks);
  return reply;
}

// The probe goes out https-only under the address policy; the fakes stand
// behind public https names that the transport maps to loopback.
constexpr const char* kTarget = "https://api.provider.test/v1";

// The members are built before the constructor body runs, so the fake already has its port when
// the name is mapped. The fake is declared first and is therefore destroyed last, after the
// transport that points at it.
struct Probe {
  Probe() { transport.map("api.provider.test", fake.port()); }
  FakeUpstream fake;
  testing::HostMapTransport transport;
  testing::ManualClock clock{1'767'225'600};
  ModelDetectionResult run(std::string key = "sk-test-key", std::string model = "gpt-x") {
    // Two clocks go in: the manual one gives the check time, which tests can compare exactly,
    // while latencies come from the real steady clock and can only be checked for presence.
    return detect_openai_compatible_model(kTarget, key, model, std::chrono::seconds(5), transport,
                                          public_address_policy(), clock,
                                          &std::chrono::steady_clock::now);
  }
};

// Keeps the order of the dimensions, which tests index by position: 0 connectivity, 1 model
// identity, 2 streaming, 3 usage.
std::vector<std::string> codes(const ModelDetectionResult& r) {
  std::vector<std::string> out;
  for (const auto& d : r.dimensions) out.push_back(d.status + ":" + d.code);
  return out;
}

TEST(ModelDetectionProbe, GoodStreamPassesEveryDimension) {
  Probe p;
  p.fake.set_models(kModels);
  // The usage arrives in a chunk of its own with empty choices, as include_usage asks for, and
  // must be picked up although it carries no delta.
  p.fake.push(sse(
      {chunk(R"({"model":"gpt-x","choices":[{"delta":{"content":"OK"}}]})"),
       chunk(
           R"({"model":"gpt-x","choices":[],"usage":{"prompt_tokens":12,"completion_tokens":1}})"),
       "data: [DONE]\n\n"}));
  auto r = p.run();
  EXPECT_EQ(r.status, "passed");
  EXPECT_EQ(codes(r),
            (std::vector<std::string>{"passed:models_endpoint_reachable", "passed:model_listed",
                                      "passed:native_sse_observed", "passed:usage_complete"}));
  EXPECT_EQ(r.checked_at, "2026-01-01T00:00:00+00:00");
  // The two JSON chunks count, the DONE marker does not. Only the first has a delta, hence one
  // incremental chunk.
  EXPECT_EQ(r.stream.chunk_count, 2);
  EXPECT_EQ(r.stream.incremental_chunk_count, 1);
  EXPECT_TRUE(r.stream.done_received);
  EXPECT_EQ(r.usage.input_tokens, 12);
  EXPECT_EQ(r.usage.output_tokens, 1);
  auto text = model_detection_result_json(r).dump();
  // The result is kept and shown, so it must hold neither the key, nor the address behind the
  // name, nor the prompt.
  EXPECT_EQ(text.find("sk-test-key"), std::string::npos);
  EXPECT_EQ(text.find("127.0.0.1"), std::string::npos);
  EXPECT_EQ(text.find("Reply with"), std::string::npos);

  auto seen = p.fake.received();
  // Exactly one models call followed by one chat call, so a retry or an extra request would fail
  // here.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/v1/models");
  EXPECT_EQ(seen[0].headers.get("authorization"), "Bearer sk-test-key");
  EXPECT_EQ(seen[0].headers.get("accept"), "application/json");
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].target, "/v1/chat/completions");
  EXPECT_EQ(seen[1].headers.get("accept"), "text/event-stream");
  EXPECT_EQ(
      seen[1].body,
      R"({"model":"gpt-x","messages":[{"role":"user","content":"Reply with exactly OK."}],)"
      R"("max_tokens":8,"temperature":0,"stream":true,"stream_options":{"include_usage":true}})");
}

TEST(ModelDetectionProbe, FailuresEndAtTheirDimension) {
  struct Case {
    const char* name;
    std::string models;
    int models_status;
    // Empty where the probe has to stop before the chat call, so nothing is scripted for it.
    std::optional<FakeUpstream::Reply> reply;
    std::vector<std::string> expected;
    std::string summary;  // of the first failed dimension
  };
  FakeUpstream::Reply json_answer;
  FakeUpstream::Reply server_error;
  server_error.status = 500;
  server_error.body = "{}";
  // The cases follow the probe's path. A failed models call leaves the other three dimensions not
  // run, and an unlisted model leaves two. A stream that is read to its end gets a usage verdict
  // even when it failed. In the last case a later chunk names another model, which turns an
  // identity that was already listed into a mismatch. Its blocks also split one CRLF between two
  // writes and end an event with bare CRs, so line endings must be recognised across reads.
  const Case cases[] = {
      {"models redirect",
       kModels,
       302,
       std::nullopt,
       {"failed:http_status", "not_run:dependency_failed", "not_run:dependency_failed",
        "not_run:dependency_failed"},
       "The target models endpoint returned HTTP 302."},
      {"model not listed",
       R"({"data":[{"id":"other"}]})",
       200,
       std::nullopt,
       {"passed:models_endpoint_reachable", "failed:model_not_listed", "not_run:dependency_failed",
        "not_run:dependency_failed"},
       "The requested model was not present in the target models response."},
      {"models not JSON",
       "nope",
       200,
       std::nullopt,
       {"passed:models_endpoint_reachable", "failed:model_not_listed", "not_run:dependency_failed",
        "not_run:dependency_failed"},
       "The requested model was not present in the target models response."},
      {"chat 500",
       kModels,
       200,
       server_error,
       {"passed:models_endpoint_reachable", "passed:model_listed", "failed:http_status",
        "not_run:dependency_failed"},
       "The target streaming endpoint returned HTTP 500."},
      {"JSON content type",
       kModels,
       200,
       json_answer,
       {"passed:models_endpoint_reachable", "passed:model_listed", "failed:non_sse_response",
        "not_run:dependency_failed"},
       "The target did not return an SSE response."},
      {"no delta",
       kModels,
       200,
       sse({chunk(R"({"model":"gpt-x"})"), "data: [DONE]\n\n"}),
       {"passed:models_endpoint_reachable", "passed:model_listed", "failed:no_incremental_stream",
        "failed:usage_incomplete"},
       "The target did not provide a complete OpenAI-compatible incremental SSE stream."},
      {"bad chunk, CRLF endings, model toggle",
       kModels,
       200,
       sse({"data: {\"model\":\"gpt-x\",\"choices\":[{\"delta\":{}}]}\r\n\r\n", "data: {bad\r",
            "\n\r\ndata: {\"model\":\"b\"}\r\r", "data: [DONE]\r\n\r\n"}),
       {"passed:models_endpoint_reachable", "failed:response_model_mismatch",
        "failed:invalid_sse_stream", "failed:usage_incomplete"},
       "The streaming response model identity did not match the requested model."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Probe p;
    p.fake.set_models(c.models, c.models_status);
    if (c.reply) p.fake.push(*c.reply);
    auto r = p.run();
    EXPECT_EQ(r.status, "failed");
    EXPECT_EQ(codes(r), c.expected);
    for (const auto& d : r.dimensions) {
      if (d.status == "failed") {
        EXPECT_EQ(d.summary, c.summary);
        // Stops at the first failure, since later failed dimensions have summaries of their own.
        break;
      }
    }
  }
}

TEST(ModelDetectionProbe, OversizedModelsListIsNotListed) {
  Probe p;
  // Leading spaces are valid JSON, so it is the size alone that stops this list from being used.
  // The same list behind 1 MiB of spaces is accepted below, which puts the limit between the two.
  p.fake.set_models(std::string(9 * 1024 * 1024, ' ') + kModels);
  auto r = p.run();
  // The endpoint did answer, so connectivity passes and the failure falls on the identity.
  EXPECT_EQ(codes(r)[0], "passed:models_endpoint_reachable");
  EXPECT_EQ(codes(r)[1], "failed:model_not_listed");
  FakeUpstream under;
  under.set_models(std::string(1024 * 1024, ' ') + kModels);
  // A bare DONE is enough to end the chat call. Just the listed model is checked for this run.
  under.push(sse({"data: [DONE]\n\n"}));
  p.transport.map("under.provider.test", under.port());
  auto listed = detect_openai_compatible_model(
      "https://under.provider.test/v1", "sk", "gpt-x", std::chrono::seconds(5), p.transport,
      public_address_policy(), p.clock, &std::chrono::steady_clock::now);
  EXPECT_EQ(listed.listed_model, "gpt-x");
}

TEST(ModelDetectionProbe, InvalidConfigurationSendsNothing) {
  struct Case {
    std::string key, model;
    bool bad_url;
    // A model name that breaks the rules, here by a space or by 201 characters, is reported as
    // invalid and not echoed. With a bad key or URL the valid name is kept.
    std::string requested;
  };
  // The last key holds a line break that would add a header to the request, so it must be refused
  // before anything is sent.
  const Case cases[] = {{"", "gpt-x", false, "gpt-x"},
                        {"sk", "has space", false, "invalid"},
                        {"sk", std::string(201, 'a'), false, "invalid"},
                        {"sk", "gpt-x", true, "gpt-x"},
                        {"sk\r\nX-Injected: 1", "gpt-x", false, "gpt-x"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requested);
    Probe p;
    p.fake.set_models(kModels);
    auto r = c.bad_url ? detect_openai_compatible_model("ftp://api.provider.test/v1", c.key,
                                                        c.model, std::chrono::seconds(5),
                                                        p.transport, public_address_policy(),
                                                        p.clock, &std::chrono::steady_clock::now)
                       : p.run(c.key, c.model);
    EXPECT_EQ(r.requested_model, c.requested);
    EXPECT_EQ(codes(r)[0], "failed:invalid_configuration");
    EXPECT_EQ(r.failure_categories, std::vector<std::string>{"connectivity"});
    // Refused before the first request: not even the models call goes out.
    EXPECT_TRUE(p.fake.received().empty());
  }
}

TEST(ModelDetectionProbe, CutsFloodsAndEndlessLines) {
  const std::string delta = chunk(R"({"model":"gpt-x","choices":[{"delta":{}}]})");
  auto cut = sse({delta, delta, delta});
  // The connection ends after two of the three chunks and without DONE, so the count is 2 and the
  // stream is interrupted, not invalid.
  cut.cut_after = 2;
  FakeUpstream::Reply endless;
  endless.content_type = "text/event-stream";
  endless.huge_line_bytes = 50 * 1024 * 1024;
  std::string flood;
  // One chunk more than the 10,000 the probe accepts. The count stays at 10,000, and the stream is
  // invalid although a proper DONE follows.
  for (int i = 0; i < 10'001; ++i) flood += delta;
  struct Case {
    const char* name;
    FakeUpstream::Reply reply;
    // Declared with streaming before identity, while codes gives identity at 1 and streaming at 2.
    // The checks below match them up. The endless line yields no chunk, so no model name is seen
    // and the identity fails too.
    std::string streaming, identity, usage;
    std::int64_t chunks;
  };
  const Case cases[] = {
      {"cut mid-stream", cut, "failed:stream_interrupted", "passed:model_listed",
       "not_run:dependency_failed", 2},
      {"50 MB line", endless, "failed:invalid_sse_stream", "failed:response_model_mismatch",
       "failed:usage_incomplete", 0},
      {"10,001 chunks", sse({flood, "data: [DONE]\n\n"}), "failed:invalid_sse_stream",
       "passed:model_listed", "failed:usage_incomplete", 10'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Probe p;
    p.fake.set_models(kModels);
    p.fake.push(c.reply);
    auto r = p.run();
    auto got = codes(r);
    EXPECT_EQ(got[1], c.identity);
    EXPECT_EQ(got[2], c.streaming);
    EXPECT_EQ(got[3], c.usage);
    EXPECT_EQ(r.stream.chunk_count, c.chunks);
    // The total time is recorded for failed streams as well.
    EXPECT_TRUE(r.stream.total_latency_ms.has_value());
  }
}

}  // namespace
}  // namespace tessaron::relay::services

namespace tessaron::relay::services {
namespace {

TEST(ModelDetectionProbe, AStopEndsAStalledProbeAsCancellation) {
  FakeUpstream fake;
  testing::HostMapTransport transport;
  transport.map("api.provider.test", fake.port());
  testing::ManualClock clock;
  fake.set_models(kModels);
  FakeUpstream::Reply stalled = sse({chunk(R"({"model":"gpt-x","choices":[]})")});
  // The fake sends one chunk and then keeps the connection open, so the probe is left waiting in a
  // read.
  stalled.hang = true;
  fake.push(stalled);
  std::stop_source stop;
  // A plain bool is enough, because it is read after join, which orders the thread's write before
  // the read.
  bool cancelled = false;
  // The probe blocks, so it needs its own thread. The wait before the join uses EXPECT because an
  // ASSERT would return with the thread still joinable, and its destructor would end the process.
  std::thread prober([&] {
    try {
      // A long time-out: only the stop can end this probe quickly, and a
      // time-out would have been a result rather than a cancellation.
      detect_openai_compatible_model(kTarget, "sk-test-key", "gpt-x", std::chrono::seconds(60),
                                     transport, public_address_policy(), clock,
                                     &std::chrono::steady_clock::now, stop.get_token());
    } catch (const ModelDetectionCancelled&) {
      cancelled = true;
    }
  });
  // Until the stalled chat call has reached the fake.
  EXPECT_TRUE(testing::eventually([&] { return fake.received().size() >= 2; }));
  // Taken before the stop request, so the measured time covers the whole wake-up and the join.
  const auto stopped_at = std::chrono::steady_clock::now();
  stop.request_stop();
  prober.join();
  EXPECT_TRUE(cancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, std::chrono::seconds(1));

  // A stop requested before the probe starts sends nothing.
  FakeUpstream quiet;
  transport.map("quiet.provider.test", quiet.port());
  // Uses the same stop source. A requested stop cannot be taken back, so this token is already
  // stopped when the call begins.
  EXPECT_THROW(
      detect_openai_compatible_model("https://quiet.provider.test/v1", "sk-test-key", "gpt-x",
                                     std::chrono::seconds(5), transport, public_address_policy(),
                                     clock, &std::chrono::steady_clock::now, stop.get_token()),
      ModelDetectionCancelled);
  EXPECT_TRUE(quiet.received().empty());
}

}  // namespace
}  // namespace tessaron::relay::services
