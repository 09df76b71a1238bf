/*
 * Builds the field tables for the account, tenant, activation and operator audit bodies. Each
 * descriptor() makes its table in a function-local static on the first call and returns the same
 * reference from then on, so callers may keep it, and concurrent first calls wait for one build. A
 * table row pairs a name with a pointer to the struct member and then chains rules such as
 * lengths, ranges and hidden. Bodies that answer alike take their rows from the templates at the
 * top, so a row changed there changes each body that uses it. has_default takes no value here,
 * because the value is the member's own initialiser in the struct.
 */
#include "protocol/api/accounts_records.hpp"

#include <vector>

#include "protocol/api/field_rules.hpp"

namespace tessaron::protocol {

using namespace api_rules;

namespace {

// AccountStatusResponse and AdminAccountSummary answer the same shape.
template <typename R>
std::vector<Field> account_summary_fields() {
  // The template asks R only for members of these names, so structs with no common base can share
  // the rows, and a struct that lacks one of them fails to compile. The reverse gets no compile
  // error: a new struct member stays out of the table until a row is added here.
  // AdminAccountDetailResponse picks up these 13 rows as well, by extending AdminAccountSummary.
  return {
      field<&R::account_id>("account_id"),
      field<&R::status>("status"),
      field<&R::disabled_reason>("disabled_reason").has_default(),
      field<&R::default_model>("default_model"),
      field<&R::max_tokens_per_request>("max_tokens_per_request"),
      field<&R::daily_token_budget>("daily_token_budget"),
      field<&R::daily_token_used>("daily_token_used"),
      field<&R::daily_token_remaining>("daily_token_remaining"),
      field<&R::created_at>("created_at"),
      field<&R::request_count>("request_count"),
      field<&R::token_usage_total>("token_usage_total"),
      field<&R::last_request_at>("last_request_at").has_default(),
      field<&R::plan>("plan").has_default(),
  };
}

// The call's token figures and request size, as both audit-event answers
// (the account's call list and the operator's audit list) give them.
template <typename R>
std::vector<Field> call_size_fields() {
  // token_usage is the one row without has_default: the total must be there, while its prompt and
  // completion split and the size figures may be left out. Those integer members start at 0, so a
  // figure that was left out reads the same as a real zero. object_of_int suits the role counts,
  // where a value maps each role to a whole number, as in user 3, system 1.
  return {
      field<&R::token_usage>("token_usage"),
      field<&R::token_usage_prompt>("token_usage_prompt").has_default(),
      field<&R::token_usage_completion>("token_usage_completion").has_default(),
      field<&R::request_message_count>("request_message_count").has_default(),
      field<&R::request_content_chars>("request_content_chars").has_default(),
      field<&R::request_max_message_chars>("request_max_message_chars").has_default(),
      field<&R::request_estimated_prompt_tokens>("request_estimated_prompt_tokens").has_default(),
      field<&R::request_role_counts>("request_role_counts").object_of_int().has_default(),
  };
}

// The operator lists: total count, the applied page window, the page.
template <typename R>
std::vector<Field> page_fields() {
  // The member pointer brings the type of items with it, so one template serves pages of accounts,
  // audit events and operator actions. total is a row of its own and not the size of items, which
  // holds just the current page.
  return {
      field<&R::total>("total"),
      field<&R::limit>("limit"),
      field<&R::offset>("offset"),
      field<&R::items>("items"),
  };
}

// The answers that create or rotate a token carry it once.
template <typename R>
std::vector<Field> token_fields() {
  // access_token is the credential itself, hence the hidden mark. Both rotate answers get the mark
  // from this row, while the two create answers declare their own token row and need it there as
  // well.
  return {
      field<&R::account_id>("account_id"),
      field<&R::access_token>("access_token").hidden(),
  };
}

// TenantUpsertResponse and TenantPolicyResponse answer the same shape.
template <typename R>
std::vector<Field> tenant_policy_fields() {
  // The vendor token that TenantUpsertRequest takes in has no row here, so neither tenant answer
  // gives it back. disabled_reason alone has a default, since an enabled tenant has no reason to
  // report.
  return {
      field<&R::tenant_id>("tenant_id"),
      field<&R::upstream_model>("upstream_model"),
      field<&R::max_tokens_per_request>("max_tokens_per_request"),
      field<&R::daily_token_budget>("daily_token_budget"),
      field<&R::status>("status"),
      field<&R::disabled_reason>("disabled_reason").has_default(),
  };
}

}  // namespace

// Only display_name is declared on the spot. The policy rows come from account_policy_fields,
// which AdminAccountCreateRequest uses too, so a limit changed there applies to open registration
// and to operator-made accounts alike. The template has to cope with daily_token_budget being
// optional in this struct and a plain integer in the other.
const RecordDescriptor& UserRegisterRequest::descriptor() {
  using R = UserRegisterRequest;
  static const RecordDescriptor d = RecordDescriptor::of<R>(
      "UserRegisterRequest",
      joined({field<&R::display_name>("display_name").max_length(80).has_default()},
             account_policy_fields<R>()));
  return d;
}

// No row has a default, so a registration answer is complete or it is not valid.
// daily_token_budget is a plain number here although the request may leave it empty: the answer
// states the budget that was really applied.
const RecordDescriptor& UserRegisterResponse::descriptor() {
  using R = UserRegisterResponse;
  static const RecordDescriptor d = RecordDescriptor::of<R>(
      "UserRegisterResponse", {
                                  field<&R::account_id>("account_id"),
                                  field<&R::access_token>("access_token").hidden(),
                                  field<&R::default_model>("default_model"),
                                  field<&R::max_tokens_per_request>("max_tokens_per_request"),
                                  field<&R::daily_token_budget>("daily_token_budget"),
                              });
  return d;
}

// Shares its rows with AdminAccountSummary but keeps a table and a record name of its own, because
// the member pointers belong to a different struct type.
const RecordDescriptor& AccountStatusResponse::descriptor() {
  using R = AccountStatusResponse;
  static const RecordDescriptor d =
      RecordDescriptor::of<R>("AccountStatusResponse", account_summary_fields<R>());
  return d;
}

// The rows come from token_fields, so this answer and the operator's rotate answer stay alike
// apart from the record name.
const RecordDescriptor& AccountRotateTokenResponse::descriptor() {
  using R = AccountRotateTokenResponse;
  static const RecordDescriptor d =
      RecordDescriptor::of<R>("AccountRotateTokenResponse", token_fields<R>());
  return d;
}

// Three parts make up the 20 rows: 3 that identify the call, the 8 shared size figures and 9 on
// the outcome. The inner joined call links the first two parts and the outer one adds the last.
// The outcome rows are not shared with AdminAuditEventItem, which has more of them and lists some
// in another order.
const RecordDescriptor& AccountRequestItem::descriptor() {
  using R = AccountRequestItem;
  static const RecordDescriptor d = RecordDescriptor::of<R>(
      "AccountRequestItem",
      joined(joined(
                 {
                     field<&R::request_id>("request_id"),
                     field<&R::client_tool>("client_tool").has_default(),
                     field<&R::model_alias>("model_alias"),
                 },
                 call_size_fields<R>()),
             {
                 field<&R::latency_ms>("latency_ms").has_default(),
                 field<&R::response_chunk_count>("response_chunk_count").has_default(),
                 field<&R::response_format>("response_format").has_default(),
                 field<&R::streaming_mode>("streaming_mode").has_default(),
                 field<&R::streaming_requested>("streaming_requested").has_default(),
                 field<&R::upstream_receipt_status>("upstream_receipt_status").has_default(),
                 field<&R::created_at>("created_at"),
                 field<&R::merkle_root>("merkle_root").has_default(),
                 field<&R::verified>("verified"),
             }));
  return d;
}

// Unlike the operator lists this answer has no total, limit or offset, so page_fields does not fit
// it. A reader cannot tell from the body whether older calls exist beyond items.
const RecordDescriptor& AccountRequestsResponse::descriptor() {
  using R = AccountRequestsResponse;
  static const RecordDescriptor d =
      RecordDescriptor::of<R>("AccountRequestsResponse", {
                                                             field<&R::account_id>("account_id"),
                                                             field<&R::items>("items"),
                                                         });
  return d;
}

// This table is also the base that AdminAccountDetailResponse extends, so a row added to
// account_summary_fields shows up in the account list, the account detail and the account's own
// status answer.
const RecordDescriptor& AdminAccountSummary::descriptor() {
  using R = AdminAccountSummary;
  static const RecordDescriptor d =
      RecordDescriptor::of<R>("AdminAccountSummary", account_summary_fields<R>());
  return d;
}

const RecordDescriptor& AdminAccountListResponse::descriptor() {
  using R = AdminAccountListResponse;
  static const RecordDescriptor d =
      RecordDescriptor::of<R>("AdminAccountListResponse", page_fields<R>());
  return d;
}

// code is held to ACTIVATION_STAGE_CODES through values(), the same array that limits
// current_stage in AdminActivationUserItem. A stage added to the array is therefore accepted in
// both places without an edit here.
const RecordDescriptor& AdminActivationStageItem::descriptor() {
  using R = AdminActivationStageItem;
  static const RecordDescriptor d =
      RecordDescriptor::of<R>("AdminActivationStageItem",
                              {
                                  field<&R::code>("code").one_of(values(ACTIVATION_STAGE_CODES)),
                                  field<&R::label>("label"),
                                  field<&R::count>("count"),
                                  field<&R::conversion_rate>("conversion_rate"),
                              });
  return d;
}

// Only registered_at is required among the times, because a user who stopped at the first stage
// has none of the later ones. Nothing in the table ties current_stage to the times that are
// present, so the code that fills the record has to keep them in step.
const RecordDescriptor& AdminActivationUserItem::descriptor() {
  using R = AdminActivationUserItem;
  static const RecordDescriptor d = RecordDescriptor::of<R>(
      "AdminActivationUserItem",
      {
          field<&R::account_id>("account_id"),
          field<&R::current_stage>("current_stage").one_of(values(ACTIVATION_STAGE_CODES)),
          field<&R::registered_at>("registered_at"),
          field<&R::last_login_at>("last_login_at").has_default(),
          field<&R::access_ready_at>("access_ready_at").has_default(),
          field<&R::first_success_at>("first_success_at").has_default(),
          field<&R::proof_viewed_at>("proof_viewed_at").has_default(),
          field<&R::seconds_to_first_success>("seconds_to_first_success").has_default(),
      });
  return d;
}

// format accepts a single string, which must equal the member's initialiser in the struct. A new
// format name has to be changed in both places, or a default-built answer would break its own
// rule. The median and the target rate may be missing, while stages and recent_users must be
// present even when they are empty lists.
const RecordDescriptor& AdminActivationFunnelResponse::descriptor() {
  using R = AdminActivationFunnelResponse;
  static const RecordDescriptor d = RecordDescriptor::of<R>(
      "AdminActivationFunnelResponse",
      {
          field<&R::format>("format").one_of({"tessaron-admin-activation-funnel-v1"}).has_default(),
          field<&R::total_users>("total_users"),
          field<&R::stages>("stages"),
          field<&R::median_seconds_to_first_success>("median_seconds_to_first_success")
              .has_default(),
          field<&R::target_seconds>("target_seconds").has_default(),
          field<&R::target_met_users>("target_met_users").has_default(),
          field<&R::target_eligible_users>("target_eligible_users").has_default(),
          field<&R::target_met_rate>("target_met_rate").has_default(),
          field<&R::recent_users>("recent_users"),
      });
  return d;
}

// extending takes over the 13 rows of AdminAccountSummary, and the 6 rows here bring the total to
// 19. Only members declared in the derived struct are listed, as a pointer to an inherited member
// has the base class's type. The upstream address and key appear as hashes, so the detail view
// does not carry the credential itself.
const RecordDescriptor& AdminAccountDetailResponse::descriptor() {
  using R = AdminAccountDetailResponse;
  static const RecordDescriptor d = RecordDescriptor::extending<R, AdminAccountSummary>(
      "AdminAccountDetailResponse",
      {
          field<&R::recent_requests>("recent_requests"),
          field<&R::billing>("billing").has_default(),
          field<&R::upstream_credential_configured>("upstream_credential_configured").has_default(),
          field<&R::upstream_credential_status>("upstream_credential_status").has_default(),
          field<&R::upstream_base_url_hash>("upstream_base_url_hash").has_default(),
          field<&R::upstream_api_key_hash>("upstream_api_key_hash").has_default(),
      });
  return d;
}

// account_id has a default and may be left out; when given it is limited to 120 characters. The
// remaining rows are the policy rows shared with UserRegisterRequest.
const RecordDescriptor& AdminAccountCreateRequest::descriptor() {
  using R = AdminAccountCreateRequest;
  static const RecordDescriptor d = RecordDescriptor::of<R>(
      "AdminAccountCreateRequest",
      joined({field<&R::account_id>("account_id").max_length(120).has_default()},
             account_policy_fields<R>()));
  return d;
}

// Has the five rows of UserRegisterResponse plus status and disabled_reason, so the operator sees
// at once in what state the account was created. The token row carries its own hidden mark,
// because token_fields is not used here.
const RecordDescriptor& AdminAccountCreateResponse::descriptor() {
  using R = AdminAccountCreateResponse;
  static const RecordDescriptor d = RecordDescriptor::of<R>(
      "AdminAccountCreateResponse", {
                                        field<&R::account_id>("account_id"),
                                        field<&R::access_token>("access_token").hidden(),
                                        field<&R::default_model>("default_model"),
                                        field<&R::max_tokens_per_request>("max_tokens_per_request"),
                                        field<&R::daily_token_budget>("daily_token_budget"),
                                        field<&R::status>("status"),
                                        field<&R::disabled_reason>("disabled_reason").has_default(),
                                    });
  return d;
}

// Kept as a separate record from the account's own rotate answer, so that either can gain a row
// without changing the other.
const RecordDescriptor& AdminAccountRotateTokenResponse::descriptor() {
  using R = AdminAccountRotateTokenResponse;
  static const RecordDescriptor d =
      RecordDescriptor::of<R>("AdminAccountRotateTokenResponse", token_fields<R>());
  return d;
}

// The operator's view of a call has 31 rows: 5 that identify it, the 8 shared size figures and 18
// on times, outcome and evidence. It adds account_id and event_hash to what the account sees,
// along with the request and response hashes and the receipt's hash and key id. The evidence rows
// have defaults, so an event that lacks a receipt or a key id can still be listed.
const RecordDescriptor& AdminAuditEventItem::descriptor() {
  using R = AdminAuditEventItem;
  static const RecordDescriptor d = RecordDescriptor::of<R>(
      "AdminAuditEventItem",
      joined(joined(
                 {
                     field<&R::request_id>("request_id"),
                     field<&R::client_tool>("client_tool").has_default(),
                     field<&R::account_id>("account_id"),
                     field<&R::event_hash>("event_hash"),
                     field<&R::model_alias>("model_alias"),
                 },
                 call_size_fields<R>()),
             {
                 field<&R::created_at>("created_at"),
                 field<&R::request_started_at>("request_started_at").has_default(),
                 field<&R::response_completed_at>("response_completed_at").has_default(),
                 field<&R::latency_ms>("latency_ms").has_default(),
                 field<&R::response_chunk_count>("response_chunk_count").has_default(),
                 field<&R::response_format>("response_format").has_default(),
                 field<&R::response_stage>("response_stage").has_default(),
                 field<&R::streaming_requested>("streaming_requested").has_default(),
                 field<&R::streaming_mode>("streaming_mode").has_default(),
                 field<&R::merkle_root>("merkle_root").has_default(),
                 field<&R::verified>("verified"),
                 field<&R::gateway_key_id>("gateway_key_id").has_default(),
                 field<&R::client_upstream_hash>("client_upstream_hash").has_default(),
                 field<&R::request_ciphertext_hash>("request_ciphertext_hash").has_default(),
                 field<&R::encrypted_response_hash>("encrypted_response_hash").has_default(),
                 field<&R::upstream_receipt_status>("upstream_receipt_status").has_default(),
                 field<&R::upstream_receipt_hash>("upstream_receipt_hash").has_default(),
                 field<&R::upstream_receipt_key_id>("upstream_receipt_key_id").has_default(),
             }));
  return d;
}

const RecordDescriptor& AdminAuditEventsResponse::descriptor() {
  using R = AdminAuditEventsResponse;
  static const RecordDescriptor d =
      RecordDescriptor::of<R>("AdminAuditEventsResponse", page_fields<R>());
  return d;
}

// None of the 9 rows has a default, so an entry must be complete, with metadata present even when
// it is an empty object. Actor, source and target id are given as hashes; target_type stays
// readable, so entries can still be grouped by the kind of thing that was changed.
const RecordDescriptor& AdminOperationAuditItem::descriptor() {
  using R = AdminOperationAuditItem;
  static const RecordDescriptor d = RecordDescriptor::of<R>(
      "AdminOperationAuditItem", {
                                     field<&R::id>("id"),
                                     field<&R::event_type>("event_type"),
                                     field<&R::actor_hash>("actor_hash"),
                                     field<&R::source_hash>("source_hash"),
                                     field<&R::target_type>("target_type"),
                                     field<&R::target_id_hash>("target_id_hash"),
                                     field<&R::metadata>("metadata"),
                                     field<&R::event_hash>("event_hash"),
                                     field<&R::created_at>("created_at"),
                                 });
  return d;
}

const RecordDescriptor& AdminOperationAuditListResponse::descriptor() {
  using R = AdminOperationAuditListResponse;
  static const RecordDescriptor d =
      RecordDescriptor::of<R>("AdminOperationAuditListResponse", page_fields<R>());
  return d;
}

// The ranges begin at 1, so 0 is refused for both limits. Leaving a limit out gives the struct's
// 8000 or 200000, while tenant_id, vendor_token and upstream_model have to be sent. vendor_token
// needs at least 8 characters: a 7-character token fails and an 8-character one passes. The policy
// rows are written out because the model member is called upstream_model here, not default_model.
const RecordDescriptor& TenantUpsertRequest::descriptor() {
  using R = TenantUpsertRequest;
  static const RecordDescriptor d = RecordDescriptor::of<R>(
      "TenantUpsertRequest", {
                                 field<&R::tenant_id>("tenant_id"),
                                 field<&R::vendor_token>("vendor_token").min_length(8).hidden(),
                                 field<&R::upstream_model>("upstream_model"),
                                 field<&R::max_tokens_per_request>("max_tokens_per_request")
                                     .range(1, kMaxTokensPerRequestCeiling)
                                     .has_default(),
                                 field<&R::daily_token_budget>("daily_token_budget")
                                     .range(1, kDailyTokenBudgetCeiling)
                                     .has_default(),
                             });
  return d;
}

// Shares tenant_policy_fields with TenantPolicyResponse, so creating a tenant and reading its
// policy answer with the same rows.
const RecordDescriptor& TenantUpsertResponse::descriptor() {
  using R = TenantUpsertResponse;
  static const RecordDescriptor d =
      RecordDescriptor::of<R>("TenantUpsertResponse", tenant_policy_fields<R>());
  return d;
}

// All five rows have defaults, so an empty object is a valid body that changes nothing. Both
// limits reuse the ceilings of TenantUpsertRequest, which keeps an update from reaching a value
// that creation would refuse. No tenant_id row exists, so the tenant to change has to be named
// outside the body.
const RecordDescriptor& TenantPolicyUpdateRequest::descriptor() {
  using R = TenantPolicyUpdateRequest;
  static const RecordDescriptor d = RecordDescriptor::of<R>(
      "TenantPolicyUpdateRequest",
      {
          field<&R::upstream_model>("upstream_model").max_length(120).has_default(),
          field<&R::max_tokens_per_request>("max_tokens_per_request")
              .range(1, kMaxTokensPerRequestCeiling)
              .has_default(),
          field<&R::daily_token_budget>("daily_token_budget")
              .range(1, kDailyTokenBudgetCeiling)
              .has_default(),
          status_field<R>().has_default(),
          field<&R::disabled_reason>("disabled_reason").max_length(160).has_default(),
      });
  return d;
}

// Reports status and limits as plain values rather than optionals, so the caller of an update sees
// the whole policy and not only the parts that were sent.
const RecordDescriptor& TenantPolicyResponse::descriptor() {
  using R = TenantPolicyResponse;
  static const RecordDescriptor d =
      RecordDescriptor::of<R>("TenantPolicyResponse", tenant_policy_fields<R>());
  return d;
}

}  // namespace tessaron::protocol
