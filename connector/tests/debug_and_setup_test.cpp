// The debug views with their paging, the two setup exports and the API
// description pages.

#include <gtest/gtest.h>

#include "connector/tests/app_fixture.hpp"
#include "connector/tests/chat_fixture.hpp"
#include "platform/http_client.hpp"
#include "protocol/json_text.hpp"
#include "test_support/fake_provider.hpp"
#include "test_support/fake_sealed_relay.hpp"

namespace tessaron::connector {
namespace {

using testing::call;
using testing::make_app;

// Commits n exchanges with ids req_1 to req_n in that order, so the tests below can read age and
// position directly from an id.
void add_records(ConnectorApp& app, int n) {
  for (int i = 1; i <= n; ++i) {
    auto id = "req_" + std::to_string(i);
    nlohmann::ordered_json r = {
        {"recorded_at", testing::kTestNow}, {"status", "sending"}, {"request_id", id}};
    commit_connector_exchange(*app.runtime, r, id);
  }
}

// Fetches a debug view with the admin cookie and parses the answer. The status is checked first
// with the body in the failure message, and an error answer such as 422 has to be JSON as well.
nlohmann::json get_debug(const ConnectorApp& app, const std::string& target,
                         int expected_status = 200) {
  auto r =
      call(*app.router, {.target = target, .headers = {{"Cookie", testing::admin_cookie(app)}}});
  EXPECT_EQ(r.status(), expected_status) << target << " " << r.body();
  return nlohmann::json::parse(r.body());
}

std::vector<std::string> request_ids(const nlohmann::json& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i["request_id"].get<std::string>());
  return out;
}

// Before the first record the view answers normally with available set to false. After ten records
// it shows the newest exchange, plus the last eight from oldest to newest, so req_1 and req_2 are
// left out.
TEST(DebugViews, LastExchangeBeforeAndAfterARecord) {
  auto app = make_app();
  auto none = call(*app.router, {.target = "/debug/last-exchange",
                                 .headers = {{"Cookie", testing::admin_cookie(app)}}});
  // The raw text is compared to pin the key order. The metrics are taken from the running app, so
  // this check does not depend on their content.
  EXPECT_EQ(
      none.body(),
      R"({"ok":true,"available":false,"message":"no connector exchange has been recorded yet",)"
      R"("metrics":)" +
          protocol::compact_json_text(app.runtime->exchanges().metrics()) +
          R"(,"recent_exchanges":[]})");
  add_records(app, 10);
  auto body = get_debug(app, "/debug/last-exchange");
  EXPECT_EQ(body["available"], true);
  EXPECT_EQ(body["exchange"]["request_id"], "req_10");
  EXPECT_EQ(request_ids(body["recent_exchanges"]),
            (std::vector<std::string>{"req_3", "req_4", "req_5", "req_6", "req_7", "req_8", "req_9",
                                      "req_10"}));
}

// Pages run from newest to oldest. The page size defaults to 6 and is held between 1 and 20, and
// the page number is held between 1 and the last page. With 25 records the log keeps the newest
// 20, req_6 to req_25, which makes 4 pages of 6. Page 99 becomes page 4, skips 18 records and
// shows req_7 and req_6. An empty log still counts as one page.
TEST(DebugViews, PagingTable) {
  struct Case {
    const char* name;
    int records;
    std::string query;
    std::vector<std::string> ids;
    int page, page_size, total, pages;
  };
  const Case cases[] = {
      {"page past the end with an oversized page",
       3,
       "?page=9&page_size=50",
       {"req_3", "req_2", "req_1"},
       1,
       20,
       3,
       1},
      {"default page size",
       8,
       "?page=1",
       {"req_8", "req_7", "req_6", "req_5", "req_4", "req_3"},
       1,
       6,
       8,
       2},
      {"second page", 8, "?page=2", {"req_2", "req_1"}, 2, 6, 8, 2},
      {"page zero and size zero", 4, "?page=0&page_size=0", {"req_4"}, 1, 1, 4, 4},
      {"negative page", 4, "?page=-3&page_size=2", {"req_4", "req_3"}, 1, 2, 4, 2},
      {"empty log", 0, "?page=1", {}, 1, 6, 0, 1},
      {"page beyond the last", 25, "?page=99&page_size=6", {"req_7", "req_6"}, 4, 6, 20, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh app for each case keeps the records of earlier cases out of the totals.
    auto app = make_app();
    add_records(app, c.records);
    auto body = get_debug(app, "/debug/exchanges" + c.query);
    EXPECT_EQ(request_ids(body["items"]), c.ids);
    // The whole object is compared, so the numbers must be the corrected ones, not those asked
    // for: page 9 with size 50 is reported as page 1 with size 20.
    EXPECT_EQ(
        body["pagination"],
        (nlohmann::json{
            {"page", c.page}, {"page_size", c.page_size}, {"total", c.total}, {"pages", c.pages}}));
    EXPECT_TRUE(body.contains("metrics"));
  }
}

// The presence of page switches paging on; page_size alone has no effect. Of 22 records the log
// has dropped the first two, so the list runs from req_3 to req_22, in the opposite order to the
// paged view.
TEST(DebugViews, WithoutAPageTheWholeLogOldestFirst) {
  auto app = make_app();
  add_records(app, 22);
  auto body = get_debug(app, "/debug/exchanges?page_size=3");
  auto ids = request_ids(body["items"]);
  ASSERT_EQ(ids.size(), 20u);
  EXPECT_EQ(ids.front(), "req_3");
  EXPECT_EQ(ids.back(), "req_22");
  EXPECT_FALSE(body.contains("pagination"));
}

// Text that is no integer is refused, while integers out of range are corrected, as the paging
// table shows. An empty "page=" is an error too and is not treated as a missing parameter.
TEST(DebugViews, NonIntegerParametersAre422) {
  auto app = make_app();
  for (std::string query : {"?page=abc", "?page=1.5", "?page=1&page_size=many", "?page="}) {
    SCOPED_TRACE(query);
    auto body = get_debug(app, "/debug/exchanges" + query, 422);
    ASSERT_TRUE(body["detail"].is_array());
    EXPECT_EQ(body["detail"][0]["type"], "int_parsing");
    EXPECT_EQ(body["detail"][0]["loc"][0], "query");
  }
}

// HTTP lets a peer put any byte but CR, LF and NUL in a header value; the
// log keeps such a value as text, so the views that show it still answer.
TEST(DebugViews, PeerHeaderBytesThatAreNotUtf8ShowAsReplacementCharacters) {
  tessaron::testing::FakeProvider provider;
  tessaron::testing::FakeSealedRelay gateway;
  // Both values are broken UTF-8. E9 opens a three-byte sequence that ends at once, and E4 BD is a
  // sequence cut short by the dash. The dash also ends the hex escape, which would otherwise take
  // in the "b" as a digit.
  const std::vector<platform::Header> peer_headers = {{"X-Request-Id", "caf\xE9"},
                                                      {"X-Trace-Id", "a\xE4\xBD-b"}};
  provider.set_script({.headers = peer_headers});
  gateway.set_script({.headers = peer_headers});
  struct Case {
    const char* name;
    bool own_provider;
    bool stream;
  };
  // The order matters for the first two rows: the streamed case gives the provider a streaming
  // script, and the loop does not set the plain one again.
  const Case cases[] = {
      {"own provider, JSON answer", true, false},
      {"own provider, streamed answer", true, true},
      {"gateway, JSON answer", false, false},
      {"gateway, streamed answer", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectorSettings s;
    s.account_id = "acct_test";
    s.account_access_token = "sat_token_for_tests";
    s.timeout_seconds = 5;
    if (c.own_provider) {
      s.access_mode = "local_byok";
      s.provider_base_url = provider.base_url();
      s.provider_api_key = "sk-provider-key-for-tests";
      // The headers are named again because a field left out of this initializer takes its
      // default, and the streamed case would then run without the bytes it is about.
      if (c.stream)
        provider.set_script({.stream_blocks = {{"data: [DONE]\n\n"}}, .headers = peer_headers});
    } else {
      s.gateway_base_url = gateway.base_url();
      s.distributor_base_url = gateway.distribution_base_url();
      s.distributor_api_key = "sch_channel_key_for_tests";
    }
    // The curl transport makes real HTTP calls to the two fakes, so the odd bytes pass through
    // actual header parsing instead of being handed over in memory.
    auto app = make_app({.settings = s, .transport = std::make_shared<platform::CurlTransport>()});
    // The extra pair of braces makes messages an array with one object in it. With one pair less,
    // nlohmann would build a bare object.
    nlohmann::json body = {{"messages", {{{"role", "user"}, {"content", "hello"}}}},
                           {"stream", c.stream}};
    auto answer = call(*app.router, testing::chat_call(body));
    ASSERT_EQ(answer.status(), 200) << answer.body();
    // The streamed body has to be run to its end before the log is read. The assertion after it
    // makes sure that the exchange has left the "sending" state, so the headers below belong to a
    // finished record.
    if (c.stream) testing::run_stream(answer);
    ASSERT_NE(testing::last_exchange(app)["status"], "sending");

    // The cut sequence E4 BD becomes one replacement character, not one for each byte, and the
    // text around it is kept.
    const nlohmann::json expected = {{"x-request-id", "caf\uFFFD"}, {"x-trace-id", "a\uFFFD-b"}};
    auto last = get_debug(app, "/debug/last-exchange");
    auto headers = last["exchange"]["distribution_response_headers"];
    EXPECT_EQ(headers["x-request-id"], expected["x-request-id"]);
    EXPECT_EQ(headers["x-trace-id"], expected["x-trace-id"]);
    auto listed = get_debug(app, "/debug/exchanges?page=1");
    ASSERT_EQ(listed["items"].size(), 1u);
    EXPECT_EQ(listed["items"][0]["distribution_response_headers"]["x-request-id"],
              expected["x-request-id"]);
    // Reaching this line is part of the check: nlohmann's dump throws by default on strings that
    // are not UTF-8, so a raw header byte in the log would make the views fail instead of answer.
    EXPECT_EQ(get_debug(app, "/debug/exchanges")["items"].size(), 1u);
  }
}

// Both addresses serve the same export and are called without the admin cookie, which is why no
// key may appear in it.
TEST(SetupExports, ToolConfigsInOrderWithoutSecrets) {
  ConnectorSettings s;
  // The first two keys contain "secret_key" and the third, written with hyphens, contains
  // "sk-secret". The two searches below therefore cover all three.
  s.local_api_key = "slc_secret_key";
  s.distributor_api_key = "sch_secret_key";
  s.provider_api_key = "sk-secret-key";
  auto app = make_app({.settings = s});
  for (std::string target : {"/tool-configs", "/setup/tool-configs"}) {
    SCOPED_TRACE(target);
    auto r = call(*app.router, {.target = target});
    ASSERT_EQ(r.status(), 200);
    EXPECT_EQ(r.body().find("secret_key"), std::string::npos);
    EXPECT_EQ(r.body().find("sk-secret"), std::string::npos);
    // The ordered type keeps keys as they stand in the text. Plain nlohmann::json sorts them, and
    // the order check below would then prove nothing.
    auto body = nlohmann::ordered_json::parse(r.body());
    std::vector<std::string> keys;
    for (auto& [k, v] : body.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"ok", "format", "runtime_protocol", "runtime_version",
                                              "generated_at", "local_openai_compatible", "tools",
                                              "acceptance", "secret_handling"}));
    EXPECT_EQ(body["format"], "tessaron-local-tool-configs-v1");
    EXPECT_EQ(body["generated_at"], testing::kTestNow);
    auto hint = protocol::compact_json_text(body["local_openai_compatible"]["api_key"]);
    // The key field is null with a hint on where to find the key, and secret_returned is false, so
    // whoever imports the export can tell that the key was withheld on purpose.
    EXPECT_EQ(
        hint,
        R"({"required":true,"value":null,"value_hint":"填写本地配置页中的 Local API Key","secret_returned":false})");
    EXPECT_EQ(body["local_openai_compatible"]["streaming"]["response_mode"],
              "OpenAI SSE plaintext chunks after local decrypt");
    EXPECT_EQ(body["local_openai_compatible"]["models_url"], "http://127.0.0.1:18997/v1/models");
    std::vector<std::string> headers;
    for (auto& t : body["tools"])
      headers.push_back(t["compatibility_header"]["value"].get<std::string>());
    EXPECT_EQ(headers, (std::vector<std::string>{"workbuddy", "codex", "cherry-studio"}));
    EXPECT_EQ(
        protocol::compact_json_text(body["tools"][2]),
        R"({"tool":"Cherry Studio","provider":"OpenAI-compatible","base_url":"http://127.0.0.1:18997/v1",)"
        R"("api_key":{"required":true,"value":null,"value_hint":"填写本地配置页中的 Local API Key",)"
        R"("secret_returned":false},"model":"secure-deepseek-v4-flash","streaming":true,)"
        R"("compatibility_header":{"name":"X-Tessaron-Client","value":"cherry-studio","required":false}})");
  }
}

// The hint and the two flags follow what is configured: a channel key sets configured_locally, a
// portal session sets cloud_relay_enabled. In neither case does the key or the token itself
// appear.
TEST(SetupExports, ChannelConfigsFollowTheDistributionSettings) {
  struct Case {
    const char* name;
    bool channel_key;
    bool session;
    const char* value_hint;
  };
  const Case cases[] = {
      {"channel key", true, false, "填 NewAPI / One API / sch_ 渠道 Key；当前本机已配置但不会回显"},
      {"portal session", false, true,
       "留空使用云端托管分发，或填 NewAPI / One API / sch_ 渠道 Key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectorSettings s;
    s.distributor_base_url = "http://dist.test/v1/";
    if (c.channel_key) s.distributor_api_key = "sch_secret_key";
    if (c.session) s.portal_session_token = "tns_secret_key";
    auto app = make_app({.settings = s});
    auto r = call(*app.router, {.target = "/setup/channel-configs"});
    EXPECT_EQ(r.body().find("secret_key"), std::string::npos);
    auto body = nlohmann::ordered_json::parse(r.body());
    EXPECT_EQ(body["format"], "tessaron-local-channel-configs-v1");
    // This address comes from the distributor setting in both cases. With just a session,
    // connector_transport_url would name the relay, but this export still shows the distributor,
    // with the trailing slash of the setting removed before joining.
    EXPECT_EQ(body["current_distribution"]["chat_completions_url"],
              "http://dist.test/v1/chat/completions");
    EXPECT_EQ(protocol::compact_json_text(body["current_distribution"]["api_key"]),
              std::string(R"({"required":true,"configured_locally":)") +
                  (c.channel_key ? "true" : "false") + R"(,"cloud_relay_enabled":)" +
                  (c.session ? "true" : "false") + R"(,"value":null,"value_hint":")" +
                  c.value_hint + R"(","secret_returned":false})");
    std::vector<std::string> targets;
    for (auto& t : body["targets"]) targets.push_back(t["target"].get<std::string>());
    EXPECT_EQ(targets, (std::vector<std::string>{"NewAPI", "One API", "Channel API"}));
    EXPECT_EQ(body["visibility"], "ciphertext_only_request_and_response");
  }
}

