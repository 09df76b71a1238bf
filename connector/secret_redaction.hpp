#pragma once

// Error texts and answer headers of the relay, the gateway and the provider
// are shown to the user and kept in the exchange log, so every piece of them
// passes here first: secrets are masked, pieces that still name one are
// dropped, and long texts are cut.

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http.hpp"

namespace tessaron::connector {

inline constexpr std::string_view kRedacted = "<redacted>";

// "bearer" and white space keep their spelling and the credential after them
// becomes "<redacted>"; an "sk-", "sk_", "sat_", "sch_" or "slc_" token of at
// least 8 more letters, digits, "_" or "-" becomes "<redacted>" whole. Case
// does not matter.
std::string redact_secrets(std::string_view text);

// False when the text still holds "sk-", "sat_", "sch_", "slc_",
// "authorization:" or "bearer " in any case.
bool is_safe_error_text(std::string_view text);

// Only text: white space runs become one blank and the ends are trimmed,
// secrets are redacted, a piece that stays unsafe is dropped, and more than
// 220 characters keep their first 217 and "...".
std::optional<std::string> safe_error_fragment(const nlohmann::json& value);
// The same for a header value, cut at 180 characters (177 and "..."), with
// bytes that are not UTF-8 replaced by U+FFFD first.
std::optional<std::string> safe_header_value(std::string_view value);

// The answer headers worth keeping (request ids, rate limits, timings, the
// content type) under lower-case names with safe values; repeated headers
// are joined by ", ".
nlohmann::ordered_json safe_distribution_headers(const platform::Headers& headers);

// The summary of a relay or gateway error body (already parsed), with the
// diagnosis hint when one applies.
std::string distribution_error_text(const nlohmann::json& body, int status_code);
std::optional<std::string> distribution_error_hint(std::string_view joined_fragments,
                                                   int status_code);
// From the raw body of an answer that was read whole.
std::string safe_distribution_error(std::string_view body, int status_code);
// From the raw body of a streamed answer; none when reading it failed.
std::string safe_distribution_stream_error(const std::optional<std::string>& body, int status_code);

}  // namespace tessaron::connector
