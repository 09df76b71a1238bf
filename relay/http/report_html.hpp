#pragma once

// The HTML reports the relay serves inline, and the answer that carries
// them. The relay's default policy allows styles only from its own origin,
// which would block a page's one inline <style> block; each answer allows
// exactly that block by its hash and nothing else.

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "platform/http.hpp"

namespace tessaron::relay::http {

// "default-src 'none'; style-src 'sha256-…'; base-uri 'none';
// frame-ancestors 'none'; form-action 'none'" for the page's <style> block.
std::string report_page_csp(std::string_view html);

// text/html, no-store, and the page's own Content-Security-Policy.
platform::Response report_page_answer(std::string html);

// The channel's acceptance report page from its payload.
std::string build_channel_proof_report(const nlohmann::ordered_json& payload);

}  // namespace tessaron::relay::http
