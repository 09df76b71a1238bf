/*
 * Builds the channel acceptance page as one string and wraps a finished page in an answer whose
 * policy admits just that page's style block. Each payload value is turned into plain text,
 * escaped, and appended in page order, with the list sections sharing one helper that takes a
 * small formatter per entry. The policy is worked out from the finished page, so the style text
 * can change without a stored hash to keep in step.
 */
#include "relay/http/report_html.hpp"

#include <nlohmann/json.hpp>

#include "platform/html_text.hpp"
#include "protocol/encoding.hpp"
#include "relay/http/proof_exports.hpp"

namespace tessaron::relay::http {
namespace {

using Json = nlohmann::ordered_json;

// The policy builder finds the style block by searching for these exact texts, and the page head
// writes them. An attribute added to the opening tag in the page alone would leave the block
// unfound and its styles blocked.
constexpr std::string_view kStyleOpen = "<style>";
constexpr std::string_view kStyleClose = "</style>";

constexpr std::string_view kChannelReportStyle =
    "body{font-family:-apple-system,BlinkMacSystemFont,\"Segoe UI\",sans-serif;margin:32px;"
    "color:#111827;line-height:1.5}"
    ".note{border:1px solid #d1d5db;background:#f9fafb;padding:12px 16px;border-radius:6px}"
    "code{background:#f3f4f6;padding:1px 4px;border-radius:4px}";

constexpr std::string_view kChannelReportTitle = "Tessaron Proof Acceptance Report";
constexpr std::string_view kChannelReportNote =
    "This report is generated from sanitized audit proof records. It does not include prompts, "
    "responses, API keys, account tokens, or channel keys.";

std::string esc(std::string_view text) { return platform::html_escape(text); }

// Strings are taken without the quotes that dump() would put round them, null becomes empty text,
// and other values print as JSON, so 12 gives "12". The result is not escaped; callers pass it
// through esc().
std::string text_of(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "";
  return value.dump();
}

// An open end of the window may arrive as null or as integer 0, and both print as a dash: from 0
// to 1700000000 reads "- to 1700000000". The type test comes first because get() would throw on a
// string.
std::string bound_text(const Json& value) {
  if (value.is_null() || (value.is_number_integer() && value.get<std::int64_t>() == 0)) return "-";
  return text_of(value);
}

// The title is escaped but the style is not, since browsers do not decode entities inside a style
// block. The style text must therefore never contain the closing tag.
std::string page_head(std::string_view title, std::string_view style) {
  std::string out = "<!DOCTYPE html>\n<html lang=\"zh-CN\">\n<head>\n<meta charset=\"utf-8\">\n<title>";
  out += esc(title);
  out += "</title>\n";
  out += kStyleOpen;
  out += style;
  out += kStyleClose;
  out += "\n</head>\n<body>\n";
  return out;
}

// A list section: one item per entry, else the empty-list sentence.
template <typename Item>
std::string list_section(std::string_view heading, const Json& entries, std::string_view empty,
                         Item item) {
  std::string out = "<h2>" + esc(heading) + "</h2>\n";
  if (entries.empty()) return out + "<p>" + esc(empty) + "</p>\n";
  out += "<ul>\n";
  // The item's result goes in as markup, which lets an entry carry its own tags; each formatter
  // must escape the values it prints.
  for (const auto& entry : entries) out += "<li>" + item(entry) + "</li>\n";
  return out + "</ul>\n";
}

}  // namespace

std::string report_page_csp(std::string_view html) {
  std::string_view style;
  const auto open = html.find(kStyleOpen);
  if (open != std::string_view::npos) {
    // The hash covers only the text between the tags, as browsers compute it. For
    // "<style>a{}</style>" at position 0, start is 7 and close is 10, so "a{}" is hashed. Without
    // a complete block the hash is that of empty text.
    const auto start = open + kStyleOpen.size();
    const auto close = html.find(kStyleClose, start);
    if (close != std::string_view::npos) style = html.substr(start, close - start);
  }
  // CSP hashes are standard, padded base64.
  const auto digest = protocol::b64url_decode(protocol::sha256_b64url(protocol::as_byte_view(style)));
  return "default-src 'none'; style-src 'sha256-" + protocol::b64_encode(digest) +
         "'; base-uri 'none'; frame-ancestors 'none'; form-action 'none'";
}

platform::Response report_page_answer(std::string html) {
  // Must run before the page is moved into the response, and on the final text: one byte changed
  // in the style afterwards would no longer match the hash.
  std::string policy = report_page_csp(html);
  platform::Response response = platform::Response::html(std::move(html));
  response.header("Cache-Control", "no-store");
  response.header("Content-Security-Policy", std::move(policy));
  return response;
}

// Members are read with at(), so a missing one throws and no partial page is returned. A member
// that is present but null prints as empty text.
std::string build_channel_proof_report(const Json& payload) {
  std::string out = page_head(kChannelReportTitle, kChannelReportStyle);
  out += "<h1>" + esc(kChannelReportTitle) + "</h1>\n";
  out += "<div class=\"note\">" + esc(kChannelReportNote) + "</div>\n";

  const Json& window = payload.at("window");
  out += "<h2>Scope</h2>\n";
  out += "<p>Channel hash: <code>" + esc(text_of(payload.at("channel_hash"))) + "</code></p>\n";
  out += "<p>Window: " + esc(bound_text(window.at("from"))) + " to " +
         esc(bound_text(window.at("to"))) + "</p>\n";
  out += "<p>Total calls: " + esc(text_of(payload.at("summary").at("total_calls"))) + "</p>\n";

  out += list_section("Model Routes", payload.at("model_routes"), "No model routes configured.",
                      [](const Json& route) {
                        // The arrow is written already escaped because the helper does not escape
                        // the finished item.
                        return esc(text_of(route.at("secure_model"))) + " -&gt; " +
                               esc(text_of(route.at("upstream_model"))) + " (" +
                               esc(text_of(route.at("provider"))) + ", " +
                               esc(text_of(route.at("status"))) + ")";
                      });
  out += list_section("Calls By Model", payload.at("calls_by_model"), "No calls in this period.",
                      [](const Json& model) {
                        return esc(text_of(model.at("model"))) + ": " +
                               esc(text_of(model.at("count")));
                      });
  out += list_section("Merkle Roots", payload.at("merkle_roots"), "No Merkle roots in this period.",
                      [](const Json& root) { return "<code>" + esc(text_of(root)) + "</code>"; });
  out += list_section("Stage Status", payload.at("stage_status"), "No stage records in this period.",
                      [](const Json& stage) {
                        std::string line = esc(text_of(stage.at("stage"))) + ": ";
                        bool first = true;
                        // The keys are the status names and the values their counts, in the
                        // payload's own order: {"ok": 3, "failed": 1} gives "ok=3, failed=1".
                        for (const auto& [status, count] : stage.at("statuses").items()) {
                          if (!first) line += ", ";
                          first = false;
                          line += esc(status) + "=" + esc(text_of(count));
                        }
                        return line;
                      });
  out += "<h2>Security Statement</h2>\n<p>" +
         esc(text_of(payload.at("verification").at("security_statement"))) + "</p>\n";
  out += "</body>\n</html>\n";
  return out;
}

}  // namespace tessaron::relay::http
