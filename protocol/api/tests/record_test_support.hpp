#pragma once

// Shared by the route families' record tests: one table row reads a body as
// a given record and says whether it is accepted or which field is refused
// with which violation type.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "protocol/record.hpp"

namespace tessaron::protocol::testing {

using Parser = void (*)(const nlohmann::json&);

template <typename R>
void parse_as(const nlohmann::json& body) {
  (void)parse_record<R>(body, {"body"});
}

// A body with one key set to another value.
inline nlohmann::json with(nlohmann::json body, const char* key, nlohmann::json value) {
  body[key] = std::move(value);
  return body;
}

struct BodyCase {
  const char* what;
  Parser parse;
  nlohmann::json body;
  // nullptr: the body is accepted. Else the one violation expected.
  const char* refused_field = nullptr;
  const char* refused_type = nullptr;
};

inline void check_body_cases(const std::vector<BodyCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      c.parse(c.body);
      EXPECT_EQ(c.refused_field, nullptr) << "accepted, expected a refusal";
    } catch (const ValidationError& e) {
      ASSERT_NE(c.refused_field, nullptr) << "refused: " << e.detail_json();
      ASSERT_EQ(e.issues().size(), 1u) << e.detail_json();
      const auto& issue = e.issues().front();
      EXPECT_EQ(issue.type, c.refused_type);
      const std::vector<LocItem> loc{std::string("body"), std::string(c.refused_field)};
      EXPECT_EQ(issue.loc, loc) << e.detail_json();
    }
  }
}

// JSON keys of a written record, in the order written.
template <typename R>
std::vector<std::string> written_keys(const R& record) {
  const nlohmann::ordered_json j = tessaron::protocol::to_json(record);
  std::vector<std::string> keys;
  for (const auto& item : j.items()) keys.push_back(item.key());
  return keys;
}

// A hidden value must reach the JSON answer and never the debug form.
template <typename R>
void expect_hidden(const R& record, const std::string& marker) {
  EXPECT_NE(record_json_text(record).find(marker), std::string::npos)
      << "marker missing from the JSON form";
  EXPECT_EQ(record_debug_text(record).find(marker), std::string::npos)
      << "hidden value in the debug form";
}

// Sets one member to a marker and checks it the same way.
template <typename R, typename M>
void expect_member_hidden(M R::*member) {
  const std::string marker = "MARKER_hidden_value_0123456789";
  R record{};
  record.*member = marker;
  expect_hidden(record, marker);
}

}  // namespace tessaron::protocol::testing
