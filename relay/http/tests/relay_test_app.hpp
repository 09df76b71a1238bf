#pragma once

// The relay application on a loopback port, as route tests use it: a
// temporary SQLite file, the development environment with the fake
// upstream, fixed keys, a hand-moved clock, a map environment, captured
// logs, an injectable transport and the test's own fixture routes.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "platform/env_file.hpp"
#include "platform/http_client.hpp"
#include "platform/http_server.hpp"
#include "platform/log.hpp"
#include "protocol/api/billing_records.hpp"
#include "relay/http/relay_app.hpp"
#include "relay/settings/relay_settings.hpp"
#include "relay/store/credit.hpp"
#include "relay/store/relay_store.hpp"
#include "relay/store/tests/store_fixture.hpp"
#include "test_support/loopback_call.hpp"
#include "test_support/manual_clock.hpp"

namespace tessaron::relay::http::testing {

using store::TempDir;

// Fixed key texts, so ids and secret boxes stay the same from start to start.
inline constexpr std::string_view TEST_X25519_PRIVATE_KEY =
    "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA";
inline constexpr std::string_view TEST_REPORT_ED25519_PRIVATE_KEY =
    "ZWZnaGlqa2xtbm9wcXJzdHV2d3h5ent8fX5_gIGCg4Q";
inline constexpr std::string_view TEST_BOOTSTRAP_TOKEN = "test-bootstrap-vendor-token";

// The environment a test relay starts from; `overrides` win, and a value of
// std::nullopt removes a variable.
inline std::map<std::string, std::string> test_relay_environment(
    const std::filesystem::path& dir,
    const std::map<std::string, std::optional<std::string>>& overrides = {}) {
  std::map<std::string, std::string> env{
      {"RELAY_ENVIRONMENT", "development"},
      {"RELAY_FAKE_UPSTREAM", "true"},
      {"RELAY_DATABASE_PATH", (dir / "relay.sqlite3").string()},
      {"RELAY_SERVER_X25519_PRIVATE_KEY", std::string(TEST_X25519_PRIVATE_KEY)},
      {"RELAY_REPORT_ED25519_PRIVATE_KEY", std::string(TEST_REPORT_ED25519_PRIVATE_KEY)},
      {"RELAY_BOOTSTRAP_VENDOR_TOKEN", std::string(TEST_BOOTSTRAP_TOKEN)},
  };
  for (const auto& [key, value] : overrides) {
    if (value) {
      env[key] = *value;
    } else {
      env.erase(key);
    }
  }
  return env;
}

// Settings loaded the way the program loads them, from a map environment
// and a working directory without env files.
inline settings::Settings load_test_settings(platform::Environment& env,
                                             const std::filesystem::path& dir) {
  settings::SettingsSources sources{.environment = env,
                                    .working_directory = dir,
                                    .default_database_env_file = dir / "no-database.env",
                                    .new_bootstrap_token = {}};
  return settings::load_settings(sources);
}

struct RelayTestAppOptions {
  std::map<std::string, std::optional<std::string>> env{};
  // Null: a transport that fails every call it was not scripted for.
  std::shared_ptr<platform::HttpTransport> transport{};
  std::function<void(platform::Router&, RuntimeSlot&)> routes{};
  std::vector<BackgroundTaskSpec> tasks{};
  // None: a directory that does not exist.
  std::optional<std::filesystem::path> static_dir{};
  // None: the runtime's own.
  std::optional<std::chrono::milliseconds> cloud_gateway_timeout{};
  // Empty: the system resolver behind the public-address policy.
  std::function<std::vector<std::string>(const std::string& host)> resolve{};
  // Default: no variables, and both candidate bases under the test's
  // directory, so no packaged client of the machine is found.
  std::optional<DownloadPlaces> downloads{};
  // The server's own options (its stop's grace period, say); the port is
  // always a free one.
  platform::ServerOptions server{};
  // None: the runtime's own.
  std::optional<std::chrono::milliseconds> audit_upkeep_period{};
  std::optional<std::chrono::milliseconds> audit_stop_write_bound{};
  // Null: the steady clock.
  platform::MonotonicClock monotonic{};
  // See RuntimeOptions::before_audit_intake.
  std::function<void(std::stop_token)> before_audit_intake{};
};

class RelayTestApp {
 public:
  explicit RelayTestApp(RelayTestAppOptions options = {})
      : clock_(std::make_shared<tessaron::testing::ManualClock>()),
        environment_(std::make_shared<platform::MapEnvironment>(
            test_relay_environment(dir_.path(), options.env))),
        transport_(options.transport ? options.transport
                                     : std::make_shared<platform::ScriptedTransport>()),
        access_sink_(std::make_shared<platform::MemoryLogSink>()),
        server_sink_(std::make_shared<platform::MemoryLogSink>()),
        settings_(load_test_settings(*environment_, dir_.path())),
        server_options_(options.server),
        app_(create_app(settings_, app_options(std::move(options)))),
        server_(*app_.router, server_options_) {
    server_.start();
  }

