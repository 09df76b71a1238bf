/*
 * Drives the client's whole-answer chat call and checks the text, token counts, receipt, request
 * sent and error answer that come out of it. Two helpers are tested alone first: the reader of
 * whole numbers and the filter for provider error codes. The remaining tests queue an answer, make
 * a call, then compare the result or the caught error. Scripted transports serve the cases that
 * need an exact status, body or transport failure, while the loopback fake serves those that look
 * at real requests. Settings live in the fixture and are changed before a client is built from
 * them. Answers must be queued before the call that takes them.
 */
#include "relay/services/upstream/upstream_client.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <string>

#include "protocol/encoding.hpp"
#include "protocol/errors.hpp"
#include "protocol/json_text.hpp"
#include "relay/services/common/errors.hpp"
#include "relay/services/tests/upstream_fixture.hpp"

namespace tessaron::relay::services::upstream_client_test {
namespace {

using nlohmann::json;
using platform::HttpClientError;
using platform::ScriptedTransport;
using Kind = HttpClientError::Kind;

// The body goes out as a single block and no failure is set, so a caller that needs a cut answer
// sets it on the returned value. The content type can be changed because the client judges it
// apart from the body: valid JSON sent as text/plain is still refused.
ScriptedTransport::Answer json_answer(int status, std::string body,
                                      std::string type = "application/json") {
  ScriptedTransport::Answer a;
  a.status = status;
  a.headers.add("Content-Type", std::move(type));
  a.blocks = {std::move(body)};
  return a;
}

// The usage is pasted in as raw JSON text, so a case can hold odd types such as a number or quoted
// digits. The answer text stays "answer", and the estimates expected below depend on its 6
// characters.
std::string with_usage(std::string_view usage) {
  return testing::FakeUpstream::completion_body("answer", std::string(usage));
}

TEST(ReadWholeNumberTest, ReadsNumbersAndWholeNumberTextOnly) {
  struct Case {
    const char* json;
    std::optional<std::int64_t> value;
  };
  // Numbers lose their fraction toward zero, so -2.9 gives -2, yet text must already be whole:
  // "1.5" is refused. Text may have blanks around it and a leading plus. One past the largest
  // 64-bit value gives nothing instead of wrapping or clamping, and so does 1e30. Booleans are not
  // taken as 0 or 1.
  const Case cases[] = {
      {"12", 12},
      {"-3", -3},
      {"2.9", 2},
      {"-2.9", -2},
      {"\"42\"", 42},
      {"\" 7 \"", 7},
      {"\"+5\"", 5},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},
      {"1e30", std::nullopt},
      {"\"abc\"", std::nullopt},
      {"\"1.5\"", std::nullopt},
      {"true", std::nullopt},
      {"null", std::nullopt},
      {"[1]", std::nullopt},
      {"{}", std::nullopt},
      {"\"\"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(read_whole_number(json::parse(c.json)), c.value);
  }
  // The estimate is half the character count, rounded down, but at least 1: 101 gives 50, while 1
  // would give 0 and is lifted to 1. Empty text therefore still counts as one token.
  EXPECT_EQ(estimate_token_usage_from_text(101), 50);
  EXPECT_EQ(estimate_token_usage_from_text(1), 1);
  EXPECT_EQ(estimate_token_usage_from_text(0), 1);
}

TEST(SafeUpstreamErrorTest, PassesOnlyTheSafeCodes) {
  struct Case {
    const char* body;
    const char* text;
  };
  // A code is matched after trimming, lower-casing and turning hyphens into underscores, so "
  // Invalid-Request " becomes invalid_request. When the inner code is unknown or not text, the
  // inner type is tried, and the top-level code also serves. Message text is not searched, even
  // when it equals a known code, and a body that is not an object gives only the general text.
  const Case cases[] = {
      {R"({"error":{"message":"key sk-123 is wrong","code":"invalid_api_key"}})",
       "upstream error: invalid_api_key"},
      {R"({"error":{"code":" Invalid-Request "}})", "upstream error: invalid_request"},
      {R"({"error":{"code":"weird","type":"rate_limit_exceeded"}})",
       "upstream error: rate_limit_exceeded"},
      {R"({"error":{"code":5,"type":"server_error"}})", "upstream error: server_error"},
      {R"({"error":"boom","code":"timeout"})", "upstream error: timeout"},
      {R"({"error":{"code":"unknown_code"},"code":"not_found"})", "upstream error: not_found"},
      {R"({"error":{"code":"sk-live-secret"}})", "upstream error"},
      {R"({"message":"invalid_api_key"})", "upstream error"},
      {R"(["invalid_api_key"])", "upstream error"},
      {R"("invalid_api_key")", "upstream error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(safe_upstream_error(json::parse(c.body)), c.text);
  }
}

// GoogleTest builds a new object for each test, so the settings, store and fake upstream start
// afresh, and a test may change settings without restoring them.
class WholeAnswerTest : public UpstreamFixture, public ::testing::Test {};

// Usage is read the same way from a whole answer as from a stream; the
// stream cases run the same table in the stream tests.
TEST_F(WholeAnswerTest, ReadsUsageInEveryProviderSpelling) {
  struct Case {
    const char* name;
    const char* usage;
    // The expected numbers start with the total, whereas most of the usage texts name the prompt
    // count first.
    std::int64_t total, prompt, completion, cached;
  };
  // Names are tried in turn. For prompt and completion, a zero, empty or null value moves on to
  // the next name, but a cached zero is final. The prompt estimate comes from "be brief" and
  // "hello", 8 + 5 = 13 characters, giving 6. With only a total, the completion takes its estimate
  // of 3, capped by the total, and the prompt takes the rest: 9 splits into 6 and 3, while 2
  // splits into 0 and 2.
  const Case cases[] = {
      {"OpenAI names", R"({"prompt_tokens":3,"completion_tokens":2,"total_tokens":5})", 5, 3, 2, 0},
      {"input and output names, total fixed up", R"({"input_tokens":4,"output_tokens":6})", 10, 4,
       6, 0},
      {"total zero is fixed up", R"({"prompt_tokens":1,"completion_tokens":2,"total_tokens":0})", 3,
       1, 2, 0},
      {"negative total is fixed up",
       R"({"prompt_tokens":1,"completion_tokens":2,"total_tokens":-9})", 3, 1, 2, 0},
      {"text and fractions", R"({"prompt_tokens":"7","completion_tokens":2.9})", 9, 7, 2, 0},
      {"zero, empty and null pass to the next name",
       R"({"prompt_tokens":0,"input_tokens":5,"completion_tokens":"","output_tokens":1,"total_tokens":null})",
       6, 5, 1, 0},
      // Without counts, the relay's estimate of each: 13 characters of
      // prompt and the 6 of "answer", halved.
      {"no usage", R"(null)", 9, 6, 3, 0},
      {"usage not an object", R"(5)", 9, 6, 3, 0},
      {"cached zero in the details wins over a later name",
       R"({"total_tokens":9,"prompt_tokens_details":{"cached_tokens":0},"cache_hit_tokens":12})", 9,
       6, 3, 0},
      {"cached from input details",
       R"({"total_tokens":9,"input_tokens_details":{"cache_read_tokens":"4"}})", 9, 6, 3, 4},
      {"unreadable cached counts are passed over",
       R"({"total_tokens":9,"prompt_tokens_details":{"cached_tokens":"abc"},"cache_read_input_tokens":3})",
       9, 6, 3, 3},
      {"negative cached counts as 0",
       R"({"total_tokens":9,"prompt_cache_hit_tokens":-4,"cached_tokens":7})", 9, 6, 3, 0},
      // A total alone stands, split by the estimate of the answer's text.
      {"cached from the usage object's last name", R"({"total_tokens":9,"cached_tokens":7})", 9, 6,
       3, 7},
      {"a total smaller than the text's estimate", R"({"total_tokens":2})", 2, 0, 2, 0},
  };
  ScriptedTransport scripted;
  auto c_client = client(scripted);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The text "null" marks the case that passes no usage to the body builder at all. The body is
    // kept in a variable because the raw result must equal it byte for byte.
    std::string body = std::string(c.usage) == "null"
                           ? testing::FakeUpstream::completion_body("answer")
                           : with_usage(c.usage);
    // One client serves the whole table, so each pass queues exactly the one answer that its call
    // takes.
    scripted.push(json_answer(200, body));
    const auto result = c_client.complete_chat(chat_request());
    EXPECT_EQ(result.text, "answer");
    EXPECT_EQ(result.raw, body);
    EXPECT_EQ(result.token_usage, c.total);
    EXPECT_EQ(result.token_usage_prompt, c.prompt);
    EXPECT_EQ(result.token_usage_completion, c.completion);
    EXPECT_EQ(result.token_usage_cached, c.cached);
    EXPECT_EQ(result.upstream_response_mode, "non_streaming_upstream_completion");
    EXPECT_EQ(result.receipt.status, "missing");
  }
}

TEST_F(WholeAnswerTest, UnreadableUsageFailsTheAnswerInsteadOfBillingNothing) {
  // These values are present but unusable, unlike null, empty text or zero, which just pass to the
  // next name. In the last one both counts read well, but adding 1 to the largest 64-bit value
  // overflows when the absent total is made up from them. Unreadable cached counts are treated
  // more mildly: they are skipped.
  const char* usages[] = {
      R"({"prompt_tokens":"abc"})", R"({"total_tokens":1e30})", R"({"completion_tokens":true})",
      R"({"prompt_tokens":9223372036854775807,"completion_tokens":1})",  // the fixed-up sum
  };
  ScriptedTransport scripted;
  auto c_client = client(scripted);
  for (const char* usage : usages) {
    SCOPED_TRACE(usage);
    scripted.push(json_answer(200, with_usage(usage)));
    try {
      c_client.complete_chat(chat_request());
      ADD_FAILURE() << "the answer was taken";
    } catch (const UpstreamUsageUnreadable& e) {
      EXPECT_EQ(business_error_answer(e).status, 502);
      EXPECT_EQ(business_error_answer(e).detail, UPSTREAM_USAGE_UNREADABLE_DETAIL);
    }
  }
}

TEST_F(WholeAnswerTest, MapsEveryFailureToAFixedDetail) {
  // The message holds a key-like text next to a known code, so the test can tell that the code
  // gets through while the message does not.
  const std::string key_message =
      R"({"error":{"message":"Incorrect API key provided: sk-live-1234","type":"invalid_request_error","code":"invalid_api_key"}})";
  // The padding of 70 KiB takes the body past the cap on error bodies. The known code stands at
  // the very front, so the bare "upstream error" expected for it shows that no code is picked out
  // of a body that is too long.
  const std::string big_error =
      R"({"error":{"code":"invalid_api_key","pad":")" + std::string(70 * 1024, 'x') + R"("}})";
  struct Case {
    const char* name;
    ScriptedTransport::Answer answer;
    int status;
    std::string detail;
  };
  // The failure comes on opening, so the client sees neither a status nor headers and must map the
  // kind of failure alone.
  auto failing = [](Kind kind) {
    ScriptedTransport::Answer a;
    a.fail_on_open = kind;
    return a;
  };
  // Here the status and part of the body do arrive before the failure. The half JSON must be
  // reported as a failed request, not as a non-JSON answer, so the transport's error has to win
  // over the parse.
  auto cut = json_answer(200, R"({"choices":)");
  cut.fail_at_end = Kind::kIncomplete;
  // The provider's status is kept only when its error body is JSON: a 401 stays 401, but an HTML
  // 500 becomes 502. A 200 with the wrong type, text or shape is also a 502, with separate details
  // for non-JSON and for JSON without text content. A time-out becomes 504 and a blocked address
  // 400, while connect, peer and cut-off failures share one detail.
  const Case cases[] = {
      {"provider 500 as HTML", json_answer(500, "<html>oops</html>", "text/html"), 502,
       std::string(UPSTREAM_NON_JSON_DETAIL)},
      {"JSON text sent as plain text", json_answer(200, with_usage("{}"), "text/plain"), 502,
       std::string(UPSTREAM_NON_JSON_DETAIL)},
      {"not JSON", json_answer(200, "{not json"), 502, std::string(UPSTREAM_NON_JSON_DETAIL)},
      {"a 401 naming the key", json_answer(401, key_message), 401,
       "upstream error: invalid_api_key"},
      {"a 503 without a safe code", json_answer(503, R"({"error":{"code":"overloaded"}})"), 503,
       "upstream error"},
      {"an error body past its cap", json_answer(400, big_error), 400, "upstream error"},
      {"no choices", json_answer(200, R"({"id":"x"})"), 502,
       std::string(UPSTREAM_SCHEMA_UNSUPPORTED_DETAIL)},
      {"empty choices", json_answer(200, R"({"choices":[]})"), 502,
       std::string(UPSTREAM_SCHEMA_UNSUPPORTED_DETAIL)},
      {"no message content",
       json_answer(200, R"({"choices":[{"message":{"role":"assistant","content":null}}]})"), 502,
       std::string(UPSTREAM_SCHEMA_UNSUPPORTED_DETAIL)},
      {"content not text", json_answer(200, R"({"choices":[{"message":{"content":[1]}}]})"), 502,
       std::string(UPSTREAM_SCHEMA_UNSUPPORTED_DETAIL)},
      {"time-out", failing(Kind::kTimeout), 504, std::string(UPSTREAM_TIMEOUT_DETAIL)},
      {"blocked address", failing(Kind::kBlockedAddress), 400,
       std::string(UPSTREAM_HOST_NOT_ALLOWED_DETAIL)},
      {"connect failure", failing(Kind::kConnect), 502,
       std::string(UPSTREAM_REQUEST_FAILED_DETAIL)},
      {"untrusted peer", failing(Kind::kUntrustedPeer), 502,
       std::string(UPSTREAM_REQUEST_FAILED_DETAIL)},
      {"cut while reading", cut, 502, std::string(UPSTREAM_REQUEST_FAILED_DETAIL)},
  };
  ScriptedTransport scripted;
  auto c_client = client(scripted);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scripted.push(c.answer);
    try {
      c_client.complete_chat(chat_request());
      ADD_FAILURE() << "answered";
    } catch (const UpstreamCallError& e) {
      const auto answer = business_error_answer(e);
      EXPECT_EQ(answer.status, c.status);
      EXPECT_EQ(answer.detail, c.detail);
      // The provider's message reaches no part of the error.
      for (std::string_view text :
           {answer.detail, std::string_view(e.diagnostic_id()), std::string_view(e.what())}) {
        // Only the 401 case carries these words in its body, so it is the one that gives this
        // check its force.
        EXPECT_EQ(text.find("sk-live"), std::string_view::npos);
        EXPECT_EQ(text.find("Incorrect"), std::string_view::npos);
      }
    }
  }
}

// A provider's refusal keeps its wait, whole and streamed: the relay's
// answer tells the client what the provider told the relay, as whole
// seconds within the bound (a date counted from the clock, at Thu, 01 Jan
// 2026 00:00:00 GMT). A wait that does not read is not passed on.
TEST_F(WholeAnswerTest, AProvidersRefusalKeepsItsWait) {
  struct Case {
    const char* name;
    std::optional<std::string> retry_after;
    std::string told;
  };
  // The date 45 seconds after the clock gives 45. The October date is months away and is held to
  // the bound of 3600. An unreadable wait and an absent one both end as empty text, so the caller
  // cannot tell them apart.
  const Case cases[] = {
      {"seconds", "17", "17"},
      {"seconds with blanks", " 30 ", "30"},
      {"an HTTP date", "Thu, 01 Jan 2026 00:00:45 GMT", "45"},
      {"a date months on", "Wed, 21 Oct 2026 07:28:00 GMT", "3600"},
      {"a wait that does not read", "soon", ""},
      {"no wait", std::nullopt, ""},
  };
  ScriptedTransport scripted;
  auto c_client = client(scripted);
  for (const bool streamed : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.name << (streamed ? ", streamed" : ", whole"));
      auto answer = json_answer(429, R"({"error":{"code":"rate_limit_exceeded"}})");
      // The header is left out altogether when the case has none, which is not the same input as
      // an empty value.
      if (c.retry_after) answer.headers.add("Retry-After", *c.retry_after);
      scripted.push(answer);
      try {
        // A refusal must be thrown by opening the stream itself, before a caller has read
        // anything, so both ways can share the one handler below.
        if (streamed) {
          c_client.open_chat_stream(chat_request());
        } else {
          c_client.complete_chat(chat_request());
        }
        ADD_FAILURE() << "answered";
      } catch (const UpstreamErrorAnswer& e) {
        const auto refused = business_error_answer(e);
        EXPECT_EQ(refused.status, 429);
        EXPECT_EQ(refused.detail, "upstream error: rate_limit_exceeded");
        EXPECT_EQ(refused.retry_after, c.told);
      }
    }
  }
}

