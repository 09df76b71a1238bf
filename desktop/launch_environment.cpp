#include "desktop/launch_environment.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "desktop/port_text.hpp"
#include "desktop/utf8_text.hpp"
#include "platform/unique_fd.hpp"

extern char** environ;

namespace tessaron::desktop {
namespace {

namespace fs = std::filesystem;

std::string launch_errno_text(int error) {
  return std::error_code(error, std::generic_category()).message();
}

std::string read_whole_file(const fs::path& path) {
  const platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) throw std::system_error(errno, std::generic_category());
  std::string content;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category());
    }
    if (got == 0) return content;
    content.append(buffer, static_cast<std::size_t>(got));
  }
}

// Returns 0 or the errno of the failing write.
int write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t put = ::write(fd, data.data(), data.size());
    if (put < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<std::size_t>(put));
  }
  return 0;
}

std::string_view strip_double_quotes(std::string_view value) {
  while (!value.empty() && value.front() == '"') value.remove_prefix(1);
  while (!value.empty() && value.back() == '"') value.remove_suffix(1);
  return value;
}

bool is_usable_resources_dir(const fs::path& dir) {
  std::error_code ec;
  return fs::is_directory(dir / "bin", ec) && fs::is_regular_file(dir / kEnvTemplateName, ec);
}

// Created exclusively with mode 0600 so the file is never readable by others,
// not even for the moment between copying and securing it, and an .env that
// appears meanwhile (or a dangling link) is never written through.
void provision_env_file(const fs::path& template_path, const fs::path& env_path) {
  const auto fail = [&](int error) {
    throw LaunchError("failed to copy " + template_path.string() + " to " + env_path.string() +
                      ": " + launch_errno_text(error));
  };
  std::string content;
  try {
    content = read_whole_file(template_path);
  } catch (const std::system_error& e) {
    fail(e.code().value());
  }
  const platform::UniqueFd fd(
      ::open(env_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd) {
    if (errno == EEXIST) return;
    fail(errno);
  }
  if (const int error = write_all(fd.get(), content)) fail(error);
}

}  // namespace

XdgApplicationHandle::XdgApplicationHandle(EnvMap client_environment, fs::path resource_dir)
    : client_environment_(std::move(client_environment)), resource_dir_(std::move(resource_dir)) {}

fs::path XdgApplicationHandle::app_data_dir() const {
  const auto value = [&](const char* key) -> std::string {
    const auto it = client_environment_.find(key);
    return it == client_environment_.end() ? std::string() : it->second;
  };
  // Relative values of XDG_DATA_HOME are invalid and must be ignored.
  const fs::path xdg = value("XDG_DATA_HOME");
  if (!xdg.empty() && xdg.is_absolute()) return xdg / kApplicationIdentifier;
  fs::path home = value("HOME");
  if (home.empty()) {
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
        found->pw_dir) {
      home = found->pw_dir;
    }
  }
  if (home.empty()) throw std::runtime_error("no home directory for the application data");
  return home / ".local" / "share" / kApplicationIdentifier;
}

EnvMap current_process_environment() {
  EnvMap out;
  for (char** entry = environ; entry && *entry; ++entry) {
    const std::string_view text(*entry);
    const auto equals = text.find('=');
    if (equals == std::string_view::npos || equals == 0) continue;
    out.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
  }
  return out;
}

fs::path executable_dir() {
  std::error_code ec;
  const fs::path program = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : program.parent_path();
}

EnvMap read_env_file(const fs::path& path) {
  std::string content;
  try {
    content = read_whole_file(path);
  } catch (const std::system_error& e) {
    throw LaunchError("failed to read " + path.string() + ": " + e.code().message());
  }
  if (!is_valid_utf8(content)) {
    throw LaunchError("failed to read " + path.string() + ": stream did not contain valid UTF-8");
  }
  EnvMap values;
  std::string_view rest(content);
  while (!rest.empty()) {
    const auto newline = rest.find('\n');
    std::string_view line = rest.substr(0, newline);
    rest = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
    line = trim_white_space(line);
    if (line.empty() || line.front() == '#') continue;
    const auto equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view key = trim_white_space(line.substr(0, equals));
    const std::string_view value = strip_double_quotes(trim_white_space(line.substr(equals + 1)));
    values[std::string(key)] = std::string(value);
  }
  return values;
}

std::optional<std::uint16_t> parse_port(std::string_view value) {
  if (value.starts_with('+')) value.remove_prefix(1);
  return parse_port_digits(value);
}

ConnectorEndpoint connector_endpoint_for(std::string_view host, std::uint16_t port) {
  ConnectorEndpoint endpoint;
  endpoint.host = std::string(host);
  endpoint.port = port;
  endpoint.base_url = "http://" + endpoint.host + ":" + std::to_string(port);
  endpoint.api_url = endpoint.base_url + "/v1";
  return endpoint;
}

