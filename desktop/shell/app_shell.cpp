/*
 * Runs a GTK window whose web view loads embedded pages and lets them call registered commands.
 * build() creates the browser objects and starts the load; run() then turns the event loop, which
 * serves the page files, receives bridge messages and handles closing and signals. A bridge
 * message becomes a CommandCall that a worker thread fills in and the event loop answers. Command
 * handlers must be registered before run(), because workers read the same table without a lock.
 * Window close and signals meet in request_exit, which calls the exit hook and stops the loop,
 * after which run() sends Exit.
 */
#include "desktop/shell/app_shell.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <cstdio>

#include "desktop/shell/page_files.hpp"

namespace tessaron::desktop::shell {
namespace {

constexpr const char* kPageScheme = "tessaron";
constexpr const char* kBridgeName = "tessaron";

// One bridge call on its way from the page to a worker thread and back.
struct CommandCall {
  std::shared_ptr<const CommandTable> commands;
  std::string name;
  CommandReply reply;
  // Both references are taken in on_bridge_message, since the reply and the context must outlive
  // that handler while the worker runs.
  WebKitScriptMessageReply* page_reply = nullptr;
  JSCContext* context = nullptr;

  ~CommandCall() {
    if (page_reply) webkit_script_message_reply_unref(page_reply);
    if (context) g_object_unref(context);
  }
};

void run_call_on_worker(GTask* task, gpointer, gpointer data, GCancellable*) {
  auto* call = static_cast<CommandCall*>(data);
  // The reply must be complete before the task returns, because answer_page may then read it on
  // the other thread. Failure travels in reply.ok, so the task's own result is TRUE in both cases.
  call->reply = run_command(*call->commands, call->name);
  g_task_return_boolean(task, TRUE);
}

// Back on the event-loop thread, where the page may be answered.
void answer_page(GObject*, GAsyncResult* result, gpointer) {
  auto* call = static_cast<CommandCall*>(g_task_get_task_data(G_TASK(result)));
  if (call->reply.ok) {
    // JSON text rather than an object: WebKit would reorder the keys of an
    // object it converted itself.
    JSCValue* value = jsc_value_new_string(call->context, call->reply.json.c_str());
    webkit_script_message_reply_return_value(call->page_reply, value);
    g_object_unref(value);
  } else {
    webkit_script_message_reply_return_error_message(call->page_reply, call->reply.json.c_str());
  }
}

class GtkShellWindow final : public ShellWindow {
 public:
  explicit GtkShellWindow(GtkWindow* window) : window_(window) {}
  void maximize() override { gtk_window_maximize(window_); }

 private:
  GtkWindow* window_;
};

}  // namespace

struct Shell::Gui {
  Shell* shell = nullptr;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitWebContext* context = nullptr;
  WebKitUserContentManager* content = nullptr;
  std::unique_ptr<GtkShellWindow> main_window;
  GMainLoop* loop = nullptr;
  const std::function<void(Shell&, ShellEvent)>* exit_hook = nullptr;
  std::vector<guint> signal_sources;
  std::string csp = page_content_security_policy();

  // Signal sources go first because they hold a raw Gui pointer. Destroying the window also drops
  // the view it contains, which is why view has no release of its own.
  ~Gui() {
    for (const guint source : signal_sources) g_source_remove(source);
    if (window) gtk_widget_destroy(window);
    if (content) g_object_unref(content);
    if (context) g_object_unref(context);
    if (loop) g_main_loop_unref(loop);
  }

  // The hook runs while the loop is still alive and blocks it until it returns. Two signals in one
  // turn of the loop can call it twice, so the hook must accept a repeated ExitRequested.
  void request_exit() {
    if (exit_hook) (*exit_hook)(*shell, ShellEvent::ExitRequested);
    if (loop) g_main_loop_quit(loop);
  }