  const RelayRuntime& runtime() const { return *app_.slot->runtime(); }
  store::RelayStore& store() const { return *runtime().store; }
  const settings::Settings& settings() const { return settings_; }
  tessaron::testing::ManualClock& clock() { return *clock_; }
  platform::MapEnvironment& environment() { return *environment_; }
  const std::filesystem::path& dir() const { return dir_.path(); }
  RelayApp& app() { return app_; }
  platform::HttpServer& server() { return server_; }
  std::uint16_t port() const { return server_.port(); }

  std::vector<platform::LogRecord> access_records() const { return access_sink_->records(); }
  std::vector<platform::LogRecord> server_records() const { return server_sink_->records(); }

  platform::HttpAnswer call(const std::string& method, const std::string& path,
                            std::vector<platform::Header> headers = {},
                            std::string body = {}) const {
    return tessaron::testing::loopback_call(port(), method, path, std::move(headers),
                                            std::move(body));
  }

 private:
  AppOptions app_options(RelayTestAppOptions options) {
    AppOptions out;
    out.runtime.clock = clock_;
    out.runtime.random = std::make_shared<platform::SystemRandom>();
    out.runtime.environment = environment_;
    out.runtime.transport = transport_;
    out.log_sinks = {access_sink_, server_sink_};
    out.static_dir = options.static_dir.value_or(dir_.path() / "no-static");
    out.downloads = options.downloads.value_or(
        DownloadPlaces{.lookup = [](const std::string&) { return std::optional<std::string>(); },
                       .working_directory = dir_.path() / "no-work",
                       .fixed_root = dir_.path() / "no-root"});
    out.background_tasks = std::move(options.tasks);
    out.extra_routes = std::move(options.routes);
    if (options.cloud_gateway_timeout)
      out.runtime.cloud_gateway_timeout = *options.cloud_gateway_timeout;
    out.runtime.resolve = std::move(options.resolve);
    if (options.audit_upkeep_period) out.runtime.audit_upkeep_period = *options.audit_upkeep_period;
    if (options.audit_stop_write_bound) {
      out.runtime.audit_stop_write_bound = *options.audit_stop_write_bound;
    }
    out.runtime.monotonic = std::move(options.monotonic);
    out.runtime.before_audit_intake = std::move(options.before_audit_intake);
    return out;
  }

  TempDir dir_;
  std::shared_ptr<tessaron::testing::ManualClock> clock_;
  std::shared_ptr<platform::MapEnvironment> environment_;
  std::shared_ptr<platform::HttpTransport> transport_;
  std::shared_ptr<platform::MemoryLogSink> access_sink_;
  std::shared_ptr<platform::MemoryLogSink> server_sink_;
  settings::Settings settings_;
  platform::ServerOptions server_options_;
  RelayApp app_;
  platform::HttpServer server_;
};

// A price for `model` in force since before the test's clock, as an
// operator sets one: the relay's own upstream key serves no model without.
inline void price_model(RelayTestApp& app, std::string_view model,
                        std::int64_t input_micros_per_million = 1'000'000,
                        std::int64_t output_micros_per_million = 2'000'000) {
  store::NewPriceVersion price;
  price.price_version_id = "price-test-" + std::string(model);
  price.model_alias = std::string(model);
  price.input_price_micros_per_million = input_micros_per_million;
  price.output_price_micros_per_million = output_micros_per_million;
  price.source = "test";
  price.effective_at = app.clock().unix_seconds() - 60;
  app.store().add_price_version(price);
}

// Prepaid credit for `account`, enough for any test's calls on the relay's
// own key.
inline void grant_test_credit(RelayTestApp& app, std::string_view account) {
  app.store().grant_credit(account, 100'000'000, protocol::DEFAULT_CURRENCY,
                           "test-credit:" + std::string(account), "test credit");
}

}  // namespace tessaron::relay::http::testing
