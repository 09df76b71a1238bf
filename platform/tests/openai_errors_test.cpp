#include "platform/openai_errors.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessaron::platform {
namespace {

TEST(OpenAiErrors, TheErrorObjectFollowsTheDetailAndLeavesItsBytesAlone) {
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::optional<ErrorKind> kind;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"a client refusal", R"({"detail":"invalid user api key"})", 401, std::nullopt,
       R"({"detail":"invalid user api key","error":{"message":"invalid user api key",)"
       R"("type":"invalid_request_error","code":null}})"},
      {"a server failure", R"({"detail":"distribution request failed"})", 502, std::nullopt,
       R"({"detail":"distribution request failed","error":{"message":)"
       R"("distribution request failed","type":"api_error","code":null}})"},
      {"a failure with its category and code", R"({"detail":"模型厂商请求失败"})", 401,
       ErrorKind{"http_status_error", "invalid_api_key"},
       R"({"detail":"模型厂商请求失败","error":{"message":"模型厂商请求失败",)"
       R"("type":"http_status_error","code":"invalid_api_key"}})"},
      {"a peer's own message in the error, our text in the detail",
       R"({"detail":"模型厂商请求失败 HTTP 429"})", 429,
       ErrorKind{"http_status_error", "rate_limit_exceeded", "Rate limit reached for requests"},
       R"({"detail":"模型厂商请求失败 HTTP 429","error":{"message":)"
       R"("Rate limit reached for requests","type":"http_status_error",)"
       R"("code":"rate_limit_exceeded"}})"},
      {"an escaped detail keeps its escapes", R"({"detail":"a \u00e9 \"quoted\""})", 400,
       std::nullopt,
       R"({"detail":"a \u00e9 \"quoted\"","error":{"message":"a é \"quoted\"",)"
       R"("type":"invalid_request_error","code":null}})"},
      {"a detail that is not text", R"({"detail":[{"loc":["body"],"msg":"field required"}]})", 422,
       std::nullopt,
       R"({"detail":[{"loc":["body"],"msg":"field required"}],"error":{"message":)"
       R"("[{\"loc\":[\"body\"],\"msg\":\"field required\"}]","type":"invalid_request_error",)"
       R"("code":null}})"},
      {"a body that already has an error", R"({"detail":"x","error":{"message":"y"}})", 400,
       std::nullopt, R"({"detail":"x","error":{"message":"y"}})"},
      {"a body whose first key is another", R"({"ok":false,"detail":"x"})", 400, std::nullopt,
       R"({"ok":false,"detail":"x"})"},
      {"a body that is not JSON", "Bad Request", 400, std::nullopt, "Bad Request"},
      {"an array", R"(["detail"])", 400, std::nullopt, R"(["detail"])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(with_openai_error(c.body, c.status, c.kind), c.expected);
  }
}

TEST(OpenAiErrors, TheLayerRewritesOnlyWholeErrorAnswersOfItsPaths) {
  Router router;
  router.get("/v1/models", [](Request&) -> Response {
    throw HttpError(503, "not configured").with_kind("network_error");
  });
  router.get("/v1/other", [](Request&) -> Response { throw HttpError(401, "login required"); });
  router.get("/v1/fine", [](Request&) { return Response::json_text(R"({"detail":"x"})", 200); });
  router.use(openai_error_layer([](std::string_view path) { return path != "/v1/other"; }));
  struct Case {
    const char* target;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"/v1/models", 503,
       R"({"detail":"not configured","error":{"message":"not configured",)"
       R"("type":"network_error","code":null}})"},
      {"/v1/other", 401, R"({"detail":"login required"})"},
      {"/v1/fine", 200, R"({"detail":"x"})"},
      {"/v1/nowhere", 404,
       R"({"detail":"Not Found","error":{"message":"Not Found","type":"invalid_request_error",)"
       R"("code":null}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    RequestInit init;
    init.method = "GET";
    init.target = c.target;
    Request request(std::move(init));
    const auto answer = router.handle(request);
    EXPECT_EQ(answer.status(), c.status);
    EXPECT_EQ(answer.body(), c.body);
  }
}

}  // namespace
}  // namespace tessaron::platform
