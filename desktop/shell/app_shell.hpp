#pragma once

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>

#include "desktop/launch_environment.hpp"
#include "desktop/shell/command_table.hpp"

namespace tessaron::desktop::shell {

// What the program asks of the shell; one window showing an embedded page.
struct ShellConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string description;
  std::string window_label;
  std::string window_title;
  std::string start_page;  // an embedded file, e.g. "index.html"
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
};

// A failure of building the application or of its setup hook.
class ShellError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class ShellEvent {
  ExitRequested,  // the window was closed or SIGTERM, SIGINT or SIGHUP arrived
  Exit,           // the event loop has ended; the last event of the run
};

class ShellWindow {
 public:
  virtual ~ShellWindow() = default;
  virtual void maximize() = 0;
};

// The application handle: a GTK 3 window with one WebKitGTK web view, the
// page files served from the "tessaron" scheme, and a page bridge on which
// `window.webkit.messageHandlers.tessaron.postMessage(name)` runs a command
// on a worker thread and resolves with its JSON text (or rejects with it).
// GTK and WebKit are used on the thread that calls build() and run() only.
class Shell {
 public:
  Shell(ShellConfig config, std::shared_ptr<const ApplicationHandle> directories);
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Shared state, one value per type, alive as long as the shell.
  template <typename T>
  void manage(std::shared_ptr<T> state) {
    state_[std::type_index(typeid(T))] = std::move(state);
  }
  template <typename T>
  std::shared_ptr<T> state() const {
    const auto it = state_.find(std::type_index(typeid(T)));
    return it == state_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

  void command(std::string name, CommandHandler handler);
  // Runs once on the event-loop thread before the loop starts; a throw ends
  // the program before the page is shown.
  void on_setup(std::function<void(Shell&)> hook);

  // Opens the display, creates the window and starts loading the page.
  // Throws ShellError.
  void build();

  // Runs the event loop until an exit event; `exit_hook` sees every event
  // and is never overridden. Throws ShellError when the setup hook fails.
  void run(const std::function<void(Shell&, ShellEvent)>& exit_hook);

  // Null when no window has that label.
  ShellWindow* window(std::string_view label);

  const ApplicationHandle& directories() const { return *directories_; }
  const ShellConfig& config() const { return config_; }

 private:
  struct Gui;

  ShellConfig config_;
  std::shared_ptr<const ApplicationHandle> directories_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> state_;
  std::shared_ptr<CommandTable> commands_ = std::make_shared<CommandTable>();
  std::function<void(Shell&)> setup_;
  std::unique_ptr<Gui> gui_;
};

}  // namespace tessaron::desktop::shell
