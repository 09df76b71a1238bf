#pragma once

// Pieces the operator service's family files share; not for other callers.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "protocol/api/channel_records.hpp"
#include "relay/services/admin_service.hpp"
#include "relay/services/upstream_probe.hpp"

namespace tessaron::relay::services {

// A sealed provider key and the three fields stored beside it.
struct SealedUpstream {
  std::string chat_url;  // after the upstream URL policy
  std::string url_hash;  // id_hash of chat_url
  std::string key_hash;  // hex digest of the trimmed key
  protocol::SecretBox box;
};

}  // namespace tessaron::relay::services

namespace tessaron::relay::services {

// The URL through the upstream URL policy (HttpStatusError 400 before
// anything is sealed), then the trimmed key sealed under `aad`.
SealedUpstream seal_upstream(const protocol::SecretBoxKey& key, std::string_view base_url,
                             std::string_view api_key, const protocol::Bytes& aad);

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
