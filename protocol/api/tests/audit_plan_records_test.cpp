/*
 * Checks how the audit, plan, trust and product records are read from JSON and written back.
 * Request and answer bodies go through a table of cases, each naming a parser and a body and,
 * where the body must be refused, the field and error type expected. The other tests look at what
 * a table of outcomes cannot show: default values, the order of written keys, nulls that stay in
 * the output, and a proof that survives a write and a read. No state is shared between the tests.
 */
#include "protocol/api/audit_plan_records.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "protocol/api/tests/record_test_support.hpp"

namespace tessaron::protocol {
namespace {

using nlohmann::json;
using testing::parse_as;

json verify_answer() {
  // Each inner pair starts with a string, so nlohmann::json builds an object here rather than an
  // array of arrays. The null root is a present key, which is what separates this body from one
  // with the key erased.
  return {
      {"request_id", "req_1"}, {"event_hash", "e"}, {"merkle_root", nullptr}, {"verified", false}};
}

TEST(AuditPlanRecordsTest, BodyRules) {
  json unbatched = verify_answer();
  json no_root = verify_answer();
  // Erasing the key leaves the other three valid, so a missing merkle_root is the one thing left
  // to report.
  no_root.erase("merkle_root");
  // A case of three entries must parse, and one of five must fail on the named field with the
  // named error type. Each refused body holds one fault. For example, force set to 1 sits beside
  // the valid code user_pro, so the integer is refused as bool_type and not taken as true.
  testing::check_body_cases({
      {"verify: request id is required", parse_as<AuditVerifyRequest>, json::object(), "request_id",
       "missing"},
      {"verify answer: merkle root may be null", parse_as<AuditVerifyResponse>, unbatched},
      {"verify answer: merkle root must be present", parse_as<AuditVerifyResponse>, no_root,
       "merkle_root", "missing"},
      {"plan: private deployment without overrides",
       parse_as<PlanUpdateRequest>,
       {{"plan_code", "private_deployment"}}},
      {"plan: channel growth enterprise",
       parse_as<PlanUpdateRequest>,
       {{"plan_code", "channel_growth_enterprise"}}},
      {"plan: a code outside the seven",
       parse_as<PlanUpdateRequest>,
       {{"plan_code", "user_enterprise"}},
       "plan_code",
       "string_pattern_mismatch"},
      {"plan: codes are matched in their own case",
       parse_as<PlanUpdateRequest>,
       {{"plan_code", "User_Pro"}},
       "plan_code",
       "string_pattern_mismatch"},
      {"plan: overrides must be an object",
       parse_as<PlanUpdateRequest>,
       {{"plan_code", "user_pro"}, {"entitlement_overrides", json::array()}},
       "entitlement_overrides",
       "dict_type"},
      {"plan: force must be a boolean",
       parse_as<PlanUpdateRequest>,
       {{"plan_code", "user_pro"}, {"force", 1}},
       "force",
       "bool_type"},
  });
  // The table shows only that this body is accepted. Parsing it again shows that omitted overrides
  // stay unset, distinct from an empty object, and that force is off unless asked for.
  const auto plan = parse_record<PlanUpdateRequest>(json{{"plan_code", "private_deployment"}});
  EXPECT_EQ(plan.entitlement_overrides, std::nullopt);
  EXPECT_FALSE(plan.force);
}

TEST(AuditPlanRecordsTest, ProofAnswerKeepsNullsAndOrder) {
  const std::vector<std::string> proof_keys = {"request_id",
                                               "status",
                                               "security_status",
                                               "event_hash",
                                               "merkle_root",
                                               "merkle_proof",
                                               "merkle_verified",
                                               "model_alias",
                                               "gateway_key_id",
                                               "request_ciphertext_hash",
                                               "encrypted_response_hash",
                                               "client_upstream_hash",
                                               "channel_hash",
                                               "channel_visibility",
                                               "upstream_credential_mode",
                                               "upstream_receipt_status",
                                               "upstream_receipt_hash",
                                               "upstream_receipt_key_id",
                                               "plaintext_boundary",
                                               "stages",
                                               "external_anchor"};
  // A default-constructed record must still write every key, in this order. The order has to be
  // checked on the written form because nlohmann::json sorts its keys, so the object compared
  // below could not show it.
  EXPECT_EQ(testing::written_keys(AuditProofResponse{}), proof_keys);
  const json proof = to_json(AuditProofResponse{});
  EXPECT_TRUE(proof.at("merkle_root").is_null());
  EXPECT_TRUE(proof.at("merkle_proof").is_null());
  // Comparing the whole text pins key order, spacing and the explicit null in one step.
  EXPECT_EQ(record_json_text(AuditVerifyResponse{}),
            R"({"request_id":"","event_hash":"","merkle_root":null,"verified":false})");

  AuditProofResponse batched;
  batched.merkle_root = "abc";
  // Two steps with different sides let the check on index 1 notice a list that was cut short or
  // reversed on the way through text.
  batched.merkle_proof = std::vector<AuditMerkleProofStep>{{"left", "00"}, {"right", "11"}};
  const auto again = parse_record_text<AuditProofResponse>(record_json_text(batched));
  // The ASSERT forms stop the test here, so the optional is not dereferenced while empty and index
  // 1 is not read past the end.
  ASSERT_TRUE(again.merkle_proof.has_value());
  ASSERT_EQ(again.merkle_proof->size(), 2u);
  EXPECT_EQ((*again.merkle_proof)[1].side, "right");
  EXPECT_EQ(again.merkle_root, "abc");
}

TEST(AuditPlanRecordsTest, CataloguesDefaults) {
  // The format is checked twice, on a default-constructed record and then on one parsed from a
  // body without that key, since parsing must keep the default too.
  EXPECT_EQ(PublicTrustStatusResponse{}.format, "tessaron-public-trust-status-v1");
  const auto trust = parse_record<PublicTrustStatusResponse>(json{{"generated_at", 1},
                                                                  {"overall_status", "ok"},
                                                                  {"overall_status_label", "正常"},
                                                                  {"notice", ""},
                                                                  {"services", json::array()}});
  EXPECT_EQ(trust.format, "tessaron-public-trust-status-v1");
  EXPECT_EQ(
      parse_record<PlanUpdateResponse>(
          json{{"subject_type", "account"},
               {"subject_id", "acct_1"},
               {"plan", {{"code", "user_free"}, {"label", "x"}, {"entitlements", json::object()}}},
               {"changed_at", 5}})
          .disabled_route_ids,
      std::vector<std::string>{});
  EXPECT_EQ(
      testing::written_keys(ProductReleaseGateInfo{}),
      (std::vector<std::string>{"gate", "title", "matrix_rows", "evidence", "optional_until"}));
  // These two pin only the number of written keys, 16 and 12. Adding or removing a field means
  // changing the number here.
  EXPECT_EQ(to_json(ProductDeliveryReadinessResponse{}).size(), 16u);
  EXPECT_EQ(to_json(ToolCompatibilityInfo{}).size(), 12u);
}

}  // namespace
}  // namespace tessaron::protocol
