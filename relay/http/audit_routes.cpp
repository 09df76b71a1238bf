/*
 * Serves single audit events and proofs, the proof check, the report signing keys and the portal's
 * proof downloads. Each route fetches the runtime from the slot per request and passes it to one
 * handler, which settles what the caller may see, asks a service for the rows and shapes them into
 * JSON, a record, a ZIP or an HTML page. For portal callers the reach comes from the signed-in
 * account: proof_viewer or linked_channel turns its links into the ids that the service calls are
 * narrowed by. The handlers keep no state of their own.
 */
#include "relay/http/audit_routes.hpp"

#include <nlohmann/json.hpp>

#include "platform/request_records.hpp"
#include "protocol/record.hpp"
#include "relay/http/distribution_routes.hpp"
#include "relay/http/export_text.hpp"
#include "relay/http/guards.hpp"
#include "relay/http/portal_session.hpp"
#include "relay/http/proof_exports.hpp"
#include "relay/http/refusals.hpp"
#include "relay/http/relay_runtime.hpp"
#include "relay/http/report_html.hpp"
#include "relay/services/admin/admin_service.hpp"
#include "relay/services/audit/audit_service.hpp"
#include "relay/services/audit/proof_access.hpp"
#include "relay/services/common/errors.hpp"

namespace tessaron::relay::http {
namespace {

using platform::Request;
using platform::Response;
using Json = nlohmann::ordered_json;

// The presence of this header alone sends audit_proof down the channel branch; whether the
// signature holds is settled there, by authenticate_distribution_channel.
constexpr std::string_view kChannelSignatureHeader = "x-relay-channel-signature";
constexpr std::string_view kAuditEventNotFound = "audit event not found";

// The one accepted format is also the default, so the handler does not take the query at all; the
// record exists to have any other format refused before the handler runs.
struct ProofExportQuery {
  std::string format = "json";
  static const protocol::RecordDescriptor& descriptor();
};

// An absent bound stays nullopt and is handed to the proof service as such, so "no limit given"
// remains distinct from a bound of 0.
struct ChannelProofZipQuery {
  std::optional<std::int64_t> from;
  std::optional<std::int64_t> to;
  std::string format = "zip";
  static const protocol::RecordDescriptor& descriptor();
};

struct ChannelProofReportQuery {
  std::optional<std::int64_t> from;
  std::optional<std::int64_t> to;
  std::string format = "html";
  static const protocol::RecordDescriptor& descriptor();
};

// The descriptor is a function-local static: built once on the first call, with initialization
// that the language makes thread-safe, and valid for the rest of the program, so returning a
// reference is fine. The other two descriptors here work the same way.
const protocol::RecordDescriptor& ProofExportQuery::descriptor() {
  using R = ProofExportQuery;
  static const protocol::RecordDescriptor d = protocol::RecordDescriptor::of<R>(
      "ProofExportQuery",
      {protocol::field<&R::format>("format").pattern_one_of({"json"}).has_default()});
  return d;
}

const protocol::RecordDescriptor& ChannelProofZipQuery::descriptor() {
  using R = ChannelProofZipQuery;
  static const protocol::RecordDescriptor d = protocol::RecordDescriptor::of<R>(
      "ChannelProofZipQuery",
      {protocol::field<&R::from>("from").has_default(), protocol::field<&R::to>("to").has_default(),
       protocol::field<&R::format>("format").pattern_one_of({"zip"}).has_default()});
  return d;
}

const protocol::RecordDescriptor& ChannelProofReportQuery::descriptor() {
  using R = ChannelProofReportQuery;
  static const protocol::RecordDescriptor d = protocol::RecordDescriptor::of<R>(
      "ChannelProofReportQuery",
      {protocol::field<&R::from>("from").has_default(), protocol::field<&R::to>("to").has_default(),
       protocol::field<&R::format>("format").pattern_one_of({"html", "json"}).has_default()});
  return d;
}

// What the portal account is linked to, as far as its role lets it see.
services::ProofViewer proof_viewer(const store::PortalAccountRow& profile) {
  // Starts with both ids empty and fills at most one, chosen by role. An account linked to account
  // A and channel C but holding the channel role yields channel_id = C and no account_id; a role
  // that is neither of the two yields a viewer with no ids.
  services::ProofViewer viewer;
  if (profile.role == PORTAL_ROLE_USER) viewer.account_id = profile.linked_account_id;
  if (profile.role == PORTAL_ROLE_CHANNEL) viewer.channel_id = profile.linked_channel_id;
  return viewer;
}

// Gives the channel that an export may cover. The role check in the callers does not prove that a
// link exists, so it is tested here; refuse ends the request, which is what makes the dereference
// valid.
std::string linked_channel(const store::PortalAccountRow& profile) {
  if (!profile.linked_channel_id) refuse(Refusal::ChannelNotLinked);
  return *profile.linked_channel_id;
}

// Uses ordered JSON, so the keys appear in the order they are assigned. The batch fields are
// written as null when the row lacks them, rather than left out, so the shape of the answer is the
// same for an event with or without a Merkle batch.
Json audit_event_answer(const store::AuditEventRow& row) {
  Json out = Json::object();
  out["request_id"] = row.request_id;
  out["tenant_id"] = row.tenant_id;
  out["event_hash"] = row.event_hash;
  out["event"] = row.event.get();
  out["merkle_batch_id"] = row.merkle_batch_id ? Json(*row.merkle_batch_id) : Json(nullptr);
  out["merkle_root"] = row.merkle_root ? Json(*row.merkle_root) : Json(nullptr);
  // A proof that is present but has no steps becomes [], while a missing proof becomes null;
  // starting from Json::array() keeps the two apart.
  if (row.merkle_proof) {
    Json steps = Json::array();
    for (const auto& step : *row.merkle_proof)
      steps.push_back({{"side", step.side}, {"hash", step.hash}});
    out["merkle_proof"] = std::move(steps);
  } else {
    out["merkle_proof"] = nullptr;
  }
  out["created_at"] = row.created_at;
  return out;
}

Response audit_event(const RelayRuntime& runtime, const Request& request) {
  // Unlike audit_proof, there is no channel or portal fallback: with the public setting off, the
  // caller must be the operator. The check precedes the lookup, so a refused caller does not learn
  // whether the id exists.
  if (!runtime.settings.public_audit_access) require_admin(runtime, request);
  return Response::json(
      audit_event_answer(runtime.proof_access->event(request.param("request_id"))));
}

// The branch that served decides nothing about the activation event: the
// session's owner viewed their own call however it was reached.
void note_proof_viewed(const RelayRuntime& runtime, const Request& request,
                       std::string_view request_id, std::string_view source) {
  const auto session = optional_portal_account(runtime, request);
  // The link is tested without regard to role. A caller with no portal session, or with an account
  // that has no linked account, gets the proof but leaves no view recorded.
  if (!session || !session->account.linked_account_id) return;
  runtime.proof_access->note_proof_viewed(*session->account.linked_account_id, request_id, source);
}

// Tries the forms of access in order: public setting or operator, signed channel, portal session.
// The first that applies decides, so a request that carries a signature header is not retried as a
// portal session. The lambda lets each branch return its own answer while the view is still noted
// in one place, and a refused request does not get that far.
Response audit_proof(const RelayRuntime& runtime, Request& request) {
  const std::string request_id = request.param("request_id");
  const std::string source = client_source(request, runtime.settings);
  const auto proof = [&] {
    // This branch returns the proof package with no viewer to narrow it. The two branches below
    // pass the caller's own ids to the service instead.
    if (runtime.settings.public_audit_access || has_admin_access(runtime, request)) {
      return Response::record(runtime.audit->proof_package(request_id));
    }
    if (request.header(kChannelSignatureHeader)) {
      const std::string channel_id =
          authenticate_distribution_channel(runtime, request, source, request.body());
      return Response::record(runtime.proof_access->channel_proof(channel_id, request_id));
    }
    const auto session = optional_portal_account(runtime, request);
    if (!session) {
      // Failures are counted just for callers that presented a credential which opened no session.
      // A plain anonymous request gets the same refusal but does not add to the count against its
      // source.
      if (presents_portal_credential(request)) {
        record_auth_failure(runtime, source, AUDIT_PROOF_FAILURE_LABEL);
      }
      refuse(Refusal::ProofLoginRequired);
    }
    return Response::record(
        runtime.proof_access->portal_proof(proof_viewer(session->account), request_id));
  }();
  note_proof_viewed(runtime, request, request_id, source);
  return proof;
}

// A proof that does not check out is still a normal answer, with verified set to false, next to
// the event hash and root that the service reported.
Response audit_verify(const RelayRuntime& runtime, const protocol::AuditVerifyRequest& body) {
  const auto verification = runtime.proof_access->verify(body.request_id);
  protocol::AuditVerifyResponse answer;
  answer.request_id = body.request_id;
  answer.event_hash = verification.event_hash;
  answer.merkle_root = verification.merkle_root;
  answer.verified = verification.proof_valid;
  return Response::record(answer);
}

Response report_signing_key(const RelayRuntime& runtime) {
  Json keys = Json::array();
  for (const auto& key : runtime.proof_access->report_signing_keys()) {
    keys.push_back({{"key_id", key.key_id},
                    {"public_key", key.public_key},
                    {"status", key.status},
                    {"first_seen_at", key.first_seen_at},
                    {"last_seen_at", key.last_seen_at},
                    {"retired_at", key.retired_at ? Json(*key.retired_at) : Json(nullptr)},
                    {"revoked_at", key.revoked_at ? Json(*key.revoked_at) : Json(nullptr)}});
  }
  // The top-level fields describe the key this runtime signs with now; the keys list holds the
  // records kept by the proof service, with null for a retirement or revocation that has not
  // happened.
  Json out = Json::object();
  out["kty"] = "Ed25519";
  out["key_id"] = runtime.report_key_id;
  out["public_key"] = runtime.report_signing_public_key;
  out["persistent"] = runtime.report_signing_persistent;
  // Derived from the persistent flag alone: a key that is not persistent is reported as
  // "runtime_signed_unpinned".
  out["trust_status"] =
      runtime.report_signing_persistent ? "persistent_key_configured" : "runtime_signed_unpinned";
  out["keys"] = std::move(keys);
  return Response::json(out);
}

// Accepts either portal role, because proof_viewer narrows the lookup to the account's own link. A
// request id of r1 is offered as the file r1-proof.json.
Response portal_proof_export(const RelayRuntime& runtime, const Request& request) {
  const auto session = require_portal_account(runtime, request);
  const std::string request_id = request.param("request_id");
  const auto proof =
      runtime.proof_access->portal_proof_export(proof_viewer(session.account), request_id);
  return export_file_answer(safe_proof_json(proof_export_package(proof)), "application/json",
                            request_id + "-proof.json");
}

Response channel_proof_export(const RelayRuntime& runtime, const Request& request,
                              const ChannelProofZipQuery& query) {
  const auto session = require_portal_account(runtime, request, PORTAL_ROLE_CHANNEL);
  const std::string channel_id = linked_channel(session.account);
  const auto proofs = runtime.proof_access->channel_proof_export(channel_id, query.from, query.to);
  // The archive is labelled with the hash of the channel id, not with the id itself; the report
  // below does likewise.
  return export_file_answer(
      build_channel_proof_zip(services::id_hash(channel_id), proofs, runtime.clock->unix_seconds()),
      "application/zip", "tessaron-proof-export.zip");
}

Response channel_proof_report(const RelayRuntime& runtime, const Request& request,
                              const ChannelProofReportQuery& query) {
  const auto session = require_portal_account(runtime, request, PORTAL_ROLE_CHANNEL);
  const std::string channel_id = linked_channel(session.account);
  const auto proofs = runtime.proof_access->channel_report_proofs(channel_id, query.from, query.to);
  const auto routes = runtime.admin->list_channel_model_routes(channel_id).items;
  // Both output formats are made from this one payload, so the HTML page and the JSON file of a
  // request agree, including the generation time.
  const auto payload =
      build_channel_proof_report_payload(services::id_hash(channel_id), query.from, query.to,
                                         routes, proofs, runtime.clock->unix_seconds());
  // The descriptor admits just html and json, so whatever passes this test is html, the default.
  // JSON goes out as a named file, HTML as a page.
  if (query.format == "json") {
    return export_file_answer(safe_report_json(payload), "application/json",
                              "tessaron-acceptance-report.json");
  }
  return report_page_answer(build_channel_proof_report(payload));
}

}  // namespace

// The lambdas hold the slot by reference, so it must outlive the router. They ask it for the
// runtime on each call instead of keeping the one present at registration.
void register_audit_routes(platform::Router& router, RuntimeSlot& slot) {
  router.get("/v1/audit/events/{request_id}",
             [&slot](Request& request) { return audit_event(*slot.runtime(), request); });
  router.get("/v1/audit/proof/{request_id}",
             [&slot](Request& request) { return audit_proof(*slot.runtime(), request); });
  router.post("/v1/audit/verify",
              platform::with_body<protocol::AuditVerifyRequest>(
                  [&slot](Request&, protocol::AuditVerifyRequest body) {
                    return audit_verify(*slot.runtime(), body);
                  }),
              answers_as(services::AnswerContext::kOperator, kAuditEventNotFound));
  router.get("/v1/public/report-signing-key",
             [&slot](Request&) { return report_signing_key(*slot.runtime()); });
  router.get("/v1/portal/proofs/{request_id}/export",
             platform::with_query<ProofExportQuery>([&slot](Request& request, ProofExportQuery) {
               return portal_proof_export(*slot.runtime(), request);
             }));
  router.get("/v1/portal/channel/proofs/export",
             platform::with_query<ChannelProofZipQuery>(
                 [&slot](Request& request, ChannelProofZipQuery query) {
                   return channel_proof_export(*slot.runtime(), request, query);
                 }),
             answers_as(services::AnswerContext::kPortalChannel));
  router.get("/v1/portal/channel/proofs/report",
             platform::with_query<ChannelProofReportQuery>(
                 [&slot](Request& request, ChannelProofReportQuery query) {
                   return channel_proof_report(*slot.runtime(), request, query);
                 }),
             answers_as(services::AnswerContext::kPortalChannel));
}

}  // namespace tessaron::relay::http
