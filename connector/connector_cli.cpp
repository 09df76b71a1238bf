#include "connector/connector_cli.hpp"

#include <functional>
#include <optional>
#include <ostream>
#include <sstream>

#include "connector/connector_app.hpp"
#include "connector/parent_watchdog.hpp"
#include "platform/env_file.hpp"
#include "platform/http_client.hpp"
#include "platform/http_server.hpp"
#include "protocol/ascii_text.hpp"
#include "protocol/utf8.hpp"

namespace tessaron::connector {
namespace {

constexpr std::string_view kProgramName = "tessaron-connector";

enum class ValueKind { kText, kSecret, kWholeNumber };

struct ValueOption {
  std::string_view name;
  std::string_view metavar;
  ValueKind kind;
  std::function<void(ConnectorSettings&, const std::string&)> apply;
};

std::optional<std::string> absent_when_empty(const std::string& v) {
  return v.empty() ? std::nullopt : std::optional<std::string>(v);
}

const std::vector<ValueOption>& value_options() {
  using S = ConnectorSettings;
  static const std::vector<ValueOption> options = {
      {"--host", "HOST", ValueKind::kText, [](S& s, const std::string& v) { s.host = v; }},
      {"--port", "PORT", ValueKind::kWholeNumber,
       [](S& s, const std::string& v) { s.port = *protocol::parse_whole_number(v); }},
      {"--gateway-base-url", "GATEWAY_BASE_URL", ValueKind::kText,
       [](S& s, const std::string& v) { s.gateway_base_url = v; }},
      {"--distributor-base-url", "DISTRIBUTOR_BASE_URL", ValueKind::kText,
       [](S& s, const std::string& v) { s.distributor_base_url = v; }},
      {"--distributor-api-key", "DISTRIBUTOR_API_KEY", ValueKind::kSecret,
       [](S& s, const std::string& v) { s.distributor_api_key = absent_when_empty(v); }},
      {"--account-id", "ACCOUNT_ID", ValueKind::kText,
       [](S& s, const std::string& v) { s.account_id = v; }},
      {"--account-token", "ACCOUNT_TOKEN", ValueKind::kSecret,
       [](S& s, const std::string& v) { s.account_access_token = v; }},
      {"--portal-session-token", "PORTAL_SESSION_TOKEN", ValueKind::kSecret,
       [](S& s, const std::string& v) { s.portal_session_token = absent_when_empty(v); }},
      {"--local-api-key", "LOCAL_API_KEY", ValueKind::kSecret,
       [](S& s, const std::string& v) { s.local_api_key = absent_when_empty(v); }},
      {"--default-model", "DEFAULT_MODEL", ValueKind::kText,
       [](S& s, const std::string& v) { s.default_model = v; }},
      {"--max-tokens", "MAX_TOKENS", ValueKind::kWholeNumber,
       [](S& s, const std::string& v) {
         s.max_tokens = clamp_max_tokens(*protocol::parse_whole_number(v));
       }},
      {"--cors-allowed-origins", "CORS_ALLOWED_ORIGINS", ValueKind::kText,
       [](S& s, const std::string& v) { s.cors_allowed_origins = v; }},
  };
  return options;
}

constexpr std::string_view kCorsFlag = "--cors-allow-localhost";
constexpr std::string_view kNoCorsFlag = "--no-cors-allow-localhost";
constexpr std::string_view kCorsFlagHelp =
    "Allow browser/WebView CORS from localhost, 127.0.0.1, and [::1].";
constexpr std::string_view kCorsOriginsHelp =
    "Comma-separated extra CORS origins, for example null or app://tool.";

std::string usage_line() {
  std::string out = "usage: " + std::string(kProgramName) + " [-h]";
  for (const auto& o : value_options()) {
    if (o.name == "--cors-allowed-origins") {
      out += " [" + std::string(kCorsFlag) + " | " + std::string(kNoCorsFlag) + "]";
    }
    out += " [" + std::string(o.name) + " " + std::string(o.metavar) + "]";
  }
  return out + "\n";
}

std::string help_text() {
  std::ostringstream out;
  out << usage_line() << "\n"
      << kProgramDescription << "\n\noptions:\n"
      << "  -h, --help            show this help message and exit\n";
  for (const auto& o : value_options()) {
    if (o.name == "--cors-allowed-origins") {
      out << "  " << kCorsFlag << ", " << kNoCorsFlag << "\n                        "
          << kCorsFlagHelp << "\n";
      out << "  " << o.name << " " << o.metavar << "\n                        " << kCorsOriginsHelp
          << "\n";
      continue;
    }
    out << "  " << o.name << " " << o.metavar << "\n";
  }
  return out.str();
}

CommandLine usage_error(std::string error) {
  CommandLine result;
  result.outcome = CommandLine::Outcome::kUsageError;
  result.message = usage_line() + std::string(kProgramName) + ": error: " + error + "\n";
  return result;
}

}  // namespace

CommandLine parse_command_line(const std::vector<std::string>& args, ConnectorSettings settings) {
  CommandLine result;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "-h" || arg == "--help") {
      result.outcome = CommandLine::Outcome::kHelp;
      result.message = help_text();
      return result;
    }
    if (arg == kCorsFlag || arg == kNoCorsFlag) {
      settings.cors_allow_localhost = arg == kCorsFlag;
      continue;
    }
    auto eq = arg.find('=');
    std::string name = arg.substr(0, eq);
    const ValueOption* option = nullptr;
    for (const auto& o : value_options()) {
      if (o.name == name) option = &o;
    }
    if (!option || !arg.starts_with("--")) {
      // Only the name part is repeated: a stray argument may be a secret.
      return usage_error(arg.starts_with("--") ? "unrecognized argument: " + name
                                               : std::string("unrecognized positional argument"));
    }
    std::string value;
    if (eq != std::string::npos) {
      value = arg.substr(eq + 1);
    } else if (i + 1 < args.size() && !args[i + 1].starts_with("--")) {
      value = args[++i];
    } else {
      return usage_error("argument " + name + ": expected one argument");
    }
    if (!protocol::is_valid_utf8(value)) {
      return usage_error("argument " + name + ": value is not valid UTF-8 text");
    }
    if (option->kind == ValueKind::kWholeNumber && !protocol::parse_whole_number(value)) {
      return usage_error("argument " + name + ": invalid int value: '" + value + "'");
    }
    if (option->kind == ValueKind::kSecret) {
      bool seen = false;
      for (const auto& n : result.secret_options) seen = seen || n == name;
      if (!seen) result.secret_options.push_back(name);
    }
    option->apply(settings, value);
  }
  result.settings = std::move(settings);
  return result;
}

