#pragma once

// The relay's composition root: the settings, the store, the key material
// and one instance of each service, built once when the application starts
// and then only read by every request. Also the start-up checks it runs,
// the development billing seed, and the slot the application's start and
// stop hooks fill (their background threads are background_task.hpp's).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.hpp"
#include "platform/env_file.hpp"
#include "platform/http_client.hpp"
#include "platform/random_source.hpp"
#include "protocol/keys.hpp"
#include "protocol/secretbox.hpp"
#include "protocol/secure_client.hpp"
#include "relay/http/server_log.hpp"
#include "relay/services/upstream/tessaron_key.hpp"
#include "relay/settings/relay_settings.hpp"

namespace tessaron::platform {
class ConcurrencyGate;
class RedisClient;
}  // namespace tessaron::platform
namespace tessaron::relay::store {
class RelayStore;
}
namespace tessaron::relay::services {
class AccountService;
class AuditUpkeep;
class AdminService;
class AuditService;
class BillingService;
class CashierAdapter;
class ChatService;
class ClientHandoffService;
class GatewayClient;
class ModelDetectionRunner;
class PlanService;
class PortalService;
class ProofAccess;
class RateLimits;
class RelayHealth;
class SealedAccount;
class SealedChat;
class TokenBroker;
class UpstreamClient;
class UserGatewayService;
}  // namespace tessaron::relay::services
// The team workspace service.
namespace tessaron::relay::services {
class TeamService;
}

