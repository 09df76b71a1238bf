/*
 * Fixes the observable plan rules: the catalogue and its defaults, code normalisation, the merging
 * of overrides, their stored text and the two quota readers. Most checks are tables of named
 * cases, and SCOPED_TRACE adds the case's name or code to a failure. Entitlements are compared as
 * compact text, so a key in the wrong place fails just as a wrong value does. Override cases start
 * from stored text, pass through parse_entitlement_overrides and plan_info, and the quota cases
 * then hand the merged plan to the reader under test.
 */
#include "relay/plans/plans.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "protocol/json_text.hpp"

namespace tessaron::relay::plans {
namespace {

using nlohmann::ordered_json;

std::string text_of(const protocol::JsonObject& object) {
  return protocol::compact_json_text(object.get());
}

// The result points into the argument's string, so that string must outlive it; callers here pass
// fields of a case table that lives for the whole test. An absent text stays absent while an empty
// one becomes an empty view, which keeps the two inputs distinct.
std::optional<std::string_view> view(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return *text;
}

// Nests the number 1 inside the given count of objects: two levels give {"a":{"a":1}}. The text is
// well formed at any depth from one up, so a refusal of it can come from the nesting and not from
// the syntax.
std::string deep_object(std::size_t levels) {
  std::string text;
  for (std::size_t i = 0; i < levels; ++i) text += R"({"a":)";
  text += "1";
  text += std::string(levels, '}');
  return text;
}

// Transcribed by hand from the product's entitlement grid: key order is the
// grid's row order, and a plan without a row's key leaves it out entirely.
constexpr const char* kUserFree =
    R"({"connector_download":true,"single_proof_export":false,"batch_proof_export":false,)"
    R"("acceptance_report":false,"multi_tool_config":true,"unified_credits":true,)"
    R"("audit_retention_days":7,"max_active_devices":1,"billing_statement_export":false,)"
    R"("cost_analysis":false,"usage_cost_analysis":false,"max_active_model_routes":0,)"
    R"("max_channel_credentials":0})";
// Same keys in the same order as the free plan, with six values changed: single proof export,
// retention, devices, statement export and the two cost analysis flags.
constexpr const char* kUserPro =
    R"({"connector_download":true,"single_proof_export":true,"batch_proof_export":false,)"
    R"("acceptance_report":false,"multi_tool_config":true,"unified_credits":true,)"
    R"("audit_retention_days":90,"max_active_devices":5,"billing_statement_export":true,)"
    R"("cost_analysis":true,"usage_cost_analysis":true,"max_active_model_routes":0,)"
    R"("max_channel_credentials":0})";
// The four team keys sit between audit_retention_days and max_active_devices, not at the end. The
// member bounds 5 and 10 equal this plan's seat range in PLAN_SALES_METADATA.
constexpr const char* kUserTeam =
    R"({"connector_download":true,"single_proof_export":true,"batch_proof_export":false,)"
    R"("acceptance_report":false,"multi_tool_config":true,"unified_credits":true,)"
    R"("audit_retention_days":180,"team_workspace":true,"team_budget_controls":true,)"
    R"("min_team_members":5,"max_team_members":10,"max_active_devices":10,)"
    R"("billing_statement_export":true,"cost_analysis":true,"usage_cost_analysis":true,)"
    R"("max_active_model_routes":0,"max_channel_credentials":0})";
// The channel plans carry no max_active_devices key, which the device reader takes as no limit.
// They also lack audit_retention_days and unified_credits.
constexpr const char* kChannelPilot =
    R"({"connector_download":true,"single_proof_export":true,"batch_proof_export":false,)"
    R"("acceptance_report":false,"channel_handoff_package":true,"max_active_model_routes":1,)"
    R"("max_channel_credentials":1})";
// Differs from the pilot in one value, the route quota: 5 instead of 1.
constexpr const char* kChannelStandard =
    R"({"connector_download":true,"single_proof_export":true,"batch_proof_export":false,)"
    R"("acceptance_report":false,"channel_handoff_package":true,"max_active_model_routes":5,)"
    R"("max_channel_credentials":1})";
constexpr const char* kChannelGrowthEnterprise =
    R"({"connector_download":true,"single_proof_export":true,"batch_proof_export":true,)"
    R"("acceptance_report":true,"channel_handoff_package":true,"max_active_model_routes":50,)"
    R"("max_channel_credentials":5})";
// The null quotas are present keys that mean unlimited. The device key is missing instead, yet a
// quota reader gives the same empty result for both forms.
constexpr const char* kPrivateDeployment =
    R"({"connector_download":true,"single_proof_export":true,"batch_proof_export":true,)"
    R"("acceptance_report":true,"external_anchor":true,"channel_handoff_package":true,)"
    R"("max_active_model_routes":null,"max_channel_credentials":null})";

TEST(PlansTest, SevenPlansInCatalogueOrderWithTheirDefaults) {
  struct Case {
    const char* code;
    const char* label;
    const char* entitlements;
  };
  // Codes are spelled out here instead of using the PLAN_ constants, so a changed constant fails
  // the test and cannot change both sides at once.
  const std::vector<Case> cases = {
      {"user_free", "个人免费版", kUserFree},
      {"user_pro", "专业版", kUserPro},
      {"user_team", "团队版", kUserTeam},
      {"channel_pilot", "渠道试点版", kChannelPilot},
      {"channel_standard", "渠道标准版", kChannelStandard},
      {"channel_growth_enterprise", "渠道增长版 / 企业安全版", kChannelGrowthEnterprise},
      {"private_deployment", "私有化部署", kPrivateDeployment},
  };
  // Must stop the test on a mismatch, because the loop below indexes PLAN_CODES by the number of
  // cases.
  ASSERT_EQ(PLAN_CODES.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.code);
    EXPECT_EQ(PLAN_CODES[i].code, c.code) << "catalogue position " << i;
    EXPECT_EQ(PLAN_CODES[i].label, c.label);
    EXPECT_TRUE(is_plan_code(c.code));
    EXPECT_EQ(plan_label(c.code), std::optional<std::string_view>(c.label));
    // Stops before the next line, where at() would throw for a code the table lacks.
    ASSERT_NE(DEFAULT_ENTITLEMENTS.find(c.code), nullptr);
    EXPECT_EQ(text_of(DEFAULT_ENTITLEMENTS.at(c.code)), c.entitlements);

    // With no overrides given, the merged answer has to equal the plan's defaults, key order
    // included.
    const protocol::PlanInfo info = plan_info(c.code);
    EXPECT_EQ(info.code, c.code);
    EXPECT_EQ(info.label, c.label);
    EXPECT_EQ(text_of(info.entitlements), c.entitlements);
  }
  EXPECT_EQ(PLAN_USER_FREE, "user_free");
  EXPECT_EQ(PLAN_CHANNEL_PILOT, "channel_pilot");
  // Matching is exact, so a change of case makes a code unknown. The lookups report an unknown
  // code in their own ways: false, no label, a null pointer or a ValueError.
  EXPECT_FALSE(is_plan_code("User_Free"));
  EXPECT_EQ(plan_label("gold"), std::nullopt);
  EXPECT_EQ(DEFAULT_ENTITLEMENTS.find("gold"), nullptr);
  EXPECT_THROW(DEFAULT_ENTITLEMENTS.at("gold"), protocol::ValueError);
}

TEST(PlansTest, PlanInfoNormalisesTheCodeAndLaysOverridesOverTheDefaults) {
  struct Case {
    const char* name;
    std::optional<std::string> code;
    std::optional<std::string> overrides;
    const char* code_out;
    const char* label;
    std::string entitlements;
  };
  // In the replace-in-place case, user_pro's max_active_devices changes from 5 to 3 at its old
  // position, and custom_flag, which the plan lacks, lands after max_channel_credentials. A nested
  // object given as an override takes the place of the old value and is not merged into it.
  const std::vector<Case> cases = {
      {"absent code reads as the free plan", std::nullopt, std::nullopt, "user_free", "个人免费版",
       kUserFree},
      {"empty code", "", std::nullopt, "user_free", "个人免费版", kUserFree},
      {"white space only", "   ", std::nullopt, "user_free", "个人免费版", kUserFree},
      {"unknown code", "gold", std::nullopt, "user_free", "个人免费版", kUserFree},
      {"codes are case-sensitive", "USER_PRO", std::nullopt, "user_free", "个人免费版", kUserFree},
      {"surrounding blanks are trimmed", " user_team\t", std::nullopt, "user_team", "团队版",
       kUserTeam},
      {"private deployment has no device key and null quotas", "private_deployment", std::nullopt,
       "private_deployment", "私有化部署", kPrivateDeployment},
      {"override replaces in place, added key goes last", "user_pro",
       R"({"max_active_devices":3,"custom_flag":"x"})", "user_pro", "专业版",
       R"({"connector_download":true,"single_proof_export":true,"batch_proof_export":false,)"
       R"("acceptance_report":false,"multi_tool_config":true,"unified_credits":true,)"
       R"("audit_retention_days":90,"max_active_devices":3,"billing_statement_export":true,)"
       R"("cost_analysis":true,"usage_cost_analysis":true,"max_active_model_routes":0,)"
       R"("max_channel_credentials":0,"custom_flag":"x"})"},
      {"added keys keep the overrides' order, not sorted", "channel_pilot",
       R"({"zeta":1,"alpha":{"b":2,"a":1}})", "channel_pilot", "渠道试点版",
       R"({"connector_download":true,"single_proof_export":true,"batch_proof_export":false,)"
       R"("acceptance_report":false,"channel_handoff_package":true,"max_active_model_routes":1,)"
       R"("max_channel_credentials":1,"zeta":1,"alpha":{"b":2,"a":1}})"},
      {"an override replaces a value whole, null included", "channel_standard",
       R"({"max_active_model_routes":null,"connector_download":{"only":false}})",
       "channel_standard", "渠道标准版",
       R"({"connector_download":{"only":false},"single_proof_export":true,)"
       R"("batch_proof_export":false,"acceptance_report":false,"channel_handoff_package":true,)"
       R"("max_active_model_routes":null,"max_channel_credentials":1})"},
      {"overrides of an unknown code apply to the free plan", "gold",
       R"({"audit_retention_days":30})", "user_free", "个人免费版",
       R"({"connector_download":true,"single_proof_export":false,"batch_proof_export":false,)"
       R"("acceptance_report":false,"multi_tool_config":true,"unified_credits":true,)"
       R"("audit_retention_days":30,"max_active_devices":1,"billing_statement_export":false,)"
       R"("cost_analysis":false,"usage_cost_analysis":false,"max_active_model_routes":0,)"
       R"("max_channel_credentials":0})"},
      {"corrupt overrides read as none", "user_pro", "{", "user_pro", "专业版", kUserPro},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<protocol::JsonObject> overrides;
    // Without a text the optional stays empty, so plan_info sees absent overrides. The corrupt
    // text "{" parses to an empty object instead, which covers overrides that are present but hold
    // no keys.
    if (c.overrides) overrides = parse_entitlement_overrides(*c.overrides);
    const protocol::PlanInfo info = plan_info(view(c.code), overrides);
    EXPECT_EQ(info.code, c.code_out);
    EXPECT_EQ(info.label, c.label);
    EXPECT_EQ(text_of(info.entitlements), c.entitlements);
  }
  // Merging works on a copy: the shared defaults stay as they were.
  EXPECT_EQ(text_of(DEFAULT_ENTITLEMENTS.at("user_pro")), kUserPro);
  // A case above replaced this plan's connector_download with an object and its route quota with
  // null, so a merge that wrote into the shared table would show up here.
  EXPECT_EQ(text_of(DEFAULT_ENTITLEMENTS.at("channel_standard")), kChannelStandard);
}

TEST(PlansTest, NormalizePlanCodeFallsBackToTheCallersDefault) {
  struct Case {
    const char* name;
    std::optional<std::string> code;
    const char* default_code;
    const char* expected;
  };
  // Defaults other than user_free show that the fallback is the caller's own. The code is trimmed
  // but the default is not: "\nchannel_standard " gives channel_standard, while " legacy " comes
  // back with its blanks.
  const std::vector<Case> cases = {
      {"absent", std::nullopt, "channel_pilot", "channel_pilot"},
      {"empty", "", "channel_pilot", "channel_pilot"},
      {"blank", " \t ", "channel_pilot", "channel_pilot"},
      {"known code trimmed", "\nchannel_standard ", "channel_pilot", "channel_standard"},
      {"unknown code", "gold", "channel_pilot", "channel_pilot"},
      {"an unknown default is returned as given", std::nullopt, "legacy", "legacy"},
      {"an unknown code with an unknown default", "gold", " legacy ", " legacy "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(normalize_plan_code(view(c.code), c.default_code), c.expected);
  }
}

TEST(PlansTest, OverridesTextReadsOnlyObjectsAndStoresCanonicalText) {
  struct ParseCase {
    const char* name;
    std::optional<std::string> text;
    const char* expected;
  };
  // The string case holds an object written inside a JSON string; it is not unwrapped and parsed a
  // second time. The last case shows that reading drops the blanks between tokens but leaves b
  // ahead of a.
  const std::vector<ParseCase> parse_cases = {
      {"absent", std::nullopt, "{}"},
      {"empty text", "", "{}"},
      {"array", "[]", "{}"},
      {"null literal", "null", "{}"},
      {"truncated object", "{", "{}"},
      {"not JSON", "max_active_devices=3", "{}"},
      {"string", R"("{\"a\":1}")", "{}"},
      {"number", "42", "{}"},
      {"object nesting past the reader's limit", deep_object(600), "{}"},
      {"object keeps its own key order", R"( {"b":1, "a":"é"} )", R"({"b":1,"a":"é"})"},
  };
  for (const ParseCase& c : parse_cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text_of(parse_entitlement_overrides(view(c.text))), c.expected);
  }

  struct TextCase {
    const char* name;
    std::optional<protocol::JsonObject> overrides;
    std::optional<std::string> expected;
  };
  // Writing sorts keys at each level, whereas reading keeps the text's order, so overrides written
  // in the order b, a are read back from storage as a, b. Array elements keep their places:
  // [true,null] is unchanged.
  const std::vector<TextCase> text_cases = {
      {"absent is stored as NULL", std::nullopt, std::nullopt},
      {"empty object is stored as NULL", protocol::JsonObject(), std::nullopt},
      {"a non-object is stored as NULL", protocol::JsonObject(ordered_json::array({1})),
       std::nullopt},
      {"keys sorted, accented letter unescaped", parse_entitlement_overrides(R"({"b":1,"a":"é"})"),
       R"({"a":"é","b":1})"},
      {"sorted at every level",
       parse_entitlement_overrides(R"({"z":{"y":[true,null],"x":2.5},"m":"多"})"),
       R"({"m":"多","z":{"x":2.5,"y":[true,null]}})"},
  };
  for (const TextCase& c : text_cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(entitlement_overrides_text(c.overrides), c.expected);
  }
}

// An empty `expected` means unlimited when `invalid` is false; when `invalid` is true, `expected`
// is not looked at.
struct QuotaCase {
  const char* name;
  const char* code;
  std::optional<std::string> overrides;
  std::optional<std::int64_t> expected;
  bool invalid = false;
};

// Each case's plan read by `reader`: its value, or the refusal `message`.
void expect_quota_cases(const std::vector<QuotaCase>& cases,
                        std::optional<std::int64_t> (*reader)(const protocol::PlanInfo&),
                        const char* message) {
  for (const QuotaCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<protocol::JsonObject> overrides;
    if (c.overrides) overrides = parse_entitlement_overrides(*c.overrides);
    const protocol::PlanInfo info = plan_info(c.code, overrides);
    if (c.invalid) {
      // A plain try block is used because the message is checked as well as the type. An exception
      // of another type is not caught here, so GoogleTest reports it as a failure.
      try {
        (void)reader(info);
        ADD_FAILURE() << "accepted an unusable quota";
      } catch (const InvalidEntitlementError& error) {
        // The text names the entitlement, so a reader that raised the other quota's message would
        // fail.
        EXPECT_STREQ(error.what(), message);
      }
    } else {
      // Comparing optionals keeps unlimited apart from zero: an empty result does not equal 0.
      EXPECT_EQ(reader(info), c.expected);
    }
  }
}

TEST(PlansTest, RouteQuotaReadsNumbersAndWholeNumberText) {
  // The type of the value decides the rule. The number 2.9 is cut to 2 and -2.9 to -2, but the
  // text "7.5" is refused because text must be a whole number; " +12 " passes as 12. At the upper
  // edge 9223372036854775807 is accepted, and one more is refused both as a number and as text.
  const std::vector<QuotaCase> cases = {
      {"channel pilot default", "channel_pilot", std::nullopt, 1},
      {"user plans allow none", "user_team", std::nullopt, 0},
      {"private deployment is unlimited", "private_deployment", std::nullopt, std::nullopt},
      {"null override is unlimited", "channel_pilot", R"({"max_active_model_routes":null})",
       std::nullopt},
      {"fraction truncated", "channel_pilot", R"({"max_active_model_routes":2.9})", 2},
      {"negative fraction truncated towards zero", "channel_pilot",
       R"({"max_active_model_routes":-2.9})", -2},
      {"whole-number text", "channel_pilot", R"({"max_active_model_routes":"7"})", 7},
      {"whole-number text with blanks and sign", "channel_pilot",
       R"({"max_active_model_routes":" +12 "})", 12},
      {"largest int64", "channel_pilot", R"({"max_active_model_routes":9223372036854775807})",
       INT64_MAX},
      {"word text", "channel_pilot", R"({"max_active_model_routes":"x"})", std::nullopt, true},
      {"empty text", "channel_pilot", R"({"max_active_model_routes":""})", std::nullopt, true},
      {"fraction text", "channel_pilot", R"({"max_active_model_routes":"7.5"})", std::nullopt,
       true},
      {"sign only", "channel_pilot", R"({"max_active_model_routes":"-"})", std::nullopt, true},
      {"two signs", "channel_pilot", R"({"max_active_model_routes":"+-3"})", std::nullopt, true},
      {"text past int64", "channel_pilot", R"({"max_active_model_routes":"9223372036854775808"})",
       std::nullopt, true},
      {"integer past int64", "channel_pilot", R"({"max_active_model_routes":9223372036854775808})",
       std::nullopt, true},
      {"huge float", "channel_pilot", R"({"max_active_model_routes":1e300})", std::nullopt, true},
      {"bool is not a number", "channel_pilot", R"({"max_active_model_routes":true})", std::nullopt,
       true},
      {"list", "channel_pilot", R"({"max_active_model_routes":[5]})", std::nullopt, true},
      {"object", "channel_pilot", R"({"max_active_model_routes":{"n":5}})", std::nullopt, true},
  };
  // The message is written out, not taken from the constant, so a change to its wording is
  // noticed.
  expect_quota_cases(cases, max_active_model_routes, "invalid max_active_model_routes entitlement");

  // A record whose entitlements lack the key altogether (an older answer).
  protocol::PlanInfo bare;
  // Built by hand because plan_info would fill the missing key from the defaults. The free plan's
  // default is 0, yet this record reads as unlimited: the reader looks at the record's
  // entitlements and does not go back to the plan's code.
  bare.code = "user_free";
  // The inner braces are one key and value, a form the JSON library turns into an object and not
  // an array.
  bare.entitlements = protocol::JsonObject(ordered_json{{"connector_download", true}});
  EXPECT_EQ(max_active_model_routes(bare), std::nullopt);
}

TEST(PlansTest, DeviceQuotaReadsLikeTheRouteQuotaWithItsOwnMessage) {
  // A zero quota is returned as 0, neither refused nor read as unlimited, so the caller decides
  // what it means. False is refused and does not count as 0. Channel plans give no limit because
  // the key is missing, while user_free reaches the same result through a null override of its
  // default 1.
  const std::vector<QuotaCase> cases = {
      {"user free default", "user_free", std::nullopt, 1},
      {"user pro default", "user_pro", std::nullopt, 5},
      {"user team default", "user_team", std::nullopt, 10},
      {"channel plans have no device key", "channel_pilot", std::nullopt, std::nullopt},
      {"private deployment has no device key", "private_deployment", std::nullopt, std::nullopt},
      {"null override lifts the limit", "user_free", R"({"max_active_devices":null})",
       std::nullopt},
      {"text override", "user_free", R"({"max_active_devices":" 3 "})", 3},
      {"fraction truncated", "user_free", R"({"max_active_devices":2.9})", 2},
      {"zero passes to the caller", "user_pro", R"({"max_active_devices":0})", 0},
      {"bool is not a number", "user_free", R"({"max_active_devices":false})", std::nullopt, true},
      {"word text", "user_free", R"({"max_active_devices":"many"})", std::nullopt, true},
  };
  expect_quota_cases(cases, max_active_devices, "invalid max_active_devices entitlement");
}

}  // namespace
}  // namespace tessaron::relay::plans
