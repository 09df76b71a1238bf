/*
 * Picks the time shown for an audited call from its document, falling back to the time stored with
 * the record.
 */
#include "relay/store/call_time.hpp"

#include <nlohmann/json.hpp>

#include "relay/store/secrets.hpp"

namespace tessaron::relay::store {

namespace {

std::optional<std::int64_t> member_int(const nlohmann::json& event, const char* name) {
  if (!event.is_object()) return std::nullopt;
  const auto it = event.find(name);
  return it == event.end() ? std::nullopt : safe_optional_int(*it);
}

}  // namespace

std::int64_t call_requested_at(const nlohmann::json& event, std::int64_t created_at) {
  auto started = member_int(event, "request_started_at");
  // Tried only when request_started_at doesn't read; a readable 0 there goes straight to
  // created_at.
  if (!started) started = member_int(event, "timestamp");
  return started && *started != 0 ? *started : created_at;
}

}  // namespace tessaron::relay::store
