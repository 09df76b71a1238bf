// GET /v1/models against a fake relay: the catalogue filter, de-duplication,
// ordering, the own model, the stale "byok-" default and the fallbacks; and
// GET /v1/models/{id}, one model of that list.

#include <gtest/gtest.h>

#include "connector/tests/app_fixture.hpp"
#include "protocol/json_text.hpp"
#include "test_support/fake_relay.hpp"

namespace tessaron::connector {
namespace {

using testing::call;
using testing::make_app;

// Keeps the reply's order, so comparing the result with a vector checks order and duplicates as
// well as membership. The reply must hold a "data" array whose entries each have a string "id"; a
// non-string id makes get throw, which fails the test.
std::vector<std::string> ids(const nlohmann::json& list) {
  std::vector<std::string> out;
  for (const auto& m : list["data"]) out.push_back(m["id"].get<std::string>());
  return out;
}

// GoogleTest builds a new fixture for each test, so canned replies and recorded requests do not
// carry over from one test to the next.
struct ModelList : ::testing::Test {
  tessaron::testing::FakeRelay relay;

  ConnectorApp app(std::function<void(ConnectorSettings&)> edit = nullptr) {
    ConnectorSettings s;
    // The trailing slash is deliberate input: the catalogue test expects the relay to see
    // "/v1/marketplace/models?locale=zh-CN", so joining base URL and path must not double the
    // slash.
    s.gateway_base_url = relay.base_url() + "/";
    // Runs after the relay address is set, so a test can replace that too. A null edit keeps the
    // defaults.
    if (edit) edit(s);
    return make_app({.settings = s});
  }
  nlohmann::json models(const ConnectorApp& a) {
    auto r = call(*a.router, {.target = "/v1/models"});
    // EXPECT rather than ASSERT, because ASSERT can only be used in a function returning void.
    // After a wrong status the body is still parsed.
    EXPECT_EQ(r.status(), 200) << r.body();
    return testing::body_json(r);
  }
};

TEST_F(ModelList, CatalogueUnreachableListsTheDefaultAlone) {
  relay.set_marketplace_models(R"({"detail":"down"})", 503);
  auto body = models(app());
  // Comparing raw text pins the key order and the absence of whitespace, which parsed JSON would
  // hide. The id carries the "secure-" prefix while name and upstream_model stay bare.
  EXPECT_EQ(
      testing::call(*app().router, {.target = "/v1/models"}).body(),
      R"({"object":"list","data":[{"id":"secure-deepseek-v4-flash","object":"model","created":0,)"
      R"("owned_by":"keelwire-relay","name":"deepseek-v4-flash","provider":"Tessaron",)"
      R"("upstream_model":"deepseek-v4-flash"}]})");
  EXPECT_EQ(body["object"], "list");
}

TEST_F(ModelList, NothingListeningAndUnreadableJsonAlsoFallBack) {
  auto closed = app([](ConnectorSettings& s) { s.gateway_base_url = "http://127.0.0.1:1"; });
  EXPECT_EQ(ids(models(closed)), (std::vector<std::string>{"secure-deepseek-v4-flash"}));
  relay.set_marketplace_models("not json");
  EXPECT_EQ(ids(models(app())), (std::vector<std::string>{"secure-deepseek-v4-flash"}));
}

TEST_F(ModelList, CatalogueFilterDeduplicationAndOrder) {
  // Of ten entries, three ids survive. "hidden" is not selectable, "truthy" has the number 1
  // instead of the boolean true, "noavail" has no availability, one code is only spaces,
  // "byok-mine" belongs to no known account without a session, and the last entry is a string. The
  // two "qwen-max" entries merge into one.
  relay.set_marketplace_models(R"({"models":[
    {"code":"qwen-max","name":"Qwen Max","availability":{"selectable":true}},
    {"code":"deepseek-v4-flash","name":"DeepSeek V4 Flash","provider":"DeepSeek","availability":{"selectable":true}},
    {"code":"hidden","name":"Hidden","availability":{"selectable":false}},
    {"code":"truthy","name":"Truthy","availability":{"selectable":1}},
    {"code":"noavail","name":"No availability"},
    {"code":"  ","name":"Blank code","availability":{"selectable":true}},
    {"code":"byok-mine","name":"Someone's own","availability":{"selectable":true}},
    {"code":"alpha","availability":{"selectable":true}},
    {"code":"qwen-max","name":"qwen max v2","provider":"Alibaba","availability":{"selectable":true}},
    "not an object"
  ]})");
  auto body = models(app());
  // The default model leads, although "alpha" sorts before it. The other two do not follow the
  // catalogue, which has qwen-max ahead of alpha.
  EXPECT_EQ(ids(body), (std::vector<std::string>{"secure-deepseek-v4-flash", "secure-alpha",
                                                 "secure-qwen-max"}));
  const auto& data = body["data"];
  EXPECT_EQ(data[0]["provider"], "DeepSeek");
  EXPECT_EQ(data[0]["upstream_model"], "deepseek-v4-flash");
  EXPECT_EQ(data[1]["name"], "alpha") << "the code stands in for a missing name";
  EXPECT_EQ(data[1]["provider"], "Tessaron");
  EXPECT_EQ(data[2]["name"], "qwen max v2") << "the later duplicate's values win";
  EXPECT_EQ(data[2]["provider"], "Alibaba");
  EXPECT_EQ(data[2]["owned_by"], "keelwire-relay");

