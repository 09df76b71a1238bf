/*
 * Carries the issues of a refused request under one fixed what() text and renders them as a JSON
 * array on demand.
 */
#include "protocol/errors.hpp"

#include <nlohmann/json.hpp>

#include "protocol/json_text.hpp"

namespace tessaron::protocol {

ValidationError::ValidationError(std::vector<ValidationIssue> issues)
    : std::runtime_error("request validation failed"), issues_(std::move(issues)) {}

std::string ValidationError::detail_json() const {
  nlohmann::ordered_json detail = nlohmann::ordered_json::array();
  for (const auto& issue : issues_) {
    nlohmann::ordered_json loc = nlohmann::ordered_json::array();
    for (const auto& item : issue.loc) {
      // Visiting keeps each part's own JSON type, giving for example ["items", 2] and not
      // ["items", "2"].
      std::visit([&](const auto& part) { loc.push_back(part); }, item);
    }
    detail.push_back({{"type", issue.type}, {"loc", std::move(loc)}, {"msg", issue.msg}});
  }
  return compact_json_text(detail);
}

}  // namespace tessaron::protocol
