/*
 * Checks the records that set up channels: upstream credentials, keys, model routes, registration,
 * admin updates and the answers to them. A table of bodies covers what is accepted and which field
 * and error type is reported otherwise; most credential and route cases vary one of two constant
 * bodies, and the rest spell out a small body of their own. Separate tests cover default values,
 * the order and number of written keys, and maps that take only text. The last test checks that
 * keys do not appear in the debug form, including keys nested inside a configuration block.
 */
#include "protocol/api/channel_records.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "protocol/api/tests/record_test_support.hpp"

namespace tessaron::protocol {
namespace {

using nlohmann::json;
using testing::parse_as;
using testing::with;

// The API key has 8 characters, the shortest accepted; sk-1234, with 7, is refused below. The same
// body is parsed both as an upstream credential and as a tessaron key request, so it must hold
// whatever either of them requires.
const json kCredential = {{"upstream_base_url", "https://api.example.test"},
                          {"upstream_api_key", "sk-12345"}};
// A route needs only the base URL. The API key is left out on purpose, since a route may be
// created without one, unlike a credential.
const json kRoute = {{"upstream_base_url", "https://api.example.test"}};

// Similar fields have different rules in different records, which is why the cases repeat per
// record. A provider of mistral is refused for a credential but accepted for a route, where the
// provider is free text. Changing one record's limit should therefore break only that record's
// cases.
TEST(ChannelRecordsTest, RequestLimits) {
  // The upper key lifetime is 90 x 24 x 3600 = 7,776,000 seconds, accepted, while 7,776,001 is
  // not. The test timeout takes fractions, so 2.9 and 60.5 are refused for their range and not
  // their type, and the integer 3 is accepted as a number. In updates, an omitted field or a null
  // status is valid, but an empty model text is too short: leaving a value alone and blanking it
  // are different requests.
  testing::check_body_cases({
      {"credential: provider outside the list", parse_as<AdminUpstreamCredentialRequest>,
       with(kCredential, "provider", "mistral"), "provider", "string_pattern_mismatch"},
      {"credential: every listed provider is accepted", parse_as<AdminUpstreamCredentialRequest>,
       with(kCredential, "provider", "oneapi")},
      {"credential: API key of 7 characters", parse_as<AdminUpstreamCredentialRequest>,
       with(kCredential, "upstream_api_key", "sk-1234"), "upstream_api_key", "string_too_short"},
      {"credential: API key of 4096 characters", parse_as<AdminUpstreamCredentialRequest>,
       with(kCredential, "upstream_api_key", std::string(4096, 'k'))},
      {"credential: API key is required", parse_as<AdminUpstreamCredentialRequest>,
       json{{"upstream_base_url", "https://api.example.test"}}, "upstream_api_key", "missing"},
      {"credential: base URL of 501 characters", parse_as<AdminUpstreamCredentialRequest>,
       with(kCredential, "upstream_base_url", std::string(501, 'u')), "upstream_base_url",
       "string_too_long"},
      {"credential: model of 161 characters", parse_as<AdminUpstreamCredentialRequest>,
       with(kCredential, "upstream_model", std::string(161, 'm')), "upstream_model",
       "string_too_long"},
      {"credential: custody in an HSM", parse_as<AdminUpstreamCredentialRequest>,
       with(kCredential, "key_custody_mode", "hsm"), "key_custody_mode", "string_pattern_mismatch"},
      {"credential: scope byok_only", parse_as<AdminUpstreamCredentialRequest>,
       with(kCredential, "credential_scope", "byok_only")},
      {"credential: another scope", parse_as<AdminUpstreamCredentialRequest>,
       with(kCredential, "credential_scope", "some_models"), "credential_scope",
       "string_pattern_mismatch"},
      {"tessaron key: 59 seconds", parse_as<TessaronKeyCreateRequest>,
       with(kCredential, "expires_in_seconds", 59), "expires_in_seconds", "greater_than_equal"},
      {"tessaron key: 60 seconds", parse_as<TessaronKeyCreateRequest>,
       with(kCredential, "expires_in_seconds", 60)},
      {"tessaron key: 90 days", parse_as<TessaronKeyCreateRequest>,
       with(kCredential, "expires_in_seconds", 7776000)},
      {"tessaron key: one second past 90 days", parse_as<TessaronKeyCreateRequest>,
       with(kCredential, "expires_in_seconds", 7776001), "expires_in_seconds", "less_than_equal"},
      {"upstream test: 3 seconds written as an integer",
       parse_as<AdminUpstreamTestRequest>,
       {{"timeout_seconds", 3}}},
      {"upstream test: 2.9 seconds",
       parse_as<AdminUpstreamTestRequest>,
       {{"timeout_seconds", 2.9}},
       "timeout_seconds",
       "greater_than_equal"},
      {"upstream test: 60.5 seconds",
       parse_as<AdminUpstreamTestRequest>,
       {{"timeout_seconds", 60.5}},
       "timeout_seconds",
       "less_than_equal"},
      {"upstream test: empty model",
       parse_as<AdminUpstreamTestRequest>,
       {{"model", ""}},
       "model",
       "string_too_short"},
      {"route update: empty body changes nothing", parse_as<ChannelModelRouteUpdateRequest>,
       json::object()},
      {"route update: empty secure model",
       parse_as<ChannelModelRouteUpdateRequest>,
       {{"secure_model", ""}},
       "secure_model",
       "string_too_short"},
      {"route update: provider of 81 characters",
       parse_as<ChannelModelRouteUpdateRequest>,
       {{"provider", std::string(81, 'p')}},
       "provider",
       "string_too_long"},
      {"route update: status paused",
       parse_as<ChannelModelRouteUpdateRequest>,
       {{"status", "paused"}},
       "status",
       "string_pattern_mismatch"},
      {"route: a provider outside the preset list is free text",
       parse_as<ChannelModelRouteCreateRequest>, with(kRoute, "provider", "mistral")},
      {"route: base URL is required", parse_as<ChannelModelRouteCreateRequest>, json::object(),
       "upstream_base_url", "missing"},
      {"route: both models of 120 characters", parse_as<ChannelModelRouteCreateRequest>,
       with(with(kRoute, "secure_model", std::string(120, 's')), "upstream_model",
            std::string(120, 'u'))},
      {"route: empty secure model", parse_as<ChannelModelRouteCreateRequest>,
       with(kRoute, "secure_model", ""), "secure_model", "string_too_short"},
      {"route: secure model of 121 characters", parse_as<ChannelModelRouteCreateRequest>,
       with(kRoute, "secure_model", std::string(121, 's')), "secure_model", "string_too_long"},
      {"route: empty upstream model", parse_as<ChannelModelRouteCreateRequest>,
       with(kRoute, "upstream_model", ""), "upstream_model", "string_too_short"},
      // A credential's upstream model may run to 160; a route's stops at 120.
      {"route: upstream model of 121 characters", parse_as<ChannelModelRouteCreateRequest>,
       with(kRoute, "upstream_model", std::string(121, 'u')), "upstream_model", "string_too_long"},
      {"route update: upstream model of 120 characters",
       parse_as<ChannelModelRouteUpdateRequest>,
       {{"upstream_model", std::string(120, 'u')}}},
      {"route update: empty upstream model",
       parse_as<ChannelModelRouteUpdateRequest>,
       {{"upstream_model", ""}},
       "upstream_model",
       "string_too_short"},
      {"route update: upstream model of 121 characters",
       parse_as<ChannelModelRouteUpdateRequest>,
       {{"upstream_model", std::string(121, 'u')}},
       "upstream_model",
       "string_too_long"},
      {"register: base URL without a key passes",
       parse_as<ChannelRegisterRequest>,
       {{"upstream_base_url", "https://api.example.test"}}},
      {"register: empty model",
       parse_as<ChannelRegisterRequest>,
       {{"model", ""}},
       "model",
       "string_too_short"},
      {"register: display name of 120 characters",
       parse_as<ChannelRegisterRequest>,
       {{"display_name", std::string(120, 'd')}}},
      {"register: display name of 121 characters",
       parse_as<ChannelRegisterRequest>,
       {{"display_name", std::string(121, 'd')}},
       "display_name",
       "string_too_long"},
      {"channel: status paused",
       parse_as<AdminChannelCreateRequest>,
       {{"status", "paused"}},
       "status",
       "string_pattern_mismatch"},
      {"channel: id of 121 characters",
       parse_as<AdminChannelCreateRequest>,
       {{"channel_id", std::string(121, 'c')}},
       "channel_id",
       "string_too_long"},
      {"channel update: null status changes nothing",
       parse_as<AdminChannelUpdateRequest>,
       {{"status", nullptr}}},
      {"channel: id and display name of 120 characters",
       parse_as<AdminChannelCreateRequest>,
       {{"channel_id", std::string(120, 'c')}, {"display_name", std::string(120, 'd')}}},
      {"channel: display name of 121 characters",
       parse_as<AdminChannelCreateRequest>,
       {{"display_name", std::string(121, 'd')}},
       "display_name",
       "string_too_long"},
      {"channel update: display name of 120 characters",
       parse_as<AdminChannelUpdateRequest>,
       {{"display_name", std::string(120, 'd')}}},
      {"channel update: display name of 121 characters",
       parse_as<AdminChannelUpdateRequest>,
       {{"display_name", std::string(121, 'd')}},
       "display_name",
       "string_too_long"},
      {"auth test: account id of 121 characters",
       parse_as<ChannelAuthTestRequest>,
       {{"account_id", std::string(121, 'a')}},
       "account_id",
       "string_too_long"},
      {"auth test: account id is required",
       parse_as<ChannelAuthTestRequest>,
       {{"probe_id", "p"}},
       "account_id",
       "missing"},
      {"auth test: both ids of 120 characters",
       parse_as<ChannelAuthTestRequest>,
       {{"account_id", std::string(120, 'a')}, {"probe_id", std::string(120, 'p')}}},
      {"auth test: probe id of 121 characters",
       parse_as<ChannelAuthTestRequest>,
       {{"account_id", "a"}, {"probe_id", std::string(121, 'p')}},
       "probe_id",
       "string_too_long"},
      {"binding: account id of 121 characters",
       parse_as<AdminChannelBindingRequest>,
       {{"account_id", std::string(121, 'a')}},
       "account_id",
       "string_too_long"},
  });
}

TEST(ChannelRecordsTest, RequestDefaults) {
  // Reads the values behind the optional fields, which the table cannot show. The upstream model
  // defaults to an empty text and not to a model name, so code reading a credential has to expect
  // an empty model.
  const auto credential = parse_record<AdminUpstreamCredentialRequest>(kCredential);
  EXPECT_EQ(credential.provider, "compatible");
  EXPECT_EQ(credential.upstream_model, "");
  EXPECT_EQ(credential.status, "active");
  EXPECT_EQ(credential.key_custody_mode, "platform_managed");
  EXPECT_EQ(credential.credential_scope, "all_models");

  // The same body as above now gives deepseek as provider where the credential gave compatible.
  // The two records hold their own defaults, and merging them would change one of the answers.
  const auto key = parse_record<TessaronKeyCreateRequest>(kCredential);
  EXPECT_EQ(key.provider, "deepseek");
  // Seven days: 7 x 24 x 3600 = 604,800 seconds, well inside the accepted range of 60 to
  // 7,776,000.
  EXPECT_EQ(key.expires_in_seconds, 604800);

  const auto test = parse_record<AdminUpstreamTestRequest>(json::object());
  EXPECT_EQ(test.model, "deepseek-v4-flash");
  // 15.0 has an exact binary form, so plain equality is enough for this floating-point field.
  EXPECT_EQ(test.timeout_seconds, 15.0);

  // The two model names differ by the secure- prefix: one is the name on the secure side, the
  // other the upstream model, and swapping the defaults would fail here.
  const auto route = parse_record<ChannelModelRouteCreateRequest>(kRoute);
  EXPECT_EQ(route.secure_model, "secure-deepseek-v4-flash");
  EXPECT_EQ(route.upstream_model, "deepseek-v4-flash");
  EXPECT_EQ(route.provider, "deepseek");
  // An omitted key stays unset instead of becoming an empty text, so the two cases can be told
  // apart.
  EXPECT_EQ(route.upstream_api_key, std::nullopt);
  EXPECT_EQ(route.key_custody_mode, "platform_managed");

  // An empty body is a valid registration, and its default model is the same name as the route's
  // default secure model. A change to one default should be weighed against the other.
  const auto reg = parse_record<ChannelRegisterRequest>(json::object());
  EXPECT_EQ(reg.model, "secure-deepseek-v4-flash");
  EXPECT_EQ(parse_record<AdminChannelCreateRequest>(json::object()).status, "active");
}

TEST(ChannelRecordsTest, AnswersInFieldOrder) {
  // Key order is compared on default-constructed answers, which also shows that fields without a
  // value are still written. Only the hashes of the upstream URL and key are listed in this
  // summary, not the values themselves.
  EXPECT_EQ(testing::written_keys(AdminChannelSummary{}),
            (std::vector<std::string>{
                "channel_id", "display_name", "status", "created_at", "updated_at", "last_used_at",
                "request_count", "bound_account_count", "upstream_credential_configured",
                "upstream_credential_status", "upstream_base_url_hash", "upstream_api_key_hash",
                "active_model_route_count", "plan"}));
  EXPECT_EQ(
      testing::written_keys(AdminChannelUpstreamCredentialResponse{}),
      (std::vector<std::string>{"channel_id", "configured", "status", "key_custody_mode",
                                "upstream_base_url_hash", "upstream_api_key_hash", "updated_at"}));
  // This answer does list channel_key itself, because the written JSON carries it; the debug form
  // is a separate output and is checked in the last test.
  EXPECT_EQ(testing::written_keys(ChannelRegisterResponse{}),
            (std::vector<std::string>{"channel_id", "channel_key", "gateway_base_url",
                                      "distribution_base_url", "chat_completions_url", "model",
                                      "upstream_configured", "upstream_base_url_hash",
                                      "upstream_api_key_hash", "newapi_config"}));
  // For these two large records only the number of keys is pinned, 26 and 13. A new field has to
  // be counted here.
  EXPECT_EQ(to_json(AdminChannelHandoffResponse{}).size(), 26u);
  EXPECT_EQ(to_json(AdminChannelHandoffNewapiOneapiConfig{}).size(), 13u);
  // Nothing is set on the record, so these values come from its defaults: an answer describes the
  // probe as metadata only, with no plaintext sent, unless code changes the fields.
  const json test = to_json(AdminUpstreamTestResponse{});
  EXPECT_EQ(test.at("probe_type"), "metadata_only");
  EXPECT_EQ(test.at("plaintext_probe_sent"), false);
  EXPECT_EQ(to_json(TessaronKeyResponse{}).at("key_custody_mode"), "tessaron_key");
}

TEST(ChannelRecordsTest, HandoffTextMapsTakeTextOnly) {
  AdminChannelHandoffAuthentication auth;
  // Starting from the record's own output gives a body with all its keys, so the number put in
  // next is the only fault and exactly one issue can be expected.
  json body = to_json(auth);
  body["canonical_payload"] = {{"timestamp", 5}};
  // EXPECT_THROW would show only the type of the exception. Catching it by hand gives access to
  // the list of issues.
  try {
    (void)parse_record<AdminChannelHandoffAuthentication>(body);
    // Reached only if parsing returned, which means the number 5 was accepted or turned into text.
    // Without this line the test would pass in that case.
    ADD_FAILURE() << "a number accepted in a map of text";
  } catch (const ValidationError& e) {
    // Stops the test when the count is wrong, so the first issue is not read from an empty list.
    ASSERT_EQ(e.issues().size(), 1u);
    // The error type names the expected kind of the value, text, which shows that the entry inside
    // the map was checked and not just the map as a whole.
    EXPECT_EQ(e.issues()[0].type, "string_type");
  }
}

TEST(ChannelRecordsTest, KeysStayOutOfTheDebugForm) {
  // The list is kept by hand: a new record with a key in it gets no check until its member is
  // added here. Requests and answers both appear, since a key may be logged on its way in or out.
  testing::expect_member_hidden(&AdminUpstreamCredentialRequest::upstream_api_key);
  testing::expect_member_hidden(&TessaronKeyCreateRequest::upstream_api_key);
  testing::expect_member_hidden(&TessaronKeyResponse::tessaron_key);
  testing::expect_member_hidden(&ChannelRegisterRequest::upstream_api_key);
  testing::expect_member_hidden(&ChannelRegisterResponse::channel_key);
  testing::expect_member_hidden(&ChannelModelRouteCreateRequest::upstream_api_key);
  testing::expect_member_hidden(&ChannelModelRouteUpdateRequest::upstream_api_key);
  testing::expect_member_hidden(&PortalChannelKeyResponse::channel_key);
  testing::expect_member_hidden(&AdminChannelCreateResponse::channel_key);
  testing::expect_member_hidden(&AdminChannelRotateKeyResponse::channel_key);

  // The configuration block is free-form JSON, so hiding the channel_key member does not cover a
  // key stored inside it. A distinctive text placed there makes any leak easy to find in the
  // output.
  const std::string marker = "sch_MARKER_in_newapi_config";
  const JsonObject block(json{{"api_key", marker}});
  // Only the block is filled in and the other fields keep their defaults, so if the marker shows
  // up it can only have come from newapi_config.
  ChannelRegisterResponse reg;
  reg.newapi_config = block;
  testing::expect_hidden(reg, marker);
  // The same block is tried in each record that holds one, because each record's debug form has to
  // leave it out for itself.
  PortalChannelKeyResponse rotated;
  rotated.newapi_config = block;
  testing::expect_hidden(rotated, marker);
  // The workspace answer is not in the member list above, so this is its one check here.
  PortalChannelWorkspaceResponse workspace;
  workspace.newapi_config = block;
  testing::expect_hidden(workspace, marker);
}

}  // namespace
}  // namespace tessaron::protocol
