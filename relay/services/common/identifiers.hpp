#pragma once

// The relay's short identifiers and its one-time secrets, drawn from the
// injected random source. An identifier is its prefix and at most 16
// letters and digits (fewer when the random encoding held "-" or "_"; it is
// never padded back). A token or channel key is its prefix and 43 URL-safe
// characters; the caller shows it once and stores only its digest.

#include <string>

#include "platform/random_source.hpp"

namespace tessaron::relay::services {

std::string generate_account_id(platform::RandomSource& random);                // "acct_"
std::string generate_channel_id(platform::RandomSource& random);                // "chn_"
std::string generate_channel_model_route_id(platform::RandomSource& random);    // "cmr_"
std::string generate_billing_price_version_id(platform::RandomSource& random);  // "price_"

std::string generate_access_token(platform::RandomSource& random);  // "sat_"
std::string generate_channel_key(platform::RandomSource& random);   // "sch_"

}  // namespace tessaron::relay::services
