#pragma once

// Comparison of a built JSON document with a reviewed golden file. The
// golden is the reviewed, pretty-printed document; the comparison is on the
// compact field-order text, so key order, integer-versus-float and every
// byte of the texts count. On a mismatch the built document is written to
// the test's temporary directory for review; goldens are never rewritten in
// place.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "protocol/json_text.hpp"

namespace tessaron::test_support {

inline ::testing::AssertionResult matches_golden(const std::filesystem::path& golden,
                                                 const nlohmann::ordered_json& actual) {
  const std::filesystem::path review =
      std::filesystem::path(::testing::TempDir()) / (golden.stem().string() + ".actual.json");
  const auto write_review = [&] { std::ofstream(review) << actual.dump(2) << '\n'; };
  std::ifstream in(golden);
  if (!in) {
    write_review();
    return ::testing::AssertionFailure()
           << "no golden " << golden << "; built document in " << review;
  }
  std::stringstream text;
  text << in.rdbuf();
  const nlohmann::ordered_json expected = protocol::parse_ordered_json_text(text.str());
  const std::string want = protocol::compact_json_text(expected);
  const std::string got = protocol::compact_json_text(actual);
  if (want == got) return ::testing::AssertionSuccess();
  write_review();
  std::size_t at = 0;
  while (at < want.size() && at < got.size() && want[at] == got[at]) ++at;
  const std::size_t from = at > 60 ? at - 60 : 0;
  return ::testing::AssertionFailure()
         << "differs from " << golden << " at byte " << at << "\n  golden: ..."
         << want.substr(from, 160) << "\n  built:  ..." << got.substr(from, 160)
         << "\n  built document in " << review;
}

}  // namespace tessaron::test_support