std::string secret_option_warning(const std::string& option) {
  return "warning: " + option +
         " was given on the command line, where every local user can read it in the process list; "
         "pass it through the environment instead\n";
}

std::string connector_banner(const ConnectorSettings& settings) {
  std::string address = http_origin_of(settings.host, settings.port);
  return "Tessaron Connector UI: " + address + "/\nOpenAI-compatible Base URL: " + address +
         "/v1\n";
}

int run_connector(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  platform::ProcessEnvironment env;
  start_parent_watchdog(env.get(std::string(kParentPidVariable)));

  ConnectorSettings settings;
  std::string build_id;
  try {
    settings = load_connector_settings(env);
    build_id = connector_build_id(env);
  } catch (const SettingsError& e) {
    err << kProgramName << ": " << e.what() << "\n";
    return 1;
  }
  CommandLine line = parse_command_line(args, std::move(settings));
  if (line.outcome == CommandLine::Outcome::kHelp) {
    out << line.message << std::flush;
    return 0;
  }
  if (line.outcome == CommandLine::Outcome::kUsageError) {
    err << line.message << std::flush;
    return 2;
  }
  for (const auto& option : line.secret_options) err << secret_option_warning(option);
  if (line.settings.port < 0 || line.settings.port > 65535) {
    err << kProgramName << ": port must be between 0 and 65535\n";
    return 1;
  }

  platform::init_http_client();
  ConnectorAppOptions options;
  options.settings = line.settings;
  options.build_id = std::move(build_id);
  options.transport = std::make_shared<platform::CurlTransport>();
  ConnectorApp app = create_connector_app(std::move(options));

  platform::ServerOptions server_options;
  server_options.host = line.settings.host;
  server_options.port = static_cast<std::uint16_t>(line.settings.port);
  server_options.worker_threads = 4;
  platform::HttpServer server(*app.router, server_options);
  try {
    server.start();
  } catch (const std::exception& e) {
    err << kProgramName << ": cannot listen on " << line.settings.host << ":" << line.settings.port
        << ": " << e.what() << "\n";
    return 1;
  }
  // With port 0 the kernel chose the port: the banner, the local base URL
  // and the setup exports must all name the one that answers.
  const std::int64_t bound_port = server.port();
  if (bound_port != line.settings.port) {
    line.settings.port = bound_port;
    app.runtime->update_settings([bound_port](ConnectorSettings& s) { s.port = bound_port; });
  }
  // Printed once the port is bound, so a reader of the banner can connect.
  server.run_until_signal([&] { out << connector_banner(line.settings) << std::flush; });
  return 0;
}

}  // namespace tessaron::connector
