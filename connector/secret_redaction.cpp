/*
 * Turns error bodies and answer headers into short text fit to show and log. A body enters at
 * safe_distribution_stream_error or safe_distribution_error, is parsed, and reaches
 * distribution_error_text, which gathers fragments, joins them and may add a hint. Headers enter
 * at safe_distribution_headers. Both paths meet in safe_text, where the order matters: collapse
 * blanks, redact, test what is left, cut. A piece that fails is left out, and a body that yields
 * no piece falls back to a fixed text. No state is kept between calls.
 */
#include "connector/secret_redaction.hpp"

#include <array>
#include <nlohmann/json.hpp>
#include <vector>

#include "platform/openai_errors.hpp"
#include "protocol/ascii_text.hpp"
#include "protocol/json_text.hpp"
#include "protocol/utf8.hpp"

namespace tessaron::connector {
namespace {

using nlohmann::ordered_json;

// Both limits count code points, not bytes: 220 three-byte Chinese characters take 660 bytes and
// still stay whole.
constexpr std::size_t kFragmentLimit = 220;
constexpr std::size_t kHeaderValueLimit = 180;
constexpr std::size_t kMinTokenTail = 8;

constexpr std::array<std::string_view, 5> kTokenPrefixes = {"sk-", "sk_", "sat_", "sch_", "slc_"};
// Matched against lower-cased text, so entries must be lower case. No tail length is asked for
// here, which catches short tokens that redaction leaves alone.
constexpr std::array<std::string_view, 6> kUnsafeMarkers = {"sk-",  "sat_",           "sch_",
                                                            "slc_", "authorization:", "bearer "};

constexpr std::array<std::string_view, 16> kSafeHeaderNames = {
    "date",
    "server",
    "cf-ray",
    "x-log-id",
    "request-id",
    "x-trace-id",
    "content-type",
    "x-request-id",
    "x-correlation-id",
    "x-newapi-request-id",
    "x-oneapi-request-id",
    "x-openai-request-id",
    "openai-processing-ms",
    "x-upstream-request-id",
    "x-upstream-response-id",
    "x-envoy-upstream-service-time",
};

constexpr std::string_view kDistributionFailed = "distribution request failed";

constexpr std::string_view kAccountTokenHint =
    "诊断：用户访问令牌失效或与账号 ID 不匹配；请在 Tessaron Client "
    "右上角点击“重新登录”重新获取用户身份令牌，"
    "或在云端工作台轮换用户令牌。更换 NewAPI/OneAPI/渠道 Key 不会修复此错误。";
constexpr std::string_view kInvalidRequestHint =
    "诊断：请求已到达分发/上游链路，但上游认为请求参数不合法。请检查 WorkBuddy 模型名是否为 "
    "secure-*；"
    "NewAPI/OneAPI 中 secure-* 模型是否路由到 Tessaron 分发入口而不是直接路由到 DeepSeek；"
    "Tessaron 渠道模型路由的 upstream_model 是否是真实厂商支持的模型名。";

// `at` must not exceed text.size(), or the unsigned subtraction wraps round. Only A-Z of the text
// is folded, so the prefix must already be lower case.
bool starts_with_folded(std::string_view text, std::size_t at, std::string_view lower_prefix) {
  if (text.size() - at < lower_prefix.size()) return false;
  for (std::size_t i = 0; i < lower_prefix.size(); ++i) {
    char c = text[at + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower_prefix[i]) return false;
  }
  return true;
}

bool is_token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// Comma and semicolon end a credential too, so what follows it in a list survives: "Bearer abc,
// next" becomes "Bearer <redacted>, next".
bool ends_bearer_credential(char c) { return protocol::is_ascii_space(c) || c == ',' || c == ';'; }

// The code point at `at` and its length; an invalid byte counts as itself.
std::pair<char32_t, std::size_t> code_point_at(std::string_view text, std::size_t at) {
  std::size_t n = protocol::utf8_sequence_length(text, at);
  // Advancing by one byte keeps callers moving through broken input; a length of 0 would loop
  // forever.
  if (n == 0) return {static_cast<unsigned char>(text[at]), 1};
  auto b = [&](std::size_t i) {
    return static_cast<char32_t>(static_cast<unsigned char>(text[at + i]));
  };
  // The masks strip the UTF-8 length and continuation bits. The ideographic space E3 80 80 gives
  // (3 << 12) | 0 | 0 = 0x3000.
  switch (n) {
    case 1:
      return {b(0), 1};
    case 2:
      return {((b(0) & 0x1F) << 6) | (b(1) & 0x3F), 2};
    case 3:
      return {((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F), 3};
    default:
      return {((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F),
              4};
  }
}

// White space as the peers' own error texts use it, Unicode blanks included
// (an ideographic space in a Chinese detail must not survive as a run).
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::string collapse_white_space(std::string_view text) {
  std::string out;
  bool pending_blank = false;
  for (std::size_t i = 0; i < text.size();) {
    auto [cp, n] = code_point_at(text, i);
    if (is_unicode_space(cp)) {
      // Blanks are only remembered here. With nothing written yet none is owed, which trims the
      // start; a blank still owed at the end is never written, which trims the end.
      pending_blank = !out.empty();
    } else {
      if (pending_blank) out += ' ';
      pending_blank = false;
      out.append(text.substr(i, n));
    }
    i += n;
  }
  return out;
}

// Needs a limit of at least 3. The cut falls between code points, so no UTF-8 sequence is split.
// With limit 220, a text of exactly 220 is returned unchanged; the 221st code point triggers the
// cut back to 217 plus "...".
std::string cut_code_points(std::string text, std::size_t limit) {
  std::size_t count = 0;
  std::size_t keep_end = 0;  // byte end of the first limit-3 code points
  for (std::size_t i = 0; i < text.size();) {
    auto n = code_point_at(text, i).second;
    ++count;
    i += n;
    if (count == limit - 3) keep_end = i;
    if (count > limit) return text.substr(0, keep_end) + "...";
  }
  return text;
}

// Collapsing comes first because redact_secrets accepts just ASCII blanks after "bearer": an
// ideographic space there has to become a plain one before the credential can be found.
std::optional<std::string> safe_text(std::string_view text, std::size_t limit) {
  std::string collapsed = collapse_white_space(text);
  if (collapsed.empty()) return std::nullopt;
  std::string redacted = redact_secrets(collapsed);
  // A masked bearer credential still reads "bearer <redacted>" and so matches the "bearer "
  // marker: the whole piece is dropped. A masked "sk-" token leaves no marker behind and passes.
  if (!is_safe_error_text(redacted)) return std::nullopt;
  // Cutting last matters: a token cut short beforehand could fall under the minimum tail and
  // escape masking.
  return cut_code_points(std::move(redacted), limit);
}

bool is_safe_header_name(std::string_view lower_name) {
  for (auto name : kSafeHeaderNames) {
    if (lower_name == name) return true;
  }
  return lower_name.starts_with("x-ratelimit-") || lower_name.starts_with("ratelimit-");
}

std::string http_failed(int status_code) {
  return std::string(kDistributionFailed) + ": HTTP " + std::to_string(status_code);
}

}  // namespace

// Scans once from left to right; each round either skips a whole secret or copies one byte.
// Prefixes match inside words as well, with no boundary check.
std::string redact_secrets(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (starts_with_folded(text, i, "bearer")) {
      std::size_t gap = i + 6;
      while (gap < text.size() && protocol::is_ascii_space(text[gap])) ++gap;
      std::size_t end = gap;
      while (end < text.size() && !ends_bearer_credential(text[end])) ++end;
      // Both a gap and a credential are required, so "bearer" at the end of the text, or run
      // together with other letters, is treated as ordinary text.
      if (gap > i + 6 && end > gap) {
        out.append(text.substr(i, gap - i));
        out += kRedacted;
        i = end;
        continue;
      }
    }
    bool token = false;
    for (auto prefix : kTokenPrefixes) {
      if (!starts_with_folded(text, i, prefix)) continue;
      std::size_t end = i + prefix.size();
      while (end < text.size() && is_token_char(text[end])) ++end;
      // "sk-abcd1234" has a tail of 8 and is masked; "sk-abc" has 3 and is copied through.
      if (end - (i + prefix.size()) >= kMinTokenTail) {
        out += kRedacted;
        i = end;
        token = true;
      }
      // No two prefixes can match at the same place, so the first match settles it.
      break;
    }
    if (token) continue;
    out += text[i++];
  }
  return out;
}

bool is_safe_error_text(std::string_view text) {
  std::string lower = protocol::ascii_lower(text);
  for (auto marker : kUnsafeMarkers) {
    if (lower.find(marker) != std::string::npos) return false;
  }
  return true;
}

std::optional<std::string> safe_error_fragment(const nlohmann::json& value) {
  if (!value.is_string()) return std::nullopt;
  return safe_text(value.get_ref<const std::string&>(), kFragmentLimit);
}

std::optional<std::string> safe_header_value(std::string_view value) {
  // HTTP lets a peer send any byte in a header; the record holding it must
  // stay text, or every view that shows the log fails with it.
  return safe_text(protocol::decode_utf8_lossy(value), kHeaderValueLimit);
}

// Values are joined before they are checked, so the length limit covers the joined value and one
// unsafe part drops the header entirely. Names keep the order in which they first appeared.
ordered_json safe_distribution_headers(const platform::Headers& headers) {
  std::vector<std::pair<std::string, std::string>> joined;
  for (const auto& h : headers.items()) {
    std::string name = protocol::ascii_lower(h.name);
    if (!is_safe_header_name(name)) continue;
    auto same =
        std::find_if(joined.begin(), joined.end(), [&](const auto& e) { return e.first == name; });
    if (same == joined.end()) {
      joined.emplace_back(std::move(name), h.value);
    } else {
      same->second += ", " + h.value;
    }
  }
  ordered_json out = ordered_json::object();
  for (auto& [name, value] : joined) {
    if (auto safe = safe_header_value(value)) out[name] = std::move(*safe);
  }
  return out;
}

// Sees fragments that are already cut, so a phrase beyond the cut cannot trigger a hint. The
// account token test runs first and wins when both would match, but needs status 401 or 403; the
// other applies to any status.
std::optional<std::string> distribution_error_hint(std::string_view joined_fragments,
                                                   int status_code) {
  std::string lower = protocol::ascii_lower(joined_fragments);
  auto has = [&](std::string_view needle) { return lower.find(needle) != std::string::npos; };
  if ((status_code == 401 || status_code == 403) &&
      (has("invalid account token") || has("account token invalid") || has("bad account token") ||
       has("vendor token"))) {
    return std::string(kAccountTokenHint);
  }
  if (has("invalid_request_error") || has("invalid_request"))
    return std::string(kInvalidRequestHint);
  return std::nullopt;
}

std::string distribution_error_text(const nlohmann::json& body, int status_code) {
  if (!body.is_object()) return http_failed(status_code);
  std::vector<std::string> fragments;
  // Missing keys, values that are not strings and unsafe texts add nothing. Duplicates are
  // compared after cleaning, so texts differing just in white space count as one.
  auto collect = [&](const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end()) return;
    auto fragment = safe_error_fragment(*it);
    if (fragment && std::find(fragments.begin(), fragments.end(), *fragment) == fragments.end()) {
      fragments.push_back(std::move(*fragment));
    }
  };
  if (auto error = body.find("error"); error != body.end() && error->is_object()) {
    // A code that only names the status (the relay's 401, 402 and 429 carry
    // one) says nothing the summary's status does not.
    const auto code = error->find("code");
    const auto implied = platform::openai_error_class(status_code).code;
    if (!(implied && code != error->end() && *code == *implied)) collect(*error, "code");
    collect(*error, "message");
  }
  // Example: status 400 with code "bad_model", message "no such model" and the same text as detail
  // gives "distribution error HTTP 400: bad_model | no such model".
  collect(body, "detail");
  if (fragments.empty()) return http_failed(status_code);
  std::string joined;
  for (const auto& f : fragments) {
    if (!joined.empty()) joined += " | ";
    joined += f;
  }
  std::string text = "distribution error HTTP " + std::to_string(status_code) + ": " + joined;
  if (auto hint = distribution_error_hint(joined, status_code)) text += "。" + *hint;
  return text;
}

std::string safe_distribution_error(std::string_view body, int status_code) {
  auto parsed = protocol::parse_json_text(body);
  // Text that is not JSON, such as an HTML error page, is never quoted; the result names the
  // status alone.
  if (parsed.is_discarded()) return http_failed(status_code);
  return distribution_error_text(parsed, status_code);
}

std::string safe_distribution_stream_error(const std::optional<std::string>& body,
                                           int status_code) {
  // With no body the status is left out too. Bytes that are not UTF-8 keep the status but are not
  // parsed.
  if (!body) return std::string(kDistributionFailed);
  if (!protocol::is_valid_utf8(*body)) return http_failed(status_code);
  return safe_distribution_error(*body, status_code);
}

}  // namespace tessaron::connector