  static void serve_page_file(WebKitURISchemeRequest* request, gpointer data) {
    auto* gui = static_cast<Gui*>(data);
    const PageFile* file = find_page_file(webkit_uri_scheme_request_get_path(request));
    std::string body;
    try {
      if (file) body = decompress_page_file(*file);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "Tessaron Client %s\n", e.what());
      // A file that fails to unpack is logged and then answered like an unknown path, so the page
      // sees one kind of error.
      file = nullptr;
    }
    if (!file) {
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such page file");
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    // g_bytes_new copies the body, so the stream can outlive this local string.
    GBytes* bytes = g_bytes_new(body.data(), body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
    const std::string type = std::string(page_content_type(file->path)) + "; charset=utf-8";
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy", gui->csp.c_str());
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  static gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer data) {
    auto* gui = static_cast<Gui*>(data);
    auto* call = new CommandCall;
    // The shared pointer keeps the command table alive for a worker that outlasts the shell.
    call->commands = gui->shell->commands_;
    if (jsc_value_is_string(value)) {
      gchar* name = jsc_value_to_string(value);
      call->name = name;
      g_free(name);
    }
    call->page_reply = webkit_script_message_reply_ref(reply);
    call->context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
    // The commands block (a probe takes up to 1.65 s), so they run off the
    // event loop; the task calls answer_page back on this thread.
    GTask* task = g_task_new(nullptr, nullptr, answer_page, nullptr);
    g_task_set_task_data(task, call, [](gpointer p) { delete static_cast<CommandCall*>(p); });
    g_task_run_in_thread(task, run_call_on_worker);
    // The running task holds its own reference, so the call lives on until the page is answered.
    g_object_unref(task);
    return TRUE;
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    static_cast<Gui*>(data)->request_exit();
    return TRUE;  // the window goes with the shell, after the final exit event
  }

  static gboolean on_signal(gpointer data) {
    static_cast<Gui*>(data)->request_exit();
    // Keeping the source leaves its id valid for the removal in ~Gui.
    return G_SOURCE_CONTINUE;
  }
};

Shell::Shell(ShellConfig config, std::shared_ptr<const ApplicationHandle> directories)
    : config_(std::move(config)), directories_(std::move(directories)) {}

// Defined here because destroying gui_ needs the complete Gui. It is the last member, so it goes
// before the state and commands.
Shell::~Shell() = default;

void Shell::command(std::string name, CommandHandler handler) {
  (*commands_)[std::move(name)] = std::move(handler);
}

void Shell::on_setup(std::function<void(Shell&)> hook) { setup_ = std::move(hook); }

ShellWindow* Shell::window(std::string_view label) {
  if (!gui_ || label != config_.window_label) return nullptr;
  return gui_->main_window.get();
}

void Shell::build() {
  if (gui_) throw ShellError("the application is already built");
  g_set_prgname(config_.identifier.c_str());
  g_set_application_name(config_.product_name.c_str());
  if (!gtk_init_check(nullptr, nullptr)) throw ShellError("cannot open the display");
  // Request paths begin with a slash, so the page index.html is looked up as /index.html, as
  // serve_page_file will do when it loads.
  if (!find_page_file("/" + config_.start_page)) {
    throw ShellError("the start page " + config_.start_page + " is not embedded");
  }

  auto gui = std::make_unique<Gui>();
  gui->shell = this;

  // The web view keeps its own data apart from the client's files.
  WebKitWebsiteDataManager* data = nullptr;
  try {
    const std::string base = (directories_->app_data_dir() / "webview").string();
    const std::string cache =
        (std::filesystem::path(g_get_user_cache_dir()) / config_.identifier).string();
    data = webkit_website_data_manager_new("base-data-directory", base.c_str(),
                                           "base-cache-directory", cache.c_str(), nullptr);
  } catch (const std::exception&) {
    // With no data directory the view keeps its data in memory and the window can still open.
    data = webkit_website_data_manager_new_ephemeral();
  }
  gui->context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_register_uri_scheme(gui->context, kPageScheme, &Gui::serve_page_file,
                                         gui.get(), nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(
      webkit_web_context_get_security_manager(gui->context), kPageScheme);

  gui->content = webkit_user_content_manager_new();
  // The signal is connected before the handler is registered, so no message can arrive unheard.
  // The detail after :: must equal the registered name.
  g_signal_connect(gui->content,
                   (std::string("script-message-with-reply-received::") + kBridgeName).c_str(),
                   G_CALLBACK(&Gui::on_bridge_message), gui.get());
  webkit_user_content_manager_register_script_message_handler_with_reply(gui->content, kBridgeName,
                                                                         nullptr);

  gui->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", gui->context,
                                           "user-content-manager", gui->content, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(gui->view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  // The connector's pages copy settings for the user's tools.
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);

  gui->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(gui->window);
  gtk_window_set_title(window, config_.window_title.c_str());
  gtk_window_set_default_size(window, config_.width, config_.height);
  gtk_widget_set_size_request(gui->window, config_.min_width, config_.min_height);
  gtk_container_add(GTK_CONTAINER(gui->window), GTK_WIDGET(gui->view));
  g_signal_connect(gui->window, "delete-event", G_CALLBACK(&Gui::on_delete), gui.get());
  gui->main_window = std::make_unique<GtkShellWindow>(window);

  const std::string start = std::string(kPageScheme) + "://localhost/" + config_.start_page;
  webkit_web_view_load_uri(gui->view, start.c_str());
  // Moving the pointer leaves Gui at the same address, so the callbacks' raw pointers stay valid.
  // A throw above leaves gui_ null, and the shell counts as not built.
  gui_ = std::move(gui);
}

void Shell::run(const std::function<void(Shell&, ShellEvent)>& exit_hook) {
  if (!gui_) throw ShellError("the application is not built");
  gui_->exit_hook = &exit_hook;
  gui_->loop = g_main_loop_new(nullptr, FALSE);
  // GLib delivers these signals as events of the loop, not inside the signal handler, so the exit
  // hook may do ordinary work such as locking.
  for (const int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
    gui_->signal_sources.push_back(g_unix_signal_add(signal_number, &Gui::on_signal, gui_.get()));
  }
  gtk_widget_show_all(gui_->window);
  if (setup_) {
    try {
      setup_(*this);
    } catch (const std::exception& e) {
      throw ShellError(e.what());
    }
  }
  // Only request_exit quits this loop, so Exit follows at least one ExitRequested.
  g_main_loop_run(gui_->loop);
  exit_hook(*this, ShellEvent::Exit);
  gui_->exit_hook = nullptr;
}

}  // namespace tessaron::desktop::shell
