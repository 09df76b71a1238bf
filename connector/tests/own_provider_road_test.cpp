// The own-provider road against a fake provider: the forwarded payload, JSON
// and streamed pass-through, the failure table and the records.

#include "connector/own_provider_road.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "connector/tests/chat_fixture.hpp"
#include "platform/openai_errors.hpp"
#include "test_support/fake_provider.hpp"

namespace tessaron::connector {
namespace {

using nlohmann::json;
using tessaron::testing::FakeProvider;
using testing::chat_call;
using testing::run_stream;

// Both the fixture's settings and the Authorization check use this value, so the check shows that
// the provider gets its own key and not the account token set beside it.
constexpr const char* kProviderKey = "sk-provider-key-for-tests-000000";

// GoogleTest builds a new fixture for each TEST_F, so every test starts with a fresh fake provider
// on its default script. Within a test a script stays in force until the next set_script, which is
// why the tables set one for each row. The provider is a member, so it outlives the connector that
// a test body builds with app().
struct OwnProvider : ::testing::Test {
  FakeProvider provider;

  // Starts from a complete own-provider setup, lets edit take away or replace parts of it, and
  // only then stores it in build. Whatever settings the caller put in build are overwritten, so
  // changes to settings have to go through edit; build is for the seams such as transport, clock
  // and request ids.
  ConnectorApp app(std::function<void(ConnectorSettings&)> edit = nullptr,
                   testing::AppBuild build = {}) {
    ConnectorSettings s;
    // The blanks and capitals mean that the tests which reach the provider also rely on the mode
    // being matched after trimming and lowercasing.
    s.access_mode = " LOCAL_BYOK ";
    // The extra slash brings the joining of base URL and route under test: if it were doubled, the
    // target compared in the first test would no longer be /v1/chat/completions.
    s.provider_base_url = provider.base_url() + "/";
    s.provider_api_key = kProviderKey;
    s.provider_model = "deepseek-chat";
    s.account_id = "acct_test";
    s.account_access_token = "sat_token";
    s.timeout_seconds = 5;
    if (edit) edit(s);
    build.settings = s;
    return testing::make_app(std::move(build));
  }
  // Each string is one block of the stream, and cut_after counts blocks, not events, so a row can
  // break off in the middle of a line by splitting an event over two strings. The content type
  // carries a charset parameter, so the road has to recognise an event stream by more than an
  // exact match of the header.
  static FakeProvider::Script events(std::vector<std::string> blocks) {
    return {.content_type = "text/event-stream; charset=utf-8", .stream_blocks = std::move(blocks)};
  }
};

TEST_F(OwnProvider, ForwardsThePayloadAndPassesJsonThrough) {
  auto a = app();
  // The keys are out of alphabetical order, so a payload that went through a sorting JSON type
  // would come out visibly different. There is no stream key, and model and secure_relay are
  // present, which gives the road one thing to add, one to replace and one to remove.
  std::string body =
      R"({"temperature":0.3,"model":"gpt-4o","messages":[{"role":"developer","content":"x"}],)"
      R"("tools":[{"type":"function"}],"secure_relay":{"x":1},"response_format":{"type":"json_object"}})";
  auto r = testing::call(*a.router, {.method = "POST",
                                     .target = "/v1/chat/completions",
                                     .headers = {{"User-Agent", "CherryStudio/1.0"}},
                                     .body = body});
  ASSERT_EQ(r.status(), 200) << r.body();
  // No script was set, so the fake answers with the body of a default Script, which is what the
  // result is compared with.
  EXPECT_EQ(r.body(), FakeProvider::Script{}.body) << "the provider's bytes unchanged";
  EXPECT_EQ(r.headers().get("content-type"), "application/json");

  auto sent = provider.received();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target, "/v1/chat/completions");
  EXPECT_EQ(sent[0].headers.get("Authorization"), "Bearer " + std::string(kProviderKey));
  EXPECT_EQ(sent[0].headers.get("Accept"), "application/json, text/event-stream");
  // Compared as text, because comparing parsed json values would ignore the order of the keys. The
  // added stream key comes last, after the keys the tool sent.
  EXPECT_EQ(
      sent[0].body,
      R"({"temperature":0.3,"model":"deepseek-chat","messages":[{"role":"developer","content":"x"}],)"
      R"("tools":[{"type":"function"}],"response_format":{"type":"json_object"},"stream":false})")
      << "key order kept, model replaced, secure_relay gone, stream false when absent";

