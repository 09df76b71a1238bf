/*
 * Turns a short description of a connector and of an HTTP call into real objects. An AppBuild goes
 * through make_app and comes out as an application with its wall clock and admin token pinned; a
 * Call becomes a request that the application's router answers on the spot. The admin cookie is
 * read from the built application's runtime, so an admin call needs the application first.
 * Expected answers come from text files under the test directory, either whole or with checked
 * edits.
 */
#pragma once

// Builds connector applications for the route tests and calls their router
// directly (no socket), as the server would after reading a request.

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "connector/connector_app.hpp"
#include "connector/local_auth.hpp"
#include "platform/http.hpp"
#include "platform/key_store.hpp"

namespace tessaron::connector::testing {

inline constexpr std::int64_t kTestNow = 1700000000;

struct Call {
  std::string method = "GET";
  std::string target = "/";
  std::vector<platform::Header> headers = {};
  std::string body = {};
  std::string host = "127.0.0.1:18997";  // empty: no Host header
};

inline platform::Request request_of(Call c) {
  platform::RequestInit init;
  init.method = c.method;
  init.target = c.target;
  // An empty host leaves the header out, so a test can send no Host at all, or its own through
  // `headers` without a second one beside it.
  if (!c.host.empty()) init.headers.add("Host", c.host);
  for (auto& h : c.headers) init.headers.add(h.name, h.value);
  init.body = c.body;
  init.peer_address = "127.0.0.1";
  return platform::Request(std::move(init));
}

inline platform::Response call(const platform::Router& router, Call c) {
  auto request = request_of(std::move(c));
  return router.handle(request);
}

inline nlohmann::json body_json(const platform::Response& r) {
  return nlohmann::json::parse(r.body());
}

inline std::string detail_of(const platform::Response& r) {
  // Parsing without exceptions: a body that is not JSON gives a discarded value, which is no
  // object, so the result is "" and the caller's comparison fails instead of the test throwing.
  // body_json does throw.
  auto body = nlohmann::json::parse(r.body(), nullptr, false);
  return body.is_object() && body.contains("detail") && body["detail"].is_string()
             ? body["detail"].get<std::string>()
             : std::string();
}

// 43 characters is the length of a generated token, as the runtime test checks.
inline RuntimeSeams fixed_seams(std::string admin_token = std::string(43, 'T')) {
  RuntimeSeams seams;
  seams.now = [] { return kTestNow; };
  seams.make_admin_token = [admin_token] { return admin_token; };
  return seams;
}

struct AppBuild {
  ConnectorSettings settings = {};
  std::shared_ptr<platform::HttpTransport> transport = {};
  PasswordStoreOpener open_password_store = [] {
    return std::shared_ptr<platform::PasswordStore>(
        std::make_shared<platform::MemoryPasswordStore>());
  };
  std::string build_id = "development";
  std::string admin_token = std::string(43, 'T');
  // Empty: the real clock and random ids.
  std::function<std::chrono::steady_clock::time_point()> monotonic_now = {};
  std::function<std::string()> make_local_request_id = {};
  // Empty: the kernel's socket tables.
  SocketOwnerLookup socket_owner = {};
};

inline ConnectorApp make_app(AppBuild b = {}) {
  ConnectorAppOptions options;
  options.settings = b.settings;
  options.transport = b.transport;
  options.open_password_store = b.open_password_store;
  options.build_id = b.build_id;
  // This assigns the whole seams record, so the two seams below must be set after it or they would
  // be lost.
  options.seams = fixed_seams(b.admin_token);
  options.seams.monotonic_now = b.monotonic_now;
  options.seams.make_local_request_id = b.make_local_request_id;
  options.socket_owner = b.socket_owner;
  return create_connector_app(std::move(options));
}

inline std::string admin_cookie(const ConnectorApp& app) {
  return std::string(LOCAL_ADMIN_COOKIE_NAME) + "=" + app.runtime->local_admin_token();
}

// A file that cannot be opened gives an empty string, not an error.
inline std::string read_text_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline std::string golden(const std::string& name) {
  return read_text_file(std::string(TESSARON_CONNECTOR_TEST_DIR) + "/golden/" + name);
}

// The golden text with each `from` replaced by `to` (each must occur once).
inline std::string golden_with(const std::string& name,
                               const std::vector<std::pair<std::string, std::string>>& edits) {
  std::string text = golden(name);
  for (const auto& [from, to] : edits) {
    auto at = text.find(from);
    // Searching on from at + 1 also finds overlapping repeats: "aa" in "aaa" matches at 0 and at 1
    // and is refused. Each edit sees the text left by the edits before it.
    if (at == std::string::npos || text.find(from, at + 1) != std::string::npos) {
      throw std::logic_error("golden edit does not match exactly once: " + from);
    }
    text.replace(at, from.size(), to);
  }
  return text;
}

}  // namespace tessaron::connector::testing
