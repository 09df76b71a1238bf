/*
 * Joins a chat stream's data lines into events and folds each event's JSON into running
 * observations. add_line gathers data lines until an empty line, or finish, passes the joined text
 * through end_event to add_event; a false result travels back through add_line to tell the caller
 * to stop reading. Call finish after the last line, since an event without its closing empty line
 * is taken in only there.
 */
#include "relay/services/model_detection/model_detection_stream.hpp"

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>

#include "protocol/ascii_text.hpp"
#include "protocol/json_text.hpp"
#include "protocol/utf8.hpp"
#include "relay/services/model_detection/model_detection_probe.hpp"

namespace tessaron::relay::services {
namespace {

// Tries the fallback key only when the first is absent: a first key holding null or text gives
// nothing. Negative counts and those above the int64 maximum, such as 9223372036854775808, also
// give nothing, so the cast cannot wrap.
std::optional<std::int64_t> token_count(const nlohmann::json& usage, const char* key,
                                        const char* fallback) {
  auto it = usage.find(key);
  if (it == usage.end()) it = usage.find(fallback);
  if (it == usage.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) {
    auto value = it->get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(value);
  }
  auto value = it->get<std::int64_t>();
  if (value < 0) return std::nullopt;
  return value;
}

}  // namespace

DetectionStreamObserver::DetectionStreamObserver(std::function<std::int64_t()> elapsed_ms)
    : elapsed_ms_(std::move(elapsed_ms)) {}

bool DetectionStreamObserver::add_line(std::string_view line) {
  if (line.empty()) return end_event();
  if (line.front() == ':') return true;
  auto colon = line.find(':');
  std::string_view field = line.substr(0, colon);
  std::string_view value =
      colon == std::string_view::npos ? std::string_view{} : line.substr(colon + 1);
  if (field != "data") return true;
  if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  // The count covers all data lines of one event and is checked before the append, so an oversized
  // line is not stored.
  data_chars_ += protocol::utf8_code_points(value);
  if (data_chars_ > kMaxDetectionEventChars) {
    malformed_ = true;
    return false;
  }
  if (has_data_) data_ += '\n';
  data_ += value;
  has_data_ = true;
  return true;
}

void DetectionStreamObserver::finish() { end_event(); }

bool DetectionStreamObserver::end_event() {
  // An empty data line also sets has_data_, so the flag, not the buffer's length, tells whether an
  // event is pending.
  if (!has_data_) return true;
  std::string data;
  data.swap(data_);
  has_data_ = false;
  data_chars_ = 0;
  return add_event(data);
}

bool DetectionStreamObserver::add_event(const std::string& data) {
  // Tested before the chunk limit, so the end marker is still accepted after exactly 10,000
  // chunks.
  if (protocol::ascii_trim(data) == "[DONE]") {
    stream_.done_received = true;
    return true;
  }
  if (stream_.chunk_count >= kMaxDetectionChunks) {
    malformed_ = true;
    return false;
  }
  auto chunk = protocol::parse_json_text(data);
  // Unusable JSON marks the stream malformed without being counted, and later events are still
  // read.
  if (!chunk.is_object()) {
    malformed_ = true;
    return true;
  }
  ++stream_.chunk_count;
  if (stream_.chunk_count == 1)
    stream_.first_chunk_latency_ms = std::max<std::int64_t>(0, elapsed_ms_());
  auto model = chunk.find("model");
  if (model != chunk.end() && model->is_string() &&
      is_valid_model_identifier(model->get_ref<const std::string&>())) {
    const auto& id = model->get_ref<const std::string&>();
    if (!returned_model_) {
      returned_model_ = id;
    } else if (*returned_model_ != id) {
      returned_model_.reset();
    }
  }
  auto choices = chunk.find("choices");
  if (choices != chunk.end() && choices->is_array()) {
    bool incremental = std::any_of(choices->begin(), choices->end(), [](const auto& choice) {
      return choice.is_object() && choice.contains("delta") && choice.at("delta").is_object();
    });
    if (incremental) ++stream_.incremental_chunk_count;
  }
  auto usage = chunk.find("usage");
  // Each usage object replaces both counts; a null usage leaves the earlier ones standing.
  if (usage != chunk.end() && usage->is_object()) {
    usage_.input_tokens = token_count(*usage, "prompt_tokens", "input_tokens");
    usage_.output_tokens = token_count(*usage, "completion_tokens", "output_tokens");
    usage_.complete = usage_.input_tokens && usage_.output_tokens;
  }
  return true;
}

}  // namespace tessaron::relay::services
