#include "relay/http/relay_app.hpp"

#include <chrono>
#include <system_error>
#include <utility>

#include "platform/clock.hpp"
#include "platform/openai_errors.hpp"
#include "platform/retry_after.hpp"
#include "protocol/encoding.hpp"
#include "relay/http/admin_channel_routes.hpp"
#include "relay/http/admin_routes.hpp"
#include "relay/http/audit_routes.hpp"
#include "relay/http/auth_routes.hpp"
#include "relay/http/background_task.hpp"
#include "relay/http/billing_routes.hpp"
#include "relay/http/channel_workspace_routes.hpp"
#include "relay/http/chat_admission.hpp"
#include "relay/http/cloud_user_routes.hpp"
#include "relay/http/distribution_routes.hpp"
#include "relay/http/gateway_forwarding_routes.hpp"
#include "relay/http/guards.hpp"
#include "relay/http/model_detection_routes.hpp"
#include "relay/http/payment_routes.hpp"
#include "relay/http/portal_user_routes.hpp"
#include "relay/http/public_routes.hpp"
#include "relay/http/refusals.hpp"
#include "relay/http/relay_constants.hpp"
#include "relay/http/secure_chat_routes.hpp"
#include "relay/http/team_routes.hpp"

namespace tessaron::relay::http {
namespace {

platform::UnixMillisClock log_clock(const RuntimeOptions& options) {
  if (!options.clock) return &platform::system_unix_millis;
  return [clock = options.clock] { return clock->unix_millis(); };
}

}  // namespace

std::filesystem::path default_static_dir() {
  std::error_code ec;
  const auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::filesystem::path("static");
  return program.parent_path() / "static";
}

void BackgroundTasks::start(const BackgroundTaskSpec& spec,
                            std::shared_ptr<const RelayRuntime> runtime,
                            const platform::Logger& logger) {
  auto task = std::make_unique<BackgroundTask>(
      spec.name,
      [body = spec.body, runtime = std::move(runtime)](BackgroundTask& self) {
        body(self, *runtime);
      },
      logger);
  std::lock_guard lock(mu_);
  tasks_.push_back(std::move(task));
}

void BackgroundTasks::stop_all() {
  std::vector<std::unique_ptr<BackgroundTask>> tasks;
  {
    std::lock_guard lock(mu_);
    tasks.swap(tasks_);
  }
  for (auto& task : tasks) task->stop();
}

std::vector<std::string> BackgroundTasks::names() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& task : tasks_) out.push_back(task->name());
  return out;
}

platform::Middleware access_log_layer(RelayLog log, settings::Settings settings) {
  return [log = std::move(log), settings = std::move(settings)](
             platform::Request& request, const platform::Next& next) -> platform::Response {
    const auto started = std::chrono::steady_clock::now();
    int status = 500;
    auto emit = [&] {
      const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - started);
      log.access(
          {.method = request.method(),
           .path = request.route_template().empty() ? request.path() : request.route_template(),
           .status_code = status,
           .duration_ms = elapsed.count(),
           .source_hash = protocol::short_hash(client_source(request, settings))});
    };
    platform::Response response;
    try {
      response = next(request);
    } catch (...) {
      emit();
      throw;
    }
    status = response.status();
    emit();
    return response;
  };
}

platform::Middleware security_headers_layer() {
  return [](platform::Request& request, const platform::Next& next) -> platform::Response {
    platform::Response response;
    try {
      response = next(request);
    } catch (...) {
      if (!request.client_disconnected()) throw;
      response = detail_answer(CLIENT_DISCONNECTED_STATUS, CLIENT_DISCONNECTED_DETAIL);
    }
    for (const auto& header : SECURITY_HEADERS) {
      response.headers().set_default(header.name, std::string(header.value));
    }
    return response;
  };
}

bool is_openai_compatible_request(const platform::Request& request) {
  const std::string& path = request.path();
  if (path == "/v1/chat/completions" || path == "/v1/models" || path.starts_with("/v1/models/") ||
      path.starts_with("/v1/user/") || path.starts_with("/v1/distribution/")) {
    return true;
  }
  return (path == "/v1" || path.starts_with("/v1/")) && request.route_template().empty();
}

platform::Middleware request_id_layer(std::shared_ptr<RuntimeSlot> slot) {
  return [slot = std::move(slot)](platform::Request& request,
                                  const platform::Next& next) -> platform::Response {
    const auto runtime = slot->running();
    if (!runtime || !is_openai_compatible_request(request)) return next(request);
    return platform::with_request_id(new_request_id(*runtime), [&] { return next(request); });
  };
}