TEST_F(WholeAnswerTest, SendsKeyClaimAndBodyAsTheProviderExpects) {
  settings_.upstream_api_key = "sk-server";
  auto request = chat_request("\xe6\xa8\xa1\xe5\x9e\x8b");  // 模型
  fake_.push({.body = with_usage(R"({"total_tokens":3})")});
  auto result = client().complete_chat(request);
  EXPECT_EQ(result.text, "answer");
  EXPECT_EQ(result.token_usage, 3);

  // The second call sets the optional fields that the first left unset, so the two recorded
  // requests show both forms: a null hash against "client-hash", and a body without a temperature
  // against one with 0.5.
  request.temperature = 0.5;
  request.client_upstream_hash = "client-hash";
  fake_.push({});
  client().complete_chat(request);

  const auto calls = chat_calls();
  ASSERT_EQ(calls.size(), 2u);
  // The claim holds the hash of the full URL called, path included, not of the configured base
  // URL.
  const std::string url = fake_.base_url() + "/chat/completions";
  EXPECT_EQ(calls[0].target, "/v1/chat/completions");
  // Reading all values, not just the first, would show a second Authorization header.
  EXPECT_EQ(calls[0].headers.get_all("authorization"),
            std::vector<std::string_view>{"Bearer sk-server"});
  EXPECT_EQ(calls[0].headers.get("content-type"), "application/json");
  // Byte for byte: sorted, no spaces, the model name escaped.
  EXPECT_EQ(
      calls[0].headers.get("x-relay-receipt-claim"),
      R"({"client_upstream_hash":null,"model_alias":"\u6a21\u578b","request_ciphertext_hash":"ct-hash",)"
      R"("request_id":"req-1","upstream_url_hash":")" +
          protocol::sha256_b64url(protocol::as_byte_view(url)) +
          R"(","version":"keelwire-relay-upstream-receipt-v1"})");
  // Parsing both sides makes the order of keys irrelevant but still catches an extra one, so an
  // unset temperature must be absent, not null.
  EXPECT_EQ(json::parse(calls[0].body),
            json::parse(R"({"model":"模型","messages":[{"role":"system","content":"be brief"},)"
                        R"({"role":"user","content":"hello"}],"max_tokens":64,"stream":false})"));
  const json second = json::parse(calls[1].body);
  EXPECT_EQ(second["temperature"], 0.5);
  EXPECT_FALSE(second.contains("stream_options"));
  EXPECT_EQ(json::parse(*calls[1].headers.get("x-relay-receipt-claim"))["client_upstream_hash"],
            "client-hash");
  // The relay's own URL is called as configured: no policy, http allowed.
  for (const auto& call : transport_.calls()) {
    EXPECT_FALSE(call.policed);
    EXPECT_EQ(call.protocols, platform::AllowedProtocols::kHttpAndHttps);
  }
}

