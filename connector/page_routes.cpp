#include <nlohmann/json.hpp>

#include "connector/connector_app.hpp"
#include "connector/connector_routes.hpp"
#include "connector/local_auth.hpp"
#include "protocol/ascii_text.hpp"

namespace tessaron::connector {
namespace {

using nlohmann::ordered_json;

std::string html_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string page_document(std::string_view title, std::string_view body_html) {
  return "<!doctype html>\n<html lang=\"zh-CN\">\n<head>\n<meta charset=\"utf-8\">\n"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>" +
         html_escape(title) +
         "</title>\n<style>body{font-family:system-ui,-apple-system,sans-serif;margin:3rem auto;max-width:40rem;"
         "padding:0 1rem;line-height:1.6;color:#1d1d1f}code{background:#f2f2f4;padding:0 .3em;border-radius:4px}"
         "table{border-collapse:collapse}td,th{text-align:left;padding:.2rem .8rem .2rem 0}</style>\n</head>\n<body>\n" +
         std::string(body_html) + "\n</body>\n</html>\n";
}

// Until the connector's own pages exist, both page routes say plainly what
// runs and where a tool connects; they do not pretend to be the pages.
std::string placeholder_page(const ConnectorSettings& s, std::string_view title) {
  auto base = html_escape(local_openai_base_url(s));
  std::string body = "<h1>" + html_escape(title) +
                     "</h1>\n<p>本地安全服务正在运行。本地网页界面尚在开发中，暂时无法在此登录或配置工具。</p>\n"
                     "<p>The local connector is running. Its web interface is not built yet, so sign-in and tool "
                     "setup are not available on this page.</p>\n"
                     "<p>OpenAI-compatible Base URL: <code>" +
                     base + "</code></p>\n<p>Health: <a href=\"/health\">/health</a> · API: <a href=\"/docs\">/docs</a></p>";
  return page_document(title, body);
}

ordered_json api_description(const platform::Router& router) {
  ordered_json paths = ordered_json::object();
  for (const auto& route : router.routes()) {
    if (!route.listed) continue;
    std::string method = protocol::ascii_lower(route.method);
    paths[route.path_template][method] = {{"responses", {{"200", {{"description", "Successful Response"}}}}}};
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
  std::string body = "<h1>" + html_escape(title) + "</h1>\n<p><a href=\"/openapi.json\">/openapi.json</a></p>\n" +
                     "<table>\n<tr><th>Method</th><th>Path</th></tr>\n" + rows + "</table>";
  return page_document(title, body);
}

}  // namespace

void register_page_routes(platform::Router& router, const std::shared_ptr<ConnectorRuntime>& runtime) {
  platform::RouteOptions unlisted;
  unlisted.listed = false;
  router.add(
      "GET", std::vector<std::string>{"/", "/ui"},
      [runtime](platform::Request&) {
        if (!runtime->workspace_unlocked()) {
          return local_admin_response(*runtime, platform::Response::redirect("/login", 303));
        }
        return local_admin_response(*runtime,
                                    platform::Response::html(placeholder_page(*runtime->settings(), "Tessaron Client")));
      },
      unlisted);
  router.get(
      "/login",
      [runtime](platform::Request&) {
        return local_admin_response(
            *runtime, platform::Response::html(placeholder_page(*runtime->settings(), "Tessaron Client 登录配置")));
      },
      unlisted);
  router.get("/docs-local", [](platform::Request&) { return platform::Response::redirect("/docs", 307); }, unlisted);
  const platform::Router* self = &router;
  router.get("/docs", [self](platform::Request&) { return platform::Response::html(docs_page(*self)); }, unlisted);
  router.get(
      "/openapi.json", [self](platform::Request&) { return platform::Response::json(api_description(*self)); },
      unlisted);
}

}  // namespace tessaron::connector
