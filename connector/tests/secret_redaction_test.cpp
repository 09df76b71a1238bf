// Secrets in the peers' error texts and headers: the redaction of token
// shapes, the fragments that are dropped, cutting, the safe header set and
// the summaries of gateway errors.

#include "connector/secret_redaction.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace tessaron::connector {
namespace {

using nlohmann::json;

// Pins down, table by table, how text from a peer is made fit to show or log. The tests go from
// the smallest step to the largest: replacing token shapes inside a text, accepting or dropping a
// whole fragment and cutting it, filtering response headers, and finally building one line from a
// gateway's error body and status. The last step's expectations rest on the earlier ones, since
// its messages contain redacted keys and lose fragments that mention a bearer token. The tests
// share no state.
TEST(SecretRedaction, TokenShapes) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  // Prefixed tokens need at least eight characters after the prefix: "sk-abcdefg" has seven and
  // stays, "sat_abcdefgh" has eight and goes. Letters, digits, "_" and "-" belong to the token, so
  // "(sch_abcdefgh12." keeps its bracket and dot. A bearer value has no such minimum, as "XYZ"
  // shows, and runs on over "." and "/" until a comma or semicolon; the word itself and the white
  // space after it stay as written.
  const Case cases[] = {
      {"OpenAI-style key", "key sk-abcdefgh12345678 rejected", "key <redacted> rejected"},
      {"underscore key", "sk_live_abcdefgh", "<redacted>"},
      {"account token", "token sat_0123456789abcdef_-XY ok", "token <redacted> ok"},
      {"channel key", "sch_ABCDEFGHIJ", "<redacted>"},
      {"local key", "slc_0123456789abcdef0123456789abcdef0123", "<redacted>"},
      {"capital prefix", "SK-ABCDEFGHIJKL", "<redacted>"},
      {"seven characters is no token", "sk-abcdefg", "sk-abcdefg"},
      {"exactly eight is one", "sat_abcdefgh", "<redacted>"},
      {"the token ends at other punctuation", "(sch_abcdefgh12.", "(<redacted>."},
      {"bearer keeps its words", "Authorization Bearer abc.def/ghi, next",
       "Authorization Bearer <redacted>, next"},
      {"bearer up to a semicolon", "bearer\tXYZ;rest", "bearer\t<redacted>;rest"},
      {"bearer at the end with nothing after", "send a bearer ", "send a bearer "},
      {"BEARER in capitals", "BEARER  token123", "BEARER  <redacted>"},
      {"two tokens", "sat_aaaaaaaa and sch_bbbbbbbb", "<redacted> and <redacted>"},
      {"Chinese around a key", "密钥 sk-ABCDEFGH1234 无效", "密钥 <redacted> 无效"},
      {"nothing secret", "upstream timed out after 30s", "upstream timed out after 30s"},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message; EXPECT_EQ then lets the remaining rows run.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(redact_secrets(c.text), c.expected);
  }
}