  auto record = testing::last_exchange(a);
  EXPECT_EQ(record["status"], "completed");
  EXPECT_EQ(record["client_tool"], "Cherry Studio");
  EXPECT_TRUE(record["request_id"].get<std::string>().starts_with("req_local_"));
  // The prefix req_local_ has 10 characters, which leaves 32 for the part that differs from call
  // to call.
  EXPECT_EQ(record["request_id"].get<std::string>().size(), 42u);
  EXPECT_EQ(record["response"]["format"], "openai-json");
  EXPECT_EQ(record["response"]["usage"],
            json({{"prompt_tokens", 3}, {"completion_tokens", 2}, {"total_tokens", 5}}));
  EXPECT_FALSE(record["response"]["native_streaming"]);
  // The quotes are part of the search, so it finds x as a whole JSON string. It would catch both
  // the message's content and the key inside secure_relay, since the request uses x for each.
  EXPECT_EQ(record.dump().find("\"x\""), std::string::npos) << "no message text in the record";
  auto m = testing::metrics(a);
  EXPECT_EQ(m["total_requests"], 1);
  EXPECT_EQ(m["local_byok_requests"], 1);
  // The call left the machine without the sealed relay, so it must not be counted as encrypted
  // traffic.
  EXPECT_EQ(m["encrypted_outbound_count"], 0);
  EXPECT_EQ(m["native_stream_count"], 0);
}

// Calls safe_provider_usage directly, without a connector or a provider answer. The three known
// counts are judged one by one, so a bad one is dropped without losing the good ones beside it.
TEST_F(OwnProvider, UsageKeepsOnlyNonNegativeIntegers) {
  struct Case {
    const char* name;
    json body;
    // Empty means that no usage comes back at all, which is not the same as an empty object.
    std::optional<json> usage;
  };
  // In the second row -1, 2.5 and "3" each fail as counts, and extra is a good number under a name
  // that is not kept, so nothing is left and the result is nullopt rather than {}. In the third
  // row true is dropped although it might convert to 1, while 0 is a valid count and stays.
  const Case cases[] = {
      {"all three",
       {{"usage", {{"prompt_tokens", 1}, {"completion_tokens", 2}, {"total_tokens", 3}}}},
       json({{"prompt_tokens", 1}, {"completion_tokens", 2}, {"total_tokens", 3}})},
      {"negatives, floats, text and booleans dropped",
       {{"usage",
         {{"prompt_tokens", -1}, {"completion_tokens", 2.5}, {"total_tokens", "3"}, {"extra", 4}}}},
       std::nullopt},
      {"a boolean is no count",
       {{"usage", {{"total_tokens", true}, {"prompt_tokens", 0}}}},
       json({{"prompt_tokens", 0}})},
      {"no usage object", {{"usage", "many"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto usage = safe_provider_usage(c.body);
    // Stops the test on a mismatch, since the comparison below reads c.usage without checking it
    // again.
    ASSERT_EQ(usage.has_value(), c.usage.has_value());
    if (usage) {
      // Going through text turns the result into a plain json value, so the order of its keys does
      // not affect the comparison.
      EXPECT_EQ(json::parse(usage->dump()), *c.usage);
    }
  }
}

// Each row is one whole, unstreamed call. Rows that fail on settings or on the request body are
// refused before the provider is called and leave no record; the others reach the call and leave
// exactly one.
TEST_F(OwnProvider, FailureTableOfThePlainRoad) {
  struct Case {
    const char* name;
    std::function<void(ConnectorSettings&)> edit;
    FakeProvider::Script script;
    std::string body;
    int status;
    std::string detail;
    std::optional<std::string> category;  // none: no record
    // The provider's status as the record keeps it, where the case shows it.
    std::optional<int> recorded_status_code = {};
    // The record's own wording, which can say more than the tool is told: for an answer past the
    // cap the tool reads that the response was not recognised, while the record says it was too
    // large.
    std::optional<std::string> recorded_error = {};
  };
  const std::string hello = R"({"messages":[{"role":"user","content":"hi"}]})";
  // Taken from the default limit of HttpCall, so the two rows that use it stay just past the cap,
  // by 1 KiB, if that default changes.
  const std::size_t past_cap = platform::HttpCall{}.max_body_bytes + 1024;
  // Sends the first half of a JSON answer and closes before "more" goes out. The expected category
  // is network_error, not invalid_response, so the broken transfer has to be noticed before the
  // half body is judged as JSON.
  auto cut_json = events({R"({"id":"chatcmpl-1","cho)", "more"});
  cut_json.cut_after = 1;
  // The status for the tool follows one pattern in these rows. An error status from 400 up that
  // HTTP defines is passed on as it is; 999 and 307 become 502, though the detail still names the
  // real number; and a 200 whose body is unusable becomes 502 as well. The word in brackets comes
  // from the error's code, or from its type when the code is absent or null, and is left out if it
  // contains a blank.
  const std::vector<Case> cases = {
      {"provider key missing",
       [](ConnectorSettings& s) { s.provider_api_key.reset(); },
       {},
       hello,
       503,
       "本机模型直连尚未就绪，请先登录并完成配置：provider API Key",
       std::nullopt},
      {"everything missing",
       [](ConnectorSettings& s) {
         // Clears all five settings that the readiness check names. The detail must list them in
         // this same order, so a change to the check's order or wording shows up here.
         s.account_id.clear();
         s.account_access_token.clear();
         s.provider_base_url.clear();
         s.provider_api_key.reset();
         s.provider_model.clear();
       },
       {},
       hello,
       503,
       "本机模型直连尚未就绪，请先登录并完成配置：Tessaron account、device access token、provider "
       "base URL、provider "
       "API Key、provider model",
       std::nullopt},
      {"body not an object",
       nullptr,
       {},
       "[]",
       400,
       "request payload must be an object",
       std::nullopt},
      {"no messages",
       nullptr,
       {},
       R"({"messages":[]})",
       400,
       "messages must be a non-empty array",
       std::nullopt},
      {"messages not a list",
       nullptr,
       {},
       R"({"messages":"hi"})",
       400,
       "messages must be a non-empty array",
       std::nullopt},
      {"provider unreachable",
       [](ConnectorSettings& s) { s.provider_base_url = "http://127.0.0.1:1/v1"; },
       {},
       hello,
       502,
       "无法连接模型厂商，请检查 Base URL 和本机网络。",
       "network_error"},
      {"401 naming its code",
       nullptr,
       {.status = 401,
        .body = R"({"error":{"code":"invalid_api_key","message":"Incorrect API key sk-abc"}})"},
       hello,
       401,
       "模型厂商请求失败 HTTP 401 (invalid_api_key)。模型厂商 Key "
       "无效或已失效，请重新填写自己的官方 Key。",
       "http_status_error"},
      {"a code with a blank is left out, and the type does not stand in for it",
       nullptr,
       {.status = 429, .body = R"({"error":{"code":"rate limited","type":"rate_limit_error"}})"},
       hello,
       429,
       "模型厂商请求失败 HTTP 429。模型厂商额度或频率受限，请检查厂商账户余额和限额。",
       "http_status_error"},
      {"a null code: the type stands in",
       nullptr,
       {.status = 429, .body = R"({"error":{"code":null,"type":"rate_limit_error"}})"},
       hello,
       429,
       "模型厂商请求失败 HTTP 429 "
       "(rate_limit_error)。模型厂商额度或频率受限，请检查厂商账户余额和限额。",
       "http_status_error"},
      {"no code: the type stands in, and must be a plain token too",
       nullptr,
       {.status = 400, .body = R"({"error":{"type":"invalid_request_error"}})"},
       hello,
       400,
       "模型厂商请求失败 HTTP 400 (invalid_request_error)。请检查模型名称和请求参数。",
       "http_status_error"},
      {"a code wins over the type",
       nullptr,
       {.status = 400,
        .body = R"({"error":{"type":"invalid_request_error","code":"model_not_found"}})"},
       hello,
       400,
       "模型厂商请求失败 HTTP 400 (model_not_found)。请检查模型名称和请求参数。",
       "http_status_error"},
      {"a type that is no plain token",
       nullptr,
       {.status = 400, .body = R"({"error":{"type":"bad request"}})"},
       hello,
       400,
       "模型厂商请求失败 HTTP 400。请检查模型名称和请求参数。",
       "http_status_error"},
      {"no usable code",
       nullptr,
       {.status = 404, .body = R"({"error":{"code":"has blank"}})"},
       hello,
       404,
       "模型厂商请求失败 HTTP 404。模型或接口地址不存在，请检查 Base URL 和模型名称。",
       "http_status_error"},
      {"not JSON on an error status",
       nullptr,
       {.status = 503, .body = "<html>"},
       hello,
       503,
       "模型厂商请求失败 HTTP 503。模型厂商暂时未能完成请求，请稍后重试。",
       "http_status_error"},
      {"403 hint",
       nullptr,
       {.status = 403, .body = "{}"},
       hello,
       403,
       "模型厂商请求失败 HTTP 403。模型厂商拒绝当前 Key，请检查权限、地区或账户状态。",
       "http_status_error"},
      {"400 hint",
       nullptr,
       {.status = 400, .body = "{}"},
       hello,
       400,
       "模型厂商请求失败 HTTP 400。请检查模型名称和请求参数。",
       "http_status_error"},
      {"answer not JSON",
       nullptr,
       {.body = "plain words"},
       hello,
       502,
       "模型厂商返回了无法识别的响应。",
       "invalid_response"},
      {"answer a JSON list",
       nullptr,
       {.body = "[1]"},
       hello,
       502,
       "模型厂商返回了无法识别的响应。",
       "invalid_response"},
      {"answer cut off half-way", nullptr, cut_json, hello, 502,
       "无法连接模型厂商，请检查 Base URL 和本机网络。", "network_error"},
      // The tool is never passed a status HTTP does not define, nor a
      // redirect (with a JSON body that once passed as the answer).
      {"a status HTTP does not define",
       nullptr,
       {.status = 999, .body = R"({"error":{"code":"odd"}})"},
       hello,
       502,
       "模型厂商请求失败 HTTP 999 (odd)。模型厂商暂时未能完成请求，请稍后重试。",
       "http_status_error",
       999},
      {"a redirect with a JSON body",
       nullptr,
       {.status = 307,
        .body = FakeProvider::Script{}.body,
        .headers = {{"Location", "http://elsewhere.test/v1"}}},
       hello,
       502,
       "模型厂商请求失败 HTTP 307。模型厂商暂时未能完成请求，请稍后重试。",
       "http_status_error",
       307},
      // Reached and answered, only too much: not "could not connect".
      {"an answer past the cap",
       nullptr,
       {.body = std::string(past_cap, ' ')},
       hello,
       502,
       "模型厂商返回了无法识别的响应。",
       "invalid_response",
       200,
       "provider response is too large"},
      {"an error answer past the cap",
       nullptr,
       {.status = 500, .body = std::string(past_cap, 'e')},
       hello,
       500,
       "模型厂商请求失败 HTTP 500。模型厂商暂时未能完成请求，请稍后重试。",
       "http_status_error",
       500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set for every row, including those that never reach the provider, so that no row runs on the
    // script of the one before it.
    provider.set_script(c.script);
    // A new connector for each row keeps its log and counters separate. With a shared one, the
    // checks for a single record and for provider_errors equal to 1 would fail from the second
    // recorded failure on.
    auto a = app(c.edit);
    auto r = testing::call(*a.router,
                           {.method = "POST", .target = "/v1/chat/completions", .body = c.body});
    EXPECT_EQ(r.status(), c.status) << r.body();
    EXPECT_EQ(testing::detail_of(r), c.detail);
    auto log = testing::exchange_log(a);
    // A refusal made before the provider is called must leave the log empty, and there is then no
    // record for the checks below to read.
    if (!c.category) {
      EXPECT_TRUE(log.empty());
      continue;
    }
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["status"], "provider_error");
    EXPECT_EQ(log[0]["error_category"], *c.category);
    if (c.recorded_status_code) {
      // On this road the field named distribution_status_code holds the provider's status as it
      // arrived. For the 999 row the tool sees 502 while the record keeps 999.
      EXPECT_EQ(log[0]["distribution_status_code"], *c.recorded_status_code);
    }
    if (c.recorded_error) {
      EXPECT_EQ(log[0]["error"], *c.recorded_error);
    }
    EXPECT_EQ(testing::metrics(a)["provider_errors"], 1);
  }
}

TEST_F(OwnProvider, StreamsPassThroughByteForByte) {
  // The third event is split over two blocks and ends its lines with CR LF, and a comment sits in
  // front of the second event. A road that parsed the events and wrote them out again would change
  // these bytes, so the comparison below needs a true pass-through. The comment is passed on but
  // adds nothing to the chunk count.
  std::vector<std::string> blocks = {
      FakeProvider::delta_event("Hel"), ": comment\n\n" + FakeProvider::delta_event("lo"),
      "data: {\"choices\":[{\"delta\":{\"content\":\"你", "好\"}}]}\r\n\r\n", "data: [DONE]\n\n"};
  provider.set_script(events(blocks));
  auto a = app();
  // The text "yes" is not a JSON boolean, yet it asks for a stream here, and the provider must be
  // sent a real true in its place, as checked after the run.
  auto r = testing::call(
      *a.router,
      chat_call({{"messages", {{{"role", "user"}, {"content", "hi"}}}}, {"stream", "yes"}}));
  ASSERT_EQ(r.status(), 200);
  EXPECT_EQ(r.headers().get("Content-Type"), "text/event-stream");
  EXPECT_EQ(r.headers().get("Cache-Control"), "no-cache");
  EXPECT_EQ(testing::last_exchange(a)["status"], "sending") << "recorded before the stream starts";
  // The streamed body is produced only while run_stream drives it. That is why the record still
  // reads "sending" above and can be checked as completed only from here on.
  auto w = run_stream(r);
  std::string expected;
  for (const auto& b : blocks) expected += b;
  EXPECT_EQ(w.text(), expected);
  EXPECT_FALSE(w.aborted);
  EXPECT_EQ(json::parse(provider.received().back().body)["stream"], true);

  auto record = testing::last_exchange(a);
  EXPECT_EQ(record["status"], "completed");
  EXPECT_EQ(record["response"]["format"], "openai-sse");
  EXPECT_TRUE(record["response"]["native_streaming"]);
  EXPECT_EQ(record["response"]["chunk_count"], 4) << "three data events and [DONE]";
  // Only the type is checked, because this test runs on the real clock; exact times are tested
  // with a manual clock in the next test.
  EXPECT_TRUE(record["response"]["first_chunk_ms"].is_number_integer());
  EXPECT_EQ(testing::metrics(a)["native_stream_count"], 1);
}

TEST_F(OwnProvider, RequestIdsAndTimesComeFromTheRuntimesSeams) {
  // This clock moves only when a test advances it, so the latencies below can be compared exactly.
  // The clock, the transport and the counter are declared before the connector that refers to
  // them, so they are destroyed after it.
  testing::ManualClock clock;
  auto transport = std::make_shared<testing::HookedTransport>();
  // The provider "takes" 250 ms before its answer starts.
  transport->before = [&](const platform::HttpCall&) {
    // Runs for each call to the provider, so the streamed call further down gets its own 250 ms
    // too.
    clock.advance(std::chrono::milliseconds(250));
  };
  int made = 0;
  auto a =
      app(nullptr,
          {.transport = transport, .monotonic_now = clock.seam(), .make_local_request_id = [&] {
             return "req_local_" + std::to_string(++made);
           }});
  const json hello = {{"messages", {{{"role", "user"}, {"content", "hi"}}}}};

  ASSERT_EQ(testing::call(*a.router, chat_call(hello)).status(), 200);
  auto whole = testing::last_exchange(a);
  EXPECT_EQ(whole["request_id"], "req_local_1");
  EXPECT_EQ(whole["latency_ms"], 250);
  // A whole answer has no first chunk, and the record says so with null rather than repeating the
  // latency.
  EXPECT_TRUE(whole["response"]["first_chunk_ms"].is_null());

  provider.set_script(events({FakeProvider::delta_event("a"), "data: [DONE]\n\n"}));
  json streamed = hello;
  streamed["stream"] = true;
  auto r = testing::call(*a.router, chat_call(streamed));
  testing::CollectingWriter w;
  // Taking the first block costs the tool 30 ms; the rest is instant.
  w.on_write = [&](std::string_view) {
    // The first piece is already in the list when this hook runs, so the size is 1 during the
    // first write only. Counted from the start of the streamed call, the provider's answer comes
    // at 250 and this write ends at 280. The expected first_chunk_ms of 250 therefore needs the
    // time to be taken before the block is handed to the tool; taken after, it would be 280.
    if (w.pieces.size() == 1) clock.advance(std::chrono::milliseconds(30));
  };
  run_stream(r, w);
  auto record = testing::last_exchange(a);
  EXPECT_EQ(record["status"], "completed");
  EXPECT_EQ(record["request_id"], "req_local_2");
  EXPECT_EQ(record["response"]["first_chunk_ms"], 250);
  EXPECT_EQ(record["latency_ms"], 280);

  provider.set_script({.status = 503, .body = "{}", .stream_blocks = std::vector<std::string>{}});
  testing::CollectingWriter refused;
  auto failed = testing::streamed_call(*a.router, chat_call(streamed), refused);
  EXPECT_EQ(failed.status(), 503);
  EXPECT_EQ(failed.headers().get("x-request-id"), "req_local_3") << "the refusal names the call";
  // The header and the record carry the same id, so a refusal seen by a tool can be matched to its
  // entry in the log.
  EXPECT_EQ(testing::last_exchange(a)["request_id"], "req_local_3");
}

// A provider's refusal reaches the tool as the provider sent it where a
// client acts on it: its status, its Retry-After and rate-limit headers,
// and its own words as the error's message (made safe first); the detail
// keeps the connector's summary. Every answer names the call in
// x-request-id: the provider's own id on a whole answer that has one (its
// headers pass through), else the connector's.
TEST_F(OwnProvider, ARefusalKeepsTheProvidersStatusWaitAndWords) {
  // One connector serves all the calls of this test, so the counter runs on from row to row and
  // each row's expected id is its place in the table. Adding, removing or moving a row shifts the
  // ids after it, including the two expected below the loop.
  int made = 0;
  auto a = app(nullptr,
               {.make_local_request_id = [&] { return "req_local_" + std::to_string(++made); }});
  struct Case {
    const char* name;
    FakeProvider::Script script;
    int status;
    std::string message;  // the error object's
    std::optional<std::string> code;
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<std::string> absent;
    std::string type;  // by the status, whatever the provider called it
  };
  const std::string limited =
      "Rate limit reached for gpt-4o in organization org-x on requests per min (RPM): Limit 3";
  // The message is the provider's own words where they can be repeated, with a key in them masked.
  // If the words still name a credential after that, or there are none, the connector's summary
  // takes their place. When the provider gives no code, the status decides: 429 gets
  // rate_limit_exceeded, while 403 and 503 get null. The first row also shows that the provider's
  // x-request-id is not kept on a refusal, though its Retry-After and rate-limit headers are.
  const std::vector<Case> cases = {
      {"a rate limit with its wait",
       {.status = 429,
        .body = R"({"error":{"message":")" + limited +
                R"(","type":"requests","code":"rate_limit_exceeded"}})",
        .headers = {{"Retry-After", "20"},
                    {"x-ratelimit-remaining-requests", "0"},
                    {"x-ratelimit-reset-requests", "20s"},
                    {"x-request-id", "req_from_the_provider"}}},
       429,
       limited,
       "rate_limit_exceeded",
       {{"Retry-After", "20"},
        {"x-ratelimit-remaining-requests", "0"},
        {"x-ratelimit-reset-requests", "20s"},
        {"x-request-id", "req_local_1"},
        {"Content-Type", "application/json"}},
       {},
       "rate_limit_error"},
      {"a key in the words is masked",
       {.status = 401,
        .body = R"({"error":{"message":"Incorrect API key provided: sk-abcdefghijklmnop",)"
                R"("code":"invalid_api_key"}})"},
       401,
       "Incorrect API key provided: <redacted>",
       "invalid_api_key",
       {{"x-request-id", "req_local_2"}},
       {"Retry-After"},
       "authentication_error"},
      {"words that still name a credential are not repeated",
       {.status = 403, .body = R"({"error":{"message":"send the Authorization: header"}})"},
       403,
       "模型厂商请求失败 HTTP 403。模型厂商拒绝当前 Key，请检查权限、地区或账户状态。",
       std::nullopt,
       {{"x-request-id", "req_local_3"}},
       {"Retry-After"},
       "permission_error"},
      {"no words of its own",
       {.status = 503, .body = "{}"},
       503,
       "模型厂商请求失败 HTTP 503。模型厂商暂时未能完成请求，请稍后重试。",
       std::nullopt,
       {{"x-request-id", "req_local_4"}},
       {"Retry-After"},
       "server_error"},
      // The provider's code says what the status alone cannot: a spent
      // quota is no passing rate limit.
      {"a spent quota",
       {.status = 429,
        .body = R"({"error":{"message":"You exceeded your current quota",)"
                R"("type":"insufficient_quota","code":"insufficient_quota"}})"},
       429,
       "You exceeded your current quota",
       "insufficient_quota",
       {{"x-request-id", "req_local_5"}},
       {},
       "rate_limit_error"},
      {"a rate limit that names no code",
       {.status = 429, .body = R"({"error":{"message":"Slow down"}})"},
       429,
       "Slow down",
       "rate_limit_exceeded",
       {{"x-request-id", "req_local_6"}},
       {},
       "rate_limit_error"},
  };
  const json hello = {{"messages", {{{"role", "user"}, {"content", "hi"}}}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    provider.set_script(c.script);
    auto r = testing::call(*a.router, chat_call(hello));
    EXPECT_EQ(r.status(), c.status);
    const auto body = json::parse(r.body());
    // The summary is worked out from the same status and body that the fake sent; its exact
    // wording is pinned in the plain road's table. This parse throws on text that is not JSON, so
    // every script body in this table has to be valid JSON.
    EXPECT_EQ(body["detail"], provider_error_detail(c.status, json::parse(c.script.body)));
    EXPECT_EQ(body["error"]["message"], c.message);
    // A row without a code expects the key to hold JSON null.
    EXPECT_EQ(body["error"]["code"], c.code ? json(*c.code) : json());
    EXPECT_EQ(body["error"]["type"], c.type);
    for (const auto& [name, value] : c.headers) EXPECT_EQ(r.headers().get(name), value) << name;
    for (const auto& name : c.absent) EXPECT_FALSE(r.headers().contains(name)) << name;
  }

  // The six rows used ids 1 to 6. This call takes the seventh, but the whole answer brings an id
  // of its own and that one is shown, which is why the next call expects req_local_8.
  provider.set_script({.headers = {{"x-request-id", "req_from_the_provider"}}});
  EXPECT_EQ(testing::call(*a.router, chat_call(hello)).headers().get("x-request-id"),
            "req_from_the_provider");
  provider.set_script({});
  EXPECT_EQ(testing::call(*a.router, chat_call(hello)).headers().get("x-request-id"),
            "req_local_8");
  // A stream that succeeds is named by the connector's id, in a header sent ahead of the events.
  provider.set_script(events({FakeProvider::delta_event("a"), "data: [DONE]\n\n"}));
  json streamed = hello;
  streamed["stream"] = true;
  EXPECT_EQ(testing::call(*a.router, chat_call(streamed)).headers().get("x-request-id"),
            "req_local_9");
}

// A failure before the provider's first byte reaches the tool as the whole
// road answers it (the provider's status, words, code and wait); once bytes
// went out, a stream that broke off or lacks its [DONE] ends with one error
// event on a line of its own, and never with [DONE].
TEST_F(OwnProvider, StreamFailureTable) {
  // A row describes either a refusal, through refused_status, detail and code, or a stream that
  // began and then failed, through passed and line_end. The record's fields apply to both kinds.
  struct Case {
    const char* name;
    FakeProvider::Script script;
    std::function<void(ConnectorSettings&)> edit = nullptr;
    int refused_status;  // 0: the stream began
    std::string detail;  // of the refusal
    std::optional<std::string> code = {};
    std::string passed = {};    // bytes the tool gets before anything added
    std::string line_end = {};  // what closes the provider's last line and event first
    // No row changes this: a refused stream and one that broke off half-way are both recorded as
    // provider_error, and the category tells them apart.
    std::string status = "provider_error";
    std::string category = {};
    // Left empty where the row makes no claim about the count, and then not checked.
    std::optional<std::int64_t> events = {};
    std::vector<platform::Header> kept_headers = {};
  };
  const std::string e1 = FakeProvider::delta_event("a"), e2 = FakeProvider::delta_event("b"),
                    e3 = FakeProvider::delta_event("c");
  // The fourth event is scripted but never sent, because the connection closes after three blocks.
  // The tool gets e1, e2 and e3, and the count is 3.
  auto cut = events({e1, e2, e3, FakeProvider::delta_event("d")});
  cut.cut_after = 3;
  auto cut_first = events({": only a comment\n\n", e1});
  cut_first.cut_after = 1;
  // Cut after the given bytes, before the rest of the event.
  auto cut_at = [&](std::string head) {
    // The second block only gives the cut something to come before; it is never sent.
    auto script = events({std::move(head), e1});
    script.cut_after = 1;
    return script;
  };
  // Their data lines, without the blank line that ends each event.
  const std::string e1_line = e1.substr(0, e1.size() - 1), e2_line = e2.substr(0, e2.size() - 1);
  // What separates the two kinds of row is whether any byte arrived to pass on. An empty stream
  // can still be refused with 502, but a lone "da" or a comment already commits the answer to 200,
  // and the failure then has to be told inside the stream. The count goes by finished data lines:
  // "data: {}" followed by CR LF counts 1 without its blank line, but 0 when only the CR has
  // arrived.
  const std::vector<Case> cases = {
      {.name = "401 with an error code",
       .script = {.status = 401, .body = R"({"error":{"code":"invalid_api_key"}})"},
       .refused_status = 401,
       .detail = "模型厂商请求失败 HTTP 401 (invalid_api_key)。模型厂商 Key "
                 "无效或已失效，请重新填写自己的官方 Key。",
       .code = "invalid_api_key",
       .category = "http_status_error"},
      {.name = "the provider's rate limit, with its wait",
       .script = {.status = 429,
                  .body =
                      R"({"error":{"message":"Rate limit reached","code":"rate_limit_exceeded"}})",
                  .headers = {{"Retry-After", "20"}}},
       .refused_status = 429,
       .detail = "模型厂商请求失败 HTTP 429 (rate_limit_exceeded)。"
                 "模型厂商额度或频率受限，请检查厂商账户余额和限额。",
       .code = "rate_limit_exceeded",
       .category = "http_status_error",
       .kept_headers = {{"Retry-After", "20"}}},
      {.name = "the provider's own failure",
       .script = {.status = 500, .body = R"({"error":{"message":"boom"}})"},
       .refused_status = 500,
       .detail = "模型厂商请求失败 HTTP 500。模型厂商暂时未能完成请求，请稍后重试。",
       .category = "http_status_error"},
      {.name = "a model the provider does not have",
       .script = {.status = 404, .body = R"({"error":{"code":"model_not_found"}})"},
       .refused_status = 404,
       .detail = "模型厂商请求失败 HTTP 404 (model_not_found)。"
                 "模型或接口地址不存在，请检查 Base URL 和模型名称。",
       .code = "model_not_found",
       .category = "http_status_error"},
      {.name = "a JSON answer to a streamed call",
       .script = {},
       .refused_status = 502,
       .detail = std::string(kProviderNoStreamDetail),
       .category = "invalid_stream_response"},
      {.name = "provider unreachable",
       .script = {},
       .edit = [](ConnectorSettings& s) { s.provider_base_url = "http://127.0.0.1:1/v1"; },
       .refused_status = 502,
       .detail = std::string(kProviderUnreachableDetail),
       .category = "network_error",
       .events = 0},
      {.name = "a redirect, even one labelled as events",
       .script = {.status = 302,
                  .content_type = "text/event-stream",
                  .body = "",
                  .headers = {{"Location", "http://elsewhere.test/v1"}}},
       .refused_status = 502,
       .detail = "模型厂商请求失败 HTTP 302。模型厂商暂时未能完成请求，请稍后重试。",
       .category = "http_status_error"},
      {.name = "a status HTTP does not define",
       .script = {.status = 999, .body = "{}"},
       .refused_status = 502,
       .detail = "模型厂商请求失败 HTTP 999。模型厂商暂时未能完成请求，请稍后重试。",
       .category = "http_status_error"},
      {.name = "an empty stream, without [DONE]",
       .script = events({}),
       .refused_status = 502,
       .detail = std::string(kProviderStreamCutDetail),
       .category = "incomplete_stream",
       .events = 0},
      {.name = "cut after three events",
       .script = cut,
       .refused_status = 0,
       .detail = "",
       .passed = e1 + e2 + e3,
       .category = "network_error",
       .events = 3},
      {.name = "cut after a comment, before any event",
       .script = cut_first,
       .refused_status = 0,
       .detail = "",
       .passed = ": only a comment\n\n",
       .category = "network_error",
       .events = 0},
      {.name = "cut inside the first line",
       .script = cut_at("da"),
       .refused_status = 0,
       .detail = "",
       .passed = "da",
       .line_end = "\n\n",
       .category = "network_error",
       .events = 0},
      {.name = "cut after an event's line, before the blank line that ends it",
       .script = cut_at(e1_line),
       .refused_status = 0,
       .detail = "",
       .passed = e1_line,
       .line_end = "\n",
       .category = "network_error",
       .events = 1},
      // A lone CR ends the line for the tool's reader, and the LF after it
      // would only complete that CR LF.
      {.name = "cut after a line that ends in a CR",
       .script = cut_at("data: {}\r"),
       .refused_status = 0,
       .detail = "",
       .passed = "data: {}\r",
       .line_end = "\n\n",
       .category = "network_error",
       .events = 0},
      {.name = "cut after a CR LF line",
       .script = cut_at("data: {}\r\n"),
       .refused_status = 0,
       .detail = "",
       .passed = "data: {}\r\n",
       .line_end = "\n",
       .category = "network_error",
       .events = 1},
      {.name = "no [DONE]",
       .script = events({e1, e2}),
       .refused_status = 0,
       .detail = "",
       .passed = e1 + e2,
       .category = "incomplete_stream",
       .events = 2},
      {.name = "no [DONE], and the last event not ended",
       .script = events({e1, e2_line}),
       .refused_status = 0,
       .detail = "",
       .passed = e1 + e2_line,
       .line_end = "\n",
       .category = "incomplete_stream",
       .events = 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    provider.set_script(c.script);
    auto a = app(c.edit);
    testing::CollectingWriter w;
    // The writer goes in with the call, so the answer and any streaming are finished when this
    // returns, and the record read next is the final one.
    auto r = testing::streamed_call(
        *a.router,
        chat_call({{"messages", {{{"role", "user"}, {"content", "hi"}}}}, {"stream", true}}), w);
    auto record = testing::last_exchange(a);
    EXPECT_EQ(record["status"], c.status);
    EXPECT_EQ(record["error_category"], c.category);
    if (c.events) {
      EXPECT_EQ(record["response"]["chunk_count"], *c.events);
    }
    // The counter covers streams that completed; one that broke off after three events does not
    // add to it.
    EXPECT_EQ(testing::metrics(a)["native_stream_count"], 0);
    if (c.refused_status != 0) {
      // With no head sent, the refusal can still go out under its own status instead of 200.
      EXPECT_FALSE(w.head_sent()) << w.text();
      EXPECT_EQ(r.status(), c.refused_status) << r.body();
      auto body = testing::body_json(r);
      EXPECT_EQ(body["detail"], c.detail);
      // Where a row names no code, the one that belongs to the status is expected, and JSON null
      // if that status has none.
      const auto by_status = platform::openai_error_class(c.refused_status).code;
      EXPECT_EQ(body["error"]["code"], c.code      ? json(*c.code)
                                       : by_status ? json(std::string(*by_status))
                                                   : json());
      EXPECT_EQ(r.headers().get("x-request-id"), record["request_id"].get<std::string>());
      for (const auto& h : c.kept_headers) EXPECT_EQ(r.headers().get(h.name), h.value) << h.name;
      continue;
    }
    ASSERT_EQ(r.status(), 200);
    // Told in the stream, which then ends: a cut transfer is what some
    // clients take for a complete answer.
    EXPECT_FALSE(w.aborted);
    EXPECT_FALSE(w.ends_with_done());
    std::string text = w.text();
    // Stops the row on a mismatch, because substr below throws when the text is shorter than the
    // expected prefix.
    ASSERT_TRUE(text.starts_with(c.passed)) << text;
    // The remainder must match exactly, so nothing may follow the error event. For the row cut
    // after "da" the tool gets "da", two line feeds and then the error's data line: the first line
    // feed ends the broken line, the second ends its event, and the error stands on its own. The
    // text is the same for a cut stream and a missing [DONE]; only the record's category tells
    // which it was.
    EXPECT_EQ(text.substr(c.passed.size()),
              c.line_end + R"(data: {"error":{"message":"请求失败：模型厂商流式连接中断",)"
                           R"("type":"server_error","code":null}})"
                           "\n\n");
  }
}

TEST(SseLineWatch, CountsEventsAndDoneAcrossBlocks) {
  struct Case {
    const char* name;
    std::vector<std::string> blocks;
    // Counts data lines ended by a line feed, with or without the blank line after them, and
    // [DONE] is one of them.
    std::int64_t events;
    bool done;
  };
  // The long rows rule out shortcuts in keeping a line bounded. Keeping only its end would take
  // "x[DONE]" after 100 blanks for the marker; keeping only its start would lose a marker that
  // follows 200 blanks and 100 tabs; and dropping every blank would join "[DO" and "NE]" across 70
  // of them. In the split row, "da" and "ta: x" make the first event and "[DO" and "NE]" the
  // second, so an unfinished line has to be carried over from block to block.
  const Case cases[] = {
      {"plain events", {"data: a\n\ndata: b\n\ndata: [DONE]\n\n"}, 3, true},
      {"a line split across blocks", {"da", "ta: x\n", "\ndata: [DO", "NE]\r\n"}, 2, true},
      {"comments and other fields do not count", {": c\nevent: x\nid: 1\ndata: y\n"}, 1, false},
      {"a last line without newline is not complete", {"data: a\ndata: [DONE]"}, 1, false},
      {"blanks around", {"   data:   [DONE]   \n"}, 1, true},
      {"an endless line stays bounded", {"data: " + std::string(1 << 20, 'x') + "\n"}, 1, false},
      {"[DONE] after a long prefix is no marker",
       {"data: " + std::string(100, ' ') + "x[DONE]\n"},
       1,
       false},
      {"[DONE] after long padding is still the marker",
       {"data:" + std::string(200, ' '),
        std::string(100, '\t') + "[DONE]" + std::string(300, ' ') + "\r\n"},
       1,
       true},
      {"blanks inside the marker break it",
       {"data: [DO" + std::string(70, ' ') + "NE]\n"},
       1,
       false},
      {"a long line ends at its newline",
       {"data: " + std::string(100, 'x') + "\ndata: [DONE]\n"},
       2,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The watch carries its state from one block to the next, so each row needs a new one.
    SseLineWatch watch;
    for (const auto& b : c.blocks) watch.feed(b);
    EXPECT_EQ(watch.events(), c.events);
    EXPECT_EQ(watch.done(), c.done);
  }
}

// What an event added after the bytes so far must be preceded by to be read
// on its own, by a reader that ends lines at CR, LF or CR LF.
TEST(SseLineWatch, OpenEventEndClosesWhatTheBytesLeftOpen) {
  struct Case {
    const char* name;
    std::vector<std::string> blocks;
    std::string_view end;
  };
  // Three answers are possible: nothing when the last event is closed, one line feed when only its
  // blank line is missing, and two when a line is still open. A final CR needs two, because the
  // first line feed would merely complete a CR LF and only the second makes the blank line. When
  // CR and LF come in separate blocks, the watch must remember the CR, or it would take the LF for
  // that blank line and answer with nothing.
  const Case cases[] = {
      {"nothing yet", {}, ""},
      {"inside the first line", {"da"}, "\n\n"},
      {"an ended event", {"data: a\n\n"}, ""},
      {"a line ended, its event not", {"data: a\n"}, "\n"},
      {"a comment line ended", {": keep-alive\n"}, "\n"},
      {"a line ended by CR, whose LF may still come", {"data: a\r"}, "\n\n"},
      {"a line ended by CR LF", {"data: a\r\n"}, "\n"},
      {"CR and LF in separate blocks", {"data: a\r", "\n"}, "\n"},
      {"an event ended by CR LF CR LF", {"data: a\r\n\r\n"}, ""},
      {"an event ended by two CRs", {"data: a\r\r"}, ""},
      {"a second line under way", {"data: a\n\ndata: {\"cho", "ices\""}, "\n\n"},
      {"two lines of one event", {"event: x\ndata: a\n"}, "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SseLineWatch watch;
    for (const auto& b : c.blocks) watch.feed(b);
    // This is stricter about a lone CR than a reader is, and it differs from events(): after
    // "data: {}" and a CR the stream table above expects no event counted, yet two line feeds to
    // close what is open.
    EXPECT_EQ(watch.open_event_end(), c.end);
  }
}

}  // namespace
}  // namespace tessaron::connector
