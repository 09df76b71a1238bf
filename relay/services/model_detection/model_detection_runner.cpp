/*
 * Runs model probes on demand or by schedule, stores their outcomes and builds the views read from
 * them. Every run goes through execute_model_detection, which probes, stores the result and then
 * records an operation. Scheduled runs, whether started by an operator or by the scheduler pass,
 * first claim the schedule under a lease, decrypt its key, run the probe and then complete the
 * schedule with a status. A cancelled run skips completion and leaves the lease to expire. The
 * read side combines stored rows, schedules and the current time into freshness, history and
 * public evidence.
 */
#include "relay/services/model_detection/model_detection_runner.hpp"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "platform/log.hpp"
#include "protocol/ascii_text.hpp"
#include "protocol/bytes.hpp"
#include "relay/services/common/errors.hpp"
#include "relay/services/model_detection/model_detection_evidence.hpp"
#include "relay/services/model_detection/model_detection_probe.hpp"
#include "relay/services/upstream/upstream_url_policy.hpp"
#include "relay/store/errors.hpp"
#include "relay/store/relay_store.hpp"
#include "relay/store/secrets.hpp"

namespace tessaron::relay::services {
namespace {

using nlohmann::ordered_json;

constexpr std::string_view kTargetType = "marketplace_model";
constexpr std::string_view kCredentialUnavailable = "credential_unavailable";
constexpr std::string_view kSchedulerExecutionError = "scheduler_execution_error";

// Rounds to the nearest millisecond rather than truncating: 30 gives 30000 and 0.0016 gives 2.
std::chrono::milliseconds timeout_of(double seconds) {
  return std::chrono::milliseconds(std::llround(seconds * 1000.0));
}

// Gives the error code saved on a completed schedule. Nothing is returned for an empty list,
// because front() on an empty vector is undefined.
std::optional<std::string> first_failure(const ModelDetectionResult& result) {
  if (result.failure_categories.empty()) return std::nullopt;
  return result.failure_categories.front();
}

// What makes two stored probes part of the same series. The defaulted comparison needs all three
// members equal, so a new key on the same URL and model starts a different series.
struct SeriesIdentity {
  std::string target_base_url_hash;
  std::string api_key_hash;
  std::string requested_model;
  bool operator==(const SeriesIdentity&) const = default;
};

}  // namespace

// Builds the associated data that ties a sealed key to its model code, for example
// "model-detection-schedule:m1". configure_schedule seals with it and
// execute_scheduled_model_detection opens with it, so changing this text makes keys that are
// already stored impossible to open.
std::string model_detection_schedule_aad(std::string_view catalog_model_code) {
  return "model-detection-schedule:" + std::string(catalog_model_code);
}

// Turns a caught exception into a short type name for reporting. Rethrowing is how the concrete
// type behind the pointer is recovered. The pointer must not be null, which holds for callers that
// pass std::current_exception() from inside a catch block.
std::string detection_error_type(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const RelayError& relay_error) {
    return std::string(relay_error.type_name());
  } catch (...) {
    return platform::exception_kind(error);
  }
}

// Throws CatalogModelNotFound unless the code is exactly one of the public model codes; the
// comparison is case-sensitive and does no trimming.
void require_public_model_code(std::string_view catalog_model_code) {
  const auto& codes = public_model_codes();
  if (std::find(codes.begin(), codes.end(), catalog_model_code) == codes.end()) {
    throw CatalogModelNotFound(std::string(catalog_model_code));
  }
}

ModelDetectionRunner::ModelDetectionRunner(store::RelayStore& store, AdminService& admin,
                                           const protocol::SecretBoxKey& secretbox_key,
                                           const settings::Settings& settings,
                                           platform::HttpTransport& transport,
                                           const platform::Clock& clock, ProbeFunction probe)
    : store_(store),
      admin_(admin),
      key_(secretbox_key),
      settings_(settings),
      clock_(clock),
      probe_(std::move(probe)) {
  // A probe passed by the caller wins, and the transport is then not used here. The default
  // closure holds the transport and clock by reference, so both must outlive the runner, while the
  // address policy is obtained once and kept inside the closure.
  if (!probe_) {
    probe_ = [&transport, &clock, policy = public_address_policy()](
                 std::string_view base_url, std::string_view api_key, std::string_view model,
                 std::chrono::milliseconds timeout, std::stop_token stop) {
      return detect_openai_compatible_model(base_url, api_key, model, timeout, transport, policy,
                                            clock, &std::chrono::steady_clock::now,
                                            std::move(stop));
    };
  }
}

