/*
 * Serves the connector's browser-facing pages and a short description of its own routes. Page and
 * asset requests are answered from the embedded file table through page_response, which adds the
 * policy headers; the workspace and login pages also pass through local_admin_response. The
 * documentation answers are built on each request from the router's own table, skipping routes
 * that are not listed. The handlers share the runtime, and two of them keep a plain pointer to the
 * router, so the router must stay alive at the same address while it serves.
 */
#include <nlohmann/json.hpp>

#include "connector/connector_app.hpp"
#include "connector/connector_routes.hpp"
#include "connector/local_auth.hpp"
#include "connector/pages/page_assets.hpp"
#include "platform/html_text.hpp"
#include "protocol/ascii_text.hpp"

namespace tessaron::connector {
namespace {

using nlohmann::ordered_json;

using platform::html_escape;

// Only the title is escaped here; body_html goes in as it is, so a caller must escape its own
// values first. The style is inline, which kPagePolicy would block, so this document is not sent
// through page_response.
std::string page_document(std::string_view title, std::string_view body_html) {
  return "<!doctype html>\n<html lang=\"zh-CN\">\n<head>\n<meta charset=\"utf-8\">\n"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>" +
         html_escape(title) +
         "</title>\n<style>body{font-family:system-ui,-apple-system,sans-serif;margin:3rem "
         "auto;max-width:40rem;"
         "padding:0 1rem;line-height:1.6;color:#1d1d1f}code{background:#f2f2f4;padding:0 "
         ".3em;border-radius:4px}"
         "table{border-collapse:collapse}td,th{text-align:left;padding:.2rem .8rem .2rem "
         "0}</style>\n</head>\n<body>\n" +
         std::string(body_html) + "\n</body>\n</html>\n";
}

// The pages load their script and style from here only: the policy admits
// this origin's files and nothing inline or from elsewhere.
constexpr std::string_view kPagePolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self' "
    "data:; "
    "font-src 'self'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'";

// A missing name is a programming error, not a request error: callers pass fixed names or one they
// have just found in the table.
std::string_view page_file(std::string_view name) {
  for (const auto& file : embedded_page_files()) {
    if (file.name == name) return file.body;
  }
  throw std::logic_error("page file missing from the build");
}

// page_response also sends "nosniff", under which browsers refuse a script or style sheet with the
// wrong media type, so a new kind of page file needs its own line here.
std::string media_type_of(std::string_view name) {
  if (name.ends_with(".html")) return "text/html; charset=utf-8";
  if (name.ends_with(".js")) return "text/javascript; charset=utf-8";
  if (name.ends_with(".css")) return "text/css; charset=utf-8";
  return "application/octet-stream";
}

platform::Response page_response(std::string_view name) {
  auto response = platform::Response::bytes(std::string(page_file(name)), media_type_of(name));
  response.header("Content-Security-Policy", std::string(kPagePolicy));
  response.header("X-Content-Type-Options", "nosniff");
  response.header("Referrer-Policy", "no-referrer");
  response.header("Cache-Control", "no-store");
  return response;
}

ordered_json api_description(const platform::Router& router) {
  ordered_json paths = ordered_json::object();
  for (const auto& route : router.routes()) {
    if (!route.listed) continue;
    std::string method = protocol::ascii_lower(route.method);
    // Indexing by path and then by method lets GET and POST of one path share an entry. The extra
    // braces make each single pair an object; without them it would become a two-element array.
    paths[route.path_template][method] = {
        {"responses", {{"200", {{"description", "Successful Response"}}}}}};
  }
  return ordered_json{{"openapi", "3.1.0"},
                      {"info", {{"title", kApplicationTitle}, {"version", kApplicationVersion}}},
                      {"paths", std::move(paths)}};
}

std::string docs_page(const platform::Router& router) {
  std::string rows;
  for (const auto& route : router.routes()) {
    if (!route.listed) continue;
    rows += "<tr><td><code>" + html_escape(route.method) + "</code></td><td><code>" +
            html_escape(route.path_template) + "</code></td></tr>\n";
  }
  std::string title = std::string(kApplicationTitle) + " " + std::string(kApplicationVersion);
  std::string body = "<h1>" + html_escape(title) +
                     "</h1>\n<p><a href=\"/openapi.json\">/openapi.json</a></p>\n" +
                     "<table>\n<tr><th>Method</th><th>Path</th></tr>\n" + rows + "</table>";
  return page_document(title, body);
}

}  // namespace

void register_page_routes(platform::Router& router,
                          const std::shared_ptr<ConnectorRuntime>& runtime) {
  platform::RouteOptions unlisted;
  unlisted.listed = false;
  router.add(
      "GET", std::vector<std::string>{"/", "/ui"},
      [runtime](platform::Request&) {
        // The lock is tested on each request. Status 303 makes the browser fetch the login page
        // with GET.
        if (!connector_workspace_unlocked(*runtime)) {
          return local_admin_response(*runtime, platform::Response::redirect("/login", 303));
        }
        return local_admin_response(*runtime, page_response("main.html"));
      },
      unlisted);
  // No lock test here: the workspace route redirects to this page while locked, so the same test
  // would loop.
  router.get(
      "/login",
      [runtime](platform::Request&) {
        return local_admin_response(*runtime, page_response("login.html"));
      },
      unlisted);
  router.get(
      "/assets/{name}",
      [](platform::Request& request) {
        const auto& name = request.param("name");
        for (const auto& file : embedded_page_files()) {
          // The name is only compared with the table, not used as a file path. HTML names get 404,
          // so "main.html" cannot be fetched here past the lock test of "/".
          if (file.name == name && !name.ends_with(".html")) return page_response(name);
        }
        throw platform::HttpError(404, std::string(platform::kNotFoundDetail));
      },
      unlisted);
  router.get(
      "/docs-local", [](platform::Request&) { return platform::Response::redirect("/docs", 307); },
      unlisted);
  // Reading the table at request time means that routes added after this call appear too.
  const platform::Router* self = &router;
  router.get(
      "/docs", [self](platform::Request&) { return platform::Response::html(docs_page(*self)); },
      unlisted);
  router.get(
      "/openapi.json",
      [self](platform::Request&) { return platform::Response::json(api_description(*self)); },
      unlisted);
}

}  // namespace tessaron::connector
