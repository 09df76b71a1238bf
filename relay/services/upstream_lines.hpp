#pragma once

// What the upstream client reads out of a provider's answer: the token usage
// of a usage object, and the text of one stream line by the line rule
// (server-sent events, JSON lines and plain JSON lines alike).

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

// The text of one line, merging any usage it carries into `counts`; nothing
// for comments, "[DONE]", lines that are not one JSON object and events
// without text. `event`, when given, tells whether the line was an event
// (one JSON object), with text or without.
std::optional<std::string> stream_line_text(std::string_view line, UsageCounts& counts,
                                            bool* event = nullptr);

// a + b, or protocol::ValueError when the sum leaves int64_t.
std::int64_t checked_add(std::int64_t a, std::int64_t b);

}  // namespace tessaron::relay::services