// The shared path of every run. If the probe throws, nothing is stored or recorded; a probe that
// returns a failing status is an ordinary result and is stored like a passing one.
ModelDetectionResult ModelDetectionRunner::execute_model_detection(
    std::string_view catalog_model_code, std::string_view base_url, std::string_view api_key,
    std::string_view model, double timeout_seconds, const OperationOrigin& origin,
    std::string_view event_type, std::stop_token stop) {
  ModelDetectionResult result =
      probe_(base_url, api_key, model, timeout_of(timeout_seconds), std::move(stop));
  // Trimming first makes a padded URL hash the same as the clean one. configure_schedule also
  // hashes the trimmed URL, so both kinds of run land in the same series.
  const std::string target_hash = store::hash_secret(protocol::ascii_trim(base_url));
  const std::string key_hash = store::hash_secret(api_key);
  store_.insert_model_detection_result(catalog_model_code,
                                       protocol::JsonObject(model_detection_result_json(result)),
                                       target_hash, key_hash);
  // The operation record names the target and the key by their hashes; neither the URL nor the key
  // is put into this metadata.
  ordered_json metadata = ordered_json::object();
  metadata["status"] = result.status;
  metadata["requested_model"] = result.requested_model;
  metadata["failure_categories"] = result.failure_categories;
  metadata["checked_at"] = result.checked_at;
  metadata["target_base_url_hash"] = target_hash;
  metadata["api_key_hash"] = key_hash;
  admin_.record_operation(event_type, kTargetType, catalog_model_code,
                          protocol::JsonObject(metadata), origin);
  return result;
}

// Opens the stored key and runs the probe with the schedule's own target, model and timeout. It
// neither claims nor completes the schedule: callers must hold the claim before the call and
// settle it afterwards. An exception from decryption reaches them in the same way as one from the
// probe.
ModelDetectionResult ModelDetectionRunner::execute_scheduled_model_detection(
    const store::ModelDetectionScheduleRow& schedule, const OperationOrigin& origin,
    std::string_view event_type, std::stop_token stop) {
  const std::string aad = model_detection_schedule_aad(schedule.catalog_model_code);
  const std::string api_key = protocol::decrypt_secretbox(
      key_, {schedule.api_key_nonce, schedule.api_key_ciphertext}, protocol::as_byte_view(aad));
  return execute_model_detection(schedule.catalog_model_code, schedule.target_base_url, api_key,
                                 schedule.requested_model, schedule.timeout_seconds, origin,
                                 event_type, std::move(stop));
}

AdminModelDetectionScheduleResponse ModelDetectionRunner::model_detection_schedule_response(
    std::string_view catalog_model_code,
    const std::optional<store::ModelDetectionScheduleRow>& schedule) const {
  AdminModelDetectionScheduleResponse out;
  out.catalog_model_code = catalog_model_code;
  // Without a row, the defaults already say "not configured".
  if (!schedule) return out;
  out.configured = true;
  out.base_url = schedule->target_base_url;
  out.model = schedule->requested_model;
  out.interval_minutes = schedule->interval_minutes;
  out.timeout_seconds = schedule->timeout_seconds;
  out.enabled = schedule->status == "active";
  out.key_configured = !schedule->api_key_ciphertext.empty();
  out.next_run_at = schedule->next_run_at;
  out.last_run_at = schedule->last_run_at;
  out.last_status = schedule->last_status;
  out.last_error_code = schedule->last_error_code;
  // A lease counts only while it ends strictly later than now: with lease_until 1000 the schedule
  // is running at 999 and not at 1000. A run that stopped without completing thus ceases to show
  // as running by itself.
  out.running = schedule->lease_until && *schedule->lease_until > clock_.unix_seconds();
  return out;
}

AdminModelDetectionScheduleResponse ModelDetectionRunner::model_detection_schedule_response(
    std::string_view catalog_model_code) {
  return model_detection_schedule_response(catalog_model_code,
                                           store_.model_detection_schedule(catalog_model_code));
}

// Judges every public model code, including those with neither a result nor a schedule, so each
// one has an entry in the returned map. Codes in the input that are not public are ignored.
std::map<std::string, ModelDetectionFreshness> ModelDetectionRunner::detection_freshness(
    const std::map<std::string, protocol::JsonObject>& latest) {
  std::map<std::string, ModelDetectionFreshness> out;
  // Read once so that all codes are judged against the same moment.
  const std::int64_t now = clock_.unix_seconds();
  for (std::string_view code : public_model_codes()) {
    const auto row = store_.model_detection_schedule(code);
    std::optional<DetectionScheduleEvidence> schedule;
    if (row) schedule = schedule_evidence(*row);
    const auto result = latest.find(std::string(code));
    // A null pointer stands for a missing result or schedule. Both pointers refer to data that
    // lives only as long as this iteration or the caller's map, so they are good for the call
    // alone.
    out.emplace(std::string(code),
                evaluate_model_detection_freshness(
                    result == latest.end() ? nullptr : &result->second.get(),
                    schedule ? &*schedule : nullptr, settings_.model_detection_scheduler_enabled,
                    settings_.model_detection_scheduler_poll_seconds, now));
  }
  return out;
}

