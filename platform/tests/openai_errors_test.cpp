/*
 * Covers how an error answer with a `detail` gains the `error` object that OpenAI clients read.
 * with_openai_error is first called directly, for its exact bytes and then for the type and code
 * of each status. openai_error_layer is then put into a Router to see which answers it changes.
 * The last test takes single entries out of a model list and checks the refusal for an unknown id.
 */
#include "platform/openai_errors.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace tessaron::platform {
namespace {

TEST(OpenAiErrors, TheErrorObjectFollowsTheDetailAndLeavesItsBytesAlone) {
  struct Case {
    const char* name;
    std::string body;
    int status;
    // Holds a code, a message and a parameter name, in that order, each of which may be absent. A
    // code given here wins over the one from the status, and a message wins over the detail.
    std::optional<ErrorKind> kind;
    std::string expected;
  };
  // The type comes from the status even when the code is replaced: 429 with insufficient_quota
  // stays a rate_limit_error. The detail is kept even when the error has another message. A body
  // comes back unchanged if it is not a JSON object, does not begin with `detail` or already has
  // an `error`.
  const std::vector<Case> cases = {
      {"a client refusal", R"({"detail":"invalid user api key"})", 401, std::nullopt,
       R"({"detail":"invalid user api key","error":{"message":"invalid user api key",)"
       R"("type":"authentication_error","code":"invalid_api_key"}})"},
      {"a server failure", R"({"detail":"distribution request failed"})", 502, std::nullopt,
       R"({"detail":"distribution request failed","error":{"message":)"
       R"("distribution request failed","type":"server_error","code":null}})"},
      {"a peer's code", R"({"detail":"模型厂商请求失败"})", 400, ErrorKind{"model_not_found"},
       R"({"detail":"模型厂商请求失败","error":{"message":"模型厂商请求失败",)"
       R"("type":"invalid_request_error","code":"model_not_found"}})"},
      {"a peer's code in place of the one the status implies",
       R"({"detail":"模型厂商请求失败 HTTP 429"})", 429,
       ErrorKind{"insufficient_quota", "You exceeded your current quota"},
       R"({"detail":"模型厂商请求失败 HTTP 429","error":{"message":)"
       R"("You exceeded your current quota","type":"rate_limit_error",)"
       R"("code":"insufficient_quota"}})"},
      {"a peer's words without a code of its own", R"({"detail":"HTTP 429"})", 429,
       ErrorKind{std::nullopt, "Slow down"},
       R"({"detail":"HTTP 429","error":{"message":"Slow down","type":"rate_limit_error",)"
       R"("code":"rate_limit_exceeded"}})"},
      {"a refusal of one member names it", R"({"detail":"n must be 1"})", 400,
       ErrorKind{"unsupported_value", std::nullopt, "n"},
       R"({"detail":"n must be 1","error":{"message":"n must be 1",)"
       R"("type":"invalid_request_error","param":"n","code":"unsupported_value"}})"},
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
    // Compares text, not parsed JSON, because the detail must keep its bytes: an escaped é stays
    // escaped there, while the message holds the letter itself.
    EXPECT_EQ(with_openai_error(c.body, c.status, c.kind), c.expected);
  }
}

// The type and code an SDK branches on, as OpenAI's own answers give them
// for each status; the detail and the message keep our text.
TEST(OpenAiErrors, TheTypeAndCodeFollowTheStatus) {
  struct Case {
    int status;
    std::string type;
    std::optional<std::string> code;
  };
  // Among these statuses only 401, 402 and 429 imply a code. The 4xx ones without a type of their
  // own, 499 included, share invalid_request_error, and the 5xx ones share server_error.
  const std::vector<Case> cases = {
      {400, "invalid_request_error", std::nullopt},
      {401, "authentication_error", "invalid_api_key"},
      {402, "insufficient_quota", "insufficient_quota"},
      {403, "permission_error", std::nullopt},
      {404, "not_found_error", std::nullopt},
      {405, "invalid_request_error", std::nullopt},
      {409, "invalid_request_error", std::nullopt},
      {413, "invalid_request_error", std::nullopt},
      {422, "invalid_request_error", std::nullopt},
      {429, "rate_limit_error", "rate_limit_exceeded"},
      {499, "invalid_request_error", std::nullopt},
      {500, "server_error", std::nullopt},
      {502, "server_error", std::nullopt},
      {503, "server_error", std::nullopt},
      {504, "server_error", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    const auto body = nlohmann::json::parse(
        with_openai_error(R"({"detail":"refused"})", c.status, std::nullopt), nullptr, false);
    // A failed parse gives a discarded value, which is not an object, so the test stops here
    // before it reads any member.
    ASSERT_TRUE(body.is_object());
    EXPECT_EQ(body["detail"], "refused");
    EXPECT_EQ(body["error"]["message"], "refused");
    EXPECT_EQ(body["error"]["type"], c.type);
    if (c.code) {
      EXPECT_EQ(body["error"]["code"], *c.code);
    } else {
      // Where the status implies no code, the member is still written, as null.
      EXPECT_TRUE(body["error"]["code"].is_null()) << body.dump();
    }
  }
}

TEST(OpenAiErrors, TheLayerRewritesOnlyWholeErrorAnswersOfTheRequestsItAccepts) {
  Router router;
  router.get("/v1/models", [](Request&) -> Response {
    // The code set on the exception has to reach the layer through the router, as the not_ready in
    // the expected body shows.
    throw HttpError(503, "not configured").with_error_code("not_ready");
  });
  router.get("/v1/other", [](Request&) -> Response { throw HttpError(401, "login required"); });
  router.get("/v1/fine", [](Request&) { return Response::json_text(R"({"detail":"x"})", 200); });
  // The layer sees the routed request: an empty template is a path no
  // route serves.
  router.use(openai_error_layer([](const Request& request) {
    return request.path() == "/v1/models" || request.route_template().empty();
  }));
  struct Case {
    const char* target;
    int status;
    std::string body;
  };
  // The condition above accepts /v1/models and the unrouted /v1/nowhere, so these two gain an
  // error object. The other two come back as the router made them.
  const std::vector<Case> cases = {
      {"/v1/models", 503,
       R"({"detail":"not configured","error":{"message":"not configured",)"
       R"("type":"server_error","code":"not_ready"}})"},
      {"/v1/other", 401, R"({"detail":"login required"})"},
      {"/v1/fine", 200, R"({"detail":"x"})"},
      {"/v1/nowhere", 404,
       R"({"detail":"Not Found","error":{"message":"Not Found","type":"not_found_error",)"
       R"("code":null}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    RequestInit init;
    init.method = "GET";
    init.target = c.target;
    Request request(std::move(init));
    // Calling the router directly needs no server, and it turns a thrown HttpError into an answer.
    const auto answer = router.handle(request);
    EXPECT_EQ(answer.status(), c.status);
    EXPECT_EQ(answer.body(), c.body);
  }
}

// models.retrieve reads one entry of the list exactly as the list has it.
TEST(OpenAiErrors, OneModelOfAListIsItsEntryOrAnOpenAiNotFound) {
  // The last two entries, a bare string and an object with a numeric id, must be passed over
  // without failing. Asking for "3" below therefore finds nothing, as the number 3 is not that
  // text.
  const auto list = Response::json_text(
      R"({"object":"list","data":[{"id":"a","object":"model","name":"一"},)"
      R"({"id":"b","object":"model","created":0,"owned_by":"x"},"odd",{"id":3}]})");
  EXPECT_EQ(openai_model_of_list(list, "a").body(), R"({"id":"a","object":"model","name":"一"})");
  EXPECT_EQ(openai_model_of_list(list, "b").body(),
            R"({"id":"b","object":"model","created":0,"owned_by":"x"})");
  for (const char* unknown : {"c", "3", ""}) {
    SCOPED_TRACE(unknown);
    try {
      openai_model_of_list(list, unknown);
      ADD_FAILURE() << "no refusal";
    } catch (const HttpError& refusal) {
      EXPECT_EQ(refusal.status(), 404);
      // The detail is compared as JSON text, so the quotation marks belong to the expected value.
      EXPECT_EQ(refusal.detail_json(), R"("model not found")");
      ASSERT_TRUE(refusal.kind() && refusal.kind()->code);
      EXPECT_EQ(*refusal.kind()->code, "model_not_found");
    }
  }
  // An answer that holds no list keeps its body, so the caller sees the earlier refusal and not a
  // misleading "model not found".
  const auto not_a_list = Response::json_text(R"({"detail":"x"})", 401);
  EXPECT_EQ(openai_model_of_list(not_a_list, "a").body(), R"({"detail":"x"})");
}

}  // namespace
}  // namespace tessaron::platform
