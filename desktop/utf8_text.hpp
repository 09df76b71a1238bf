#pragma once

#include <string>
#include <string_view>

namespace tessaron::desktop {

// Decodes bytes as UTF-8, replacing every maximal invalid subsequence by U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

bool is_valid_utf8(std::string_view bytes);

// The Unicode White_Space property.
bool is_unicode_white_space(char32_t code_point);

// Expects valid UTF-8.
std::string remove_white_space(std::string_view text);
std::string_view trim_white_space(std::string_view text);

}  // namespace tessaron::desktop
