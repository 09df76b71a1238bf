/*
 * Builds the HTTP answers that the connector tests serve or judge, from a default health body
 * whose parts can be altered one at a time. A caller sets fields of HealthBody, directly or
 * through health_body_with, and text() renders them as compact JSON; http_answer then puts a head
 * with the matching length in front.
 */
#pragma once

// Connector health answers as the connector writes them, for the canned-byte
// servers and the fake connector program.
#include <string>
#include <string_view>

namespace tessaron::desktop::testing {

// The body lists the flags in this order. A name in missing_flag or false_flag must match an entry
// exactly; one that matches none leaves the body unchanged.
inline constexpr std::string_view kCapabilityFlags[] = {
    "account_token_error_hint",
    "local_setup_config_exports",
    "distribution_trace_headers",
    "distribution_response_header_audit",
    "workbuddy_codex_cherrystudio_openai_compatible",
    "openai_developer_role_compat",
    "streaming_openai_sse",
    "localhost_cors",
    "localhost_private_network_access",
    "local_admin_cookie_auth",
    "local_byok_openai_compatible",
    "desktop_system_clipboard",
    "desktop_workspace_auto_login",
    "desktop_parent_watchdog",
};

struct HealthBody {
  // Must stay a build id the probe accepts, since the tests expect the untouched body to be judged
  // ready.
  std::string build_id = "0575a5aed9849a12d560";
  std::string protocol = "tessaron-local-connector-v1";
  std::string missing_flag;  // left out of the capabilities
  std::string false_flag;    // reported as false
  bool with_secret_handling = true;
  std::string local_base_url = "http://127.0.0.1:18997/v1";

  std::string text() const {
    std::string flags;
    for (const std::string_view flag : kCapabilityFlags) {
      if (flag == missing_flag) continue;
      // Asking whether anything was written yet, not which flag this is, keeps the commas right
      // when the first flag is the missing one.
      if (!flags.empty()) flags += ",";
      flags += "\"" + std::string(flag) + "\":" + (flag == false_flag ? "false" : "true");
    }
    // Keep {"ok":true as the first ten characters: the tests cut it off with substr(10) to put
    // another beginning there. Field values go in unescaped, so they must hold no quotes or
    // backslashes.
    std::string body = "{\"ok\":true,\"runtime_protocol\":\"" + protocol +
                       "\",\"runtime_version\":\"0.1.0\",\"runtime_build_id\":\"" + build_id +
                       "\",\"runtime_capabilities\":{" + flags +
                       "},\"gateway_base_url\":\"http://127.0.0.1:8097\","
                       "\"distributor_base_url\":\"http://127.0.0.1:8097/v1\","
                       "\"local_base_url\":\"" +
                       local_base_url + "\",\"local_chat_url\":\"" + local_base_url +
                       "/chat/completions\",\"default_model\":\"secure-deepseek-v4-flash\","
                       "\"max_tokens\":1024,\"account_id\":\"\",\"account_configured\":false,"
                       "\"access_mode\":\"managed\",\"provider_key_storage\":\"macos_keychain\","
                       "\"local_auth_enabled\":false,\"tool_configs_url\":\"/tool-configs\","
                       "\"cors\":{\"allow_localhost\":true,\"allowed_origins\":[],"
                       "\"allow_credentials\":false}";
    if (with_secret_handling) {
      body += ",\"secret_handling\":\"provider Key is stored in macOS Keychain and never echoed\"";
    }
    body +=
        ",\"portal_authenticated\":false,\"debug_last_exchange\":\"/debug/last-exchange\","
        "\"debug_exchanges\":\"/debug/exchanges\",\"metrics\":[]}";
    return body;
  }
};

// The default body with one change applied.
template <typename Change>
std::string health_body_with(Change change) {
  HealthBody body;
  change(body);
  return body.text();
}

// The length is written as given, not measured, so a test can announce a body and send it late or
// not at all.
inline std::string http_head(std::string_view status_line, std::size_t content_length) {
  return std::string(status_line) +
         "\r\ncontent-type: application/json\r\ncontent-length: " + std::to_string(content_length) +
         "\r\nconnection: close\r\n\r\n";
}

inline std::string http_answer(std::string_view status_line, std::string_view body) {
  return http_head(status_line, body.size()) + std::string(body);
}

// The same JSON with a blank after every ':' and ','.
inline std::string spaced_json(std::string_view compact) {
  std::string out;
  for (const char c : compact) {
    out += c;
    if (c == ':' || c == ',') out += ' ';
  }
  return out;
}

}  // namespace tessaron::desktop::testing
