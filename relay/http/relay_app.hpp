#pragma once

// The relay's HTTP application: the router with its error mapping, the
// access log and security header layers, the static mount and the route
// families, and the start and stop hooks that build the runtime and run its
// background tasks.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http.hpp"
#include "platform/http_server.hpp"
#include "relay/http/downloads.hpp"
#include "relay/http/relay_runtime.hpp"
#include "relay/http/server_log.hpp"
#include "relay/settings/relay_settings.hpp"

namespace tessaron::relay::http {

inline constexpr std::string_view CLIENT_DISCONNECTED_DETAIL = "client disconnected";
inline constexpr int CLIENT_DISCONNECTED_STATUS = 499;

struct SecurityHeader {
  std::string_view name;
  std::string_view value;
};
// Added to every answer that does not carry the header itself. The pages
// may call a local connector on any loopback port; Chromium reads no IPv6
// source in a policy (it reports http://[::1]:* as invalid on every page),
// so the connector is reached by its IPv4 and localhost names only.
inline constexpr SecurityHeader SECURITY_HEADERS[] = {
    {"X-Content-Type-Options", "nosniff"},
    {"X-Frame-Options", "DENY"},
    {"Referrer-Policy", "no-referrer"},
    {"Permissions-Policy", "camera=(), microphone=(), geolocation=()"},
    {"Content-Security-Policy",
     "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
     "connect-src 'self' http://127.0.0.1:* http://localhost:*; base-uri 'none'; "
     "frame-ancestors 'none'; form-action 'self'"},
};

// A background task started once the runtime is built, and stopped (and
// joined) by the stop hook.
struct BackgroundTaskSpec {
  std::string name;
  std::function<void(BackgroundTask&, const RelayRuntime&)> body;
};

// The background tasks running between the start and the stop hook.
class BackgroundTasks {
 public:
  void start(const BackgroundTaskSpec& spec, std::shared_ptr<const RelayRuntime> runtime,
             const platform::Logger& logger);
  // Stops every task, then waits for each.
  void stop_all();
  std::vector<std::string> names() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<BackgroundTask>> tasks_;
};

struct AppOptions {
  RuntimeOptions runtime;
  RelayLogSinks log_sinks;
  // None: the directory "static" beside the program.
  std::optional<std::filesystem::path> static_dir;
  // Where a packaged desktop client may lie.
  DownloadPlaces downloads;
  std::vector<BackgroundTaskSpec> background_tasks;
  // Registered after the relay's own routes (test fixtures).
  std::function<void(platform::Router&, RuntimeSlot&)> extra_routes;
};

struct RelayApp {
  std::unique_ptr<platform::Router> router;
  std::shared_ptr<RuntimeSlot> slot;
  std::shared_ptr<BackgroundTasks> tasks;
  RelayLog log;
};

// Settings (given, else loaded), error mapping, the two layers as the
// settings turn them on, /static when its directory exists now, routes. The
// runtime is built by the router's start hook, not here.
RelayApp create_app(std::optional<settings::Settings> settings = std::nullopt,
                    AppOptions options = {});

// Store connections for a relay served with `server`: one for each thread
// whose handlers call the store, so none of them opens a connection per
// request. Streams beyond that wait their turn for a connection.
std::size_t store_connections_for(const platform::ServerOptions& server);

// Where the pages and a packaged client are found.
struct SitePlaces {
  std::filesystem::path static_dir;
  DownloadPlaces downloads;
};

// Each route family's registration, in one fixed order: the order the API
// description lists them in, and the one that decides between overlapping
// templates. The settings size the bodies the chat routes accept.
void register_routes(platform::Router& router, RuntimeSlot& slot,
                     const settings::Settings& settings, const SitePlaces& site = {});

// One record per request: method, route template (else the raw path),
// status (500 when the inner layers threw, which is rethrown), whole
// milliseconds on a monotonic clock, and the source's short hash.
platform::Middleware access_log_layer(RelayLog log, settings::Settings settings);
// The security headers on every answer head that lacks them; a failure
// while the client is already gone becomes 499 {"detail":"client
// disconnected"}, any other failure goes on outward.
platform::Middleware security_headers_layer();
// The requests of OpenAI-compatible clients, whose refusals also carry
// OpenAI's "error" object: the cloud-user and distribution entries, and any
// path below /v1 (where such a client's base URL points) that no route
// serves.
bool is_openai_compatible_request(const platform::Request& request);
// Every answer of those requests names a call in x-request-id: its own
// call's when it has one, else a new id.
platform::Middleware request_id_layer(std::shared_ptr<RuntimeSlot> slot);
// Every 429 and 503 tells its client how long to wait, as whole seconds
// within 1 to 3600: a wait passed on from a peer is read (a date counted
// from the runtime's clock) and held within the bound, and an answer
// without one that reads tells 1.
platform::Middleware retry_after_layer(std::shared_ptr<RuntimeSlot> slot);

// "fake", "gateway-managed", "server-configured", "client-configured" or
// "missing".
std::string_view upstream_readiness_label(const settings::Settings& settings,
                                          bool managed_upstream_ready);
// "checked" in production (which starts only after its check), else
// "not-production".
std::string_view production_config_label(const settings::Settings& settings);

}  // namespace tessaron::relay::http