// The description covers the API routes and leaves out pages and setup exports, even though those
// answer requests. The docs page has to work without network access.
TEST(ApiDescription, ListsTheListedRoutesAndLoadsNothingFromOutside) {
  auto app = make_app();
  auto redirect = call(*app.router, {.target = "/docs-local"});
  EXPECT_EQ(redirect.status(), 307);
  EXPECT_EQ(redirect.headers().get("Location").value_or(""), "/docs");

  auto docs = call(*app.router, {.target = "/docs"});
  EXPECT_EQ(docs.status(), 200);
  EXPECT_NE(docs.body().find("Keelwire Tessaron Client"), std::string::npos);
  // With no absolute address and no "//cdn" reference in the page, the browser has no outside
  // script or style sheet to fetch from such a link.
  EXPECT_EQ(docs.body().find("http://"), std::string::npos);
  EXPECT_EQ(docs.body().find("https://"), std::string::npos);
  EXPECT_EQ(docs.body().find("//cdn"), std::string::npos);

  auto api_description =
      nlohmann::json::parse(call(*app.router, {.target = "/openapi.json"}).body());
  EXPECT_EQ(api_description["info"]["title"], "Keelwire Tessaron Client");
  EXPECT_EQ(api_description["info"]["version"], "0.1.0");
  for (const char* listed :
       {"/health", "/config", "/debug/last-exchange", "/debug/exchanges", "/v1/models"}) {
    EXPECT_TRUE(api_description["paths"].contains(listed)) << listed;
  }
  // The path alone would also be listed for a GET route, so the method that changes the
  // configuration is checked separately.
  EXPECT_TRUE(api_description["paths"]["/config"].contains("post"));
  // A route added for people or for setup belongs in this list, so that it does not slip into the
  // published description unnoticed.
  for (const char* unlisted :
       {"/", "/ui", "/login", "/tool-configs", "/setup/channel-configs", "/docs-local"}) {
    EXPECT_FALSE(api_description["paths"].contains(unlisted)) << unlisted;
  }
}

}  // namespace
}  // namespace tessaron::connector