  auto calls = relay.received("/v1/marketplace/models");
  // ASSERT stops the test here if nothing was recorded, since calls[0] below would then read past
  // the end.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].target, "/v1/marketplace/models?locale=zh-CN");
  EXPECT_EQ(calls[0].headers.get("Accept").value_or(""), "application/json");
  EXPECT_TRUE(relay.received("/v1/portal/user/byok-model").empty())
      << "no session, no own-model call";
}

TEST_F(ModelList, TheAccountsOwnModelIsListedWithTheSession) {
  relay.set_byok_model(R"({"configured":true,"alias":"byok-mine"})");
  // Both "byok-" entries are selectable, so only the alias reported by the relay separates them:
  // "byok-mine" matches and stays, "byok-other" is dropped.
  relay.set_marketplace_models(R"({"models":[
    {"code":"byok-mine","name":"My model","availability":{"selectable":true}},
    {"code":"byok-other","name":"Other","availability":{"selectable":true}},
    {"code":"deepseek-v4-flash","name":"DeepSeek","availability":{"selectable":true}}]})");
  auto a = app([](ConnectorSettings& s) {
    s.portal_session_token = "tns_session";
    // The setting has the "secure-" prefix and the relay's alias does not, so the two must be
    // recognised as the same model.
    s.default_model = "secure-byok-mine";
  });
  auto body = models(a);
  EXPECT_EQ(ids(body), (std::vector<std::string>{"secure-byok-mine", "secure-deepseek-v4-flash"}));
  EXPECT_EQ(a.runtime->settings()->default_model, "secure-byok-mine")
      << "the own model is no stale default";
  auto calls = relay.received("/v1/portal/user/byok-model");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].headers.get("Authorization").value_or(""), "Bearer tns_session");
}

TEST_F(ModelList, AStaleByokDefaultIsReplaced) {
  relay.set_marketplace_models(
      R"({"models":[{"code":"alpha","name":"Alpha","availability":{"selectable":true}}]})");
  // With no own model configured, no alias can vouch for "byok-gone", which makes that default
  // stale.
  relay.set_byok_model(R"({"configured":false})");
  auto a = app([](ConnectorSettings& s) {
    s.portal_session_token = "tns_session";
    s.default_model = "byok-gone";
  });
  // The replacement default is not added to the list: the catalogue answered with a usable model,
  // unlike in the fallback tests, where the default is listed alone.
  EXPECT_EQ(ids(models(a)), (std::vector<std::string>{"secure-alpha"}));
  // Read after the listing, and from the running settings, so the replacement must be stored and
  // not just applied to one reply. /config has to report the same value.
  EXPECT_EQ(a.runtime->settings()->default_model, "secure-deepseek-v4-flash");
  auto config = testing::body_json(call(*a.router, {.target = "/config"}));
  EXPECT_EQ(config["default_model"], "secure-deepseek-v4-flash");
}

