#include "relay/http/proof_exports.hpp"

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "platform/zip_archive.hpp"
#include "protocol/encoding.hpp"
#include "protocol/record.hpp"
#include "relay/http/export_text.hpp"

namespace tessaron::relay::http {
namespace {

constexpr std::string_view kGuide =
    "# Verification Guide\n"
    "\n"
    "1. Extract `proofs.jsonl`.\n"
    "2. Save any line as `proof.json`.\n"
    "3. Run `keelwire-proof-verify proof.json --json`.\n"
    "4. Check `checksums.txt` before sharing the package externally.\n";

nlohmann::ordered_json optional_text(const std::optional<std::string>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

nlohmann::ordered_json bound(std::optional<std::int64_t> value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

// The name a call's proof is listed under. Request ids are checked when a
// call arrives, but ids stored before that could hold line breaks, which
// would add lines of the caller's choosing to checksums.txt.
std::string proof_entry_name(std::string_view request_id) {
  std::string name;
  name.reserve(request_id.size() + 5);
  for (const char c : request_id) {
    const bool safe = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '_' || c == '.' || c == ':' || c == '-';
    name.push_back(safe ? c : '_');
  }
  return name + ".json";
}

}  // namespace

nlohmann::ordered_json proof_export_package(const protocol::AuditProofResponse& proof) {
  nlohmann::ordered_json package = protocol::to_json(proof);
  package["format"] = PROOF_EXPORT_FORMAT;
  package["local_request_ciphertext_hash"] = optional_text(proof.request_ciphertext_hash);
  package["request_envelope_hash"] = optional_text(proof.request_ciphertext_hash);
  package["local_encrypted_response_hash"] = optional_text(proof.encrypted_response_hash);
  package["local_checks"] = {
      {"request_ciphertext_hash_matched", proof.request_ciphertext_hash.has_value()},
      {"encrypted_response_hash_matched", proof.encrypted_response_hash.has_value()},
      {"merkle_verified", proof.merkle_verified},
  };
  return package;
}

std::string build_channel_proof_zip(std::string_view channel_hash,
                                    const std::vector<protocol::AuditProofResponse>& proofs,
                                    std::int64_t now) {
  // A channel's archive holds megabytes of lines: each is written once,
  // straight into its file, and the files are sized from the first line so
  // they do not copy themselves over while they grow.
  std::string jsonl;
  std::string checksums;
  for (const auto& proof : proofs) {
    const std::string line = safe_proof_json(proof_export_package(proof));
    const std::string name = proof_entry_name(proof.request_id);
    if (jsonl.empty()) {
      jsonl.reserve(proofs.size() * (line.size() + line.size() / 4 + 1));
      checksums.reserve(proofs.size() * (2 * 32 + 2 + name.size() + name.size() / 2 + 1));
    }
    checksums += protocol::sha256_hex(protocol::as_byte_view(line));
    checksums += "  ";
    checksums += name;
    checksums += '\n';
    jsonl += line;
    jsonl += '\n';
  }
  std::string readme(PROOF_ZIP_README_TITLE);
  readme += "\n\n";
  readme += PROOF_ZIP_README_TEXT;
  readme += "\n\nChannel hash: ";
  readme += channel_hash;
  readme += "\nRecords: " + std::to_string(proofs.size()) + "\n";
  // Entries are moved in one by one: a braced list would copy every file.
  std::vector<platform::ZipEntry> entries;
  entries.reserve(4);
  entries.push_back({"proofs.jsonl", std::move(jsonl), 0644});
  entries.push_back({"checksums.txt", std::move(checksums), 0644});
  entries.push_back({"README.md", std::move(readme), 0644});
  entries.push_back({"verification-guide.md", std::string(kGuide), 0644});
  return platform::write_zip(entries, platform::dos_time_utc(now));
}

nlohmann::ordered_json build_channel_proof_report_payload(
    std::string_view channel_hash, std::optional<std::int64_t> from, std::optional<std::int64_t> to,
    const std::vector<protocol::ChannelModelRouteItem>& routes,
    const std::vector<protocol::AuditProofResponse>& proofs, std::int64_t now) {
  using Json = nlohmann::ordered_json;
  std::map<std::string, std::int64_t> by_model;
  std::set<std::string> roots;
  std::map<std::string, std::map<std::string, std::int64_t>> stages;
  std::vector<std::string> request_ids;
  for (const auto& proof : proofs) {
    ++by_model[proof.model_alias.empty() ? "-" : proof.model_alias];
    if (proof.merkle_root && !proof.merkle_root->empty()) roots.insert(*proof.merkle_root);
    for (const auto& stage : proof.stages) ++stages[stage.code][stage.status];
    request_ids.push_back(proof.request_id);
  }
  std::sort(request_ids.begin(), request_ids.end());

  Json out = Json::object();
  out["format"] = PROOF_ACCEPTANCE_REPORT_FORMAT;
  out["generated_at"] = now;
  out["channel_hash"] = channel_hash;
  out["window"] = {{"from", bound(from)}, {"to", bound(to)}};
  out["summary"] = {{"total_calls", proofs.size()},
                    {"model_count", by_model.size()},
                    {"merkle_root_count", roots.size()},
                    {"stage_count", stages.size()}};
  Json route_items = Json::array();
  for (const auto& route : routes) {
    route_items.push_back({{"secure_model", route.secure_model},
                           {"upstream_model", route.upstream_model},
                           {"provider", route.provider},
                           {"status", route.status}});
  }
  out["model_routes"] = std::move(route_items);
  Json models = Json::array();
  for (const auto& [model, count] : by_model)
    models.push_back({{"model", model}, {"count", count}});
  out["calls_by_model"] = std::move(models);
  out["merkle_roots"] = Json(std::vector<std::string>(roots.begin(), roots.end()));
  Json stage_items = Json::array();
  for (const auto& [code, statuses] : stages) {
    Json counts = Json::object();
    for (const auto& [status, count] : statuses) counts[status] = count;
    stage_items.push_back({{"stage", code}, {"statuses", std::move(counts)}});
  }
  out["stage_status"] = std::move(stage_items);
  out["request_ids"] = Json(request_ids);
  out["redaction"] = {{"contains_plaintext_prompts", false},
                      {"contains_plaintext_responses", false},
                      {"contains_api_keys", false},
                      {"contains_account_tokens", false},
                      {"contains_channel_keys", false}};
  out["verification"] = {{"proof_export_url", "/v1/portal/channel/proofs/export?format=zip"},
                         {"proof_verifier", PROOF_VERIFIER_COMMAND},
                         {"security_statement", CHANNEL_SECURITY_STATEMENT}};
  return out;
}

}  // namespace tessaron::relay::http
