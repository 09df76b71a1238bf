#pragma once

// The relay's own web pages: each route serves one fixed file of the static
// directory, so no part of a request ever names a file.

#include <filesystem>
#include <string_view>

#include "platform/http.hpp"

namespace tessaron::relay::http {

inline constexpr std::string_view PAGE_MEDIA_TYPE = "text/html; charset=utf-8";
inline constexpr std::string_view CONSOLE_REDIRECT_TARGET = "/workspace";

// A page whose file is missing answers 500; the directory is looked into at
// every request.
void register_page_routes(platform::Router& router, const std::filesystem::path& static_dir);

}  // namespace tessaron::relay::http
