/*
 * Checks the account, tenant policy and admin records from the outside, by parsing JSON bodies and
 * writing records back. A table of bodies probes each limit from both sides, and separate tests
 * pin the defaults, the exact key order of the answers, the checking of map values and the hiding
 * of tokens. Expected errors are given as a field name plus an error type, so renaming either
 * breaks these tests. The numbers are spelled out here rather than shared with the code, which
 * means a changed limit has to be changed here as well.
 */
#include "protocol/api/accounts_records.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "protocol/api/tests/record_test_support.hpp"

namespace tessaron::protocol {
namespace {

using nlohmann::json;
using testing::BodyCase;
using testing::parse_as;
using testing::with;

// Counts units, not bytes. Eighty copies of the CJK character make 240 bytes in UTF-8 but only 80
// characters, and that case must pass, which shows the length limit is measured in characters.
std::string repeat(const std::string& unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// A row holds a description, the parser and the body; a row for a refused body adds the field at
// fault and the error type. Limits come in pairs, such as 128000 accepted and 128001 refused, so a
// bound that is off by one shows up. Similar records differ on purpose: a null daily budget passes
// on register, but on admin create it is an int_type error.
TEST(AccountsRecordsTest, RequestLimits) {
  // The smallest valid tenant body, with a vendor token of exactly the minimum eight characters.
  // with() swaps in or adds a single key, so a refusal can only come from that key. The case for
  // the missing upstream model spells out its own body because it needs a key less.
  const json tenant = {{"tenant_id", "t1"}, {"vendor_token", "12345678"}, {"upstream_model", "m"}};
  // Two policy rows set several fields to their edge at once: 120, 128000, 100000000 and 160 at
  // the top, 1 and 1 at the bottom. The single-field rows then step just outside. The status value
  // with a trailing space guards against a pattern that matches only the beginning of the text.
  // The last two rows break one literal value in an otherwise complete body.
  testing::check_body_cases({
      {"register: empty body takes every default", parse_as<UserRegisterRequest>, json::object()},
      {"register: display name of 80 CJK characters",
       parse_as<UserRegisterRequest>,
       {{"display_name", repeat("名", 80)}}},
      {"register: display name of 81 characters",
       parse_as<UserRegisterRequest>,
       {{"display_name", repeat("a", 81)}},
       "display_name",
       "string_too_long"},
      {"register: default model of 121 characters",
       parse_as<UserRegisterRequest>,
       {{"default_model", repeat("m", 121)}},
       "default_model",
       "string_too_long"},
      {"register: max tokens 128000",
       parse_as<UserRegisterRequest>,
       {{"max_tokens_per_request", 128000}}},
      {"register: max tokens 0",
       parse_as<UserRegisterRequest>,
       {{"max_tokens_per_request", 0}},
       "max_tokens_per_request",
       "greater_than_equal"},
      {"register: daily budget null is allowed",
       parse_as<UserRegisterRequest>,
       {{"daily_token_budget", nullptr}}},
      {"register: daily budget 100000001",
       parse_as<UserRegisterRequest>,
       {{"daily_token_budget", 100000001}},
       "daily_token_budget",
       "less_than_equal"},
      {"admin create: max tokens 128001",
       parse_as<AdminAccountCreateRequest>,
       {{"max_tokens_per_request", 128001}},
       "max_tokens_per_request",
       "less_than_equal"},
      {"admin create: daily budget 0",
       parse_as<AdminAccountCreateRequest>,
       {{"daily_token_budget", 0}},
       "daily_token_budget",
       "greater_than_equal"},
      {"admin create: daily budget is not nullable",
       parse_as<AdminAccountCreateRequest>,
       {{"daily_token_budget", nullptr}},
       "daily_token_budget",
       "int_type"},
      {"admin create: account id of 121 characters",
       parse_as<AdminAccountCreateRequest>,
       {{"account_id", repeat("a", 121)}},
       "account_id",
       "string_too_long"},
      {"tenant: vendor token of 8 characters", parse_as<TenantUpsertRequest>, tenant},
      {"tenant: vendor token of 7 characters", parse_as<TenantUpsertRequest>,
       with(tenant, "vendor_token", "1234567"), "vendor_token", "string_too_short"},
      {"tenant: upstream model is required", parse_as<TenantUpsertRequest>,
       json{{"tenant_id", "t1"}, {"vendor_token", "12345678"}}, "upstream_model", "missing"},
      {"tenant: daily budget 100000000", parse_as<TenantUpsertRequest>,
       with(tenant, "daily_token_budget", 100000000)},
      {"tenant: max tokens 128000", parse_as<TenantUpsertRequest>,
       with(tenant, "max_tokens_per_request", 128000)},
      {"tenant: max tokens 0", parse_as<TenantUpsertRequest>,
       with(tenant, "max_tokens_per_request", 0), "max_tokens_per_request", "greater_than_equal"},
      {"tenant: max tokens 128001", parse_as<TenantUpsertRequest>,
       with(tenant, "max_tokens_per_request", 128001), "max_tokens_per_request", "less_than_equal"},
      {"tenant: daily budget 0", parse_as<TenantUpsertRequest>,
       with(tenant, "daily_token_budget", 0), "daily_token_budget", "greater_than_equal"},
      {"tenant: daily budget 100000001", parse_as<TenantUpsertRequest>,
       with(tenant, "daily_token_budget", 100000001), "daily_token_budget", "less_than_equal"},
      {"policy: empty body changes nothing", parse_as<TenantPolicyUpdateRequest>, json::object()},
      {"policy: status paused",
       parse_as<TenantPolicyUpdateRequest>,
       {{"status", "paused"}},
       "status",
       "string_pattern_mismatch"},
      {"policy: status disabled", parse_as<TenantPolicyUpdateRequest>, {{"status", "disabled"}}},
      {"policy: status is matched whole",
       parse_as<TenantPolicyUpdateRequest>,
       {{"status", "active "}},
       "status",
       "string_pattern_mismatch"},
      {"policy: disabled reason of 161 characters",
       parse_as<TenantPolicyUpdateRequest>,
       {{"disabled_reason", repeat("r", 161)}},
       "disabled_reason",
       "string_too_long"},
      {"policy: upstream model of 121 characters",
       parse_as<TenantPolicyUpdateRequest>,
       {{"upstream_model", repeat("m", 121)}},
       "upstream_model",
       "string_too_long"},
      {"policy: every limit at its upper edge",
       parse_as<TenantPolicyUpdateRequest>,
       {{"upstream_model", repeat("m", 120)},
        {"max_tokens_per_request", 128000},
        {"daily_token_budget", 100000000},
        {"disabled_reason", repeat("r", 160)}}},
      {"policy: every limit at its lower edge",
       parse_as<TenantPolicyUpdateRequest>,
       {{"max_tokens_per_request", 1}, {"daily_token_budget", 1}}},
      {"policy: max tokens 0",
       parse_as<TenantPolicyUpdateRequest>,
       {{"max_tokens_per_request", 0}},
       "max_tokens_per_request",
       "greater_than_equal"},
      {"policy: max tokens 128001",
       parse_as<TenantPolicyUpdateRequest>,
       {{"max_tokens_per_request", 128001}},
       "max_tokens_per_request",
       "less_than_equal"},
      {"policy: daily budget 0",
       parse_as<TenantPolicyUpdateRequest>,
       {{"daily_token_budget", 0}},
       "daily_token_budget",
       "greater_than_equal"},
      {"policy: daily budget 100000001",
       parse_as<TenantPolicyUpdateRequest>,
       {{"daily_token_budget", 100000001}},
       "daily_token_budget",
       "less_than_equal"},
      {"activation stage: unknown code",
       parse_as<AdminActivationStageItem>,
       {{"code", "paid"}, {"label", "x"}, {"count", 1}, {"conversion_rate", 0.5}},
       "code",
       "literal_error"},
      {"activation funnel: another format",
       parse_as<AdminActivationFunnelResponse>,
       {{"format", "tessaron-admin-activation-funnel-v2"},
        {"total_users", 0},
        {"stages", json::array()},
        {"recent_users", json::array()}},
       "format",
       "literal_error"},
  });
}

// Parses bodies holding no more than the required keys, so whatever is compared here comes from
// the records' own defaults and not from the input.
TEST(AccountsRecordsTest, RequestDefaults) {
  const auto reg = parse_record<UserRegisterRequest>(json::object());
  EXPECT_EQ(reg.display_name, std::nullopt);
  EXPECT_EQ(reg.default_model, "deepseek-v4-flash");
  EXPECT_EQ(reg.max_tokens_per_request, 8000);
  // Registration leaves the daily budget unset, whereas admin creation below fills in 200000. Both
  // start from the same empty object, so the two defaults must not be merged.
  EXPECT_EQ(reg.daily_token_budget, std::nullopt);

  const auto create = parse_record<AdminAccountCreateRequest>(json::object());
  EXPECT_EQ(create.account_id, std::nullopt);
  EXPECT_EQ(create.default_model, "deepseek-v4-flash");
  EXPECT_EQ(create.max_tokens_per_request, 8000);
  EXPECT_EQ(create.daily_token_budget, 200000);

  // Three keys are required here, so an empty object would fail before a default could be looked
  // at.
  const auto tenant = parse_record<TenantUpsertRequest>(
      json{{"tenant_id", "t1"}, {"vendor_token", "12345678"}, {"upstream_model", "m"}});
  EXPECT_EQ(tenant.max_tokens_per_request, 8000);
  EXPECT_EQ(tenant.daily_token_budget, 200000);

  const auto policy = parse_record<TenantPolicyUpdateRequest>(json::object());
  // Tests whether any field holds a value, not what the value is: one present field makes the
  // whole chain true. A default slipped into this record would turn an empty policy update into a
  // real change.
  EXPECT_FALSE(policy.upstream_model || policy.max_tokens_per_request ||
               policy.daily_token_budget || policy.status || policy.disabled_reason);

  // The format key is left out and must come back as the v1 text. Together with the v2 row in
  // RequestLimits this shows that the key may be absent but may not differ.
  const auto funnel = parse_record<AdminActivationFunnelResponse>(
      json{{"total_users", 3}, {"stages", json::array()}, {"recent_users", json::array()}});
  EXPECT_EQ(funnel.format, "tessaron-admin-activation-funnel-v1");
  EXPECT_EQ(funnel.target_seconds, 600);
  EXPECT_EQ(funnel.target_met_rate, std::nullopt);
}

// Compares key lists as vectors, so order counts as well as content. A field added, dropped or
// moved in one of these records fails here and needs a matching edit of the list.
TEST(AccountsRecordsTest, AnswersAreCompleteInFieldOrder) {
  const std::vector<std::string> summary = {"account_id",
                                            "status",
                                            "disabled_reason",
                                            "default_model",
                                            "max_tokens_per_request",
                                            "daily_token_budget",
                                            "daily_token_used",
                                            "daily_token_remaining",
                                            "created_at",
                                            "request_count",
                                            "token_usage_total",
                                            "last_request_at",
                                            "plan"};
  // The user's status answer and the admin summary must give the same 13 keys. A field added to
  // only one of them fails one of these two checks.
  EXPECT_EQ(testing::written_keys(AccountStatusResponse{}), summary);
  EXPECT_EQ(testing::written_keys(AdminAccountSummary{}), summary);

  // The detail answer is the summary followed by six more keys, 19 in total. Appending to a copy
  // pins the extra keys to the end and keeps the shared part from being listed twice.
  auto detail = summary;
  for (const char* k :
       {"recent_requests", "billing", "upstream_credential_configured",
        "upstream_credential_status", "upstream_base_url_hash", "upstream_api_key_hash"}) {
    detail.emplace_back(k);
  }
  EXPECT_EQ(testing::written_keys(AdminAccountDetailResponse{}), detail);

  // Unset optional values must be written as null, not dropped. On a const json, at() throws when
  // the key is absent, so these lines check both that the key exists and that its value is null.
  const json status = to_json(AccountStatusResponse{});
  EXPECT_TRUE(status.at("disabled_reason").is_null());
  EXPECT_TRUE(status.at("last_request_at").is_null());
  EXPECT_TRUE(status.at("plan").is_null());

  const json item = to_json(AccountRequestItem{});
  EXPECT_EQ(item.at("client_tool"), "OpenAI-compatible");
  // An empty count map is written as an empty object, unlike the unset optional below it, which is
  // written as null.
  EXPECT_EQ(item.at("request_role_counts"), json::object());
  EXPECT_TRUE(item.at("merkle_root").is_null());
  // Only the number of keys is pinned here and for the audit event below. A new field fails the
  // check, but swapping one key for another would not.
  EXPECT_EQ(item.size(), 20u);

  EXPECT_EQ(to_json(AdminAuditEventItem{}).size(), 31u);
  EXPECT_EQ(testing::written_keys(AdminOperationAuditListResponse{}),
            (std::vector<std::string>{"total", "limit", "offset", "items"}));
}

// Checks that the type rule reaches inside the map: the values under request_role_counts must be
// integers, and text that looks like a number is not converted.
TEST(AccountsRecordsTest, RoleCountsTakeWholeNumbersOnly) {
  // Starts from a written default record so that all the other keys are present with the right
  // types. Reading it back also shows that what to_json writes can be parsed again.
  json body = to_json(AccountRequestItem{});
  body["request_role_counts"] = {{"user", 2}, {"system", 1}};
  EXPECT_EQ(parse_record<AccountRequestItem>(body).request_role_counts.get().at("user"), 2);
  // Replaces the whole map, so the text value is the only thing wrong with the body and exactly
  // one issue is expected.
  body["request_role_counts"] = {{"user", "2"}};
  // Catches the exception by hand because the test needs to look at its issues, not only to know
  // that it was thrown.
  try {
    (void)parse_record<AccountRequestItem>(body);
    // Reached only if parsing did not throw; without it, accepted text would let the test pass
    // unnoticed.
    ADD_FAILURE() << "text count accepted";
  } catch (const ValidationError& e) {
    // ASSERT rather than EXPECT, since the lines after it index the first issue and must not run
    // on an empty list.
    ASSERT_EQ(e.issues().size(), 1u);
    EXPECT_EQ(e.issues()[0].type, "int_type");
    // The location is a path: first the field, then the key inside the map. It points at the entry
    // at fault and not just at the map.
    EXPECT_EQ(e.issues()[0].loc,
              (std::vector<LocItem>{std::string("request_role_counts"), std::string("user")}));
  }
}

// Names each token by member pointer, so the check follows the member itself and not its text key.
// A record that gains a token member is not picked up by itself; it needs its own line here.
TEST(AccountsRecordsTest, TokensStayOutOfTheDebugForm) {
  testing::expect_member_hidden(&UserRegisterResponse::access_token);
  testing::expect_member_hidden(&AccountRotateTokenResponse::access_token);
  testing::expect_member_hidden(&AdminAccountCreateResponse::access_token);
  testing::expect_member_hidden(&AdminAccountRotateTokenResponse::access_token);
  // The one token in this list that comes in with a request; the other four are members of
  // answers.
  testing::expect_member_hidden(&TenantUpsertRequest::vendor_token);
}

}  // namespace
}  // namespace tessaron::protocol
