/*
 * Converts between text and raw bytes without changing any byte value.
 */
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessaron::protocol {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline Bytes to_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Borrows the text's memory instead of copying it, so the text must outlive the view.
inline ByteView as_byte_view(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

inline std::string to_string(ByteView bytes) { return std::string(bytes.begin(), bytes.end()); }

}  // namespace tessaron::protocol