// A fragment comes back either as cleaned text or as nullopt, which tells the caller to leave it
// out altogether. A redacted key may stay in its sentence, whereas any mention of a bearer token
// or an authorization header costs the whole fragment.
TEST(SecretRedaction, SafeFragments) {
  struct Case {
    const char* name;
    json value;
    std::optional<std::string> expected;
  };
  // 230 characters exceed the limit of 220, so 217 are kept and three dots bring the result back
  // to exactly 220.
  const std::string long_text(230, 'a');
  std::string chinese;
  // 221 characters are one over the limit but take 663 bytes in UTF-8. A cut at 217 bytes would
  // leave 72 characters and one stray byte, which is no valid text.
  for (int i = 0; i < 221; ++i) chinese += "错";
  std::string chinese_cut;
  for (int i = 0; i < 217; ++i) chinese_cut += "错";
  const Case cases[] = {
      {"white space runs collapse", "  upstream \n\t failed  ", "upstream failed"},
      {"ideographic spaces are white space too", "上游\u3000\u3000失败", "上游 失败"},
      {"only blanks give none", " \t ", std::nullopt},
      {"not text gives none", 401, std::nullopt},
      {"null gives none", nullptr, std::nullopt},
      {"a redacted key is kept", "bad key sk_abcdefgh", "bad key <redacted>"},
      {"a bearer token drops the fragment even redacted", "Bearer abcdef", std::nullopt},
      {"an authorization header drops it", "missing Authorization: header", std::nullopt},
      {"a short key-like prefix drops it", "prefix sk- seen", std::nullopt},
      {"220 characters stay", std::string(220, 'a'), std::string(220, 'a')},
      {"longer texts are cut to 217 and dots", long_text, std::string(217, 'a') + "..."},
      {"cutting counts characters, not bytes", chinese, chinese_cut + "..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(safe_error_fragment(c.value), c.expected);
  }
  // Header values have a lower limit of 180: 181 characters become 177 plus three dots, while
  // exactly 180 pass unchanged.
  EXPECT_EQ(safe_header_value(std::string(181, 'h')), std::string(177, 'h') + "...");
  EXPECT_EQ(safe_header_value(std::string(180, 'h')), std::string(180, 'h'));
}

// Headers are chosen by name without regard to case and come out under lower-case names. A
// permitted name is not enough: the value must pass as well, which is why X-Trace-Id is missing
// from the result.
TEST(SecretRedaction, SafeHeaderSet) {
  platform::Headers headers;
  headers.add("Content-Type", "application/json");
  headers.add("X-Request-Id", "req-1");
  headers.add("X-RateLimit-Remaining", "9");
  headers.add("RateLimit-Reset", "30");
  headers.add("Set-Cookie", "session=secret");
  headers.add("Authorization", "Bearer secret");
  headers.add("X-Trace-Id", "Bearer abcdef");  // unsafe value: dropped
  // Two spellings of one name: the values must be joined in the order they were added, giving "a,
  // b", so that the second does not replace the first.
  headers.add("X-Log-Id", "a");
  headers.add("x-log-id", "b");
  headers.add("X-Custom", "nope");
  auto safe = safe_distribution_headers(headers);
  // Comparing the dumped text checks the order of the keys as well as their values, which
  // comparing JSON objects need not do.
  EXPECT_EQ(
      safe.dump(),
      R"({"content-type":"application/json","x-request-id":"req-1","x-ratelimit-remaining":"9",)"
      R"("ratelimit-reset":"30","x-log-id":"a, b"})");
}

// The summary joins the error's code, its message and the detail with " | ", in that order
// whatever their order in the body, and names a repeated fragment once. When no usable fragment
// remains, it falls back to a plain line with the HTTP status. Some combinations of text and
// status add a diagnosis in Chinese after the summary.
TEST(SecretRedaction, DistributionErrorSummaries) {
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string expected;
  };
  const Case cases[] = {
      {"not JSON", "<html>", 502, "distribution request failed: HTTP 502"},
      {"not an object", "[\"x\"]", 400, "distribution request failed: HTTP 400"},
      {"nothing usable", R"({"error":"flat text","detail":{"x":1}})", 500,
       "distribution request failed: HTTP 500"},
      {"code, message and detail in order",
       R"({"detail":"third","error":{"message":"second","code":"first"}})", 500,
       "distribution error HTTP 500: first | second | third"},
      {"repeated fragments once", R"({"error":{"code":"same","message":"same"},"detail":"same"})",
       500, "distribution error HTTP 500: same"},
      {"a bearer detail alone is dropped", R"({"detail":"Bearer sch_abcdefghijkl"})", 401,
       "distribution request failed: HTTP 401"},
      {"a key inside a message is redacted",
       R"({"error":{"message":"key sk-abcdefgh123 revoked"}})", 403,
       "distribution error HTTP 403: key <redacted> revoked"},
      {"vendor token on 403 gets the account hint", R"({"detail":"Vendor Token mismatch"})", 403,
       "distribution error HTTP 403: Vendor Token mismatch。诊断：用户访问令牌失效或与账号 ID "
       "不匹配；请在 Tessaron "
       "Client 右上角点击“重新登录”重新获取用户身份令牌，或在云端工作台轮换用户令牌。更换 "
       "NewAPI/OneAPI/渠道 Key "
       "不会修复此错误。"},
      {"the account hint needs 401 or 403", R"({"detail":"invalid account token"})", 400,
       "distribution error HTTP 400: invalid account token"},
      // The relay's refusals carry OpenAI's error object, whose code for a
      // 401, 402 or 429 only names the status: the summary stays the
      // relay's words.
      {"a relay refusal with the code of its status",
       R"({"detail":"account chat rate limit exceeded","error":{"message":)"
       R"("account chat rate limit exceeded","type":"rate_limit_error",)"
       R"("code":"rate_limit_exceeded"}})",
       429, "distribution error HTTP 429: account chat rate limit exceeded"},
      {"the same for credit",
       R"({"detail":"insufficient unified credit","error":{"message":)"
       R"("insufficient unified credit","type":"insufficient_quota","code":"insufficient_quota"}})",
       402, "distribution error HTTP 402: insufficient unified credit"},
      {"a code its status does not imply is named",
       R"({"detail":"quota","error":{"message":"quota","code":"insufficient_quota"}})", 429,
       "distribution error HTTP 429: insufficient_quota | quota"},
      {"invalid request on any status", R"({"error":{"code":"invalid_request"}})", 422,
       "distribution error HTTP 422: "
       "invalid_request。诊断：请求已到达分发/上游链路，但上游认为请求参数不合法。请检查 "
       "WorkBuddy 模型名是否为 secure-*；NewAPI/OneAPI 中 secure-* 模型是否路由到 Tessaron "
       "分发入口而不是直接路由到 "
       "DeepSeek；Tessaron 渠道模型路由的 upstream_model 是否是真实厂商支持的模型名。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(safe_distribution_error(c.body, c.status), c.expected);
    // Given a body, the streaming form must produce the same text as the plain one, so both run
    // over the same table.
    EXPECT_EQ(safe_distribution_stream_error(c.body, c.status), c.expected);
  }
  // Without a body the status is left out too, unlike the fallback for a body that cannot be used.
  EXPECT_EQ(safe_distribution_stream_error(std::nullopt, 500), "distribution request failed");
  // The byte 0xFF cannot occur in UTF-8, so the body does not parse as JSON and only the status is
  // reported.
  EXPECT_EQ(safe_distribution_stream_error(std::string("{\"detail\":\"\xff\"}"), 500),
            "distribution request failed: HTTP 500");
}

}  // namespace
}  // namespace tessaron::connector
