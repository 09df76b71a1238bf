#include "relay/http/relay_runtime.hpp"

#include <openssl/crypto.h>

#include <exception>
#include <utility>

#include "platform/concurrency_gate.hpp"
#include "platform/http.hpp"
#include "platform/redis_client.hpp"
#include "protocol/ascii_text.hpp"
#include "protocol/encoding.hpp"
#include "protocol/errors.hpp"
#include "protocol/utf8.hpp"
#include "relay/http/background_task.hpp"
#include "relay/http/chat_admission.hpp"
#include "relay/services/account/account_service.hpp"
#include "relay/services/account/sealed_account.hpp"
#include "relay/services/admin/admin_service.hpp"
#include "relay/services/audit/audit_service.hpp"
#include "relay/services/audit/audit_upkeep.hpp"
#include "relay/services/audit/proof_access.hpp"
#include "relay/services/billing/billing_service.hpp"
#include "relay/services/billing/cashier.hpp"
#include "relay/services/billing/plan_service.hpp"
#include "relay/services/chat/chat_service.hpp"
#include "relay/services/chat/sealed_chat.hpp"
#include "relay/services/common/rate_limits.hpp"
#include "relay/services/common/relay_health.hpp"
#include "relay/services/model_detection/model_detection_runner.hpp"
#include "relay/services/portal/client_handoff_service.hpp"
#include "relay/services/portal/portal_service.hpp"
#include "relay/services/portal/user_gateway_service.hpp"
#include "relay/services/team/team_service.hpp"
#include "relay/services/upstream/gateway_client.hpp"
#include "relay/services/upstream/token_broker.hpp"
#include "relay/services/upstream/upstream_client.hpp"
#include "relay/services/upstream/upstream_url_policy.hpp"
#include "relay/store/errors.hpp"
#include "relay/store/relay_store.hpp"

