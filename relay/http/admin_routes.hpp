#pragma once

// The operator API: accounts, prices and orders, and the audit lists, each
// behind the operator bearer. Bodies and queries are read first, so a
// malformed request is answered 422 before the token is looked at.

#include <string_view>

#include "platform/http.hpp"
#include "relay/services/common/errors.hpp"

namespace tessaron::relay::http {

class RuntimeSlot;

using services::TENANT_ID_MISMATCH_DETAIL;
inline constexpr std::string_view PRICE_VERSION_NOT_FOUND_DETAIL = "price version not found";
inline constexpr std::string_view REPORT_KEY_NOT_FOUND_DETAIL = "report signing key not found";

void register_admin_routes(platform::Router& router, RuntimeSlot& slot);

}  // namespace tessaron::relay::http
