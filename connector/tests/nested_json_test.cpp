// JSON from outside nested far past the parser's limit, through the real
// server: a local tool's body, a gateway's event answer, a relay's error.
// Copying or writing such a value recurses once per level, so each would
// overflow a server thread's stack if it were ever parsed; every one must
// get the answer its route gives to unreadable JSON, and the connector must
// go on serving.

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "connector/chat_call.hpp"
#include "connector/managed_road.hpp"
#include "connector/tests/served_connector.hpp"
#include "protocol/json_text.hpp"
#include "protocol/openai_chat.hpp"
#include "test_support/fake_sealed_relay.hpp"

namespace tessaron::connector {
namespace {

using nlohmann::json;
using tessaron::testing::FakeSealedRelay;

// Far deeper than a thread's stack takes when walked recursively.
constexpr std::size_t kCrashingDepth = 200'000;

std::string nested_list(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

const std::string kHello = R"({"messages":[{"role":"user","content":"hello"}])";

TEST(NestedJson, EveryEntryPointRefusesItAndTheConnectorKeepsServing) {
  FakeSealedRelay relay;
  ConnectorSettings s;
  s.gateway_base_url = relay.base_url();
  s.distributor_base_url = relay.distribution_base_url();
  s.distributor_api_key = "sch_channel_key_for_tests_0000000000000000000";
  s.account_id = "acct_test";
  s.account_access_token = "sat_account_token_for_tests_0000000000000000";
  s.timeout_seconds = 10;
  testing::ServedConnector served({.settings = s});
  const std::string cookie = testing::admin_cookie(served.app());

  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string path;
    std::vector<platform::Header> headers;
    std::string body;
    int status;
    std::string detail;  // empty: a success
  };
  const Case cases[] = {
      // A simple CORS request: any page on any local port can send it.
      {"a tool's chat body, sent by a page as text",
       nullptr,
       "/v1/chat/completions",
       {{"Content-Type", "text/plain"}, {"Origin", "http://localhost:3000"}},
       kHello + R"(,"x":)" + nested_list(kCrashingDepth) + "}",
       400,
       std::string(kRequestPayloadDetail)},
      {"a tool's chat body just within the limit is served",
       nullptr,
       "/v1/chat/completions",
       {{"Content-Type", "application/json"}},
       kHello + R"(,"x":)" + nested_list(protocol::kMaxJsonNesting - 1) + "}",
       200,
       ""},
      // The gateway sees ciphertext only and must not be able to stop us.
      {"a gateway's event answer to a whole call with a deep usage",
       [&] {
         relay.set_script({.raw_body = R"(data: {"usage":)" + nested_list(kCrashingDepth) + "}\n\n",
                           .raw_content_type = "text/event-stream"});
       },
       "/v1/chat/completions",
       {{"Content-Type", "application/json"}},
       kHello + "}",
       502,
       std::string(protocol::kStreamChunkMalformedDetail)},
      {"a relay's error detail on the SMS route",
       [&] {
         relay.relay().set_answer(
             "POST", "/v1/auth/sms/send",
             {.status = 400, .body = R"({"detail":)" + nested_list(kCrashingDepth) + "}"});
       },
       "/portal/sms/send",
       {{"Content-Type", "application/json"}, {"Cookie", cookie}},
       R"({"phone":"13800000000"})",
       400,
       "gateway request failed: 400"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    relay.set_script({});
    if (c.arrange) c.arrange();
    auto answer = served.send("POST", c.path, c.headers, c.body);
    EXPECT_EQ(answer.status, c.status) << answer.body.substr(0, 300);
    if (!c.detail.empty()) {
      EXPECT_EQ(json::parse(answer.body, nullptr, false).value("detail", ""), c.detail);
    }
    auto health = served.send("GET", "/health");
    EXPECT_EQ(health.status, 200) << "the connector stopped serving";
  }
}

}  // namespace
}  // namespace tessaron::connector
