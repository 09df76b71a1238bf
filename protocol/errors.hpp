#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace tessaron::protocol {

// A refused value: malformed text, a wrong key length, an unknown tag.
class ValueError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One violation of a record's declaration. `loc` names where the value sits
// ("body", "password"); neither `msg` nor anything else ever carries the
// offending value, so hidden input cannot echo back to the caller.
// A list position is a number in `loc`, a field a text.
using LocItem = std::variant<std::string, std::int64_t>;

struct ValidationIssue {
  std::string type;
  std::vector<LocItem> loc;
  std::string msg;
};

// Every violation found while reading one body or query; answered as
// 422 {"detail": [...]} by the HTTP layer.
class ValidationError : public std::runtime_error {
 public:
  explicit ValidationError(std::vector<ValidationIssue> issues);

  const std::vector<ValidationIssue>& issues() const { return issues_; }

  // The `detail` array of the 422 answer, as compact JSON text.
  std::string detail_json() const;

 private:
  std::vector<ValidationIssue> issues_;
};

}  // namespace tessaron::protocol