TEST_F(WholeAnswerTest, ChoosesTheUpstreamModelFromRouteThenOwnKeyCredential) {
  // Both the route and the account credential are in place for the whole table, so each case has
  // to choose between them. The last case shows that a byok_only credential is not used for an
  // ordinary model: the server's key goes out instead.
  store_route("cmr_1", "secure-deepseek-v4-flash", "deepseek-chat", provider_url(), "sk-route");
  store_account_credential("sk-account", provider_url(), "byok_only", "active",
                           "my-upstream-model");
  struct Case {
    const char* name;
    std::optional<std::string> channel;
    std::string model;
    std::string sent_model;
    std::string key;
  };
  // Only the first case names a channel, and that is what brings in the route. The own-key case is
  // written "BYOK-mine" in capitals, so the prefix is matched whatever its case.
  const Case cases[] = {
      {"the route's upstream model", std::string(kChannel), "deepseek-v4-flash", "deepseek-chat",
       "sk-route"},
      {"an own-key model takes the credential's model", std::nullopt, "BYOK-mine",
       "my-upstream-model", "sk-account"},
      {"other models keep their alias", std::nullopt, "deepseek-v4-flash", "deepseek-v4-flash",
       "sk-server"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = chat_request(c.model);
    request.channel_id = c.channel;
    fake_.push({});
    client().complete_chat(request);
    const auto last = chat_calls().back();
    EXPECT_EQ(json::parse(last.body)["model"], c.sent_model);
    // The claim must name the model actually sent. If it kept the name the client asked for, claim
    // and body would disagree: "BYOK-mine" against "my-upstream-model".
    EXPECT_EQ(json::parse(*last.headers.get("x-relay-receipt-claim"))["model_alias"], c.sent_model);
    EXPECT_EQ(last.headers.get("authorization"), "Bearer " + c.key);
  }
}

TEST_F(WholeAnswerTest, EveryPolicedCallCarriesThePolicyAndHttpsOnly) {
  // The all_models mode lets the stored credential serve the default model, so the first case
  // needs nothing more in its request.
  store_account_credential("sk-account", provider_url(), "all_models");
  struct Case {
    const char* name;
    std::function<void(UpstreamChatRequest&)> given;
    std::string key;
  };
  // The stored credential stays present in each case, so the later ones also test precedence: the
  // caller's own URL goes before it, and the Tessaron key's URL goes before both. That last URL
  // has no path, yet the call must still end in /chat/completions.
  const Case cases[] = {
      {"the account's stored URL", [](UpstreamChatRequest&) {}, "sk-account"},
      {"the caller's own URL",
       [](UpstreamChatRequest& r) {
         r.client_upstream_base_url = "https://api.provider.test/v1";
         r.client_upstream_api_key = "sk-client";
       },
       "sk-client"},
      {"a Tessaron key's URL",
       [](UpstreamChatRequest& r) {
         r.tessaron_key_upstream_url = "https://api.provider.test";
         r.tessaron_key_upstream_api_key = "sk-tnk";
         r.client_upstream_base_url = "https://ignored.example";
       },
       "sk-tnk"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = chat_request();
    c.given(request);
    fake_.push({});
    EXPECT_EQ(client().complete_chat(request).text, "fake upstream answer");
    // This is the call as the transport was given it, with the https URL and policy; the request
    // read from the fake further down is what arrived on loopback.
    const auto call = transport_.calls().back();
    EXPECT_TRUE(call.policed);
    EXPECT_TRUE(call.policy_refuses_loopback);
    EXPECT_EQ(call.protocols, platform::AllowedProtocols::kHttpsOnly);
    EXPECT_TRUE(call.url.starts_with("https://")) << call.url;
    EXPECT_TRUE(call.url.ends_with("/chat/completions")) << call.url;
    const auto seen = chat_calls().back();
    // Only the Bearer header goes out.
    EXPECT_EQ(seen.headers.get_all("authorization"),
              std::vector<std::string_view>{"Bearer " + c.key});
    // The Host header keeps the provider's name even though the connection was mapped to a
    // loopback port.
    EXPECT_EQ(seen.headers.get("host"), kProviderHost);
  }
}

TEST_F(WholeAnswerTest, RefusesUrlsBeforeAnyCall) {
  struct Case {
    const char* name;
    std::string url;
    bool client_upstream_allowed;
    int status;
    std::string_view detail;
  };
  const Case cases[] = {
      {"client upstream off", "https://api.provider.test/v1", false, 403,
       CLIENT_UPSTREAM_DISABLED_DETAIL},
      {"plain http", "http://api.provider.test/v1", true, 400, UPSTREAM_URL_NOT_HTTPS_DETAIL},
      {"private literal", "https://10.0.0.5/v1", true, 400, UPSTREAM_HOST_NOT_ALLOWED_DETAIL},
      {"loopback spelt as a number", "https://2130706433/", true, 400,
       UPSTREAM_HOST_NOT_ALLOWED_DETAIL},
      {"user-info", "https://user:pw@api.provider.test/v1", true, 400,
       UPSTREAM_HOST_NOT_ALLOWED_DETAIL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The setting is changed before client() builds a new client for this case.
    settings_.allow_client_upstream = c.client_upstream_allowed;
    auto request = chat_request();
    request.client_upstream_base_url = c.url;
    request.client_upstream_api_key = "sk-client";
    expect_status_error([&] { client().complete_chat(request); }, c.status, c.detail);
  }
  // Both ends are checked: the transport was not even asked, and so nothing reached the fake.
  EXPECT_TRUE(transport_.calls().empty());
  EXPECT_TRUE(fake_.received().empty());
}

// The platform resolves a policed name at each call and refuses it when any
// address is not public, before anything is sent.
TEST_F(WholeAnswerTest, ANameThatResolvesToAPrivateAddressIsRefused) {
  // The resolver below writes here by reference, so this list must outlive the client that holds
  // the policy.
  std::vector<std::string> asked;
  platform::AddressPolicy policy{
      .is_blocked = [](std::string_view a) { return is_blocked_address(a); },
      .resolve = [&](const std::string& host) -> std::vector<std::string> {
        asked.push_back(host);
        // The public address comes first, so a check of the first address alone would let this
        // name through.
        if (host == "mixed.provider.test") return {"93.184.215.14", "10.0.0.7"};
        return {"10.0.0.7"};
      },
  };
  // Built by hand because the fixture's client() uses the public address policy, which would not
  // call this resolver.
  UpstreamClient guarded(settings_, broker_, transport_, policy, clock(), test_limits());
  for (const char* host : {"private.provider.test", "mixed.provider.test"}) {
    SCOPED_TRACE(host);
    auto request = chat_request();
    request.client_upstream_base_url = std::string("https://") + host + "/v1";
    request.client_upstream_api_key = "sk-client";
    expect_status_error([&] { guarded.complete_chat(request); }, 400,
                        UPSTREAM_HOST_NOT_ALLOWED_DETAIL);
  }
  // Each name is looked up once for its call. A second lookup could return other addresses than
  // those that were checked.
  EXPECT_EQ(asked, (std::vector<std::string>{"private.provider.test", "mixed.provider.test"}));
  EXPECT_TRUE(fake_.received().empty());
}

TEST_F(WholeAnswerTest, LoopbackFailuresMapToTheirDetails) {
  // A hang past the idle time-out.
  fake_.push({.hang = true});
  // The test limits set the idle time-out to one second, so this step waits about that long.
  expect_status_error([&] { client().complete_chat(chat_request()); }, 504,
                      UPSTREAM_TIMEOUT_DETAIL);
  fake_.release();

  // A redirect is the answer itself, never followed.
  fake_.push({.status = 302,
              .content_type = "text/html",
              .body = "<a href=\"/v1/other\">moved</a>",
              .headers = {{"Location", fake_.base_url() + "/other"}}});
  expect_status_error([&] { client().complete_chat(chat_request()); }, 502,
                      UPSTREAM_NON_JSON_DETAIL);

  // A body past 16 MiB.
  fake_.push({.huge_body_bytes = 17 * 1024 * 1024});
  expect_status_error([&] { client().complete_chat(chat_request()); }, 502,
                      UPSTREAM_SCHEMA_UNSUPPORTED_DETAIL);
  // Three queued answers and three chat requests: none of these failures is tried again.
  EXPECT_EQ(chat_calls().size(), 3u);

  // Nobody listening.
  std::string closed_url;
  {
    // A fake is started only to obtain a port that was just in use; leaving the block destroys it,
    // so the saved URL points where no one answers.
    testing::FakeUpstream gone;
    closed_url = gone.base_url();
  }
  settings_.upstream_base_url = closed_url;
  expect_status_error([&] { client().complete_chat(chat_request()); }, 502,
                      UPSTREAM_REQUEST_FAILED_DETAIL);
}

TEST_F(WholeAnswerTest, JudgesTheReceiptAndAppliesTheRequireRule) {
  using R = testing::FakeUpstream::Receipt;
  // The fake's public key is given to the relay before a client is built, as the signed receipts
  // are checked against it.
  settings_.upstream_receipt_public_key = fake_.receipt_public_key();
  struct Case {
    R mode;
    const char* status;
  };
  // A receipt that is absent counts as missing, and one that is there but fails the check counts
  // as invalid. The two stay apart in the result, though the require rule treats them alike.
  const Case cases[] = {
      {R::kNone, "missing"},        {R::kSigned, "verified"},  {R::kExtended, "verified"},
      {R::kPayloadOnly, "invalid"}, {R::kTampered, "invalid"}, {R::kBadSignature, "invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    for (bool required : {false, true}) {
      settings_.require_upstream_receipt = required;
      fake_.push({.receipt = c.mode});
      // With the rule on, only "verified" passes; missing and invalid both end in the same 502.
      // With it off, even an invalid receipt lets the answer through and only the status tells.
      if (required && std::string(c.status) != "verified") {
        expect_status_error([&] { client().complete_chat(chat_request()); }, 502,
                            UPSTREAM_RECEIPT_REQUIRED_DETAIL);
        continue;
      }
      const auto result = client().complete_chat(chat_request());
      EXPECT_EQ(result.receipt.status, c.status);
      if (c.mode == R::kSigned) {
        EXPECT_EQ(result.receipt.key_id, testing::FakeUpstream::kReceiptKeyId);
        EXPECT_TRUE(result.receipt.payload_hash);
      }
    }
  }
}

TEST_F(WholeAnswerTest, FakeModeAnswersLocallyWithItsFixedText) {
  settings_.fake_upstream = true;
  // Nothing is queued here; the empty call list checked at the end shows that the answer was made
  // without the transport.
  ScriptedTransport no_calls;
  auto request = chat_request();
  // Only the user messages count toward the length: "hello", a newline and "world" make 5 + 1 + 5
  // = 11. The system and assistant texts are there to show that they are left out.
  request.messages = {
      {"system", "ignored"}, {"user", "hello"}, {"assistant", "x"}, {"user", "world"}};
  request.client_upstream_hash = "client-hash";
  const auto result = client(no_calls).complete_chat(request);
  // The prompt "hello\nworld" is 11 characters; the text 72.
  EXPECT_EQ(result.text,
            "[fake:deepseek-v4-flash] 已完成安全调用。输入长度=11，渠道方只应看到密文；"
            "安全网关调用模型后已重新加密给用户侧解密。");
  EXPECT_EQ(result.token_usage, 41);  // 11 / 2 + 72 / 2
  EXPECT_EQ(result.token_usage_prompt, 5);
  EXPECT_EQ(result.token_usage_completion, 36);
  EXPECT_EQ(result.token_usage_cached, 0);
  EXPECT_EQ(result.upstream_response_mode, "fake_upstream_completion");
  EXPECT_EQ(result.receipt.status, "dev");
  EXPECT_EQ(result.receipt.key_id, "fake-upstream-receipt");
  // The keys are sorted as in a real claim, but the URL hash is the fixed word "fake-upstream",
  // since no URL is called. The payload hash below is taken over exactly these bytes.
  const std::string payload =
      R"({"client_upstream_hash":"client-hash","model_alias":"deepseek-v4-flash",)"
      R"("request_ciphertext_hash":"ct-hash","request_id":"req-1","upstream_url_hash":"fake-upstream",)"
      R"("version":"keelwire-relay-upstream-receipt-v1"})";
  EXPECT_EQ(result.receipt.payload, payload);
  EXPECT_EQ(result.receipt.payload_hash, protocol::sha256_b64url(protocol::as_byte_view(payload)));
  const json raw = json::parse(result.raw);
  EXPECT_EQ(raw["id"], "fake-" + std::to_string(clock().unix_seconds()));
  EXPECT_EQ(raw["choices"][0]["message"]["content"], result.text);
  EXPECT_EQ(raw["usage"]["total_tokens"], 41);
  EXPECT_TRUE(no_calls.calls().empty());

  // Characters, not bytes: "你好" is two.
  request = chat_request("secure-x");
  request.messages = {{"user", "\xe4\xbd\xa0\xe5\xa5\xbd"}};
  const auto short_prompt = client(no_calls).complete_chat(request);
  EXPECT_NE(short_prompt.text.find("输入长度=2，"), std::string::npos);
  // The alias is 9 characters shorter than before and the length has one digit instead of two, so
  // the text has 72 - 10 = 62 characters, or 31 tokens. The prompt's 2 characters give 1, and
  // together that is 32. Counting the prompt's 6 bytes would have given 3.
  EXPECT_EQ(short_prompt.token_usage, 32);
  EXPECT_EQ(short_prompt.token_usage_prompt, 1);
  EXPECT_EQ(short_prompt.token_usage_completion, 31);
}

}  // namespace
}  // namespace tessaron::relay::services::upstream_client_test
