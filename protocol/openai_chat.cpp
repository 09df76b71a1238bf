#include "protocol/openai_chat.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

#include "protocol/ascii_text.hpp"
#include "protocol/json_text.hpp"
#include "protocol/json_truth.hpp"

namespace tessaron::protocol {
namespace {

using nlohmann::json;
const auto member = json_member;

constexpr auto kInt64Max = std::numeric_limits<std::int64_t>::max();
constexpr auto kInt64Min = std::numeric_limits<std::int64_t>::min();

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

std::optional<std::int64_t> read_max_tokens(const json* value, const MaxTokensPolicy& policy) {
  if (!value) return std::nullopt;
  const auto read =
      policy.reading == OpenAiNumberReading::kLax ? lax_integer(*value) : whole_integer(*value);
  if (!read) return std::nullopt;
  return std::clamp(*read, policy.minimum, policy.maximum);
}

constexpr std::size_t kMaxStopSequences = 4;

// Where the earliest of the sequences begins in `text`.
std::optional<std::size_t> first_stop(std::string_view text,
                                      const std::vector<std::string>& stops) {
  std::optional<std::size_t> first;
  for (const auto& stop : stops) {
    const auto at = text.find(stop);
    if (at != std::string_view::npos && (!first || at < *first)) first = at;
  }
  return first;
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

OpenAiRequestRefused::OpenAiRequestRefused(std::string_view detail,
                                           std::optional<std::string_view> param,
                                           std::optional<std::string_view> code)
    : std::runtime_error(std::string(detail)) {
  if (param) param_ = std::string(*param);
  if (code) code_ = std::string(*code);
}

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
  return read_max_tokens(value, policy).value_or(policy.fallback);
}

std::int64_t openai_answer_token_limit(const json& body, const MaxTokensPolicy& policy) {
  return openai_max_tokens(member(body, openai_answer_token_limit_member(body)), policy);
}

std::string_view openai_answer_token_limit_member(const json& body) {
  const json* completion = member(body, kMaxCompletionTokensMember);
  return completion && !completion->is_null() ? kMaxCompletionTokensMember : kMaxTokensMember;
}

void refuse_unanswerable_parameters(const json& body) {
  const auto given = [&](const char* key) {
    const json* value = member(body, key);
    return value && !value->is_null() ? value : nullptr;
  };
  if (const json* n = given("n"); n && !(n->is_number() && n->get<double>() == 1.0)) {
    throw OpenAiRequestRefused(kOneChoiceDetail, "n", kUnsupportedValueCode);
  }
  if (const json* format = given("response_format")) {
    const json* type = member(*format, "type");
    if (!type || *type != "text") {
      throw OpenAiRequestRefused(kTextFormatDetail, "response_format", kUnsupportedValueCode);
    }
  }
  // "required" and a named function both demand a call; a value this road
  // does not know may too.
  if (const json* choice = given("tool_choice"); choice && *choice != "auto" && *choice != "none") {
    throw OpenAiRequestRefused(kNoToolCallDetail, "tool_choice", kUnsupportedValueCode);
  }
}

std::vector<std::string> openai_stop_sequences(const json& body) {
  const json* stop = member(body, "stop");
  if (!stop || stop->is_null()) return {};
  const auto refuse = [] { throw OpenAiRequestRefused(kStopSequencesDetail, "stop"); };
  std::vector<std::string> out;
  const auto take = [&](const json& item) {
    if (!item.is_string()) refuse();
    if (!item.get_ref<const std::string&>().empty()) out.push_back(item.get<std::string>());
  };
  if (stop->is_array()) {
    if (stop->size() > kMaxStopSequences) refuse();
    for (const auto& item : *stop) take(item);
  } else {
    take(*stop);
  }
  return out;
}

bool openai_include_usage(const json& body) {
  const json* options = member(body, "stream_options");
  const json* include = options ? member(*options, "include_usage") : nullptr;
  return include && is_truthy(*include);
}

std::optional<std::string> openai_named_model(const json& body) {
  const json* model = member(body, "model");
  if (!model || !model->is_string() || model->get_ref<const std::string&>().empty()) {
    return std::nullopt;
  }
  return model->get<std::string>();
}

OpenAiChatBody read_openai_chat_body(const json& body, const OpenAiChatReading& reading) {
  OpenAiChatBody read;
  read.model = openai_named_model(body);
  // Refusals come in this order on both roads: messages first, then what
  // cannot be answered, then the stop sequences.
  read.messages = normalize_openai_messages(member(body, "messages"));
  refuse_unanswerable_parameters(body);
  read.stops = openai_stop_sequences(body);
  read.include_usage = openai_include_usage(body);
  read.max_tokens = openai_answer_token_limit(body, reading.max_tokens);
  read.max_tokens_member = openai_answer_token_limit_member(body);
  read.temperature = openai_temperature(member(body, "temperature"), reading.temperature);
  const json* stream = member(body, "stream");
  read.stream = stream && is_truthy(*stream);
  return read;
}

StopSequenceCut::StopSequenceCut(std::vector<std::string> stops) : stops_(std::move(stops)) {
  std::erase_if(stops_, [](const std::string& stop) { return stop.empty(); });
}

std::string StopSequenceCut::feed(std::string_view piece) {
  if (stopped_) return {};
  held_ += piece;
  if (const auto at = first_stop(held_, stops_)) {
    stopped_ = true;
    std::string out = held_.substr(0, *at);
    held_.clear();
    return out;
  }
  // The longest end of the text that begins some sequence waits for the
  // next piece; any earlier start would be a longer such end.
  std::size_t keep = 0;
  for (const auto& stop : stops_) {
    for (std::size_t k = std::min(stop.size() - 1, held_.size()); k > keep; --k) {
      if (std::string_view(held_).ends_with(std::string_view(stop).substr(0, k))) {
        keep = k;
        break;
      }
    }
  }
  std::string out = held_.substr(0, held_.size() - keep);
  held_.erase(0, held_.size() - keep);
  return out;
}

std::string StopSequenceCut::finish() {
  if (stopped_) return {};
  return std::exchange(held_, std::string());
}

std::string cut_at_stop(std::string_view text, const std::vector<std::string>& stops) {
  return std::string(text.substr(0, first_stop(text, stops).value_or(text.size())));
}

std::optional<TokenUsage> openai_usage_of(const json& answer) {
  const json* usage = member(answer, "usage");
  const auto count = [&](const char* key) -> std::optional<std::int64_t> {
    const json* value = usage ? member(*usage, key) : nullptr;
    if (!value || !value->is_number_integer()) return std::nullopt;
    if (value->is_number_unsigned()) {
      const auto v = value->get<std::uint64_t>();
      return v > static_cast<std::uint64_t>(kInt64Max) ? kInt64Max : static_cast<std::int64_t>(v);
    }
    const auto v = value->get<std::int64_t>();
    return v < 0 ? std::nullopt : std::optional(v);
  };
  const auto prompt = count("prompt_tokens");
  const auto completion = count("completion_tokens");
  if (!prompt || !completion) return std::nullopt;
  std::int64_t sum = 0;
  if (__builtin_add_overflow(*prompt, *completion, &sum)) sum = kInt64Max;
  return TokenUsage{*prompt, *completion, count("total_tokens").value_or(sum)};
}

std::optional<TokenUsage> stream_line_usage(std::string_view line) {
  const auto data = stream_line_data(line);
  if (!data) return std::nullopt;
  return openai_usage_of(parse_json_text(*data));
}

StreamLineEnd stream_line_end(std::string_view line) {
  auto text = ascii_trim(line);
  if (text.starts_with("data:")) text = ascii_trim(text.substr(5));
  if (text == "[DONE]") return StreamLineEnd::kEnd;
  const auto data = stream_line_data(line);
  if (!data) return StreamLineEnd::kNone;
  const json event = parse_json_text(*data);
  if (!event.is_object()) return StreamLineEnd::kNone;
  if (const json* error = member(event, "error");
      error && !error->is_null() && *error != json(false)) {
    return StreamLineEnd::kFailure;
  }
  const json* choices = member(event, "choices");
  if (!choices || !choices->is_array() || choices->empty()) return StreamLineEnd::kNone;
  const json* reason = member(choices->front(), "finish_reason");
  const bool named =
      reason && reason->is_string() && !reason->get_ref<const std::string&>().empty();
  return named ? StreamLineEnd::kEnd : StreamLineEnd::kNone;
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