ModelEvidence ModelDetectionRunner::public_model_evidence() {
  // Each code's newest rows through the per-code index: a read of the newest
  // result across the whole table would grow with every stored probe.
  ModelEvidence evidence;
  // The maps are created up front so that they are present even when no code has any rows.
  evidence.results.emplace();
  evidence.histories.emplace();
  std::map<std::string, protocol::JsonObject> latest;
  for (std::string_view code : public_model_codes()) {
    const auto rows = store_.model_detection_history(code, kDetectionHistoryWindow);
    // Only a code with rows gets a result, while the history summary below is added for every
    // code, with an empty row list if need be.
    if (!rows.empty()) {
      latest.emplace(std::string(code), rows.front().result);
      evidence.results->emplace(std::string(code), rows.front().result);
    }
    evidence.histories->emplace(std::string(code),
                                summarize_model_detection_history(rows, kDetectionHistoryWindow));
  }
  evidence.freshness.emplace();
  for (auto& [code, freshness] : detection_freshness(latest)) {
    evidence.freshness->emplace(code, std::move(freshness));
  }
  return evidence;
}

// Lists stored probes in the order the store returns them. The summary is given all fetched rows,
// whereas items holds only those whose result still parses, so there can be fewer items than rows.
AdminModelDetectionHistoryResponse ModelDetectionRunner::detection_history(
    std::string_view catalog_model_code, std::int64_t limit) {
  const auto rows = store_.model_detection_history(catalog_model_code, limit);
  AdminModelDetectionHistoryResponse out;
  out.catalog_model_code = catalog_model_code;
  out.summary = summarize_model_detection_history(rows, limit);
  std::optional<SeriesIdentity> latest;
  for (const auto& row : rows) {
    auto result = parse_model_detection_result(row.result.get());
    if (!result) continue;
    SeriesIdentity identity{row.target_base_url_hash, row.api_key_hash, result->requested_model};
    // The first readable row sets the reference series. For rows unreadable, A, B, A the items are
    // A true, B false, A true.
    if (!latest) latest = identity;
    out.items.push_back({row.id, row.created_at, identity == *latest, std::move(*result)});
  }
  return out;
}

// Creates or replaces a schedule. Input is checked and the key settled before the write, and the
// operation is recorded only once the write has succeeded, so a refused request leaves no record
// from here.
AdminModelDetectionScheduleResponse ModelDetectionRunner::configure_schedule(
    std::string_view catalog_model_code, const AdminModelDetectionScheduleRequest& request,
    const OperationOrigin& origin) {
  const std::string base_url(protocol::ascii_trim(request.base_url));
  const std::string model(protocol::ascii_trim(request.model));
  if (base_url.empty() || model.empty())
    throw DetectionTargetRequired(std::string(catalog_model_code));
  // Refused as the stored URL of any other upstream would be (400).
  normalize_chat_url(base_url);

  store::ModelDetectionScheduleFields fields;
  // A key of blanks passes the length check but would seal an empty key that
  // fails every run; it counts as no key at all.
  const std::string_view key = request.api_key ? protocol::ascii_trim(*request.api_key) : "";
  if (!key.empty()) {
    const std::string aad = model_detection_schedule_aad(catalog_model_code);
    const auto box = protocol::encrypt_secretbox(key_, key, protocol::as_byte_view(aad));
    fields.api_key_ciphertext = box.ciphertext;
    fields.api_key_nonce = box.nonce;
    fields.api_key_hash = store::hash_secret(key);
  } else {
    // Ciphertext, nonce and hash are carried over together because they describe one sealed key.
    // It still opens after the URL or model changes, since the associated data depends only on the
    // model code.
    const auto stored = store_.model_detection_schedule(catalog_model_code);
    if (!stored) throw DetectionApiKeyRequired(std::string(catalog_model_code));
    fields.api_key_ciphertext = stored->api_key_ciphertext;
    fields.api_key_nonce = stored->api_key_nonce;
    fields.api_key_hash = stored->api_key_hash;
  }
  fields.target_base_url = base_url;
  fields.target_base_url_hash = store::hash_secret(base_url);
  fields.requested_model = model;
  fields.interval_minutes = request.interval_minutes;
  fields.timeout_seconds = request.timeout_seconds;
  fields.status = request.enabled ? "active" : "paused";

  store::ModelDetectionScheduleRow row;
  try {
    row = store_.upsert_model_detection_schedule(catalog_model_code, fields);
  } catch (const store::InternalError& error) {
    // Only the refusal for a schedule that is currently running becomes a caller-facing error;
    // other store errors pass through unchanged.
    if (error.refusal() != store::StoreRefusal::DetectionScheduleRunning) throw;
    throw DetectionScheduleRunning(std::string(catalog_model_code));
  }
  ordered_json metadata = ordered_json::object();
  metadata["enabled"] = request.enabled;
  metadata["interval_minutes"] = request.interval_minutes;
  metadata["requested_model"] = model;
  metadata["target_base_url_hash"] = fields.target_base_url_hash;
  metadata["api_key_hash"] = fields.api_key_hash;
  admin_.record_operation(kScheduleUpsertEventType, kTargetType, catalog_model_code,
                          protocol::JsonObject(metadata), origin);
  return model_detection_schedule_response(catalog_model_code, row);
}

