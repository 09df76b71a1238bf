/*
 * Lets HTTP tests drive a relay from outside while reaching into its store. A test derives from
 * the fixture, writes accounts through app_.store() and sends requests through the same app_, so a
 * route sees the rows the test wrote. Accounts made here share kPassword, which is why sign_in
 * needs no more than an email. The free helpers keep no state of their own.
 */
#pragma once

// A relay on loopback with the helpers the sign-in tests share: JSON
// answers, the session cookie of an answer, and accounts made straight in
// the store.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "relay/http/tests/relay_test_app.hpp"
#include "relay/store/portal.hpp"
#include "relay/store/relay_store.hpp"

namespace tessaron::relay::http::testing {

// A body that is not JSON becomes a discarded value instead of a throw; detail_of relies on that
// when it asks is_object() first.
inline nlohmann::json json_of(const platform::HttpAnswer& answer) {
  return nlohmann::json::parse(answer.body, nullptr, /*allow_exceptions=*/false);
}

inline std::string detail_of(const platform::HttpAnswer& answer) {
  const auto body = json_of(answer);
  if (!body.is_object() || !body.contains("detail") || !body["detail"].is_string()) return "";
  return body["detail"].get<std::string>();
}

// The "tn_session" Set-Cookie line, or "".
inline std::string session_cookie_line(const platform::HttpAnswer& answer) {
  for (auto line : answer.headers.get_all("set-cookie")) {
    if (line.starts_with("tn_session=")) return std::string(line);
  }
  return "";
}

inline platform::Header json_header() { return {"Content-Type", "application/json"}; }
inline platform::Header bearer(const std::string& token) {
  return {"Authorization", "Bearer " + token};
}
inline platform::Header session_cookie(const std::string& token) {
  return {"Cookie", "tn_session=" + token};
}

// Writes the row directly, past the routes. An id without a row changes nothing and reports no
// error.
inline void set_portal_status(store::RelayStore& store, std::int64_t account_id,
                              std::string_view status) {
  store.transaction(store::TxBegin::lazy, [&](store::Connection& db) {
    db.execute("UPDATE portal_accounts SET status = ?1 WHERE id = ?2", {status, account_id});
  });
}

// Takes a whole statement, not a table name. It must return a row and name its count "n", as in
// "SELECT count(*) AS n FROM portal_accounts".
inline std::int64_t count_rows(store::RelayStore& store, std::string_view table_sql) {
  return store.transaction(store::TxBegin::lazy, [&](store::Connection& db) {
    return db.query_one(table_sql)->integer("n");
  });
}

class AuthRoutesTest : public ::testing::Test {
 protected:
  explicit AuthRoutesTest(RelayTestAppOptions options = {}) : app_(std::move(options)) {}

  platform::HttpAnswer post_json(const std::string& path, const nlohmann::json& body,
                                 std::vector<platform::Header> headers = {}) {
    headers.push_back(json_header());
    return app_.call("POST", path, std::move(headers), body.dump());
  }

  // A user account with a password, made in the store.
  store::PortalAccountRow make_password_account(const std::string& email,
                                                const std::string& role = "user") {
    return app_.store().create_portal_account(role, email, kPassword, "Someone");
  }

  // Signs in by password; the session token.
  std::string sign_in(const std::string& email, std::vector<platform::Header> headers = {}) {
    const auto answer = post_json("/v1/auth/login", {{"email", email}, {"password", kPassword}},
                                  std::move(headers));
    // EXPECT, because ASSERT cannot be used in a function that returns a value.
    EXPECT_EQ(answer.status, 200) << answer.body;
    return json_of(answer).value("session_token", "");
  }

  static constexpr const char* kPassword = "correct-horse-battery";
  RelayTestApp app_;
};

}  // namespace tessaron::relay::http::testing
