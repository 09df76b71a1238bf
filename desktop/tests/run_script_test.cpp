// scripts/run, which `make run` calls, starts the relay and a connector: the
// connector must report the build id of the client built beside it, so that
// client reuses it instead of starting a second one on a fallback port; a
// connector started by hand reports "development" and stays stale to it.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "desktop/health_probe.hpp"
#include "desktop/tests/test_support.hpp"
#include "test_support/eventually.hpp"
#include "test_support/program_runner.hpp"

namespace tessaron::desktop {
namespace {

#if defined(TESSARON_RUN_SCRIPT)

std::vector<std::string> program_environment(const testing::TempDir& home, std::uint16_t relay_port,
                                             std::uint16_t connector_port) {
  return {"PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"),
          "HOME=" + home.path().string(),
          "RELAY_DATABASE_ENV_FILE=" + (home.path() / "no-database.env").string(),
          "RELAY_HOST=127.0.0.1",
          "RELAY_PORT=" + std::to_string(relay_port),
          "SECURE_CONNECTOR_HOST=127.0.0.1",
          "SECURE_CONNECTOR_PORT=" + std::to_string(connector_port),
          "SECURE_CONNECTOR_STATE_PATH=" + (home.path() / "connector-state.json").string()};
}

// The probe's answer once something answers on the port.
ConnectorHealth answered(std::uint16_t port) {
  ConnectorHealth health;
  tessaron::testing::eventually(
      [&] {
        health = connector_health_report("127.0.0.1", port);
        return health.status != "starting";
      },
      std::chrono::seconds(60));
  return health;
}

TEST(MakeRunConnector, IsOneThisClientReusesWhereOneStartedByHandIsNot) {
  struct Case {
    const char* name;
    bool through_the_script;
    const char* status;
  };
  const Case cases[] = {
      {"make run's connector", true, "ready"},
      {"a connector started by hand", false, "stale_connector"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir work;
    const auto connector_port = tessaron::testing::unused_loopback_port();
    auto relay_port = tessaron::testing::unused_loopback_port();
    while (relay_port == connector_port) relay_port = tessaron::testing::unused_loopback_port();
    const auto env = program_environment(work, relay_port, connector_port);
    tessaron::testing::ProgramRun run(
        c.through_the_script ? TESSARON_RUN_SCRIPT : TESSARON_CONNECTOR_PROGRAM,
        c.through_the_script ? std::vector<std::string>{TESSARON_BUILD_DIR}
                             : std::vector<std::string>{},
        env, work.path());
    const auto health = answered(connector_port);
    EXPECT_EQ(health.status, c.status) << run.out() << run.err();
    run.terminate();
    EXPECT_TRUE(run.wait_exit(std::chrono::seconds(20)).has_value()) << "stopped on SIGTERM";
  }
}

#endif

}  // namespace
}  // namespace tessaron::desktop