namespace tessaron::relay::http {
namespace {

// Streams read by events seal their pieces on the transport's loops: one
// per core the relay is sized for, as its I/O threads are.
constexpr std::size_t kUpstreamEventThreads = 2;

// The failed call of a cut stream could not be stored either.
constexpr std::string_view STREAM_FAILURE_AUDIT_FAILED_EVENT = "stream_failure_audit_failed";

bool too_short(const std::optional<std::string>& secret) {
  return secret && protocol::utf8_code_points(*secret) < PRODUCTION_SECRET_MIN_CHARACTERS;
}

struct X25519Material {
  protocol::X25519PrivateKey private_key;
  std::string public_key;
  protocol::SecretBoxKey secretbox_key;
};

X25519Material load_server_key(const std::string& private_key_text) {
  protocol::X25519PrivateKey key = protocol::load_x25519_private_key(private_key_text);
  protocol::Bytes raw = protocol::b64url_decode(private_key_text);
  X25519Material material{key, protocol::x25519_public_key_b64url(key),
                          protocol::derive_secretbox_key(raw)};
  OPENSSL_cleanse(raw.data(), raw.size());
  return material;
}

// A configured key text that does not load stops the start with the
// loader's own reason.
template <class Load>
auto load_configured_key(Load load) {
  try {
    return load();
  } catch (const protocol::ValueError& e) {
    throw StartupError(e.what());
  }
}

// The configured key text or a new one; the text is wiped once loaded.
struct KeyText {
  std::string text;
  ~KeyText() { OPENSSL_cleanse(text.data(), text.size()); }
};

}  // namespace

RelayRuntime::~RelayRuntime() = default;

std::string new_request_id(const RelayRuntime& runtime) { return "req_" + runtime.random->hex(16); }

std::string relay_key_id(std::string_view prefix, std::string_view public_key_text) {
  return std::string(prefix) +
         protocol::sha256_hex(protocol::as_byte_view(public_key_text)).substr(0, 12);
}

std::vector<std::string> collect_production_config_errors(const settings::Settings& s) {
  std::vector<std::string> errors;
  if (!s.is_production()) return errors;
  auto rule = [&errors](bool failing, std::string_view message) {
    if (failing) errors.emplace_back(message);
  };
  rule(s.fake_upstream, PROD_FAKE_UPSTREAM);
  rule(!s.server_x25519_private_key, PROD_X25519_KEY);
  rule(!s.report_ed25519_private_key, PROD_REPORT_KEY);
  rule(s.bootstrap_tenant_id == settings::DEFAULT_BOOTSTRAP_TENANT_ID, PROD_DEMO_TENANT);
  rule(too_short(s.admin_token), PROD_ADMIN_TOKEN);
  rule(too_short(s.payment_adapter_token), PROD_PAYMENT_TOKEN);
  rule(s.require_channel_signature && !s.require_channel_auth, PROD_CHANNEL_AUTH);
  rule(s.channel_signature_ttl_seconds < PRODUCTION_SIGNATURE_TTL_MIN ||
           s.channel_signature_ttl_seconds > PRODUCTION_SIGNATURE_TTL_MAX,
       PROD_SIGNATURE_TTL);
  rule(s.default_daily_token_budget <= 0, PROD_DAILY_BUDGET);
  return errors;
}

void validate_production_settings(const settings::Settings& settings) {
  const auto errors = collect_production_config_errors(settings);
  if (errors.empty()) return;
  std::string message(INVALID_PRODUCTION_SETTINGS);
  for (std::size_t i = 0; i < errors.size(); ++i) {
    if (i > 0) message += "; ";
    message += errors[i];
  }
  throw StartupError(message);
}

std::shared_ptr<platform::RedisClient> create_redis_client(const settings::Settings& settings,
                                                           const RelayLog& log) {
  if (!settings.redis_url || settings.redis_url->empty()) return nullptr;
  platform::RedisOptions options;
  options.connect_timeout = REDIS_CONNECT_TIMEOUT;
  options.command_timeout = REDIS_COMMAND_TIMEOUT;
  std::string error;
  try {
    // connect() sends PING before it returns.
    return std::shared_ptr<platform::RedisClient>(
        platform::RedisClient::connect(*settings.redis_url, options));
  } catch (const platform::RedisError& e) {
    error = e.what();  // the client's texts never quote the URL
  } catch (const platform::RedisUnavailable& e) {
    error = e.what();
  }
  if (settings.redis_required) throw StartupError(std::string(REDIS_REQUIRED_UNAVAILABLE));
  log.warning(std::string(REDIS_FALLBACK_WARNING) + error);
  return nullptr;
}

bool development_billing_enabled(const settings::Settings& settings) {
  return services::development_billing_enabled(settings);
}

void ensure_development_billing(const RelayRuntime& runtime, std::string_view tenant_id) {
  runtime.accounts->ensure_development_billing(tenant_id);
}

void ensure_user_billing(const RelayRuntime& runtime, std::string_view tenant_id) {
  runtime.accounts->ensure_development_billing(tenant_id);
}

void ensure_personal_welcome_credit(const RelayRuntime& runtime, std::string_view tenant_id) {
  runtime.accounts->ensure_personal_welcome_credit(tenant_id);
}

namespace {

// The store over Redis when one is configured. The look for snapshots of
// batches the database never committed comes before any seal can take an
// orphan's batch id again; a look that fails (the lock held by another
// process past its wait) does not stop the start: the archive is as it
// was, and the log says so.
std::shared_ptr<store::RelayStore> open_store(const settings::Settings& settings,
                                              const RuntimeOptions& options,
                                              std::shared_ptr<platform::RedisClient> redis,
                                              std::shared_ptr<platform::Clock> clock,
                                              std::shared_ptr<platform::RandomSource> random) {
  store::StoreOptions store_options;
  store_options.database_path = settings.database_path;
  store_options.redis = std::move(redis);
  store_options.redis_key_prefix = settings.redis_key_prefix;
  if (settings.audit_worm_dir) store_options.worm_dir = *settings.audit_worm_dir;
  store_options.clock = std::move(clock);
  store_options.random = std::move(random);
  if (options.store_connections > 0) store_options.connections = options.store_connections;
  store_options.start_intake_rows = START_INTAKE_ROWS;
  auto store = std::make_shared<store::RelayStore>(std::move(store_options));
  try {
    services::log_orphan_snapshots(options.log.server_logger(),
                                   store->set_aside_orphan_merkle_snapshots());
  } catch (...) {
    options.log.server_logger().log(
        platform::LogLevel::error, platform::kServerLogChannel,
        services::MERKLE_SNAPSHOT_ORPHAN_KEPT_EVENT,
        {{"failure", platform::exception_kind(std::current_exception())}});
  }
  return store;
}

// The relay's keys and their ids, loaded from the settings or made at this
// start.
struct RelayKeys {
  X25519Material server;
  protocol::P256PrivateKey browser_key;
  std::string browser_public;
  std::string server_key_id;
  std::string browser_key_id;
  protocol::Ed25519PrivateKey cloud_key;
  std::string cloud_public;
  std::string cloud_key_id;
  bool report_persistent;
  protocol::Ed25519PrivateKey report_key;
  std::string report_public;
  std::string report_key_id;
};

RelayKeys load_relay_keys(const settings::Settings& settings, const RelayLog& log) {
  // The envelope key and the secret-box key derived from it.
  KeyText server_key_text{settings.server_x25519_private_key
                              ? *settings.server_x25519_private_key
                              : protocol::generate_x25519_private_key_b64url()};
  X25519Material server =
      load_configured_key([&] { return load_server_key(server_key_text.text); });
  if (!settings.server_x25519_private_key) log.warning(GENERATED_X25519_KEY_WARNING);

  // The browser key, then both key ids.
  protocol::P256PrivateKey browser_key = protocol::generate_p256_private_key();
  std::string browser_public = protocol::p256_public_key_b64url(browser_key);
  std::string server_key_id = relay_key_id(SERVER_KEY_ID_PREFIX, server.public_key);
  std::string browser_key_id = relay_key_id(BROWSER_KEY_ID_PREFIX, browser_public);

  // The cloud signing key.
  KeyText cloud_text{protocol::generate_ed25519_private_key_b64url()};
  protocol::Ed25519PrivateKey cloud_key = protocol::load_ed25519_private_key(cloud_text.text);
  std::string cloud_public = protocol::ed25519_public_key_b64url(cloud_key);
  std::string cloud_key_id = relay_key_id(CLOUD_KEY_ID_PREFIX, cloud_public);

  // The report key.
  const bool report_persistent = settings.report_ed25519_private_key.has_value();
  KeyText report_text{report_persistent ? *settings.report_ed25519_private_key
                                        : protocol::generate_ed25519_private_key_b64url()};
  protocol::Ed25519PrivateKey report_key =
      load_configured_key([&] { return protocol::load_ed25519_private_key(report_text.text); });
  std::string report_public = protocol::ed25519_public_key_b64url(report_key);
  std::string report_key_id = relay_key_id(REPORT_KEY_ID_PREFIX, report_public);

  return RelayKeys{.server = std::move(server),
                   .browser_key = std::move(browser_key),
                   .browser_public = std::move(browser_public),
                   .server_key_id = std::move(server_key_id),
                   .browser_key_id = std::move(browser_key_id),
                   .cloud_key = std::move(cloud_key),
                   .cloud_public = std::move(cloud_public),
                   .cloud_key_id = std::move(cloud_key_id),
                   .report_persistent = report_persistent,
                   .report_key = std::move(report_key),
                   .report_public = std::move(report_public),
                   .report_key_id = std::move(report_key_id)};
}

// The report key becomes the active one; a revoked or clashing id stops
// the start with the store's own text.
void register_report_key(store::RelayStore& store, const RelayKeys& keys) {
  try {
    store.register_report_signing_key(keys.report_key_id, keys.report_public);
  } catch (const store::ValueError& e) {
    throw StartupError(e.what());
  }
}

// The runtime with its store, keys and seams, before its services. Built in
// place: the runtime is neither copied nor moved, since the services keep
// references into it.
std::shared_ptr<RelayRuntime> runtime_without_services(
    const settings::Settings& settings, const RuntimeOptions& options,
    std::shared_ptr<platform::RedisClient> redis, std::shared_ptr<store::RelayStore> store,
    RelayKeys keys, std::shared_ptr<platform::Clock> clock,
    std::shared_ptr<platform::RandomSource> random) {
  std::shared_ptr<RelayRuntime> runtime(new RelayRuntime{
      .settings = settings,
      .redis = std::move(redis),
      .store = std::move(store),
      .server_private_key = std::move(keys.server.private_key),
      .server_public_key = keys.server.public_key,
      .server_seal_key = protocol::load_x25519_public_key(keys.server.public_key),
      .secretbox_key = keys.server.secretbox_key,
      .browser_private_key = std::move(keys.browser_key),
      .browser_public_key = std::move(keys.browser_public),
      .server_key_id = std::move(keys.server_key_id),
      .browser_key_id = std::move(keys.browser_key_id),
      .cloud_signing_private_key = keys.cloud_key,
      .cloud_signing_public_key = std::move(keys.cloud_public),
      .cloud_key_id = keys.cloud_key_id,
      .cloud_identity = protocol::ClientIdentity(keys.cloud_key_id, keys.cloud_key),
      .report_signing_persistent = keys.report_persistent,
      .report_signing_private_key = std::move(keys.report_key),
      .report_signing_public_key = std::move(keys.report_public),
      .report_key_id = std::move(keys.report_key_id),
      .token_broker = nullptr,
      .upstream = nullptr,
      .gateway = nullptr,
      .cashier = nullptr,
      .accounts = nullptr,
      .admin = nullptr,
      .plans = nullptr,
      .audit = nullptr,
      .chat = nullptr,
      .sealed_chat = nullptr,
      .sealed_account = nullptr,
      .model_detection = nullptr,
      // The chat roads.
      .user_gateways = nullptr,
      .client_handoffs = nullptr,
      .portal = nullptr,
      .billing = nullptr,
      .proof_access = nullptr,
      .health = nullptr,
      .rate_limits = nullptr,
      .clock = std::move(clock),
      .random = std::move(random),
      .environment = options.environment ? options.environment
                                         : std::make_shared<platform::ProcessEnvironment>(),
      .transport = options.transport
                       ? options.transport
                       : std::make_shared<platform::CurlTransport>(platform::CurlTransportOptions{
                             .now = &std::chrono::steady_clock::now,
                             .trusted_ca_pem = {},
                             .event_threads = kUpstreamEventThreads}),
      .address_policy = services::public_address_policy(),
      .log = options.log,
      .cloud_gateway_timeout = options.cloud_gateway_timeout,
      .chat_admission = std::make_shared<ChatAdmission>(settings.max_chat_calls_in_flight),
      .upstream_stop = std::make_shared<std::stop_source>(),
      .password_hashing = std::make_shared<platform::ConcurrencyGate>(
          options.password_hashes, options.password_hashes_waiting),
      .team = nullptr,
      .upkeep = nullptr,
      .audit_upkeep_period = options.audit_upkeep_period,
      .audit_stop_write_bound = options.audit_stop_write_bound,
      .monotonic = options.monotonic ? options.monotonic
                                     : platform::MonotonicClock(&std::chrono::steady_clock::now),
      .upkeep_task = nullptr,
      .intake_task = nullptr,
  });
  if (options.resolve) runtime->address_policy.resolve = options.resolve;
  return runtime;
}

// Each service holds references into the runtime, which never moves.
void build_services(RelayRuntime& runtime) {
  runtime.token_broker = std::make_unique<services::TokenBroker>(runtime.settings, *runtime.store,
                                                                 runtime.secretbox_key);
  runtime.upstream = std::make_unique<services::UpstreamClient>(
      runtime.settings, *runtime.token_broker, *runtime.transport, runtime.address_policy,
      *runtime.clock, services::UpstreamLimits{}, runtime.upstream_stop->get_token());
  runtime.gateway =
      std::make_unique<services::GatewayClient>(*runtime.transport, runtime.address_policy);
  runtime.cashier =
      std::make_unique<services::CashierAdapter>(services::CashierAdapter::from_settings(
          runtime.settings, *runtime.clock,
          services::CashierAdapter::random_nonces(*runtime.random)));
  runtime.accounts = std::make_unique<services::AccountService>(*runtime.store, runtime.settings,
                                                                *runtime.clock, *runtime.random);
  runtime.admin = std::make_unique<services::AdminService>(
      *runtime.store, runtime.secretbox_key, *runtime.transport, runtime.address_policy,
      *runtime.clock, *runtime.random);
  runtime.plans = std::make_unique<services::PlanService>(*runtime.store);
  runtime.audit = std::make_unique<services::AuditService>(*runtime.store);
  runtime.upkeep = std::make_unique<services::AuditUpkeep>(
      *runtime.store, runtime.log.server_logger(), runtime.monotonic);
  runtime.chat = std::make_unique<services::ChatService>(
      *runtime.store, runtime.settings, *runtime.upstream, runtime.secretbox_key, *runtime.clock,
      runtime.log.server_logger(), &std::chrono::steady_clock::now, runtime.upkeep.get());
  // The keys that open sealed requests, for the chat and account roads.
  const services::SealedChatKeys sealed_keys{.server_private_key = runtime.server_private_key,
                                             .browser_private_key = runtime.browser_private_key,
                                             .server_key_id = runtime.server_key_id,
                                             .browser_key_id = runtime.browser_key_id};
  runtime.sealed_chat = std::make_unique<services::SealedChat>(
      *runtime.chat, *runtime.upstream, sealed_keys, runtime.settings.max_ciphertext_bytes,
      *runtime.clock,
      [logger = runtime.log.server_logger()](std::string_view request_id,
                                             std::exception_ptr error) {
        logger.log(platform::LogLevel::error, platform::kServerLogChannel,
                   STREAM_FAILURE_AUDIT_FAILED_EVENT,
                   {{"request_id", std::string(request_id)},
                    {"failure", platform::exception_kind(error)}});
      });
  runtime.sealed_account = std::make_unique<services::SealedAccount>(
      *runtime.accounts, sealed_keys, runtime.settings.max_ciphertext_bytes, *runtime.clock);
  runtime.model_detection = std::make_unique<services::ModelDetectionRunner>(
      *runtime.store, *runtime.admin, runtime.secretbox_key, runtime.settings, *runtime.transport,
      *runtime.clock);
  // The chat roads: a user's own gateway and model, and the web hand-off.
  runtime.user_gateways = std::make_unique<services::UserGatewayService>(
      *runtime.store, runtime.settings, *runtime.token_broker, runtime.secretbox_key);
  runtime.client_handoffs = std::make_unique<services::ClientHandoffService>(
      *runtime.store, runtime.secretbox_key, *runtime.clock, *runtime.random);
  // The portal's accounts and sessions, over the account and operator services.
  runtime.portal = std::make_unique<services::PortalService>(
      *runtime.store, runtime.settings, *runtime.clock, *runtime.random, *runtime.environment,
      *runtime.transport, *runtime.password_hashing, *runtime.accounts, *runtime.admin);
  // Billing, proof access, readiness and rate limits, moved out of the routes.
  runtime.billing = std::make_unique<services::BillingService>(
      *runtime.store, *runtime.plans, *runtime.accounts, *runtime.cashier, *runtime.transport,
      *runtime.clock, development_billing_enabled(runtime.settings),
      services::ReportSigner{runtime.report_signing_private_key, runtime.report_key_id,
                             runtime.report_signing_public_key, runtime.report_signing_persistent});
  runtime.proof_access =
      std::make_unique<services::ProofAccess>(*runtime.store, *runtime.audit, *runtime.plans);
  runtime.health = std::make_unique<services::RelayHealth>(*runtime.store, runtime.redis.get());
  runtime.rate_limits = std::make_unique<services::RateLimits>(*runtime.store, runtime.settings);
  // The team workspace service, signing with the runtime's report key.
  runtime.team = std::make_unique<services::TeamService>(
      *runtime.store, runtime.settings, *runtime.clock, *runtime.plans,
      services::ReportSigner{runtime.report_signing_private_key, runtime.report_key_id,
                             runtime.report_signing_public_key, runtime.report_signing_persistent},
      runtime.log.server_logger());
}

// What an earlier run left unsealed or unbilled is taken up now, not at the
// next call.
void start_audit_upkeep(RelayRuntime& runtime) {
  runtime.upkeep_task = std::make_unique<BackgroundTask>(
      std::string(AUDIT_UPKEEP_TASK),
      [&upkeep = *runtime.upkeep, period = runtime.audit_upkeep_period,
       logger = runtime.log.server_logger()](BackgroundTask& task) {
        do {
          try {
            if (upkeep.pending()) {
              upkeep.run_pass(
                  [&task](std::chrono::milliseconds rest) { return task.wait_for(rest); });
            }
          } catch (...) {
            // The store could not be read just now; the next look may do.
            logger.log(platform::LogLevel::error, platform::kServerLogChannel,
                       AUDIT_UPKEEP_FAILED_EVENT,
                       {{"failure", platform::exception_kind(std::current_exception())}});
          }
        } while (task.wait_for(period));
      },
      runtime.log.server_logger());
}

// The rows another program stored are taken in while the relay serves:
// budget checks read those not taken in yet one by one meanwhile, so every
// answer is the same, only slower. Each chunk holds the write lock briefly
// and stands whole, so a stop between chunks loses nothing.
void start_audit_intake(RelayRuntime& runtime, const std::function<void(std::stop_token)>& before) {
  if (!runtime.store->audit_intake_pending()) return;
  runtime.intake_task = std::make_unique<BackgroundTask>(
      std::string(AUDIT_INTAKE_TASK),
      [&store = *runtime.store, before,
       logger = runtime.log.server_logger()](BackgroundTask& task) {
        if (before) before(task.stop_token());
        while (!task.stop_requested()) {
          auto pause = AUDIT_INTAKE_CHUNK_PAUSE;
          try {
            if (!store.take_in_audit_backlog(AUDIT_INTAKE_CHUNK_ROWS)) return;
          } catch (...) {
            logger.log(platform::LogLevel::error, platform::kServerLogChannel,
                       AUDIT_INTAKE_FAILED_EVENT,
                       {{"failure", platform::exception_kind(std::current_exception())}});
            pause = AUDIT_INTAKE_RETRY_PAUSE;
          }
          if (!task.wait_for(pause)) return;
        }
      },
      runtime.log.server_logger());
}

}  // namespace

std::shared_ptr<const RelayRuntime> build_relay_runtime(const settings::Settings& settings,
                                                        const RuntimeOptions& options) {
  // The production check, before anything is opened.
  validate_production_settings(settings);

  auto clock = options.clock ? options.clock : std::make_shared<platform::SystemClock>();
  std::shared_ptr<platform::RandomSource> random =
      options.random ? options.random : std::make_shared<platform::SystemRandom>();
  auto redis = create_redis_client(settings, options.log);
  auto store = open_store(settings, options, redis, clock, random);
  RelayKeys keys = load_relay_keys(settings, options.log);
  register_report_key(*store, keys);

  auto runtime = runtime_without_services(settings, options, std::move(redis), std::move(store),
                                          std::move(keys), std::move(clock), std::move(random));
  build_services(*runtime);

  // The bootstrap tenant, with development billing for it.
  runtime->store->bootstrap_tenant(settings.bootstrap_tenant_id, settings.bootstrap_vendor_token,
                                   settings.upstream_default_model,
                                   store::DEFAULT_MAX_TOKENS_PER_REQUEST,
                                   settings.default_daily_token_budget);
  runtime->accounts->ensure_development_billing(settings.bootstrap_tenant_id);

  start_audit_intake(*runtime, options.before_audit_intake);
  start_audit_upkeep(*runtime);
  return runtime;
}

void stop_audit_upkeep(const RelayRuntime& runtime) {
  if (runtime.intake_task) runtime.intake_task->stop();
  if (!runtime.upkeep_task) return;
  runtime.upkeep_task->stop();
  runtime.upkeep->write_kept_at_stop(runtime.audit_stop_write_bound);
}

std::shared_ptr<const RelayRuntime> RuntimeSlot::runtime() const {
  std::lock_guard lock(mu_);
  if (!runtime_) throw std::logic_error("the relay runtime is not running");
  return runtime_;
}

std::shared_ptr<const RelayRuntime> RuntimeSlot::running() const {
  std::lock_guard lock(mu_);
  return runtime_;
}

void RuntimeSlot::set(std::shared_ptr<const RelayRuntime> runtime) {
  std::lock_guard lock(mu_);
  runtime_ = std::move(runtime);
}

void RuntimeSlot::reset() { set(nullptr); }

}  // namespace tessaron::relay::http