TEST_F(ModelList, OwnProviderModeListsTheProviderModel) {
  auto a = app([](ConnectorSettings& s) {
    s.access_mode = "local_byok";
    s.provider_model = "deepseek-chat";
  });
  EXPECT_EQ(call(*a.router, {.target = "/v1/models"}).body(),
            R"({"object":"list","data":[{"id":"deepseek-chat","object":"model","created":0,)"
            R"("owned_by":"local-provider","name":"deepseek-chat","provider":"Local BYOK",)"
            R"("upstream_model":"deepseek-chat"}]})");
  // Called without a path, this covers every request, the own-model lookup as well as the
  // catalogue.
  EXPECT_TRUE(relay.received().empty()) << "the relay is not asked";
}

// An OpenAI client's models.retrieve: the list's own entry, byte for byte,
// in either mode; an id the list does not hold (the bare catalogue alias
// included) is an OpenAI not-found the client can branch on.
TEST_F(ModelList, RetrievesOneModelOfTheList) {
  // The provider name in Chinese characters makes the byte comparison below cover non-ASCII text
  // too.
  relay.set_marketplace_models(R"({"models":[
    {"code":"qwen-max","name":"Qwen Max","availability":{"selectable":true}},
    {"code":"deepseek-v4-flash","name":"DeepSeek V4 Flash","provider":"深度求索","availability":{"selectable":true}}]})");
  struct Case {
    const char* name;
    std::function<void(ConnectorSettings&)> edit;
    // Must be in the order of the reply, because the loop pairs listed[i] with data[i].
    std::vector<std::string> listed;
    std::vector<std::string> unlisted;
  };
  const std::vector<Case> cases = {
      {"managed",
       nullptr,
       {"secure-deepseek-v4-flash", "secure-qwen-max"},
       {"deepseek-v4-flash", "secure-alpha"}},
      {"own provider",
       [](ConnectorSettings& s) {
         s.access_mode = "local_byok";
         s.provider_model = "deepseek-chat";
       },
       {"deepseek-chat"},
       {"secure-deepseek-v4-flash"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = app(c.edit);
    // ordered_json keeps the keys as they were sent. Plain nlohmann::json sorts them, putting
    // "created" before "id", and the byte comparison with the single-model reply would fail.
    const auto list =
        nlohmann::ordered_json::parse(call(*a.router, {.target = "/v1/models"}).body());
    // Guards the indexing of data[i] below; a mismatch ends the whole test, including any
    // remaining case.
    ASSERT_EQ(list["data"].size(), c.listed.size());
    for (std::size_t i = 0; i < c.listed.size(); ++i) {
      SCOPED_TRACE(c.listed[i]);
      auto r = call(*a.router, {.target = "/v1/models/" + c.listed[i]});
      EXPECT_EQ(r.status(), 200) << r.body();
      EXPECT_EQ(r.body(), protocol::compact_json_text(list["data"][i]));
    }
    for (const auto& id : c.unlisted) {
      SCOPED_TRACE(id);
      auto r = call(*a.router, {.target = "/v1/models/" + id});
      EXPECT_EQ(r.status(), 404);
      EXPECT_EQ(r.body(), R"({"detail":"model not found","error":{"message":"model not found",)"
                          R"("type":"not_found_error","code":"model_not_found"}})");
    }
  }
}

}  // namespace
}  // namespace tessaron::connector
