#pragma once

// Pieces the operator service's family files share; not for other callers.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "protocol/api/channel_records.hpp"
#include "relay/services/admin/admin_service.hpp"
#include "relay/services/upstream/upstream_probe.hpp"
#include "relay/store/errors.hpp"

namespace tessaron::relay::services {

// A sealed provider key and the three fields stored beside it.
struct SealedUpstream {
  std::string chat_url;  // after the upstream URL policy
  std::string url_hash;  // id_hash of chat_url
  std::string key_hash;  // hex digest of the trimmed key
  protocol::SecretBox box;
};

// The target kind of the operations recorded against a channel.
inline constexpr std::string_view kTargetChannel = "channel";

}  // namespace tessaron::relay::services

namespace tessaron::relay::services {

// The URL through the upstream URL policy (a 400 UpstreamCallError before
// anything is sealed), then the trimmed key sealed under `aad`.
SealedUpstream seal_upstream(const protocol::SecretBoxKey& key, std::string_view base_url,
                             std::string_view api_key, const protocol::Bytes& aad);

// The fields an account's or a channel's upstream credential and a model
// route are stored with alike: the sealed key and its hashes, the custody
// mode, the status.
template <typename Fields, typename Request>
Fields sealed_credential_fields(const SealedUpstream& sealed, const Request& request) {
  Fields fields;
  fields.upstream_base_url = sealed.chat_url;
  fields.upstream_base_url_hash = sealed.url_hash;
  fields.api_key_ciphertext = sealed.box.ciphertext;
  fields.api_key_nonce = sealed.box.nonce;
  fields.api_key_hash = sealed.key_hash;
  fields.key_custody_mode = request.key_custody_mode;
  fields.status = request.status;
  return fields;
}

// The operator record of a saved credential: the owner's id hash under
// `owner_key`, the stored hashes and custody mode, `extra`, then the status.
// Hashes only: the key itself never reaches the operator's records.
template <typename Row>
nlohmann::ordered_json saved_credential_details(std::string_view owner_key,
                                                std::string_view owner_id, const Row& row,
                                                const nlohmann::ordered_json& extra = {}) {
  nlohmann::ordered_json details{
      {owner_key, id_hash(owner_id)},
      {"upstream_base_url_hash", row.upstream_base_url_hash},
      {"upstream_api_key_hash", row.api_key_hash},
      {"key_custody_mode", row.key_custody_mode},
  };
  for (const auto& [key, value] : extra.items()) details[key] = value;
  details["status"] = row.status;
  return details;
}

// The answer to a saved credential, an account's or a channel's.
template <typename Answer, typename Row>
Answer saved_credential_answer(std::string_view owner_id, const Row& row) {
  return {std::string(owner_id),
          true,
          row.status,
          row.key_custody_mode,
          row.upstream_base_url_hash,
          row.api_key_hash,
          row.updated_at};
}

// The given id trimmed, or `generated` when none or an empty one was given;
// EmptyAccountId (for channels too) when only blanks were given.
std::string given_or_generated_id(const std::optional<std::string>& given,
                                  std::string (*generate)(platform::RandomSource&),
                                  platform::RandomSource& random);

// Whether the database refused a row because its key is taken.
bool is_taken_key(const store::ConstraintError& error);

// The text of an optional, or JSON null.
inline nlohmann::ordered_json json_or_null(const std::optional<std::string>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

}  // namespace tessaron::relay::services
