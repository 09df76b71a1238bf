#pragma once

// The connector's two local pages and their script and style files,
// compiled into the program so that it serves them without any file beside
// it.

#include <span>
#include <string_view>

namespace tessaron::connector {

struct EmbeddedPageFile {
  std::string_view name;  // "main.html", "main.js", ...
  std::string_view body;
};

std::span<const EmbeddedPageFile> embedded_page_files();

}  // namespace tessaron::connector