namespace tessaron::relay::http {

class ChatAdmission;

// Key identifier prefixes.
inline constexpr std::string_view SERVER_KEY_ID_PREFIX = "relay-x25519-v1-";
inline constexpr std::string_view BROWSER_KEY_ID_PREFIX = "relay-p256-v1-";
inline constexpr std::string_view CLOUD_KEY_ID_PREFIX = "cloud-user-v1-";
inline constexpr std::string_view REPORT_KEY_ID_PREFIX = "report-ed25519-v1-";

// Production rules, in the order they are checked.
inline constexpr std::string_view PROD_FAKE_UPSTREAM =
    "RELAY_FAKE_UPSTREAM must be false in production";
inline constexpr std::string_view PROD_X25519_KEY =
    "RELAY_SERVER_X25519_PRIVATE_KEY is required in production";
inline constexpr std::string_view PROD_REPORT_KEY =
    "RELAY_REPORT_ED25519_PRIVATE_KEY is required in production";
inline constexpr std::string_view PROD_DEMO_TENANT =
    "RELAY_BOOTSTRAP_TENANT_ID must not use the demo value in production";
inline constexpr std::string_view PROD_ADMIN_TOKEN =
    "RELAY_ADMIN_TOKEN must be at least 32 characters when enabled";
inline constexpr std::string_view PROD_PAYMENT_TOKEN =
    "RELAY_PAYMENT_ADAPTER_TOKEN must be at least 32 characters when enabled";
inline constexpr std::string_view PROD_CHANNEL_AUTH =
    "RELAY_REQUIRE_CHANNEL_AUTH must be true when channel signature is required";
inline constexpr std::string_view PROD_SIGNATURE_TTL =
    "RELAY_CHANNEL_SIGNATURE_TTL_SECONDS must be between 30 and 900";
inline constexpr std::string_view PROD_DAILY_BUDGET =
    "RELAY_DEFAULT_DAILY_TOKEN_BUDGET must be greater than zero";
inline constexpr std::string_view INVALID_PRODUCTION_SETTINGS = "invalid production settings: ";
inline constexpr std::size_t PRODUCTION_SECRET_MIN_CHARACTERS = 32;
inline constexpr std::int64_t PRODUCTION_SIGNATURE_TTL_MIN = 30;
inline constexpr std::int64_t PRODUCTION_SIGNATURE_TTL_MAX = 900;

inline constexpr std::string_view REDIS_REQUIRED_UNAVAILABLE = "Redis is required but unavailable";
inline constexpr std::string_view REDIS_FALLBACK_WARNING =
    "Redis is unavailable; falling back to SQLite state: ";
inline constexpr std::chrono::milliseconds REDIS_CONNECT_TIMEOUT{2000};
inline constexpr std::chrono::milliseconds REDIS_COMMAND_TIMEOUT{2000};

inline constexpr std::string_view GENERATED_X25519_KEY_WARNING =
    "RELAY_SERVER_X25519_PRIVATE_KEY is not configured; a new key was generated, and secret "
    "boxes, tnk_ and tnh_ tokens made with it will not open after a restart";
inline constexpr std::string_view SMS_DRY_RUN_WARNING =
    "SMS codes are not sent outside production: /v1/auth/sms/send answers each code to its "
    "caller (dry run)";

// How often the audit upkeep looks for work after its pass at start: kept
// writes, unsealed records and unbilled recorded calls. Looking costs two
// indexed reads; only a pass with work takes the write lock.
inline constexpr std::chrono::milliseconds AUDIT_UPKEEP_PERIOD{10'000};
inline constexpr std::string_view AUDIT_UPKEEP_TASK = "audit-upkeep";
inline constexpr std::string_view AUDIT_UPKEEP_FAILED_EVENT = "audit_upkeep_failed";
// How long the stop gives the kept writes (records of served calls, hold
// releases) to get through before they are reported lost: a disk that was
// full a moment ago takes them in a few milliseconds, and one that is not
// back must not hold up the stop.
inline constexpr std::chrono::milliseconds AUDIT_STOP_WRITE_BOUND{3'000};

// Audit rows that other programs stored since the last start are taken in
// (their members copied, their usage counted) this many at the start, and
// the rest once the relay serves, by a thread of their own, a chunk at a
// time: each chunk is one short write, so a call waits for the lock no
// longer than one chunk, and the pause after each lets the calls that
// waited go first (the thread would otherwise take the lock straight
// back). A chunk that fails is tried again after the longer pause.
inline constexpr std::int64_t START_INTAKE_ROWS = 2'000;
inline constexpr std::int64_t AUDIT_INTAKE_CHUNK_ROWS = 1'000;
inline constexpr std::chrono::milliseconds AUDIT_INTAKE_CHUNK_PAUSE{10};
inline constexpr std::chrono::milliseconds AUDIT_INTAKE_RETRY_PAUSE{1'000};
inline constexpr std::string_view AUDIT_INTAKE_TASK = "audit-intake";
inline constexpr std::string_view AUDIT_INTAKE_FAILED_EVENT = "audit_intake_failed";

// A start that must not go on; what() is the text the program prints.
class StartupError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What the runtime is composed with. Nothing here is read from the
// environment: the program passes the real ones, tests their own.
struct RuntimeOptions {
  // Null: the system clock and OpenSSL's generator.
  std::shared_ptr<platform::Clock> clock;
  std::shared_ptr<platform::RandomSource> random;
  // Where the SMS settings are read at each use. Null: the process
  // environment.
  std::shared_ptr<platform::Environment> environment;
  // Outgoing calls. Null: libcurl.
  std::shared_ptr<platform::HttpTransport> transport;
  // The resolver behind the public-address policy of outgoing calls. Empty:
  // the system resolver.
  std::function<std::vector<std::string>(const std::string& host)> resolve;
  // Start-up warnings go to its server log.
  RelayLog log;
  // The whole-answer limit of a cloud user's call through their gateway.
  std::chrono::milliseconds cloud_gateway_timeout{90'000};
  // Password derivations at once, and how many more may wait for a turn
  // (one past that is answered 503). Each takes a whole core for its
  // length, so more at once only slows every other request.
  std::size_t password_hashes = 2;
  std::size_t password_hashes_waiting = 32;
  // Store connections kept open: as many as the server has threads that
  // call the store (see store_connections_for). 0: the store's default.
  std::size_t store_connections = 0;
  std::chrono::milliseconds audit_upkeep_period = AUDIT_UPKEEP_PERIOD;
  std::chrono::milliseconds audit_stop_write_bound = AUDIT_STOP_WRITE_BOUND;
  // What the audit upkeep times its chunks, looks and stop bound with.
  // Null: the steady clock.
  platform::MonotonicClock monotonic;
  // Run by the take-in of audit rows the start left, before its first
  // chunk, with the stop's token: a test holds the take-in with it. Null:
  // nothing.
  std::function<void(std::stop_token)> before_audit_intake;
};

class BackgroundTask;  // relay/http/background_task.hpp

// Fields in the order they are set at start.
struct RelayRuntime {
  settings::Settings settings;
  std::shared_ptr<platform::RedisClient> redis;  // null: the store's own tables
  std::shared_ptr<store::RelayStore> store;

  protocol::X25519PrivateKey server_private_key;
  std::string server_public_key;
  // The same public key loaded: every cloud-user call is sealed to it.
  protocol::X25519PublicKey server_seal_key;
  protocol::SecretBoxKey secretbox_key;
  // Made fresh at every start.
  protocol::P256PrivateKey browser_private_key;
  std::string browser_public_key;
  std::string server_key_id;
  std::string browser_key_id;
  // Made fresh at every start; signs the sealed requests the relay builds
  // for cloud users. The private keys are held only as key objects.
  protocol::Ed25519PrivateKey cloud_signing_private_key;
  std::string cloud_signing_public_key;
  std::string cloud_key_id;
  // The signing key under its key id, as every cloud-user call is signed.
  protocol::ClientIdentity cloud_identity;
  bool report_signing_persistent = false;
  protocol::Ed25519PrivateKey report_signing_private_key;
  std::string report_signing_public_key;
  std::string report_key_id;

  std::unique_ptr<services::TokenBroker> token_broker;
  std::unique_ptr<services::UpstreamClient> upstream;
  // Calls to the gateways channels and users name.
  std::unique_ptr<services::GatewayClient> gateway;
  std::unique_ptr<services::CashierAdapter> cashier;
  std::unique_ptr<services::AccountService> accounts;
  std::unique_ptr<services::AdminService> admin;
  std::unique_ptr<services::PlanService> plans;
  std::unique_ptr<services::AuditService> audit;
  // Holds no state of its own between calls: every worker shares it.
  std::unique_ptr<services::ChatService> chat;
  // The sealed chat road over it: the envelope's checks, the sealed answer.
  std::unique_ptr<services::SealedChat> sealed_chat;
  // A device's sealed account actions.
  std::unique_ptr<services::SealedAccount> sealed_account;
  std::unique_ptr<services::ModelDetectionRunner> model_detection;
  // The chat roads: a user's own gateway and model, and the web hand-off.
  std::unique_ptr<services::UserGatewayService> user_gateways;
  std::unique_ptr<services::ClientHandoffService> client_handoffs;
  // The portal's accounts, sign-in, sessions and phone identities.
  std::unique_ptr<services::PortalService> portal;
  // Billing, proof access, readiness and rate limits, moved out of the routes.
  std::unique_ptr<services::BillingService> billing;
  std::unique_ptr<services::ProofAccess> proof_access;
  std::unique_ptr<services::RelayHealth> health;
  std::unique_ptr<services::RateLimits> rate_limits;

  // The seams the services were built with, for the routes that call out
  // or read the SMS settings at each use.
  std::shared_ptr<platform::Clock> clock;
  std::shared_ptr<platform::RandomSource> random;
  std::shared_ptr<platform::Environment> environment;
  std::shared_ptr<platform::HttpTransport> transport;
  platform::AddressPolicy address_policy;
  RelayLog log;
  std::chrono::milliseconds cloud_gateway_timeout{90'000};
  // The chat calls in flight, bounded by the settings.
  std::shared_ptr<ChatAdmission> chat_admission;
  // Requested once the server's grace period at stop has run out: upstream
  // calls still waiting end then, as failed calls answered 503.
  std::shared_ptr<std::stop_source> upstream_stop;
  // Every password derivation (sign-in, registration) passes it.
  std::shared_ptr<platform::ConcurrencyGate> password_hashing;

  // The team workspace rules; built after the plans it reads.
  std::unique_ptr<services::TeamService> team;

  // Writes what calls could not (failed records, hold releases), seals and
  // bills what is left over; its thread runs from the end of the start
  // until stop_audit_upkeep() or the runtime's end. Declared last, so the
  // thread ends before anything it uses.
  std::unique_ptr<services::AuditUpkeep> upkeep;
  std::chrono::milliseconds audit_upkeep_period = AUDIT_UPKEEP_PERIOD;
  std::chrono::milliseconds audit_stop_write_bound = AUDIT_STOP_WRITE_BOUND;
  platform::MonotonicClock monotonic;
  std::unique_ptr<BackgroundTask> upkeep_task;
  // Takes in the audit rows the start left, then ends; null when it left
  // none.
  std::unique_ptr<BackgroundTask> intake_task;

  ~RelayRuntime();
};

// Ends the take-in's thread (after its current chunk) and the upkeep's (a
// pass under way ends after its current chunk), gives the kept writes one
// last try within the stop's write bound and logs those that end with the
// process. Safe to call twice.
void stop_audit_upkeep(const RelayRuntime& runtime);

// Builds the runtime in its start-up order: production check, settings,
// Redis, store, keys and key ids, report key registration, services,
// bootstrap tenant, development billing; then the audit upkeep's thread
// starts with a pass, and the take-in's when the store left audit rows. A refusal throws
// StartupError with its message; a key text that does not load, the loader's own message.
std::shared_ptr<const RelayRuntime> build_relay_runtime(const settings::Settings& settings,
                                                        const RuntimeOptions& options = {});

// A call's id as OpenAI's clients are given it: "req_" and 32 lower-case
// hex digits from the runtime's random source.
std::string new_request_id(const RelayRuntime& runtime);

// Prefix, then the first 12 lower-case hex digits of SHA-256 over the public
// key's text.
std::string relay_key_id(std::string_view prefix, std::string_view public_key_text);

// Every failing production rule's message in rule order; empty outside
// production.
std::vector<std::string> collect_production_config_errors(const settings::Settings& settings);
// Throws StartupError "invalid production settings: " with the messages
// joined by "; ".
void validate_production_settings(const settings::Settings& settings);

// Null without a Redis URL, or, when Redis is not required, when it cannot
// be reached (the server log gets the fallback warning with the client's
// error text, never the URL). A required Redis that cannot be reached throws
// StartupError.
std::shared_ptr<platform::RedisClient> create_redis_client(const settings::Settings& settings,
                                                           const RelayLog& log);

// The account service's credit rules (AccountService), for the callers
// that hold the runtime.
bool development_billing_enabled(const settings::Settings& settings);
void ensure_development_billing(const RelayRuntime& runtime, std::string_view tenant_id);
// When a user's billing is looked at; the same as ensure_development_billing.
void ensure_user_billing(const RelayRuntime& runtime, std::string_view tenant_id);
void ensure_personal_welcome_credit(const RelayRuntime& runtime, std::string_view tenant_id);

// What authenticating a distribution caller yields.
struct DistributionChannelAuth {
  std::string channel_id;
  // Present when the caller presented a Tessaron key (tnk_).
  std::optional<services::RuntimeUpstreamCredential> runtime_upstream_credential;
};

// Holds the runtime between the start and the stop hook. Routes take it at
// the start of each request.
class RuntimeSlot {
 public:
  // The running runtime; std::logic_error before start or after stop.
  std::shared_ptr<const RelayRuntime> runtime() const;
  // The same, or null.
  std::shared_ptr<const RelayRuntime> running() const;
  void set(std::shared_ptr<const RelayRuntime> runtime);
  void reset();

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const RelayRuntime> runtime_;
};

}  // namespace tessaron::relay::http
