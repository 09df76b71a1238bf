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

namespace tessaron::relay::http {

class RuntimeSlot;

inline constexpr std::size_t CASHIER_CALLBACK_MAX_BYTES = 65'536;

inline constexpr std::string_view INVALID_PAYMENT_PROVIDER_DETAIL = "invalid payment provider";
inline constexpr std::string_view CASHIER_CALLBACK_TOO_LARGE_DETAIL =
    "cashier callback is too large";
inline constexpr std::string_view CASHIER_UNAVAILABLE_DETAIL = "cashier is unavailable";
inline constexpr std::string_view INVALID_CASHIER_SIGNATURE_DETAIL =
    "invalid cashier callback signature";
inline constexpr std::string_view INVALID_CASHIER_CALLBACK_DETAIL = "invalid cashier callback";

// The provider code of the adapter route's path, trimmed and lower-cased:
// 2 to 32 characters, the first a letter or digit, the rest letters,
// digits, "_" or "-"; none when it is not one.
std::optional<std::string> normalize_payment_provider(std::string_view path_value);

void register_payment_routes(platform::Router& router, RuntimeSlot& slot);

}  // namespace tessaron::relay::http
