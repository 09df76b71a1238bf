#include <gtest/gtest.h>

#include <regex>

#include "connector/pages/page_assets.hpp"
#include "connector/tests/app_fixture.hpp"

namespace tessaron::connector {
namespace {

using testing::Call;

TEST(PageRoutes, PagesComeWithTheirPolicyAndTheAdminCookie) {
  ConnectorSettings signed_in;
  signed_in.account_id = "acct_a";
  signed_in.account_access_token = "sat_a";
  signed_in.portal_session_token = "tns_a";
  auto app = testing::make_app({.settings = signed_in});
  struct Case {
    const char* path;
    const char* title;
  };
  const Case cases[] = {
      {"/", "<title>Tessaron Client</title>"},
      {"/ui", "<title>Tessaron Client</title>"},
      {"/login", "<title>Tessaron Client 登录配置</title>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = testing::call(*app.router, Call{"GET", c.path});
    ASSERT_EQ(r.status(), 200);
    EXPECT_NE(r.body().find(c.title), std::string::npos);
    EXPECT_NE(r.body().find("<html lang=\"zh-CN\">"), std::string::npos);
    EXPECT_EQ(r.headers().get("Content-Type"),
              std::optional<std::string_view>("text/html; charset=utf-8"));
    auto policy = r.headers().get("Content-Security-Policy");
    ASSERT_TRUE(policy);
    EXPECT_NE(policy->find("script-src 'self'"), std::string_view::npos);
    EXPECT_EQ(policy->find("unsafe-inline"), std::string_view::npos);
    auto cookie = r.headers().get("Set-Cookie");
    ASSERT_TRUE(cookie);
    EXPECT_NE(cookie->find("tessaron_local_admin=" + app.runtime->local_admin_token()),
              std::string_view::npos);
    EXPECT_NE(cookie->find("HttpOnly"), std::string_view::npos);
  }
}

TEST(PageRoutes, ScriptsAndStylesAreServedHtmlIsNot) {
  auto app = testing::make_app();
  struct Case {
    const char* path;
    int status;
    const char* type;
  };
  const Case cases[] = {
      {"/assets/main.js", 200, "text/javascript; charset=utf-8"},
      {"/assets/login.js", 200, "text/javascript; charset=utf-8"},
      {"/assets/pages.css", 200, "text/css; charset=utf-8"},
      {"/assets/main.html", 404, nullptr},
      {"/assets/missing.js", 404, nullptr},
      {"/assets/..%2Fmain.js", 404, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = testing::call(*app.router, Call{"GET", c.path});
    EXPECT_EQ(r.status(), c.status);
    if (c.type) {
      EXPECT_EQ(r.headers().get("Content-Type"), std::optional<std::string_view>(c.type));
      EXPECT_EQ(r.headers().get("X-Content-Type-Options"),
                std::optional<std::string_view>("nosniff"));
      EXPECT_FALSE(r.body().empty());
    }
  }
}

TEST(PageRoutes, PageFilesLoadNothingFromElsewhereAndHaveNoInlineScript) {
  ASSERT_EQ(embedded_page_files().size(), 5u);
  const std::regex outside_url(R"((https?:)?//[A-Za-z0-9.-]+\.[A-Za-z]{2,})");
  const std::regex script_tag(R"(<script(?![^>]*\bsrc=")[^>]*>)");
  const std::regex inline_handler(R"(\son[a-z]+\s*=)");
  for (const auto& file : embedded_page_files()) {
    SCOPED_TRACE(std::string(file.name));
    std::string body(file.body);
    EXPECT_FALSE(std::regex_search(body, outside_url));
    if (file.name.ends_with(".html")) {
      EXPECT_FALSE(std::regex_search(body, script_tag)) << "a script without src";
      EXPECT_FALSE(std::regex_search(body, inline_handler)) << "an inline event handler";
      EXPECT_EQ(body.find("style=\""), std::string::npos) << "an inline style";
    }
    if (file.name.ends_with(".js")) {
      EXPECT_EQ(body.find("innerHTML"), std::string::npos) << "markup built from text";
      EXPECT_EQ(body.find("insertAdjacentHTML"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace tessaron::connector
