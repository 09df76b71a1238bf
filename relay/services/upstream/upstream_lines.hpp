#pragma once

// What the upstream client reads out of a provider's answer: the token usage
// of a usage object, and what one stream line says by the line rule
// (server-sent events, JSON lines and plain JSON lines alike): its text,
// whether it ends the answer, and whether it is the provider's failure.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace tessaron::relay::services {

struct UsageCounts {
  std::int64_t prompt = 0;
  std::int64_t completion = 0;
  std::int64_t cached = 0;
  std::int64_t total = 0;
  // A count the upstream gave was negative (and is read as 0).
  bool out_of_range = false;
};

// Adds a usage object's counts to the ones before it (all zero for a whole
// answer). Counts are whole numbers below 2^53, a negative one read as 0; a
// count that is not (neither a number nor the text of a whole number, or
// too large) raises UpstreamUsageUnreadable (502).
void merge_usage(const nlohmann::json& usage, UsageCounts& counts);

struct StreamLine {
  // No text for comments, "[DONE]", lines that are not one JSON object and
  // events without text.
  std::optional<std::string> text;
  // One JSON object, with text or without.
  bool event = false;
  // "[DONE]", or an event whose first choice names its finish reason: the
  // provider says its answer is whole. A stream that stops before either
  // was cut, however cleanly its connection closed.
  bool ends = false;
  // An event with an `error` member: the provider failed the answer it was
  // streaming. Its safe text ("upstream error: <code>"), never its words.
  std::optional<std::string> error;
};

// One line, merging any usage it carries into `counts` (an error event's
// is not read).
StreamLine read_stream_line(std::string_view line, UsageCounts& counts);

// a + b, or protocol::ValueError when the sum leaves int64_t.
std::int64_t checked_add(std::int64_t a, std::int64_t b);

}  // namespace tessaron::relay::services
