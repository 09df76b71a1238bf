/*
 * Checks the figures and member names that go into a chat's audit documents. Message sizes are
 * counted first, a token bound for credit is derived from them, and the document builders add
 * their members to a shared preparation part. The tests use plain values and need no store or
 * clock.
 */
#include "relay/services/chat/chat_audit.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>

#include "protocol/errors.hpp"

namespace tessaron::relay::services {
namespace {

TEST(ChatSizeMetrics, CountsCodePointsBytesAndRoles) {
  struct Case {
    const char* name;
    std::vector<protocol::ChatMessage> messages;
    ChatSizeMetrics want;
  };
  // Characters are code points, so "h\xc3\xa9llo" has 5 characters in 6 bytes. The token estimate
  // is (characters + 3) / 4 in whole numbers: 4 gives 1, 5 gives 2 and 0 stays 0. An empty role is
  // counted as "unknown".
  const Case cases[] = {
      {"no messages", {}, {0, 0, 0, 0, 0, {}}},
      {"accented text and an empty role with empty content",
       {{"user", "h\xc3\xa9llo"}, {"", ""}},
       {2, 5, 6, 5, 2, {{"user", 1}, {"unknown", 1}}}},
      {"four-byte character counts once",
       {{"assistant", "\xf0\x9f\x98\x80!"}, {"user", "abc"}},
       {2, 5, 8, 3, 2, {{"assistant", 1}, {"user", 1}}}},
      {"only empty contents estimate nothing",
       {{"user", ""}, {"user", ""}},
       {2, 0, 0, 0, 0, {{"user", 2}}}},
      {"estimate rounds up by three", {{"user", "abcd"}}, {1, 4, 4, 4, 1, {{"user", 1}}}},
      {"five characters give two", {{"user", "abcde"}}, {1, 5, 5, 5, 2, {{"user", 1}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto m = chat_size_metrics(c.messages);
    EXPECT_EQ(m.message_count, c.want.message_count);
    EXPECT_EQ(m.content_chars, c.want.content_chars);
    EXPECT_EQ(m.content_bytes, c.want.content_bytes);
    EXPECT_EQ(m.max_message_chars, c.want.max_message_chars);
    EXPECT_EQ(m.estimated_prompt_tokens, c.want.estimated_prompt_tokens);
    EXPECT_EQ(m.role_counts, c.want.role_counts);
  }
}

TEST(CreditInputTokenBound, AddsPerMessageAndFixedAllowanceWithCheckedArithmetic) {
  const auto m =
      chat_size_metrics({{"system", std::string(40, 'a')}, {"user", std::string(60, 'b')}});
  // 100 content bytes, 64 for each of 2 messages and a fixed 1024 make 1252.
  EXPECT_EQ(credit_input_token_bound(m), 100 + 2 * 64 + 1024);

  ChatSizeMetrics huge;
  // Adding 1024 to a value 1000 below the maximum overflows the sum.
  huge.content_bytes = std::numeric_limits<std::int64_t>::max() - 1000;
  EXPECT_THROW(credit_input_token_bound(huge), protocol::ValueError);
  ChatSizeMetrics many;
  // Here the product overflows: a 32nd of the maximum times 64 is about twice the maximum.
  many.message_count = std::numeric_limits<std::int64_t>::max() / 32;
  EXPECT_THROW(credit_input_token_bound(many), protocol::ValueError);
}

// Sets count a name shared by two lists once. 44 and 45 names with a union of 49 mean that 40
// appear in both documents.
TEST(AuditMemberLists, GiveTheDocumentsTheirFixedSizes) {
  std::set<std::string_view> success(AUDIT_PREPARATION_MEMBERS.begin(),
                                     AUDIT_PREPARATION_MEMBERS.end());
  success.insert(AUDIT_OUTCOME_MEMBERS.begin(), AUDIT_OUTCOME_MEMBERS.end());
  success.insert(AUDIT_RESPONSE_MEMBERS.begin(), AUDIT_RESPONSE_MEMBERS.end());
  std::set<std::string_view> failed(AUDIT_PREPARATION_MEMBERS.begin(),
                                    AUDIT_PREPARATION_MEMBERS.end());
  failed.insert(AUDIT_FAILURE_MEMBERS.begin(), AUDIT_FAILURE_MEMBERS.end());
  std::set<std::string_view> all = success;
  all.insert(failed.begin(), failed.end());
  EXPECT_EQ(success.size(), 44u);
  EXPECT_EQ(failed.size(), 45u);
  EXPECT_EQ(all.size(), 49u);

  // Every builder writes exactly its list, nulls included.
  AuditPreparation p;
  p.metrics = chat_size_metrics({});
  protocol::JsonObject doc = preparation_audit_document(p);
  EXPECT_EQ(doc.get().size(), 26u);
  for (auto name : AUDIT_PREPARATION_MEMBERS) EXPECT_TRUE(doc.get().contains(name)) << name;
  // Copied while it holds only the 26 preparation members, so the failure and success documents
  // grow from the same base.
  protocol::JsonObject failed_doc = doc;
  add_failure_members(failed_doc, AuditFailure{});
  EXPECT_EQ(failed_doc.get().size(), 45u);
  add_outcome_members(doc, AuditOutcome{}, 7);
  add_response_members(doc, AuditResponse{});
  EXPECT_EQ(doc.get().size(), 44u);
  for (auto name : success) EXPECT_TRUE(doc.get().contains(name)) << name;
}

}  // namespace
}  // namespace tessaron::relay::services