void write_runtime_endpoint(const fs::path& app_data_dir, std::string_view host,
                            std::uint16_t port) {
  const fs::path path = app_data_dir / kRuntimeEndpointFileName;
  const platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  int error = fd ? 0 : errno;
  if (!error) {
    const std::string content = std::string(kHostKey) + "=" + std::string(host) + "\n" +
                                std::string(kPortKey) + "=" + std::to_string(port) + "\n";
    error = write_all(fd.get(), content);
  }
  if (error)
    throw LaunchError("failed to write " + path.string() + ": " + launch_errno_text(error));
}

ConnectorEndpoint runtime_endpoint(const fs::path& app_data_dir,
                                   const ConnectorEndpoint& configured, ConnectorProbe& probe) {
  EnvMap remembered;
  try {
    remembered = read_env_file(app_data_dir / kRuntimeEndpointFileName);
  } catch (const LaunchError&) {
    return configured;
  }
  if (remembered.empty()) return configured;
  const auto host_it = remembered.find(std::string(kHostKey));
  const std::string host =
      host_it == remembered.end() ? std::string(kDefaultHost) : host_it->second;
  const auto port_it = remembered.find(std::string(kPortKey));
  const auto port = port_it == remembered.end() ? std::nullopt : parse_port(port_it->second);
  if (!port) return configured;

  if (probe.health(host, *port).ready) return connector_endpoint_for(host, *port);
  const ConnectorHealth at_configured = probe.health(configured.host, configured.port);
  if (at_configured.status != kStatusStaleConnector &&
      !probe.port_open(configured.host, configured.port)) {
    return configured;
  }
  return connector_endpoint_for(host, *port);
}

ConnectorEnvironment connector_environment(const ApplicationHandle& application,
                                           ConnectorProbe& probe) {
  ConnectorEnvironment env;
  fs::path resource_dir;
  try {
    resource_dir = application.resource_dir();
    env.app_data_dir = application.app_data_dir();
  } catch (const LaunchError&) {
    throw;
  } catch (const std::exception& e) {
    throw LaunchError(e.what());
  }
  std::error_code ec;
  fs::create_directories(env.app_data_dir, ec);
  if (ec) throw LaunchError(ec.message());

  bool found = false;
  for (const fs::path& candidate :
       {resource_dir / "resources", resource_dir, fs::path(kDevelopmentResourcesDir)}) {
    if (is_usable_resources_dir(candidate)) {
      // The child runs in the data directory, so a relative program path would
      // resolve against the wrong place.
      env.resources_dir = fs::absolute(candidate, ec);
      if (ec) env.resources_dir = candidate;
      found = true;
      break;
    }
  }
  if (!found) throw LaunchError("client resources not found under " + resource_dir.string());

  const fs::path env_path = env.app_data_dir / kEnvFileName;
  struct stat info {};
  if (::stat(env_path.c_str(), &info) != 0) {
    provision_env_file(env.resources_dir / kEnvTemplateName, env_path);
  }
  if (::chmod(env_path.c_str(), 0600) != 0) {
    throw LaunchError("failed to secure " + env_path.string() + ": " + launch_errno_text(errno));
  }
  const EnvMap dotenv = read_env_file(env_path);

  const auto host_it = dotenv.find(std::string(kHostKey));
  const std::string host = host_it == dotenv.end() ? std::string(kDefaultHost) : host_it->second;
  const auto port_it = dotenv.find(std::string(kPortKey));
  const std::uint16_t port =
      (port_it == dotenv.end() ? std::nullopt : parse_port(port_it->second)).value_or(kDefaultPort);
  env.configured_endpoint = connector_endpoint_for(host, port);
  env.endpoint = runtime_endpoint(env.app_data_dir, env.configured_endpoint, probe);

  env.child_env = dotenv;
  env.child_env[std::string(kHostKey)] = env.endpoint.host;
  env.child_env[std::string(kPortKey)] = std::to_string(env.endpoint.port);
  env.child_env["SECURE_CONNECTOR_BUILD_ID"] = std::string(kClientBuildId);
  env.child_env["SECURE_CONNECTOR_STATE_PATH"] =
      decode_utf8_lossy((env.app_data_dir / kStateFileName).native());
  env.child_env["SECURE_CONNECTOR_KEYCHAIN_ENABLED"] = "true";
  env.child_env["SECURE_CONNECTOR_KEYCHAIN_SERVICE"] = std::string(kKeychainService);
  env.child_env["SECURE_CONNECTOR_KEYCHAIN_ACCOUNT"] = std::string(kKeychainAccount);
  return env;
}

}  // namespace tessaron::desktop
