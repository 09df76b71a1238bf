#pragma once

// Readers of one member of a stored audit document, as the account views
// read them: a member that is missing, or of another type, reads as absent
// (or 0, or false) rather than failing the view.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/tool_identity.hpp"
#include "relay/store/secrets.hpp"

namespace tessaron::relay::store::audit_document {

inline const nlohmann::json& member(const nlohmann::json& event, std::string_view name) {
  static const nlohmann::json null_value;
  if (!event.is_object()) return null_value;
  const auto it = event.find(name);
  return it == event.end() ? null_value : *it;
}

inline std::optional<std::string> text_member(const nlohmann::json& event, std::string_view name) {
  const auto& value = member(event, name);
  if (!value.is_string()) return std::nullopt;
  return value.get<std::string>();
}

inline bool has_text(const nlohmann::json& event, std::string_view name) {
  const auto text = text_member(event, name);
  return text && !text->empty();
}

inline std::int64_t nonnegative(const nlohmann::json& event, std::string_view name) {
  return safe_nonnegative_int(member(event, name));
}

inline bool is_true(const nlohmann::json& event, std::string_view name) {
  const auto& value = member(event, name);
  return value.is_boolean() && value.get<bool>();
}

inline std::string normalized_tool(const nlohmann::json& event) {
  const auto tool = text_member(event, "client_tool");
  return protocol::normalize_client_tool(
      {tool ? std::optional<std::string_view>(*tool) : std::nullopt});
}

}  // namespace tessaron::relay::store::audit_document
