#pragma once

#include <cstddef>
#include <string_view>

namespace tessaron::protocol {

// Length of the well-formed UTF-8 sequence that starts at `text[at]`, or 0
// when there is none there: overlong forms, surrogates and values past
// U+10FFFF are refused, as JSON texts and sealed plaintexts must be valid.
std::size_t utf8_sequence_length(std::string_view text, std::size_t at);

bool is_valid_utf8(std::string_view text);

}  // namespace tessaron::protocol
