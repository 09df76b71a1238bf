/*
 * Ties the members of the channel, upstream credential, model route and handoff records to their
 * text names and to the rules on their values. Each `descriptor()` builds one function-local
 * static on its first call and returns the same object from then on, so no set-up call is needed
 * and the order of calls does not matter. Small templates supply the fields that several records
 * share, and `joined` puts them together with a record's own fields. Request records carry the
 * limits on length, range and allowed values, while answer records mostly list plain fields and
 * mark the ones that hold keys as hidden.
 */
#include "protocol/api/channel_records.hpp"

#include "protocol/api/field_rules.hpp"

namespace tessaron::protocol {

using namespace api_rules;

namespace {

// The three requests that accept a custody mode take their field from here: the upstream
// credential body and the create and update bodies of a model route. The template compiles for a
// record only if it has a member called `key_custody_mode`. The has_default mark is left to the
// caller, since it belongs to the record and not to the rule.
template <typename R>
Field key_custody_field() {
  // The allowed modes come from the shared constant, so a change there reaches all three requests
  // at once. Answer records list `key_custody_mode` as a plain field without this pattern, so the
  // rule covers what comes in, not what is reported back.
  return field<&R::key_custody_mode>("key_custody_mode")
      .pattern_one_of(values(KEY_CUSTODY_MODE_PATTERN));
}

// What an answer may say about a stored upstream credential: never the
// URL or key themselves, only their hashes.
template <typename R>
std::vector<Field> credential_state_fields() {
  // Both credential answers, the account's and the channel's, get these six fields and put their
  // own id in front. `configured` is the one field without a has_default mark, so it has to be
  // filled in even when no credential is stored; the other five can stay at their defaults in that
  // case. A field added here appears in both answers and needs a matching member in both structs.
  return {
      field<&R::configured>("configured"),
      field<&R::status>("status").has_default(),
      field<&R::key_custody_mode>("key_custody_mode").has_default(),
      field<&R::upstream_base_url_hash>("upstream_base_url_hash").has_default(),
      field<&R::upstream_api_key_hash>("upstream_api_key_hash").has_default(),
      field<&R::updated_at>("updated_at").has_default(),
  };
}

// Shared by the four answers that hand out a channel key: registration, portal key, operator
// create and key rotation. Keeping the pair in one place means none of them can list the key and
// miss the hidden mark.
template <typename R>
std::vector<Field> channel_key_fields() {
  // Only the key is marked hidden; the id beside it stays an ordinary field. A new answer that
  // carries a channel key should start from this list instead of spelling out the two fields
  // again.
  return {
      field<&R::channel_id>("channel_id"),
      field<&R::channel_key>("channel_key").hidden(),
  };
}

}  // namespace

// `account_id` is the one field here without a default. Both ids are capped at 120, the same cap
// that the operator's channel create and binding requests put on their ids, so an id accepted
// there also fits here.
const RecordDescriptor& ChannelAuthTestRequest::descriptor() {
  using R = ChannelAuthTestRequest;
  // C++ runs this initialiser once, on the first call, even if several threads arrive together;
  // the others wait until it is done. If building the descriptor throws, the static stays unbuilt
  // and the next call tries again. The compiler checks each member pointer, but not the text
  // beside it: a misspelled name or a record title copied from a neighbour still compiles.
  static const RecordDescriptor d = RecordDescriptor::of<R>(
      "ChannelAuthTestRequest", {
                                    field<&R::account_id>("account_id").max_length(120),
                                    field<&R::probe_id>("probe_id").max_length(120).has_default(),
                                });
  // The reference stays valid until static objects are destroyed at program exit, so callers may
  // keep it and need not copy the descriptor. The same holds for every `descriptor()` below.
  return d;
}

// `probe_id` has a default here as it does in the request, so a test sent without one can be
// answered without inventing a value. The remaining fields carry no default and must be set by
// whoever builds the answer.
const RecordDescriptor& ChannelAuthTestResponse::descriptor() {
  using R = ChannelAuthTestResponse;
  static const RecordDescriptor d = RecordDescriptor::of<R>(
      "ChannelAuthTestResponse", {
                                     field<&R::ok>("ok"),
                                     field<&R::channel_id>("channel_id"),
                                     field<&R::account_id>("account_id"),
                                     field<&R::probe_id>("probe_id").has_default(),
                                     field<&R::authenticated_at>("authenticated_at"),
                                     field<&R::signature_scheme>("signature_scheme"),
                                     field<&R::nonce_accepted>("nonce_accepted"),
                                     field<&R::channel_visibility>("channel_visibility"),
                                 });
  return d;
}

// The upstream URL and key are the two fields without defaults, so a credential cannot be
// described by its provider or model alone. Both arrive here in full, while the matching answer
// lists only their hashes.
const RecordDescriptor& AdminUpstreamCredentialRequest::descriptor() {
  using R = AdminUpstreamCredentialRequest;
  // `upstream_model` may be up to 160 long here, but the model route requests stop at 120: a name
  // of 150 fits this body and not a route. The two scope values are written out in place, unlike
  // the custody modes, so a further scope has to be added to this list.
  static const RecordDescriptor d = RecordDescriptor::of<R>(
      "AdminUpstreamCredentialRequest",
      {
          provider_field<R>().has_default(),
          upstream_base_url_field<R>(),
          upstream_api_key_field<R>(),
          field<&R::upstream_model>("upstream_model").max_length(160).has_default(),
          status_field<R>().has_default(),
          key_custody_field<R>().has_default(),
          field<&R::credential_scope>("credential_scope")
              .pattern_one_of({"all_models", "byok_only"})
              .has_default(),
      });
  return d;
}

// The account's id goes in front of the six shared state fields, which makes seven in all. The
// channel's version of this answer differs only in the id it leads with.
const RecordDescriptor& AdminUpstreamCredentialResponse::descriptor() {
  using R = AdminUpstreamCredentialResponse;
  static const RecordDescriptor d = RecordDescriptor::of<R>(
      "AdminUpstreamCredentialResponse",
      joined({field<&R::account_id>("account_id")}, credential_state_fields<R>()));
  return d;
}

// The caller gives a lifetime in seconds, whereas the answer reports `issued_at` and `expires_at`.
// There is no custody field in this body, although the answer does name a custody mode, so the
// mode is not something the caller picks through this request.
const RecordDescriptor& TessaronKeyCreateRequest::descriptor() {
  using R = TessaronKeyCreateRequest;
  // The lifetime runs from one minute to 90 days, as 90 * 86400 = 7776000. Thirty days, 2592000,
  // fits; 30 seconds does not.
  static const RecordDescriptor d = RecordDescriptor::of<R>(
      "TessaronKeyCreateRequest",
      {
          upstream_base_url_field<R>(),
          upstream_api_key_field<R>(),
          provider_field<R>().has_default(),
          field<&R::expires_in_seconds>("expires_in_seconds").range(60, 7776000).has_default(),
      });
  return d;
}

// The issued key is marked hidden, and the upstream URL and key come back only as hashes. Those
// hashes have no defaults here, unlike in the credential and route answers, because the create
// request cannot leave out the URL or the key they are made from.
const RecordDescriptor& TessaronKeyResponse::descriptor() {
  using R = TessaronKeyResponse;
  static const RecordDescriptor d = RecordDescriptor::of<R>(
      "TessaronKeyResponse", {
                                 field<&R::channel_id>("channel_id"),
                                 field<&R::tessaron_key>("tessaron_key").hidden(),
                                 field<&R::key_custody_mode>("key_custody_mode").has_default(),
                                 field<&R::provider>("provider"),
                                 field<&R::upstream_base_url_hash>("upstream_base_url_hash"),
                                 field<&R::upstream_api_key_hash>("upstream_api_key_hash"),
                                 field<&R::issued_at>("issued_at"),
                                 field<&R::expires_at>("expires_at"),
                             });
  return d;
}

// Both fields have defaults, so an empty body is enough to start a test. A model that is given
// must have at least one character; the lower bound of 1 is what separates this rule from a plain
// `max_length(120)`.
const RecordDescriptor& AdminUpstreamTestRequest::descriptor() {
  using R = AdminUpstreamTestRequest;
  // The timeout bounds are floating-point literals, unlike the whole seconds of a key lifetime. A
  // value of 2.5 falls below the range and 61 above it.
  static const RecordDescriptor d = RecordDescriptor::of<R>(
      "AdminUpstreamTestRequest",
      {
          field<&R::model>("model").length(1, 120).has_default(),
          field<&R::timeout_seconds>("timeout_seconds").range(3.0, 60.0).has_default(),
      });
  return d;
}

// Both `channel_id` and `account_id` have defaults, so the answer can describe a test that
// concerns just one of them. `status`, `latency_ms` and `tested_at` have none and must be set for
// a failed test as well, while `error_code` and `note` can be left alone when there is nothing to
// tell.
const RecordDescriptor& AdminUpstreamTestResponse::descriptor() {
  using R = AdminUpstreamTestResponse;
  static const RecordDescriptor d = RecordDescriptor::of<R>(
      "AdminUpstreamTestResponse",
      {
          field<&R::ok>("ok"),
          field<&R::channel_id>("channel_id").has_default(),
          field<&R::account_id>("account_id").has_default(),
          field<&R::provider>("provider"),
          field<&R::model>("model"),
          field<&R::status>("status"),
          field<&R::probe_type>("probe_type").has_default(),
          field<&R::plaintext_probe_sent>("plaintext_probe_sent").has_default(),
          field<&R::upstream_base_url_hash>("upstream_base_url_hash").has_default(),
          field<&R::upstream_api_key_hash>("upstream_api_key_hash").has_default(),
          field<&R::latency_ms>("latency_ms"),
          field<&R::error_code>("error_code").has_default(),
          field<&R::note>("note").has_default(),
          field<&R::tested_at>("tested_at"),
      });
  return d;
}

// No field is compulsory, not even the id. The answer lists `channel_id` without a default, so the
// code that creates the channel must settle on an id when the body brings none.
const RecordDescriptor& AdminChannelCreateRequest::descriptor() {
  using R = AdminChannelCreateRequest;
  static const RecordDescriptor d = RecordDescriptor::of<R>(
      "AdminChannelCreateRequest",
      {
          field<&R::channel_id>("channel_id").max_length(120).has_default(),
          field<&R::display_name>("display_name").max_length(120).has_default(),
          status_field<R>().has_default(),
      });
  return d;
}

// The upstream URL and key use the same shared rules as in the credential request but gain
// defaults here, so a channel can be registered before its upstream is known. The answer's
// `upstream_configured` tells the two cases apart.
const RecordDescriptor& ChannelRegisterRequest::descriptor() {
  using R = ChannelRegisterRequest;
  static const RecordDescriptor d = RecordDescriptor::of<R>(
      "ChannelRegisterRequest",
      {
          field<&R::display_name>("display_name").max_length(120).has_default(),
          upstream_base_url_field<R>().has_default(),
          upstream_api_key_field<R>().has_default(),
          field<&R::model>("model").length(1, 120).has_default(),
      });
  return d;
}

// Two shared key fields and eight of its own make ten. The upstream hashes have defaults because
// registration may happen without an upstream. `newapi_config` is marked hidden just like the
// channel key, and it carries that mark in the two portal answers below too.
const RecordDescriptor& ChannelRegisterResponse::descriptor() {
  using R = ChannelRegisterResponse;
  static const RecordDescriptor d = RecordDescriptor::of<R>(
      "ChannelRegisterResponse",
      joined(channel_key_fields<R>(),
             {
                 field<&R::gateway_base_url>("gateway_base_url"),
                 field<&R::distribution_base_url>("distribution_base_url"),
                 field<&R::chat_completions_url>("chat_completions_url"),
                 field<&R::model>("model"),
                 field<&R::upstream_configured>("upstream_configured"),
                 field<&R::upstream_base_url_hash>("upstream_base_url_hash").has_default(),
                 field<&R::upstream_api_key_hash>("upstream_api_key_hash").has_default(),
                 field<&R::newapi_config>("newapi_config").hidden(),
             }));
  return d;
}

// The upstream URL is the one field without a default; the key may be left out. There is no
// channel id among the fields, so the handler has to learn which channel the route belongs to from
// somewhere other than this body.
const RecordDescriptor& ChannelModelRouteCreateRequest::descriptor() {
  using R = ChannelModelRouteCreateRequest;
  // `provider` has its own rule of 1 to 80 here and in the update request, where the credential
  // and key requests use the shared `provider_field`. A change to that shared rule therefore does
  // not reach model routes.
  static const RecordDescriptor d = RecordDescriptor::of<R>(
      "ChannelModelRouteCreateRequest",
      {
          field<&R::secure_model>("secure_model").length(1, 120).has_default(),
          field<&R::upstream_model>("upstream_model").length(1, 120).has_default(),
          field<&R::provider>("provider").length(1, 80).has_default(),
          upstream_base_url_field<R>(),
          upstream_api_key_field<R>().has_default(),
          key_custody_field<R>().has_default(),
          status_field<R>().has_default(),
      });
  return d;
}

// Lists the same seven fields as the create request; the difference is that the upstream URL has a
// default too, so a body with just a new `status` fits. Limits changed in one of the two requests
// need the same change in the other, or a route could be created with a value that an update
// refuses.
const RecordDescriptor& ChannelModelRouteUpdateRequest::descriptor() {
  using R = ChannelModelRouteUpdateRequest;
  static const RecordDescriptor d = RecordDescriptor::of<R>(
      "ChannelModelRouteUpdateRequest",
      {
          field<&R::secure_model>("secure_model").length(1, 120).has_default(),
          field<&R::upstream_model>("upstream_model").length(1, 120).has_default(),
          field<&R::provider>("provider").length(1, 80).has_default(),
          upstream_base_url_field<R>().has_default(),
          upstream_api_key_field<R>().has_default(),
          key_custody_field<R>().has_default(),
          status_field<R>().has_default(),
      });
  return d;
}

// A route is reported with hashes in place of the upstream URL and key that the requests take in.
// `upstream_configured` has no default and must be stated, while the hashes can stay unset for a
// route that has no such value.
const RecordDescriptor& ChannelModelRouteItem::descriptor() {
  using R = ChannelModelRouteItem;
  static const RecordDescriptor d = RecordDescriptor::of<R>(
      "ChannelModelRouteItem",
      {
          field<&R::route_id>("route_id"),
          field<&R::channel_id>("channel_id"),
          field<&R::secure_model>("secure_model"),
          field<&R::upstream_model>("upstream_model"),
          field<&R::provider>("provider"),
          field<&R::status>("status"),
          field<&R::upstream_configured>("upstream_configured"),
          field<&R::key_custody_mode>("key_custody_mode").has_default(),
          field<&R::upstream_base_url_hash>("upstream_base_url_hash").has_default(),
          field<&R::upstream_api_key_hash>("upstream_api_key_hash").has_default(),
          field<&R::created_at>("created_at"),
          field<&R::updated_at>("updated_at"),
      });
  return d;
}

// `limit` is the one field with a default. `total` and `active_count` are separate fields that the
// builder of the answer must fill in; nothing in the descriptor derives them from `items`.
const RecordDescriptor& ChannelModelRouteListResponse::descriptor() {
  using R = ChannelModelRouteListResponse;
  static const RecordDescriptor d = RecordDescriptor::of<R>(
      "ChannelModelRouteListResponse", {
                                           field<&R::total>("total"),
                                           field<&R::active_count>("active_count"),
                                           field<&R::limit>("limit").has_default(),
                                           field<&R::items>("items"),
                                       });
  return d;
}

// No field has a default, so a preset must be complete. It carries `key_hint`, but has no field
// for a key.
const RecordDescriptor& ProviderPreset::descriptor() {
  using R = ProviderPreset;
  static const RecordDescriptor d =
      RecordDescriptor::of<R>("ProviderPreset", {
                                                    field<&R::provider>("provider"),
                                                    field<&R::label>("label"),
                                                    field<&R::base_url>("base_url"),
                                                    field<&R::default_model>("default_model"),
                                                    field<&R::secure_model>("secure_model"),
                                                    field<&R::key_hint>("key_hint"),
                                                });
  return d;
}

// Unlike the route, channel and binding lists, this one has no `total`, so a reader counts the
// items.
const RecordDescriptor& ProviderPresetListResponse::descriptor() {
  using R = ProviderPresetListResponse;
  static const RecordDescriptor d =
      RecordDescriptor::of<R>("ProviderPresetListResponse", {field<&R::items>("items")});
  return d;
}

// The credential state is spelled out under prefixed names instead of coming from
// `credential_state_fields`. That template needs a member named `configured`, and its `status` and
// `updated_at` would clash with the channel's own fields of the same name.
const RecordDescriptor& AdminChannelSummary::descriptor() {
  using R = AdminChannelSummary;
  static const RecordDescriptor d = RecordDescriptor::of<R>(
      "AdminChannelSummary",
      {
          field<&R::channel_id>("channel_id"),
          field<&R::display_name>("display_name").has_default(),
          field<&R::status>("status"),
          field<&R::created_at>("created_at"),
          field<&R::updated_at>("updated_at"),
          field<&R::last_used_at>("last_used_at").has_default(),
          field<&R::request_count>("request_count"),
          field<&R::bound_account_count>("bound_account_count").has_default(),
          field<&R::upstream_credential_configured>("upstream_credential_configured").has_default(),
          field<&R::upstream_credential_status>("upstream_credential_status").has_default(),
          field<&R::upstream_base_url_hash>("upstream_base_url_hash").has_default(),
          field<&R::upstream_api_key_hash>("upstream_api_key_hash").has_default(),
          field<&R::active_model_route_count>("active_model_route_count").has_default(),
          field<&R::plan>("plan").has_default(),
      });
  return d;
}

// The plan, the entitlements and the channel have no defaults and must be filled in, whereas
// `model_routes` may stay at its default for a workspace without routes. The ready-made
// configuration is marked hidden, as in the registration answer.
const RecordDescriptor& PortalChannelWorkspaceResponse::descriptor() {
  using R = PortalChannelWorkspaceResponse;
  static const RecordDescriptor d =
      RecordDescriptor::of<R>("PortalChannelWorkspaceResponse",
                              {
                                  field<&R::profile>("profile"),
                                  field<&R::channel>("channel"),
                                  field<&R::distribution_base_url>("distribution_base_url"),
                                  field<&R::recommended_base_url>("recommended_base_url"),
                                  field<&R::newapi_config>("newapi_config").hidden(),
                                  field<&R::plan>("plan"),
                                  field<&R::entitlements>("entitlements"),
                                  field<&R::model_routes>("model_routes").has_default(),
                              });
  return d;
}

// Two fields here are marked hidden: the key, through the shared pair, and `newapi_config`. Each
// needs its own mark, because the one on the key does not extend to other fields.
const RecordDescriptor& PortalChannelKeyResponse::descriptor() {
  using R = PortalChannelKeyResponse;
  static const RecordDescriptor d = RecordDescriptor::of<R>(
      "PortalChannelKeyResponse",
      joined(channel_key_fields<R>(), {
                                          field<&R::updated_at>("updated_at"),
                                          field<&R::newapi_config>("newapi_config").hidden(),
                                      }));
  return d;
}

// Starts with the shared id and key, then adds four fields of its own. `display_name` has a
// default here because the create request allows it to be left out.
const RecordDescriptor& AdminChannelCreateResponse::descriptor() {
  using R = AdminChannelCreateResponse;
  static const RecordDescriptor d = RecordDescriptor::of<R>(
      "AdminChannelCreateResponse",
      joined(channel_key_fields<R>(), {
                                          field<&R::display_name>("display_name").has_default(),
                                          field<&R::status>("status"),
                                          field<&R::created_at>("created_at"),
                                          field<&R::updated_at>("updated_at"),
                                      }));
  return d;
}

// `total` is a field of its own, so an empty list still has to state its count, as 0.
const RecordDescriptor& AdminChannelListResponse::descriptor() {
  using R = AdminChannelListResponse;
  static const RecordDescriptor d = RecordDescriptor::of<R>(
      "AdminChannelListResponse", {field<&R::total>("total"), field<&R::items>("items")});
  return d;
}

// `canonical_payload` is marked as an object of text, a mark that just one other field here uses,
// the handoff's `compatibility_aliases`. The replay window is a plain number with no range,
// because this record describes the scheme and does not take settings.
const RecordDescriptor& AdminChannelHandoffAuthentication::descriptor() {
  using R = AdminChannelHandoffAuthentication;
  static const RecordDescriptor d = RecordDescriptor::of<R>(
      "AdminChannelHandoffAuthentication",
      {
          field<&R::scheme>("scheme"),
          field<&R::key_handling>("key_handling"),
          field<&R::required_headers>("required_headers"),
          field<&R::canonical_payload>("canonical_payload").object_of_text(),
          field<&R::signature>("signature"),
          field<&R::replay_window_seconds>("replay_window_seconds"),
      });
  return d;
}

// The four fields have no defaults, so a handoff cannot leave out part of its contract without the
// builder setting it on purpose.
const RecordDescriptor& AdminChannelHandoffSecurityContract::descriptor() {
  using R = AdminChannelHandoffSecurityContract;
  static const RecordDescriptor d =
      RecordDescriptor::of<R>("AdminChannelHandoffSecurityContract",
                              {
                                  field<&R::channel_visibility>("channel_visibility"),
                                  field<&R::plaintext_boundary>("plaintext_boundary"),
                                  field<&R::upstream_credential_mode>("upstream_credential_mode"),
                                  field<&R::forbidden_in_logs>("forbidden_in_logs"),
                              });
  return d;
}

const RecordDescriptor& AdminChannelHandoffAudit::descriptor() {
  using R = AdminChannelHandoffAudit;
  static const RecordDescriptor d = RecordDescriptor::of<R>(
      "AdminChannelHandoffAudit", {
                                      field<&R::proof_endpoint_template>("proof_endpoint_template"),
                                      field<&R::verify_endpoint>("verify_endpoint"),
                                      field<&R::proof_contains>("proof_contains"),
                                  });
  return d;
}

const RecordDescriptor& AdminChannelHandoffOperations::descriptor() {
  using R = AdminChannelHandoffOperations;
  static const RecordDescriptor d = RecordDescriptor::of<R>(
      "AdminChannelHandoffOperations", {
                                           field<&R::key_rotation>("key_rotation"),
                                           field<&R::disable_channel>("disable_channel"),
                                           field<&R::account_binding>("account_binding"),
                                       });
  return d;
}

// The four address fields have defaults because access paths differ in which addresses they offer.
// What identifies and explains a path, from `code` to `secret_handling`, must be given each time.
const RecordDescriptor& AdminChannelHandoffAccessPath::descriptor() {
  using R = AdminChannelHandoffAccessPath;
  static const RecordDescriptor d = RecordDescriptor::of<R>(
      "AdminChannelHandoffAccessPath",
      {
          field<&R::code>("code"),
          field<&R::title>("title"),
          field<&R::audience>("audience"),
          field<&R::auth_mode>("auth_mode"),
          field<&R::endpoint>("endpoint").has_default(),
          field<&R::base_url>("base_url").has_default(),
          field<&R::models_endpoint>("models_endpoint").has_default(),
          field<&R::chat_completions_endpoint>("chat_completions_endpoint").has_default(),
          field<&R::setup>("setup"),
          field<&R::secret_handling>("secret_handling"),
      });
  return d;
}

// Paths and full endpoints are separate fields, and nothing here derives one from the other.
// Whoever fills the record must keep `base_url`, `models_path` and `models_endpoint` in agreement,
// and likewise the two chat completion fields.
const RecordDescriptor& AdminChannelHandoffNewapiOneapiConfig::descriptor() {
  using R = AdminChannelHandoffNewapiOneapiConfig;
  static const RecordDescriptor d = RecordDescriptor::of<R>(
      "AdminChannelHandoffNewapiOneapiConfig",
      {
          field<&R::type>("type"),
          field<&R::supported_gateways>("supported_gateways"),
          field<&R::base_url>("base_url"),
          field<&R::models_path>("models_path"),
          field<&R::models_endpoint>("models_endpoint"),
          field<&R::chat_completions_path>("chat_completions_path"),
          field<&R::chat_completions_endpoint>("chat_completions_endpoint"),
          field<&R::api_key>("api_key"),
          field<&R::models>("models"),
          field<&R::key_modes>("key_modes"),
          field<&R::upstream_key_rule>("upstream_key_rule"),
          field<&R::compatibility_aliases>("compatibility_aliases").object_of_text(),
          field<&R::notes>("notes"),
      });
  return d;
}

const RecordDescriptor& AdminChannelHandoffAcceptanceCheck::descriptor() {
  using R = AdminChannelHandoffAcceptanceCheck;
  static const RecordDescriptor d = RecordDescriptor::of<R>("AdminChannelHandoffAcceptanceCheck",
                                                            {
                                                                field<&R::code>("code"),
                                                                field<&R::title>("title"),
                                                                field<&R::expected>("expected"),
                                                            });
  return d;
}

// The sections of the handoff, such as `authentication`, `audit` and `operations`, appear here as
// single fields, and their inner names are not repeated. Every field except `display_name` lacks a
// default, so a new one added in the same way must also be set wherever this answer is built.
const RecordDescriptor& AdminChannelHandoffResponse::descriptor() {
  using R = AdminChannelHandoffResponse;
  static const RecordDescriptor d = RecordDescriptor::of<R>(
      "AdminChannelHandoffResponse",
      {
          field<&R::format>("format"),
          field<&R::generated_at>("generated_at"),
          field<&R::gateway_base_url>("gateway_base_url"),
          field<&R::channel_id>("channel_id"),
          field<&R::display_name>("display_name").has_default(),
          field<&R::status>("status"),
          field<&R::bound_accounts>("bound_accounts"),
          field<&R::endpoint>("endpoint"),
          field<&R::auth_test_endpoint>("auth_test_endpoint"),
          field<&R::distribution_base_url>("distribution_base_url"),
          field<&R::distribution_models_endpoint>("distribution_models_endpoint"),
          field<&R::distribution_chat_completions_endpoint>(
              "distribution_chat_completions_endpoint"),
          field<&R::openai_compatible_base_url>("openai_compatible_base_url"),
          field<&R::openai_compatible_models_endpoint>("openai_compatible_models_endpoint"),
          field<&R::openai_compatible_chat_completions_endpoint>(
              "openai_compatible_chat_completions_endpoint"),
          field<&R::cli_auth_test_hint>("cli_auth_test_hint"),
          field<&R::cli_business_test_hint>("cli_business_test_hint"),
          field<&R::method>("method"),
          field<&R::request_content_type>("request_content_type"),
          field<&R::channel_side_access>("channel_side_access"),
          field<&R::newapi_oneapi_config>("newapi_oneapi_config"),
          field<&R::authentication>("authentication"),
          field<&R::security_contract>("security_contract"),
          field<&R::audit>("audit"),
          field<&R::operations>("operations"),
          field<&R::acceptance_checks>("acceptance_checks"),
      });
  return d;
}

// Only the name and the status can be changed through this body. It lists neither the channel's id
// nor its key; a new key is reported by the rotation answer that follows.
const RecordDescriptor& AdminChannelUpdateRequest::descriptor() {
  using R = AdminChannelUpdateRequest;
  static const RecordDescriptor d = RecordDescriptor::of<R>(
      "AdminChannelUpdateRequest",
      {
          field<&R::display_name>("display_name").max_length(120).has_default(),
          status_field<R>().has_default(),
      });
  return d;
}

// The smallest of the answers that carry a key: the shared pair and the time of the change, three
// fields in all.
const RecordDescriptor& AdminChannelRotateKeyResponse::descriptor() {
  using R = AdminChannelRotateKeyResponse;
  static const RecordDescriptor d = RecordDescriptor::of<R>(
      "AdminChannelRotateKeyResponse",
      joined(channel_key_fields<R>(), {field<&R::updated_at>("updated_at")}));
  return d;
}

// The channel's counterpart of the account credential answer. Both read their state from the same
// template, so the two stay alike as long as new state fields are added there and not here.
const RecordDescriptor& AdminChannelUpstreamCredentialResponse::descriptor() {
  using R = AdminChannelUpstreamCredentialResponse;
  static const RecordDescriptor d = RecordDescriptor::of<R>(
      "AdminChannelUpstreamCredentialResponse",
      joined({field<&R::channel_id>("channel_id")}, credential_state_fields<R>()));
  return d;
}

// Names just the account. The channel is not in the body, yet the binding item lists both ids, so
// the handler must get the channel from elsewhere.
const RecordDescriptor& AdminChannelBindingRequest::descriptor() {
  using R = AdminChannelBindingRequest;
  static const RecordDescriptor d = RecordDescriptor::of<R>(
      "AdminChannelBindingRequest", {field<&R::account_id>("account_id").max_length(120)});
  return d;
}

const RecordDescriptor& AdminChannelBindingItem::descriptor() {
  using R = AdminChannelBindingItem;
  static const RecordDescriptor d =
      RecordDescriptor::of<R>("AdminChannelBindingItem", {
                                                             field<&R::channel_id>("channel_id"),
                                                             field<&R::account_id>("account_id"),
                                                             field<&R::created_at>("created_at"),
                                                         });
  return d;
}

// Has the same shape as the channel list, with `total` stated next to the items, and neither field
// has a default.
const RecordDescriptor& AdminChannelBindingListResponse::descriptor() {
  using R = AdminChannelBindingListResponse;
  static const RecordDescriptor d = RecordDescriptor::of<R>(
      "AdminChannelBindingListResponse", {field<&R::total>("total"), field<&R::items>("items")});
  return d;
}

}  // namespace tessaron::protocol
