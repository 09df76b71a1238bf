#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "desktop/health_probe.hpp"

namespace tessaron::desktop {

inline constexpr std::string_view kApplicationIdentifier = "com.orvanta.tessaron.client";
inline constexpr std::string_view kDefaultHost = "127.0.0.1";
inline constexpr std::uint16_t kDefaultPort = 18997;
inline constexpr std::string_view kKeychainService = "com.orvanta.tessaron.client.provider-key";
inline constexpr std::string_view kKeychainAccount = "default";

inline constexpr std::string_view kHostKey = "SECURE_CONNECTOR_HOST";
inline constexpr std::string_view kPortKey = "SECURE_CONNECTOR_PORT";
inline constexpr std::string_view kConnectorBinaryVariable = "TESSARON_CONNECTOR_BINARY";

inline constexpr std::string_view kEnvFileName = ".env";
inline constexpr std::string_view kEnvTemplateName = ".env.example";
inline constexpr std::string_view kRuntimeEndpointFileName = "connector-runtime.env";
inline constexpr std::string_view kStateFileName = "connector-state.json";
inline constexpr std::string_view kLogFileName = "tessaron-client.log";
// Lets a build run from the source tree before it is packaged.
inline constexpr std::string_view kDevelopmentResourcesDir = "desktop/resources";

using EnvMap = std::map<std::string, std::string>;

// Every failure of resolving the launch environment or writing its files; the
// text is technical (English) and goes to the log, never to the page.
class LaunchError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ConnectorEndpoint {
  std::string host;
  std::uint16_t port = 0;
  std::string base_url;
  std::string api_url;

  bool operator==(const ConnectorEndpoint&) const = default;
};

struct ConnectorEnvironment {
  std::filesystem::path resources_dir;
  std::filesystem::path app_data_dir;
  ConnectorEndpoint endpoint;
  ConnectorEndpoint configured_endpoint;
  EnvMap child_env;
};

// What the application shell reports about its directories. Both may throw
// std::runtime_error carrying the shell's own text.
class ApplicationHandle {
 public:
  virtual ~ApplicationHandle() = default;
  virtual std::filesystem::path resource_dir() const = 0;
  virtual std::filesystem::path app_data_dir() const = 0;
};

// The Linux form: data under $XDG_DATA_HOME (else ~/.local/share) plus the
// application identifier; resources where the packager put them.
class XdgApplicationHandle final : public ApplicationHandle {
 public:
  XdgApplicationHandle(EnvMap client_environment, std::filesystem::path resource_dir);
  std::filesystem::path resource_dir() const override { return resource_dir_; }
  std::filesystem::path app_data_dir() const override;

 private:
  EnvMap client_environment_;
  std::filesystem::path resource_dir_;
};

// Directories given by the caller (headless drivers, a packager's layout).
class FixedApplicationHandle final : public ApplicationHandle {
 public:
  FixedApplicationHandle(std::filesystem::path resource_dir, std::filesystem::path app_data_dir)
      : resource_dir_(std::move(resource_dir)), app_data_dir_(std::move(app_data_dir)) {}
  std::filesystem::path resource_dir() const override { return resource_dir_; }
  std::filesystem::path app_data_dir() const override { return app_data_dir_; }

 private:
  std::filesystem::path resource_dir_;
  std::filesystem::path app_data_dir_;
};

// A snapshot of this process's environment, taken once by the composition root.
EnvMap current_process_environment();

// The directory of the running program (/proc/self/exe).
std::filesystem::path executable_dir();

// Throws LaunchError "failed to read {path}: {reason}".
EnvMap read_env_file(const std::filesystem::path& path);

// Digits only, after at most one leading '+'; 0 to 65535.
std::optional<std::uint16_t> parse_port(std::string_view value);

ConnectorEndpoint connector_endpoint_for(std::string_view host, std::uint16_t port);

// Throws LaunchError "failed to write {path}: {reason}".
void write_runtime_endpoint(const std::filesystem::path& app_data_dir, std::string_view host,
                            std::uint16_t port);

ConnectorEndpoint runtime_endpoint(const std::filesystem::path& app_data_dir,
                                   const ConnectorEndpoint& configured, ConnectorProbe& probe);

// Resolves everything afresh; creates the data directory and a missing .env.
// Throws LaunchError (or the shell's std::runtime_error) with the technical text.
ConnectorEnvironment connector_environment(const ApplicationHandle& application,
                                           ConnectorProbe& probe);

}  // namespace tessaron::desktop
