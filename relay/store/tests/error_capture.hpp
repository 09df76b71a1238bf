#pragma once

// What a store call raised, for tables of cases that expect a refusal.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "relay/store/errors.hpp"

namespace tessaron::relay::store {

// The message of the `E` that `call` raises; a failure when it raises none.
template <class E>
std::string error_text(const std::function<void()>& call) {
  try {
    call();
  } catch (const E& e) {
    return e.what();
  }
  ADD_FAILURE() << "no error of the expected kind";
  return {};
}

// The kind and text of the `E` that `call` raises, as "Kind: text"; the
// kind reads "none" for an error raised with a text of its own.
template <class E>
std::string refusal_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const E& e) {
    const auto& kind = e.refusal();
    return std::string(kind ? store_refusal_name(*kind) : "none") + ": " + e.what();
  }
  ADD_FAILURE() << "no error of the expected kind";
  return {};
}

// The key of the NotFoundError that `call` raises.
inline std::string not_found_key(const std::function<void()>& call) {
  try {
    call();
  } catch (const NotFoundError& e) {
    return e.key();
  }
  ADD_FAILURE() << "no NotFoundError";
  return {};
}

}  // namespace tessaron::relay::store
