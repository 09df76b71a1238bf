/*
 * Builds ids and secrets by joining a fixed prefix to base64url text from the caller's random
 * source. Ids go through short_id, which drops punctuation; secrets keep the full encoding.
 */
#include "relay/services/common/identifiers.hpp"

#include <string_view>

namespace tessaron::relay::services {
namespace {

// Twelve random bytes encode to 16 characters, so "acct_" gives at most 21. Uniqueness is not
// checked here.
std::string short_id(std::string_view prefix, platform::RandomSource& random) {
  std::string id(prefix);
  for (char c : random.base64url(12)) {
    if (c != '-' && c != '_') id += c;
  }
  return id.substr(0, prefix.size() + 16);
}

// Keeps "-" and "_", so the 32 random bytes lose nothing.
std::string secret(std::string_view prefix, platform::RandomSource& random) {
  return std::string(prefix) + random.base64url(32);
}

}  // namespace

std::string generate_account_id(platform::RandomSource& random) {
  return short_id("acct_", random);
}
std::string generate_channel_id(platform::RandomSource& random) { return short_id("chn_", random); }
std::string generate_channel_model_route_id(platform::RandomSource& random) {
  return short_id("cmr_", random);
}
std::string generate_billing_price_version_id(platform::RandomSource& random) {
  return short_id("price_", random);
}
std::string generate_access_token(platform::RandomSource& random) { return secret("sat_", random); }
std::string generate_channel_key(platform::RandomSource& random) { return secret("sch_", random); }

}  // namespace tessaron::relay::services
