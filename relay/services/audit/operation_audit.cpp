/*
 * Cleans operator metadata and hands it to the store as one audit event. record_operation passes
 * its text arguments through unchanged and replaces only the metadata with the result of
 * sanitize_operation_metadata. That pass lowercases a copy of the member's name, classifies it,
 * and keeps the value, reduces it to a flag or drops it. No state is held here, so the stored row
 * depends only on the arguments and the store.
 */
#include "relay/services/audit/operation_audit.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>

#include "protocol/ascii_text.hpp"
#include "relay/store/relay_store.hpp"

namespace tessaron::relay::services {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](unsigned char c) {
    // Only ASCII A to Z change, whatever the locale; other bytes, UTF-8 sequences included, pass
    // through as they are.
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
  });
  return out;
}

// Expects a name already lowered, since both the table lookup and the suffix tests are
// case-sensitive.
bool is_secret_name(const std::string& name) {
  return std::ranges::find(SECRET_METADATA_NAMES, name) != SECRET_METADATA_NAMES.end() ||
         name.ends_with("_secret") || name.ends_with("_password");
}

// Whether a value counts as set, as a truth test reads it: false, 0, empty
// text and empty containers do not.
bool is_set(const nlohmann::ordered_json& value) {
  if (value.is_null()) return false;
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number_integer()) return value.get<std::int64_t>() != 0;
  if (value.is_number_unsigned()) return value.get<std::uint64_t>() != 0;
  if (value.is_number_float()) return value.get<double>() != 0.0;
  if (value.is_string()) return !value.get_ref<const std::string&>().empty();
  return !value.empty();
}

}  // namespace

protocol::JsonObject sanitize_operation_metadata(const protocol::JsonObject& metadata) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& [name, value] : metadata.get().items()) {
    if (value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty())) {
      continue;
    }
    // The lowered copy serves only for matching; output keeps the caller's spelling. "API_Key":
    // "abc" is stored as "API_Key": true.
    const std::string key = lower(name);
    if (key.ends_with("_hash")) {
      out[name] = value;
    } else if (is_secret_name(key)) {
      // Empty text and null were skipped above, so such a secret is absent, while 0 or an empty
      // array is stored as false.
      out[name] = is_set(value);
    } else {
      out[name] = value;
    }
  }
  return out;
}

store::OperatorAuditEventRow record_operation(store::RelayStore& store, std::string_view event_type,
                                              std::string_view actor, std::string_view source,
                                              std::string_view target_type,
                                              std::string_view target_id,
                                              const protocol::JsonObject& metadata) {
  return store.insert_operator_audit_event(event_type, actor, source, target_type, target_id,
                                           sanitize_operation_metadata(metadata));
}

}  // namespace tessaron::relay::services