platform::Middleware retry_after_layer(std::shared_ptr<RuntimeSlot> slot) {
  return [slot = std::move(slot)](platform::Request& request,
                                  const platform::Next& next) -> platform::Response {
    platform::Response response = next(request);
    if (!platform::asks_client_to_wait(response.status())) return response;
    std::optional<std::string> given;
    if (const auto value = response.headers().get("Retry-After")) given = std::string(*value);
    const auto runtime = slot->running();
    const std::int64_t now =
        runtime ? runtime->clock->unix_seconds() : platform::SystemClock().unix_seconds();
    response.headers().set("Retry-After",
                           std::to_string(platform::retry_after_seconds(given, now)));
    return response;
  };
}

std::string_view upstream_readiness_label(const settings::Settings& settings,
                                          bool managed_upstream_ready) {
  if (settings.fake_upstream) return "fake";
  if (managed_upstream_ready) return "gateway-managed";
  if (!settings.upstream_base_url.empty() && settings.upstream_api_key &&
      !settings.upstream_api_key->empty()) {
    return "server-configured";
  }
  if (settings.allow_client_upstream) return "client-configured";
  return "missing";
}

std::string_view production_config_label(const settings::Settings& settings) {
  return settings.is_production() ? "checked" : "not-production";
}

// Each route family adds its register_..._routes(router, slot) call here, in
// their fixed order.
void register_routes(platform::Router& router, RuntimeSlot& slot,
                     const settings::Settings& settings, const SitePlaces& site) {
  register_admin_routes(router, slot);
  register_admin_channel_routes(router, slot);
  register_auth_routes(router, slot);
  register_secure_chat_routes(router, slot, settings);
  register_model_detection_routes(router, slot);
  register_billing_routes(router, slot);
  register_payment_routes(router, slot);
  register_portal_user_routes(router, slot);
  register_audit_routes(router, slot);
  register_channel_workspace_routes(router, slot);
  register_team_routes(router, slot);
  register_distribution_routes(router, slot, settings,
                               CloudUserEntry{request_uses_cloud_user_entry,
                                              cloud_user_chat_completions, cloud_user_models});
  register_cloud_user_routes(router, slot);
  register_gateway_forwarding_routes(router, slot, settings);
  register_site_routes(router, slot, site, settings.trust_forwarded_for);
}

std::size_t store_connections_for(const platform::ServerOptions& server) {
  return server.worker_threads + server.probe_threads;
}

RelayApp create_app(std::optional<settings::Settings> given, AppOptions options) {
  settings::Settings settings = given ? std::move(*given) : settings::load_settings();
  RelayLog log(options.log_sinks, relay_log_level(settings.log_level), log_clock(options.runtime));
  options.runtime.log = log;
  if (settings.model_detection_scheduler_enabled) {
    options.background_tasks.push_back(model_detection_scheduler_task());
  }

  RelayApp app{std::make_unique<platform::Router>(), std::make_shared<RuntimeSlot>(),
               std::make_shared<BackgroundTasks>(), log};
  platform::Router& router = *app.router;
  router.set_logger(log.server_logger());

  router.on_start([slot = app.slot, tasks = app.tasks, settings, runtime_options = options.runtime,
                   specs = options.background_tasks, log] {
    auto runtime = build_relay_runtime(settings, runtime_options);
    slot->set(runtime);
    if (!settings.sends_real_sms()) log.warning(SMS_DRY_RUN_WARNING);
    for (const auto& spec : specs) tasks->start(spec, runtime, log.server_logger());
  });
  router.on_stop([tasks = app.tasks, slot = app.slot] {
    tasks->stop_all();
    if (const auto runtime = slot->running()) stop_audit_upkeep(*runtime);
  });
  // Calls still waiting on their provider when the stop's grace runs out end
  // as failed calls (hold released, failure recorded) and are answered 503,
  // rather than cut without an answer.
  router.on_drain([slot = app.slot] { slot->runtime()->upstream_stop->request_stop(); });

  map_relay_errors(router, *app.slot);
  router.use(platform::openai_error_layer(is_openai_compatible_request));
  router.use(request_id_layer(app.slot));
  router.use(retry_after_layer(app.slot));
  if (settings.enable_access_log) router.use(access_log_layer(log, settings));
  // Added last, so it wraps the access log: the record sees the status the
  // routes produced, and the headers land on every answer it lets out.
  if (settings.enable_security_headers) router.use(security_headers_layer());

  // Looked at once: a directory made later is never served.
  const std::filesystem::path static_dir = options.static_dir.value_or(default_static_dir());
  std::error_code ec;
  if (std::filesystem::is_directory(static_dir, ec)) router.mount_static("/static", static_dir);

  register_routes(router, *app.slot, settings, {static_dir, options.downloads});
  if (options.extra_routes) options.extra_routes(router, *app.slot);
  return app;
}

}  // namespace tessaron::relay::http
