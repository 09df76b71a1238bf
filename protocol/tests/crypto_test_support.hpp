#pragma once

#include <string>
#include <utility>

#include "protocol/encoding.hpp"
#include "protocol/errors.hpp"

namespace tessaron::protocol::testing {

// The ValueError text of `action`, or a marker that none was raised.
template <typename Action>
std::string value_error_text(Action&& action) {
  try {
    std::forward<Action>(action)();
  } catch (const ValueError& error) {
    return error.what();
  }
  return "<no ValueError>";
}

// `text` (base64url) with one bit of the decoded byte at `index` flipped;
// a negative index counts from the end.
inline std::string flip_bit(const std::string& text, long index, std::uint8_t mask = 0x01) {
  Bytes bytes = b64url_decode(text);
  const auto position =
      index < 0 ? bytes.size() - static_cast<std::size_t>(-index) : static_cast<std::size_t>(index);
  bytes.at(position) ^= mask;
  return b64url_encode(bytes);
}

inline Bytes from_hex(const std::string& hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

}  // namespace tessaron::protocol::testing