// Runs a stored schedule at once, whether or not it is due, and returns both the probe result and
// the updated schedule. A missing schedule is checked for separately because a failed claim is
// reported as already running.
AdminModelDetectionScheduleRunResponse ModelDetectionRunner::run_schedule_now(
    std::string_view catalog_model_code, const OperationOrigin& origin,
    const std::function<void(const ManualRunFailure&)>& on_failure, std::stop_token stop) {
  if (!store_.model_detection_schedule(catalog_model_code))
    throw DetectionScheduleNotConfigured(std::string(catalog_model_code));
  // The claim has to come before the probe: it is what keeps an operator run and the scheduler
  // from working on the same schedule together.
  const auto claimed = store_.claim_model_detection_schedule_now(
      catalog_model_code, clock_.unix_seconds(), kScheduleLeaseSeconds);
  if (!claimed) throw DetectionScheduleAlreadyRunning(std::string(catalog_model_code));

  ModelDetectionResult result;
  try {
    result = execute_scheduled_model_detection(*claimed, origin, kRunNowEventType, stop);
  } catch (const ModelDetectionCancelled&) {
    throw;  // shutting down: the lease lapses by itself
  } catch (...) {
    const std::string type = detection_error_type(std::current_exception());
    try {
      store_.complete_model_detection_schedule(
          catalog_model_code, "error", std::string(kCredentialUnavailable), clock_.unix_seconds());
    } catch (const store::NotFoundError&) {
      // The schedule vanished meanwhile; there is nothing left to mark.
    }
    if (on_failure) on_failure({type});
    throw ScheduledCredentialUnavailable(std::string(catalog_model_code));
  }
  // Kept outside the try block so that a store error here is not mistaken for a failed run. The
  // status and first failure are read before the result is moved into the response below.
  const auto row = store_.complete_model_detection_schedule(
      catalog_model_code, result.status, first_failure(result), clock_.unix_seconds());
  AdminModelDetectionScheduleRunResponse out;
  out.catalog_model_code = catalog_model_code;
  out.result = std::move(result);
  out.schedule = model_detection_schedule_response(catalog_model_code, row);
  return out;
}

// Runs the due schedules one after another, up to the per-pass limit. One failing schedule is
// noted and the loop goes on to the next. The returned list holds only runs that threw; a probe
// that came back with a failing status is completed normally and does not appear.
std::vector<SchedulerFailure> ModelDetectionRunner::run_scheduler_pass(std::stop_token stop) {
  std::vector<SchedulerFailure> failures;
  const OperationOrigin origin{std::string(kSchedulerActor), std::string(kSchedulerSource)};
  const auto codes =
      store_.due_model_detection_schedule_codes(clock_.unix_seconds(), kSchedulerCodesPerPass);
  for (const std::string& code : codes) {
    // Checked before claiming, so a stop request does not leave a fresh lease on a schedule that
    // was never started.
    if (stop.stop_requested()) throw ModelDetectionCancelled();
    // The clock is read again for each code because earlier probes take time, and a lease counted
    // from the start of the pass would already be partly used up.
    const auto claimed =
        store_.claim_model_detection_schedule(code, clock_.unix_seconds(), kScheduleLeaseSeconds);
    if (!claimed) continue;  // another run took it first
    try {
      const ModelDetectionResult result =
          execute_scheduled_model_detection(*claimed, origin, kScheduledEventType, stop);
      store_.complete_model_detection_schedule(code, result.status, first_failure(result),
                                               clock_.unix_seconds());
    } catch (const ModelDetectionCancelled&) {
      throw;
    } catch (...) {
      failures.push_back({code, detection_error_type(std::current_exception())});
      store_.complete_model_detection_schedule(code, "error", std::string(kSchedulerExecutionError),
                                               clock_.unix_seconds());
    }
  }
  return failures;
}

}  // namespace tessaron::relay::services
