// The local connector program signing a desktop user in against a served
// relay: its SMS and sign-in routes, then its workspace hand-off.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "relay/http/tests/auth_fixture.hpp"
#include "relay/http/tests/connector_walk.hpp"
#include "test_support/program_runner.hpp"

#ifdef TESSARON_CONNECTOR_PROGRAM
namespace tessaron::relay::http {
namespace {

using testing::RelayTestApp;
using testing::TempDir;

// Runs the connector program as a separate process against a relay served by the test, so sign-in
// crosses real HTTP on both sides. The gateway setting carries the relay's port, and the
// connector's state and home stay inside the temporary directory.
class ConnectorSignIn : public ::testing::Test {
 protected:
  // The exec replaces the shell, so the process held by connector_ is the connector itself. Port 0
  // leaves the choice of a free port to the system, which is why SetUp has to read it back.
  ConnectorSignIn()
      : connector_(
            "/bin/bash",
            {"-c", "cd '" + dir_.path().string() + "' && exec '" +
                       std::string(TESSARON_CONNECTOR_PROGRAM) + "' --port 0"},
            {
                "PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"),
                "HOME=" + dir_.path().string(),
                "SECURE_CONNECTOR_GATEWAY_BASE_URL=http://127.0.0.1:" +
                    std::to_string(relay_.port()),
                "SECURE_CONNECTOR_LOCAL_API_KEY=" + std::string(testing::kWalkLocalKey),
                "SECURE_CONNECTOR_STATE_PATH=" +
                    (dir_.path() / "state" / "connector.json").string(),
                "SECURE_CONNECTOR_KEYCHAIN_ENABLED=false",
            }) {}

  void SetUp() override {
    ASSERT_TRUE(connector_.wait_for_stdout_lines(2)) << connector_.err();
    const std::string prefix = "Tessaron Connector UI: http://127.0.0.1:";
    const std::string out = connector_.out();
    ASSERT_TRUE(out.starts_with(prefix)) << out;
    // std::stoi stops at the first character that is not a digit, so the rest of the output,
    // second line included, does no harm.
    connector_port_ = static_cast<std::uint16_t>(std::stoi(out.substr(prefix.size())));
  }

  // Declaration order matters: connector_ is built from the relay's port and the directory's path,
  // so both must come before it. Destruction runs backwards and ends connector_ first.
  RelayTestApp relay_;
  TempDir dir_;
  tessaron::testing::ProgramRun connector_;
  std::uint16_t connector_port_ = 0;
};

TEST_F(ConnectorSignIn, SignsInWithTheSmsCodeAndOpensTheWorkspaceUnderTheRelay) {
  const std::string cookie =
      testing::walk_sign_in_and_open_workspace(connector_port_, relay_.port());
  ASSERT_FALSE(cookie.empty());
  EXPECT_EQ(testing::count_rows(relay_.store(), "SELECT COUNT(*) AS n FROM portal_sessions"), 2)
      << "the connector's session and the browser's";
  // Asks the relay directly with nothing but the cookie, so the profile can only come from the
  // browser's session.
  const auto me = relay_.call("GET", "/v1/auth/me", {{"Cookie", cookie}});
  ASSERT_EQ(me.status, 200) << me.body;
  EXPECT_EQ(testing::json_of(me)["authenticated"], true) << me.body;
  EXPECT_EQ(testing::json_of(me)["profile"]["phone"], testing::kWalkPhone) << me.body;

  // Signing out in the connector ends its session at the relay: the next
  // workspace visit gets the plain address, no hand-off.
  ASSERT_EQ(testing::local_call(connector_port_, "POST", "/portal/logout").status, 200);
  const auto after = testing::local_call(connector_port_, "GET", "/portal/workspace");
  EXPECT_EQ(after.headers.get("location").value_or(""),
            "http://127.0.0.1:" + std::to_string(relay_.port()) + "/workspace/overview");
}

}  // namespace
}  // namespace tessaron::relay::http
#endif
