#pragma once

// The walk a newcomer takes on the local connector against a relay: send
// the SMS code, sign in with the development code the relay answers, open
// the workspace hand-off in the browser, and land signed in on the relay.

#include <gtest/gtest.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/http_client.hpp"
#include "test_support/loopback_call.hpp"

namespace tessaron::relay::http::testing {

inline constexpr std::string_view kWalkLocalKey = "slc_walkthrough-local-key-0123456789abcdef";
inline constexpr std::string_view kWalkPhone = "13800138000";

inline platform::HttpAnswer local_call(std::uint16_t connector_port, const std::string& method,
                                       const std::string& path,
                                       const nlohmann::json& body = nullptr) {
  std::vector<platform::Header> headers{{"Authorization", "Bearer " + std::string(kWalkLocalKey)}};
  if (!body.is_null()) headers.push_back({"Content-Type", "application/json"});
  return tessaron::testing::loopback_call(connector_port, method, path, std::move(headers),
                                          body.is_null() ? "" : body.dump());
}

inline nlohmann::json body_of(const platform::HttpAnswer& answer) {
  return nlohmann::json::parse(answer.body, nullptr, /*allow_exceptions=*/false);
}

// The relay's session cookie the browser got from the hand-off, or "" after
// a failed check.
inline std::string walk_sign_in_and_open_workspace(std::uint16_t connector_port,
                                                   std::uint16_t relay_port) {
  const std::string base = "http://127.0.0.1:" + std::to_string(relay_port);
  const auto sms = local_call(connector_port, "POST", "/portal/sms/send", {{"phone", kWalkPhone}});
  EXPECT_EQ(sms.status, 200) << sms.body;
  const auto code = body_of(sms)["dry_run_code"];
  EXPECT_TRUE(code.is_string()) << sms.body;
  if (!code.is_string()) return "";

  const auto login =
      local_call(connector_port, "POST", "/portal/login", {{"phone", kWalkPhone}, {"code", code}});
  EXPECT_EQ(login.status, 200) << login.body;
  const auto signed_in = body_of(login);
  EXPECT_EQ(signed_in["ok"], true) << login.body;
  EXPECT_EQ(signed_in["role"], "user");
  EXPECT_EQ(signed_in["profile"]["phone"], kWalkPhone);
  EXPECT_EQ(signed_in["account_token_status"], "device_token_received") << login.body;
  EXPECT_EQ(login.body.find("tns_"), std::string::npos) << "the session stays inside the connector";

  // Only a connector holding the session gets a one-time URL; without one
  // it sends the browser to the plain workspace address.
  const auto workspace = local_call(connector_port, "GET", "/portal/workspace");
  EXPECT_EQ(workspace.status, 303) << workspace.body;
  const std::string url(workspace.headers.get("location").value_or(""));
  EXPECT_TRUE(url.starts_with(base + "/auth/client?token=tnh_")) << url;
  if (!url.starts_with(base + "/")) return "";

  const auto opened = tessaron::testing::loopback_call(relay_port, "GET", url.substr(base.size()));
  EXPECT_EQ(opened.status, 303) << opened.body;
  EXPECT_EQ(opened.headers.get("location").value_or(""), "/workspace/overview");
  for (auto line : opened.headers.get_all("set-cookie")) {
    if (line.starts_with("tn_session=tns_")) {
      const std::string cookie(line);
      return cookie.substr(0, cookie.find(';'));
    }
  }
  ADD_FAILURE() << "no session cookie from the hand-off";
  return "";
}

}  // namespace tessaron::relay::http::testing
