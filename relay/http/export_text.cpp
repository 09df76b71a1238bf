/*
 * Walks a JSON document depth first and turns it into canonical text only when no key or string it
 * visits looks like a token. One path string grows before each descent and is cut back after it,
 * so on a hit it already is the JSON pointer. The public overloads only pick the JSON type and the
 * refusal text. On refusal the pointer is dropped, and the exception carries the fixed text alone.
 */
#include "relay/http/export_text.hpp"

#include <array>
#include <nlohmann/json.hpp>

#include "protocol/json_text.hpp"

namespace tessaron::relay::http {
namespace {

constexpr std::array<std::string_view, 4> kMarkers = {"sat_", "sch_", "slc_", "sk-"};
// Counted after the marker: "sk-" with 15 token characters behind it passes, with 16 it is a hit.
constexpr std::size_t kMinTokenTail = 16;

// Compared with the whole key, unlike the two suffixes in computed_value.
constexpr std::array<std::string_view, 6> kComputedNames = {
    "signature",    "signature_public_key", "public_key",  "merkle_root",
    "merkle_roots", "merkle_proof"};

bool token_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

bool computed_value(std::string_view key) {
  if (ends_with(key, "_hash") || ends_with(key, "_sha256")) return true;
  for (auto name : kComputedNames) {
    if (key == name) return true;
  }
  return false;
}

std::size_t token_run(std::string_view text, std::size_t from) {
  std::size_t end = from;
  while (end < text.size() && token_char(text[end])) ++end;
  return end - from;
}

bool holds_token_shape(std::string_view text) {
  // Every marker starts with 's'; a word start is the text's start or any
  // place after a character that cannot be part of a token.
  for (std::size_t at = text.find('s'); at != std::string_view::npos; at = text.find('s', at + 1)) {
    // In "risk-" the 's' follows a letter, so the "sk-" there starts no token.
    if (at > 0 && token_char(text[at - 1])) continue;
    for (auto marker : kMarkers) {
      // Near the end of the text compare sees a shorter piece, which cannot equal the marker.
      if (text.compare(at, marker.size(), marker) == 0 &&
          token_run(text, at + marker.size()) >= kMinTokenTail) {
        return true;
      }
    }
  }
  return false;
}

// Escapes in one pass, so the '~' of a new "~1" is not escaped again: "a/b~c" gives "a~1b~0c".
std::string pointer_token(std::string_view key) {
  std::string out;
  for (char c : key) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
  return out;
}

// On true, path is left at the finding; on false it is back to what it was on entry. Numbers,
// booleans and null hold nothing to find.
template <typename Json>
bool scan(const Json& value, bool in_stages, std::string& path) {
  if (value.is_string()) return holds_token_shape(value.template get_ref<const std::string&>());
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      const std::string& key = it.key();
      const std::size_t mark = path.size();
      path += '/';
      path += pointer_token(key);
      // The key is tested before the skip below, so a computed name exempts its value but not
      // itself.
      if (holds_token_shape(key)) return true;
      // Exempt only directly in a stage: "/stages/0/evidence" is skipped,
      // "/stages/0/detail/evidence" is scanned.
      const bool skipped = computed_value(key) || (in_stages && key == "evidence");
      if (!skipped && scan(it.value(), false, path)) return true;
      path.resize(mark);
    }
    return false;
  }
  if (value.is_array()) {
    // Read before an index is appended, while path still names the array itself.
    const bool stages = ends_with(path, "/stages");
    std::size_t index = 0;
    for (const auto& item : value) {
      const std::size_t mark = path.size();
      path += '/';
      path += std::to_string(index++);
      if (scan(item, stages, path)) return true;
      path.resize(mark);
    }
  }
  return false;
}

// A document that is itself a token-shaped string gives an empty pointer, so test the optional,
// not its text.
template <typename Json>
std::optional<std::string> find_in(const Json& document) {
  std::string path;
  if (scan(document, false, path)) return path;
  return std::nullopt;
}

template <typename Json>
std::string safe_text(const Json& document, std::string_view refusal) {
  if (find_in(document)) throw ExportRefused(refusal);
  return protocol::canonical_json_text(document);
}

}  // namespace

std::optional<std::string> find_token_shaped_secret(const nlohmann::json& document) {
  return find_in(document);
}
std::optional<std::string> find_token_shaped_secret(const nlohmann::ordered_json& document) {
  return find_in(document);
}

std::string safe_proof_json(const nlohmann::json& document) {
  return safe_text(document, PROOF_EXPORT_REFUSED);
}
std::string safe_proof_json(const nlohmann::ordered_json& document) {
  return safe_text(document, PROOF_EXPORT_REFUSED);
}
std::string safe_report_json(const nlohmann::json& document) {
  return safe_text(document, REPORT_EXPORT_REFUSED);
}
std::string safe_report_json(const nlohmann::ordered_json& document) {
  return safe_text(document, REPORT_EXPORT_REFUSED);
}

platform::Response export_file_answer(std::string body, std::string media_type,
                                      std::string_view file_name) {
  platform::Response response = platform::Response::bytes(std::move(body), std::move(media_type));
  response.attachment(file_name);
  response.header("Cache-Control", "no-store");
  return response;
}

}  // namespace tessaron::relay::http
