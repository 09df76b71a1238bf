#include "protocol/openai_chat.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>

#include "protocol/ascii_text.hpp"

namespace tessaron::protocol {
namespace {

using nlohmann::json;

constexpr auto kInt64Max = std::numeric_limits<std::int64_t>::max();
constexpr auto kInt64Min = std::numeric_limits<std::int64_t>::min();

const json* member(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// A float already cut to a whole number, saturated to int64.
std::int64_t saturated(double whole) {
  if (whole >= 9.2e18) return kInt64Max;
  if (whole <= -9.2e18) return kInt64Min;
  return static_cast<std::int64_t>(whole);
}

std::optional<std::int64_t> lax_integer(const json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  // Unsigned numbers too: one beyond int64 comes out negative, and so is
  // held at the minimum.
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) {
    const double v = value.get<double>();
    if (!std::isfinite(v)) return std::nullopt;
    return saturated(std::trunc(v));
  }
  if (value.is_string()) return parse_decimal_integer(value.get_ref<const std::string&>());
  return std::nullopt;
}

std::optional<std::int64_t> whole_integer(const json& value) {
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    return v > static_cast<std::uint64_t>(kInt64Max) ? kInt64Max : static_cast<std::int64_t>(v);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) {
    const double v = value.get<double>();
    if (!std::isfinite(v) || v != std::trunc(v)) return std::nullopt;
    return saturated(v);
  }
  if (value.is_string()) return parse_whole_number(value.get_ref<const std::string&>());
  return std::nullopt;
}

std::optional<double> lax_number(const json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  if (value.is_number()) {
    const double v = value.get<double>();
    if (!std::isfinite(v)) return std::nullopt;
    return v;
  }
  if (!value.is_string()) return std::nullopt;
  auto text = ascii_trim(value.get_ref<const std::string&>());
  // from_chars takes no plus sign and, unlike strtod, no hexadecimal.
  if (text.starts_with('+')) text.remove_prefix(1);
  double out = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() ||
      !std::isfinite(out)) {
    return std::nullopt;
  }
  return out;
}

std::optional<double> strict_number(const json& value) {
  if (value.is_number()) return value.get<double>();
  if (!value.is_string()) return std::nullopt;
  const std::string text(ascii_trim(value.get_ref<const std::string&>()));
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  const double parsed = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size()) return std::nullopt;
  return parsed;
}

std::string_view sealed_fault_text(SealedReadFault fault, SealedAnswerReading reading,
                                   bool streamed) {
  using Fault = SealedReadFault;
  const bool strict = reading == SealedAnswerReading::kStrict;
  switch (fault) {
    case Fault::kNoContent:
      return kAnswerSchemaUnsupportedDetail;
    case Fault::kNotSealed:
      return strict && streamed ? kStreamChunkNotEncryptedDetail : kAnswerNotEncryptedDetail;
    case Fault::kPayloadMalformed:
      return kSealedPayloadMalformedDetail;
    case Fault::kPayloadNotObject:
      return kSealedPayloadInvalidDetail;
    case Fault::kChunksMissing:
      return kSealedChunksMissingDetail;
    case Fault::kChunkInvalid:
      if (!strict) return kSealedPayloadInvalidDetail;
      return streamed ? kStreamChunkInvalidDetail : kResponseChunkInvalidDetail;
    case Fault::kLineNotJson:
      return strict ? kStreamChunkMalformedDetail : kSealedPayloadInvalidDetail;
    case Fault::kLineNotObject:
      break;
  }
  return strict ? kStreamChunkInvalidDetail : kSealedPayloadInvalidDetail;
}

}  // namespace

OpenAiRequestRefused::OpenAiRequestRefused(std::string_view detail)
    : std::runtime_error(std::string(detail)) {}

std::optional<std::string> content_to_text(const json& content) {
  if (content.is_string()) return content.get<std::string>();
  if (!content.is_array()) return std::nullopt;
  std::optional<std::string> joined;
  for (const auto& item : content) {
    const json* text = item.is_string() ? &item : member(item, "text");
    if (!text || !text->is_string()) continue;
    if (joined) {
      *joined += '\n';
      *joined += text->get_ref<const std::string&>();
    } else {
      joined = text->get<std::string>();
    }
  }
  return joined;
}

std::optional<std::string> normalize_openai_role(const json& role) {
  if (!role.is_string()) return std::nullopt;
  auto folded = ascii_lower(ascii_trim(role.get_ref<const std::string&>()));
  if (folded == "user" || folded == "system" || folded == "assistant") return folded;
  return std::string("user");
}

std::vector<ChatMessage> normalize_openai_messages(const json* messages) {
  if (!messages || !messages->is_array() || messages->empty()) {
    throw OpenAiRequestRefused(kMessagesRequiredDetail);
  }
  std::vector<ChatMessage> out;
  for (const auto& item : *messages) {
    const json* role = member(item, "role");
    const json* content = member(item, "content");
    if (!role || !content) continue;
    auto normalized = normalize_openai_role(*role);
    auto text = content_to_text(*content);
    if (!normalized || !text || text->empty()) continue;
    out.push_back(ChatMessage{std::move(*normalized), std::move(*text)});
  }
  if (out.empty()) throw OpenAiRequestRefused(kMessagesEmptyDetail);
  return out;
}

std::int64_t openai_max_tokens(const json* value, const MaxTokensPolicy& policy) {
  if (!value) return policy.fallback;
  const auto read =
      policy.reading == OpenAiNumberReading::kLax ? lax_integer(*value) : whole_integer(*value);
  return read ? std::clamp(*read, policy.minimum, policy.maximum) : policy.fallback;
}

double openai_temperature(const json* value, const TemperaturePolicy& policy) {
  if (!value) return policy.fallback;
  const auto read =
      policy.reading == OpenAiNumberReading::kLax ? lax_number(*value) : strict_number(*value);
  if (!read || std::isnan(*read)) return policy.fallback;
  return std::clamp(*read, policy.minimum, policy.maximum);
}

SealedAnswerError::SealedAnswerError(SealedReadFault fault, SealedAnswerReading reading,
                                     bool streamed)
    : std::runtime_error(std::string(sealed_fault_text(fault, reading, streamed))), fault_(fault) {}

std::vector<EncryptedChunk> encrypted_response_from_openai_body(const json& body,
                                                                SealedAnswerReading reading) {
  auto read = read_sealed_answer_body(body);
  if (read.fault) throw SealedAnswerError(*read.fault, reading, false);
  return std::move(read.value);
}

std::optional<EncryptedChunk> secure_chunk_from_stream_line(std::string_view line,
                                                            SealedAnswerReading reading) {
  auto read = read_sealed_stream_line(line);
  if (!read.fault) return std::move(read.value);
  using Fault = SealedReadFault;
  const bool skipped = *read.fault == Fault::kLineNotJson || *read.fault == Fault::kLineNotObject ||
                       *read.fault == Fault::kNotSealed;
  if (reading == SealedAnswerReading::kLenient && skipped) return std::nullopt;
  throw SealedAnswerError(*read.fault, reading, true);
}

}  // namespace tessaron::protocol
