#pragma once

// The two desktop services the connector's pages ask for: writing text to
// the system clipboard and opening a URL in the system browser. Both start a
// program from an argument vector (never through a shell) with only standard
// input, output and error inherited, and both reap what they start.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "platform/env_file.hpp"

namespace tessaron::platform {

struct DesktopPrograms {
  // Clipboard writers tried in order until one succeeds; each is a whole
  // argument vector and reads the text on its standard input.
  std::vector<std::vector<std::string>> clipboard_writers;
  // The URL opener's argument vector; the URL is appended as one argument.
  // Empty: no opener.
  std::vector<std::string> url_opener;
  // How long a clipboard write may take, all writers together; a writer
  // still running then is killed.
  std::chrono::milliseconds clipboard_timeout{5000};
};

// The programs of the session the environment describes: wl-copy when
// WAYLAND_DISPLAY is set, then xclip and xsel when DISPLAY is set, and
// xdg-open; each found on the environment's PATH (a program not found is
// left out).
DesktopPrograms default_desktop_programs(const Environment& env);

class DesktopServices {
 public:
  explicit DesktopServices(DesktopPrograms programs);

  // True once a writer took the whole text and exited with status 0. A
  // writer is waited for by its exit, not by the end of its output: xclip
  // leaves a child behind that holds the selection.
  bool write_clipboard(std::string_view text) const;

  // Starts the opener in a session of its own, with standard input, output
  // and error on the null device, and does not wait for it (a thread reaps
  // it). False when it cannot be started.
  bool open_url(const std::string& url) const;

  const DesktopPrograms& programs() const { return programs_; }

 private:
  DesktopPrograms programs_;
};

}  // namespace tessaron::platform
