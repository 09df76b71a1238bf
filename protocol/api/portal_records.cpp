/*
 * Builds the field lists of the portal's bodies. A descriptor() call returns a reference to a
 * function-local static, which is built on the first call, once even if several threads arrive
 * together, and shared from then on. The lists pair member pointers with the names used in a body
 * and add the rules on length, allowed values, hiding and absence. Rules shared by several
 * requests come from templates over the record type, and joined() puts such lists together in
 * order. Among the answers only pricing_status is held to fixed values; for the others the filling
 * code alone decides.
 */
#include "protocol/api/portal_records.hpp"

#include "protocol/api/field_rules.hpp"

namespace tessaron::protocol {

using namespace api_rules;

namespace {

// The one list of roles a request may name. A new role is added here and then holds for
// registration, SMS sending, phone sign-in and role switching alike; the profile's role in answers
// isn't checked against it.
std::vector<std::string> portal_roles() { return {"user", "channel"}; }

// The default tool first, as the page lists them.
std::vector<std::string> client_tools() {
  // Converts explicitly, because the string constructor that takes a string_view is explicit.
  std::vector<std::string> tools{std::string(DEFAULT_CLIENT_TOOL)};
  // Appends without looking for duplicates, so the default tool would be listed twice if the known
  // tools named it too.
  tools.insert(tools.end(), KNOWN_CLIENT_TOOLS.begin(), KNOWN_CLIENT_TOOLS.end());
  return tools;
}

// Works for a record with a member called role; for another type the member pointer fails to
// compile. It leaves the field required, and a caller that wants it optional adds has_default()
// itself.
template <typename R>
Field role_field() {
  return field<&R::role>("role").pattern_one_of(portal_roles());
}

// Bounds the length only, from 6 to 32 characters. Both phone requests use it, so a number
// accepted when the code is sent also meets the rule when the code is entered.
template <typename R>
Field phone_field() {
  return field<&R::phone>("phone").length(6, 32);
}

// What a sign-up, phone sign-in or role switch may give the account it
// creates: its name, token policy and optional upstream.
template <typename R>
std::vector<Field> account_setup_fields() {
  // Adds up to eight fields: the display name, three from the token policy, then the four upstream
  // and model fields. They are all marked has_default(), so a client can leave out the whole
  // setup. The order follows the structs, and a record that lacks one of the eight members doesn't
  // compile.
  return joined(joined({field<&R::display_name>("display_name").max_length(120).has_default()},
                       account_policy_fields<R>()),
                {
                    provider_field<R>().has_default(),
                    upstream_base_url_field<R>().has_default(),
                    upstream_api_key_field<R>().has_default(),
                    field<&R::secure_model>("secure_model").max_length(120).has_default(),
                });
}

}  // namespace

// Three fields of its own plus the eight shared ones make eleven, matching the struct's members. A
// member added to the struct has no field until it is listed here or in the shared set.
const RecordDescriptor& PortalRegisterRequest::descriptor() {
  using R = PortalRegisterRequest;
  // The name text isn't tied to the type R, nor are the field names to their members. Renaming a
  // struct or member in C++ therefore leaves these texts as they are, and they have to be changed
  // by hand if they should follow.
  static const RecordDescriptor d = RecordDescriptor::of<R>(
      "PortalRegisterRequest", joined(
                                   {
                                       role_field<R>(),
                                       field<&R::email>("email").length(3, 254),
                                       field<&R::password>("password").length(10, 200).hidden(),
                                   },
                                   account_setup_fields<R>()));
  return d;
}

// The password needs only one character here, against ten at registration. A six-character attempt
// thus passes the record's rules and is left to the credential check, while an empty one is
// stopped. The e-mail has the same bounds in both, and the shortest allowed, three characters,
// just fits a@b.
const RecordDescriptor& PortalLoginRequest::descriptor() {
  using R = PortalLoginRequest;
  static const RecordDescriptor d = RecordDescriptor::of<R>(
      "PortalLoginRequest", {
                                field<&R::email>("email").length(3, 254),
                                field<&R::password>("password").length(1, 200).hidden(),
                            });
  return d;
}

// Only the phone number is required. A body with nothing else keeps the struct's starting values,
// scene "login" and role "user".
const RecordDescriptor& PortalSmsSendRequest::descriptor() {
  using R = PortalSmsSendRequest;
  static const RecordDescriptor d = RecordDescriptor::of<R>(
      "PortalSmsSendRequest",
      {
          phone_field<R>(),
          field<&R::scene>("scene").pattern_one_of({"login", "register"}).has_default(),
          role_field<R>().has_default(),
      });
  return d;
}

// An initialiser alone doesn't make a field optional: expires_in_seconds starts at 0 in the struct
// but lacks has_default(), while ok has both. The dry-run code is a working sign-in code, so it is
// hidden as well as optional.
const RecordDescriptor& PortalSmsSendResponse::descriptor() {
  using R = PortalSmsSendResponse;
  static const RecordDescriptor d = RecordDescriptor::of<R>(
      "PortalSmsSendResponse", {
                                   field<&R::ok>("ok").has_default(),
                                   field<&R::scene>("scene"),
                                   field<&R::expires_in_seconds>("expires_in_seconds"),
                                   field<&R::provider>("provider"),
                                   field<&R::dry_run_code>("dry_run_code").hidden().has_default(),
                               });
  return d;
}

// Four fields of its own and the eight shared ones make twelve. Unlike in registration the role
// may be left out, in which case the struct's "user" stands. The device id is optional too; its
// length of 8 to 160 and its character rule concern a value that is given.
const RecordDescriptor& PortalPhoneLoginRequest::descriptor() {
  using R = PortalPhoneLoginRequest;
  static const RecordDescriptor d = RecordDescriptor::of<R>(
      "PortalPhoneLoginRequest",
      joined(
          {
              phone_field<R>(),
              field<&R::code>("code").length(4, 8),
              role_field<R>().has_default(),
              field<&R::device_id>("device_id").length(8, 160).ascii_chars("._:-").has_default(),
          },
          account_setup_fields<R>()));
  return d;
}

// The role is required here, since a switch without a target has no meaning; the struct has no
// starting value for it either.
const RecordDescriptor& PortalSwitchRoleRequest::descriptor() {
  using R = PortalSwitchRoleRequest;
  static const RecordDescriptor d = RecordDescriptor::of<R>(
      "PortalSwitchRoleRequest", joined({role_field<R>()}, account_setup_fields<R>()));
  return d;
}

// The fields marked has_default() are exactly the struct's optional members. Keep the two in step
// when a member becomes optional or stops being so.
const RecordDescriptor& PortalProfile::descriptor() {
  using R = PortalProfile;
  static const RecordDescriptor d = RecordDescriptor::of<R>(
      "PortalProfile", {
                           field<&R::id>("id"),
                           field<&R::role>("role"),
                           field<&R::email>("email"),
                           field<&R::phone>("phone").has_default(),
                           field<&R::display_name>("display_name").has_default(),
                           field<&R::status>("status"),
                           field<&R::linked_account_id>("linked_account_id").has_default(),
                           field<&R::linked_channel_id>("linked_channel_id").has_default(),
                           field<&R::created_at>("created_at"),
                           field<&R::last_login_at>("last_login_at").has_default(),
                       });
  return d;
}

// The four secret-bearing fields are hidden, newapi_config among them because it can repeat the
// channel key. A new field that holds a token or key needs the same mark. The one-time values may
// be absent, as an ordinary sign-in creates none.
const RecordDescriptor& PortalAuthResponse::descriptor() {
  using R = PortalAuthResponse;
  static const RecordDescriptor d = RecordDescriptor::of<R>(
      "PortalAuthResponse",
      {
          field<&R::session_token>("session_token").hidden(),
          field<&R::expires_at>("expires_at"),
          field<&R::profile>("profile"),
          field<&R::one_time_access_token>("one_time_access_token").hidden().has_default(),
          field<&R::one_time_channel_key>("one_time_channel_key").hidden().has_default(),
          field<&R::newapi_config>("newapi_config").hidden().has_default(),
      });
  return d;
}

// Only authenticated is required, so a visitor without a session gets a valid answer with no
// profile and no expiry.
const RecordDescriptor& PortalMeResponse::descriptor() {
  using R = PortalMeResponse;
  static const RecordDescriptor d = RecordDescriptor::of<R>(
      "PortalMeResponse", {
                              field<&R::authenticated>("authenticated"),
                              field<&R::profile>("profile").has_default(),
                              field<&R::expires_at>("expires_at").has_default(),
                          });
  return d;
}

// The distributor members have names of their own, so the shared upstream field templates can't
// bind to them; the URL limit still comes from the shared constant of 500. The model may be
// absent, but when given it needs at least one character, so empty text isn't a way to ask for the
// default.
const RecordDescriptor& UserDistributionConfigRequest::descriptor() {
  using R = UserDistributionConfigRequest;
  static const RecordDescriptor d = RecordDescriptor::of<R>(
      "UserDistributionConfigRequest",
      {
          field<&R::distributor_base_url>("distributor_base_url").max_length(kUpstreamBaseUrlMax),
          field<&R::distributor_api_key>("distributor_api_key")
              .length(kUpstreamApiKeyMin, kUpstreamApiKeyMax)
              .hidden()
              .has_default(),
          field<&R::model>("model").length(1, 120).has_default(),
          status_field<R>().has_default(),
      });
  return d;
}

// Reports only whether a distributor key is set, never the key, while the base URL is returned as
// text.
const RecordDescriptor& UserDistributionConfigResponse::descriptor() {
  using R = UserDistributionConfigResponse;
  static const RecordDescriptor d = RecordDescriptor::of<R>(
      "UserDistributionConfigResponse",
      {
          field<&R::account_id>("account_id"),
          field<&R::configured>("configured"),
          field<&R::distributor_base_url>("distributor_base_url").has_default(),
          field<&R::distributor_api_key_configured>("distributor_api_key_configured").has_default(),
          field<&R::model>("model").has_default(),
          field<&R::status>("status").has_default(),
          field<&R::updated_at>("updated_at").has_default(),
      });
  return d;
}

// The distribution configuration is the only part that may be missing; the other six are required
// even for a new account with no requests, where the list is simply empty.
const RecordDescriptor& PortalUserWorkspaceResponse::descriptor() {
  using R = PortalUserWorkspaceResponse;
  static const RecordDescriptor d = RecordDescriptor::of<R>(
      "PortalUserWorkspaceResponse",
      {
          field<&R::profile>("profile"),
          field<&R::account>("account"),
          field<&R::recent_requests>("recent_requests"),
          field<&R::plan>("plan"),
          field<&R::entitlements>("entitlements"),
          field<&R::billing>("billing"),
          field<&R::distribution_config>("distribution_config").has_default(),
      });
  return d;
}

// The model has no default, because a request to set the default model must name one. Length 1 to
// 120 rejects empty text.
const RecordDescriptor& PortalUserDefaultModelRequest::descriptor() {
  using R = PortalUserDefaultModelRequest;
  static const RecordDescriptor d = RecordDescriptor::of<R>(
      "PortalUserDefaultModelRequest", {field<&R::model>("model").length(1, 120)});
  return d;
}

const RecordDescriptor& PortalUserDefaultModelResponse::descriptor() {
  using R = PortalUserDefaultModelResponse;
  static const RecordDescriptor d = RecordDescriptor::of<R>(
      "PortalUserDefaultModelResponse", {
                                            field<&R::default_model>("default_model"),
                                            field<&R::availability_status>("availability_status"),
                                            field<&R::recommended>("recommended"),
                                        });
  return d;
}

// The URL and key use the same shared rules as sign-up but without has_default(), so here both are
// required. Eight blanks would meet the key's minimum length of 8, yet they trim to nothing and
// fail its pattern. The model name may have 160 characters, not the 120 allowed for the relay's
// own model names.
const RecordDescriptor& PortalUserByokModelRequest::descriptor() {
  using R = PortalUserByokModelRequest;
  static const RecordDescriptor d = RecordDescriptor::of<R>(
      "PortalUserByokModelRequest",
      {
          provider_field<R>().has_default(),
          upstream_base_url_field<R>(),
          upstream_api_key_field<R>(),
          field<&R::upstream_model>("upstream_model").length(1, 160).ascii_chars("._:/-"),
      });
  return d;
}

// Only configured is required, so an account without its own model can be answered with that flag
// alone. The list for pricing_status has one value, which is also the struct's initialiser; change
// both together.
const RecordDescriptor& PortalUserByokModelResponse::descriptor() {
  using R = PortalUserByokModelResponse;
  static const RecordDescriptor d = RecordDescriptor::of<R>(
      "PortalUserByokModelResponse",
      {
          field<&R::configured>("configured"),
          field<&R::alias>("alias").has_default(),
          field<&R::provider>("provider").has_default(),
          field<&R::upstream_model>("upstream_model").has_default(),
          field<&R::upstream_origin>("upstream_origin").has_default(),
          field<&R::status>("status").has_default(),
          field<&R::key_custody_mode>("key_custody_mode").has_default(),
          field<&R::pricing_status>("pricing_status").one_of({"not_applicable"}).has_default(),
          field<&R::updated_at>("updated_at").has_default(),
      });
  return d;
}

// Twelve fields are required: the time, id, model and status of the call, and the risk, proof,
// security and route texts. The measures, failure details and billing fields may be absent and
// then keep the struct's starting values.
const RecordDescriptor& PortalUserCallItem::descriptor() {
  using R = PortalUserCallItem;
  static const RecordDescriptor d = RecordDescriptor::of<R>(
      "PortalUserCallItem",
      {
          field<&R::requested_at>("requested_at"),
          field<&R::request_id>("request_id"),
          field<&R::client_tool>("client_tool").has_default(),
          field<&R::model>("model"),
          field<&R::status>("status"),
          field<&R::input_tokens>("input_tokens").has_default(),
          field<&R::output_tokens>("output_tokens").has_default(),
          field<&R::cached_tokens>("cached_tokens").has_default(),
          field<&R::total_tokens>("total_tokens").has_default(),
          field<&R::request_ciphertext_bytes>("request_ciphertext_bytes").has_default(),
          field<&R::response_ciphertext_bytes>("response_ciphertext_bytes").has_default(),
          field<&R::token_usage_source>("token_usage_source").has_default(),
          field<&R::message_count>("message_count").has_default(),
          field<&R::content_chars>("content_chars").has_default(),
          field<&R::max_message_chars>("max_message_chars").has_default(),
          field<&R::estimated_prompt_tokens>("estimated_prompt_tokens").has_default(),
          field<&R::prompt_token_delta>("prompt_token_delta").has_default(),
          field<&R::context_risk>("context_risk"),
          field<&R::context_risk_label>("context_risk_label"),
          field<&R::context_explanation>("context_explanation"),
          field<&R::latency_ms>("latency_ms").has_default(),
          field<&R::native_streaming>("native_streaming").has_default(),
          field<&R::streaming_requested>("streaming_requested").has_default(),
          field<&R::response_format>("response_format").has_default(),
          field<&R::encrypted_response_hash>("encrypted_response_hash").has_default(),
          field<&R::failure_code>("failure_code").has_default(),
          field<&R::failure_stage>("failure_stage").has_default(),
          field<&R::failure_status_code>("failure_status_code").has_default(),
          field<&R::failure_message>("failure_message").has_default(),
          field<&R::proof_status>("proof_status"),
          field<&R::proof_status_label>("proof_status_label"),
          field<&R::security_status>("security_status"),
          field<&R::security_status_label>("security_status_label"),
          field<&R::distribution_route_summary>("distribution_route_summary"),
          field<&R::billing_status>("billing_status").has_default(),
          field<&R::billing_status_label>("billing_status_label").has_default(),
          field<&R::cost_micros>("cost_micros").has_default(),
          field<&R::billing_currency>("billing_currency").has_default(),
          field<&R::price_version_id>("price_version_id").has_default(),
      });
  return d;
}

// The paging values and items are required, while the five token and byte sums may be absent. They
// are declared apart from the items and nothing here checks that they agree.
const RecordDescriptor& PortalUserCallsResponse::descriptor() {
  using R = PortalUserCallsResponse;
  static const RecordDescriptor d = RecordDescriptor::of<R>(
      "PortalUserCallsResponse",
      {
          field<&R::total>("total"),
          field<&R::limit>("limit"),
          field<&R::offset>("offset"),
          field<&R::input_tokens>("input_tokens").has_default(),
          field<&R::output_tokens>("output_tokens").has_default(),
          field<&R::cached_tokens>("cached_tokens").has_default(),
          field<&R::request_ciphertext_bytes>("request_ciphertext_bytes").has_default(),
          field<&R::response_ciphertext_bytes>("response_ciphertext_bytes").has_default(),
          field<&R::items>("items"),
      });
  return d;
}

// Both values come from closed lists, so a new event type has to be added here before a client can
// report it. The tool list is computed once, when the static is built.
const RecordDescriptor& PortalActivationEventRequest::descriptor() {
  using R = PortalActivationEventRequest;
  static const RecordDescriptor d = RecordDescriptor::of<R>(
      "PortalActivationEventRequest",
      {
          field<&R::event_type>("event_type").one_of({"tool_config_copied"}),
          field<&R::tool>("tool").one_of(client_tools()),
      });
  return d;
}

}  // namespace tessaron::protocol
