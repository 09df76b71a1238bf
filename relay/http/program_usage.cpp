#include "relay/http/program_usage.hpp"

#include "relay/settings/relay_settings.hpp"

namespace tessaron::relay::http {
namespace {

std::string flag_text(bool value) { return value ? "true" : "false"; }

}  // namespace

std::string relay_program_usage() {
  // The defaults are the settings record's own, so the text cannot drift
  // from what an unconfigured relay does.
  const settings::Settings d;
  std::string text;
  text += "Usage: tessaron-relay [-h | --help]\n";
  text += "\n";
  text += "The Tessaron relay service: it opens sealed chat requests, calls the upstream\n";
  text += "model provider, keeps the audit record, and serves the portal, operator,\n";
  text += "distribution and OpenAI-compatible HTTP interfaces until SIGINT or SIGTERM.\n";
  text += "\n";
  text += "It takes no arguments. It is configured by RELAY_ environment variables; a\n";
  text += "variable that is not set is taken from config/relay.env under the current\n";
  text += "folder, then from the nearest .env file in the current folder or above it.\n";
  text += "\n";
  text += "Main settings (default in brackets):\n";
  text += "  RELAY_HOST               address to listen on (" + d.host + ")\n";
  text += "  RELAY_PORT               port to listen on, 0 for any free one (" +
          std::to_string(d.port) + ")\n";
  text += "  RELAY_ENVIRONMENT        development or production (" + d.environment + ")\n";
  text += "  RELAY_DATABASE_PATH      SQLite database file (" + d.database_path + ")\n";
  text += "  RELAY_FAKE_UPSTREAM      answer chat calls with a built-in fake model (" +
          flag_text(d.fake_upstream) + ")\n";
  text += "  RELAY_UPSTREAM_BASE_URL  upstream model provider (" + d.upstream_base_url + ")\n";
  text += "  RELAY_UPSTREAM_API_KEY   the provider key the relay calls with (not set)\n";
  text += "  RELAY_SERVER_X25519_PRIVATE_KEY\n";
  text += "                           envelope key; without it a new one at every start\n";
  text += "  RELAY_ADMIN_TOKEN        operator API token (not set: operator API off)\n";
  text += "  RELAY_REDIS_URL          Redis for short-lived state (not set: the database)\n";
  text += "  RELAY_LOG_LEVEL          log level (" + d.log_level + ")\n";
  return text;
}

}  // namespace tessaron::relay::http
