#pragma once

// Where payments enter the relay from outside: a trusted payment adapter
// with its bearer token, the hosted cashier's public status, and the
// cashier's signed payment callback.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http.hpp"
#include "relay/services/common/errors.hpp"

namespace tessaron::relay::http {

class RuntimeSlot;

inline constexpr std::size_t CASHIER_CALLBACK_MAX_BYTES = 65'536;

using services::CASHIER_CALLBACK_TOO_LARGE_DETAIL;

// The provider code of the adapter route's path, trimmed and lower-cased:
// 2 to 32 characters, the first a letter or digit, the rest letters,
// digits, "_" or "-"; none when it is not one.
std::optional<std::string> normalize_payment_provider(std::string_view path_value);

void register_payment_routes(platform::Router& router, RuntimeSlot& slot);

}  // namespace tessaron::relay::http
