/*
 * Runs a relay over a temporary directory tree and checks which page file each path answers with,
 * which security headers go with it, and that the static mount gives out nothing from outside its
 * directory. The fixture writes the tree before it starts the app, and every test sends its
 * requests over the app's port. Each page's body carries its own file name, so comparing bodies
 * shows which file was served. GoogleTest builds a new fixture for each test, so files removed or
 * linked in one test don't reach the next.
 */
#include "relay/http/page_routes.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "relay/http/relay_app.hpp"
#include "relay/http/tests/download_fixture.hpp"
#include "relay/http/tests/relay_test_app.hpp"
#include "test_support/raw_http.hpp"

namespace tessaron::relay::http::page_routes_test {
namespace {

using testing::write_file;

constexpr const char* kPageFiles[] = {"index.html",    "index-en.html", "trust.html",
                                      "trust-en.html", "console.html",  "workspace.html",
                                      "admin.html"};
// The static mount test searches answers for the "env-file-secret" part of this value, so the two
// must change together.
constexpr std::string_view kEnvSecret = "RELAY_ADMIN_TOKEN=env-file-secret-never-served";

std::string page_body(std::string_view file) {
  return "<!doctype html><title>" + std::string(file) + "</title>";
}

// The relay's own layout: pages in static/, the database in data/ and the
// settings file in config/, with links from the static directory to both.
class PageRoutes : public ::testing::Test {
 protected:
  // Fills config/ and data/ as siblings of static/, so a target such as
  // /static/../config/relay.env names a file that really exists. data/ is left empty for the relay
  // to create its database in.
  static std::filesystem::path make_layout(const std::filesystem::path& root) {
    for (const auto* file : kPageFiles) write_file(root / "static" / file, page_body(file));
    write_file(root / "static" / "app.css", "body{}");
    write_file(root / "config" / "relay.env", std::string(kEnvSecret) + "\n");
    std::filesystem::create_directories(root / "data");
    return root / "static";
  }

  // Declaration order matters here: static_dir's initializer writes the whole tree, which must
  // exist before app starts on it. Destruction runs in reverse, so app goes before layout_dir.
  store::TempDir layout_dir;
  std::filesystem::path static_dir = make_layout(layout_dir.path());
  std::filesystem::path database = layout_dir.path() / "data" / "relay.sqlite3";
  testing::RelayTestApp app{
      {.env = {{"RELAY_DATABASE_PATH", database.string()}}, .static_dir = static_dir}};

  tessaron::testing::RawAnswer get(const std::string& target) {
    return tessaron::testing::raw_request(app.port(), "GET", target);
  }
};

void expect_security_headers(const tessaron::testing::RawAnswer& answer) {
  for (const auto& header : SECURITY_HEADERS) {
    std::string name(header.name);
    // The answer's headers are looked up by lowercase name. The cast to unsigned char is needed
    // because tolower is undefined for negative char values.
    for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_EQ(answer.header(name), std::string(header.value)) << name;
  }
}

TEST_F(PageRoutes, EveryPathServesItsFixedFile) {
  struct Case {
    std::string path;
    std::string file;
  };
  const Case cases[] = {
      {"/", "index.html"},
      {"/en", "index-en.html"},
      {"/trust", "trust.html"},
      {"/trust-center", "trust.html"},
      {"/en/trust", "trust-en.html"},
      {"/en/trust-center", "trust-en.html"},
      {"/workspace", "workspace.html"},
      {"/workspace/", "workspace.html"},
      {"/workspace/billing", "workspace.html"},
      {"/workspace/a/b/c", "workspace.html"},
      {"/login", "workspace.html"},
      {"/user-login", "workspace.html"},
      {"/channel-login", "workspace.html"},
      {"/login/user", "workspace.html"},
      {"/login/channel", "workspace.html"},
      {"/admin", "admin.html"},
      {"/console?legacy=true", "console.html"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto answer = get(c.path);
    ASSERT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, page_body(c.file));
    EXPECT_EQ(answer.header("content-type"), "text/html; charset=utf-8");
    expect_security_headers(answer);
  }
}

// A missing or false legacy value redirects, while one that isn't a boolean is refused with 422
// instead of counting as false. The table above covers legacy=true.
TEST_F(PageRoutes, ConsoleMovedToTheWorkspaceUnlessAskedForByName) {
  struct Case {
    std::string target;
    int status;
  };
  const Case cases[] = {
      {"/console", 303},
      {"/console?legacy=false", 303},
      {"/console?legacy=0", 303},
      {"/console?legacy=maybe", 422},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const auto answer = get(c.target);
    EXPECT_EQ(answer.status, c.status);
    if (c.status == 303) {
      EXPECT_EQ(answer.header("location"), "/workspace");
      expect_security_headers(answer);
    }
    // page_body puts the file name in the title, so finding it here would mean the old console
    // page was sent along with the redirect or the refusal.
    EXPECT_EQ(answer.body.find("console.html"), std::string::npos);
  }
}

TEST_F(PageRoutes, MissingPageFileIsAServerError) {
  // The app is already running, so the page disappears under a live server.
  std::filesystem::remove(static_dir / "admin.html");
  const auto answer = get("/admin");
  EXPECT_EQ(answer.status, 500);
  expect_security_headers(answer);
  EXPECT_EQ(get("/").status, 200) << "the other pages stay";
}

TEST_F(PageRoutes, SecurityHeadersOnDownloadsAndNotFound) {
  for (const std::string target : {"/download/client", "/download/client/manifest", "/nowhere"}) {
    SCOPED_TRACE(target);
    expect_security_headers(get(target));
  }
  EXPECT_EQ(get("/nowhere").status, 404);
}

TEST_F(PageRoutes, StaticMountServesAssetsButNothingOutsideItsDirectory) {
  EXPECT_EQ(get("/static/app.css").body, "body{}") << "the mount itself works";
  // Without a real database file the link below would dangle, and its 404 would prove nothing.
  ASSERT_TRUE(std::filesystem::exists(database)) << "the relay made its database";
  std::filesystem::create_symlink(database, static_dir / "db.sqlite3");
  std::filesystem::create_symlink(layout_dir.path() / "config" / "relay.env",
                                  static_dir / "relay.env");

  // Plain and percent-encoded climbs (%2e is a dot, %2f a slash, %5c a backslash), NUL bytes, the
  // two links, and the directory itself. For example, /static/..%2fdata/relay.sqlite3 decodes to
  // the real database's path.
  const std::string targets[] = {
      "/static/../config/relay.env",
      "/static/%2e%2e/config/relay.env",
      "/static/%2E%2E/config/relay.env",
      "/static/..%2fdata/relay.sqlite3",
      "/static/..%2Fconfig%2Frelay.env",
      "/static/x%5c..",
      "/static/..%5cconfig%5crelay.env",
      "/static/relay.env%00.css",
      "/static/%00",
      "/static/db.sqlite3",
      "/static/relay.env",
      "/static/",
      "/static",
  };
  for (const auto& target : targets) {
    SCOPED_TRACE(target);
    const auto answer = get(target);
    EXPECT_EQ(answer.status, 404);
    // The bodies are searched too, so a 404 that still carried file content would fail. "SQLite
    // format 3" is the text a SQLite database file starts with.
    EXPECT_EQ(answer.body.find("env-file-secret"), std::string::npos);
    EXPECT_EQ(answer.body.find("SQLite format 3"), std::string::npos);
    EXPECT_EQ(answer.body.find("app.css"), std::string::npos) << "no listing";
  }
}

}  // namespace
}  // namespace tessaron::relay::http::page_routes_test
