#include "connector/connector_runtime.hpp"

#include <openssl/rand.h>

#include <array>
#include <cmath>
#include <stdexcept>

#include "protocol/encoding.hpp"

namespace tessaron::connector {
namespace {

std::int64_t system_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::chrono::milliseconds timeout_ms(double seconds) {
  double ms = std::ceil(seconds * 1000.0);
  // libcurl treats 0 as "no limit"; keep at least one millisecond.
  if (!(ms >= 1.0)) ms = 1.0;
  if (ms > 86'400'000.0) ms = 86'400'000.0;
  return std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

template <std::size_t N>
std::array<std::uint8_t, N> random_bytes() {
  std::array<std::uint8_t, N> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    throw std::runtime_error("random source failed");
  }
  return bytes;
}

}  // namespace

std::string random_admin_token() {
  auto bytes = random_bytes<32>();
  std::string token = protocol::b64url_encode(bytes);
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return token;
}

std::string random_local_request_id() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id = "req_local_";
  for (std::uint8_t b : random_bytes<16>()) {
    id += kHex[b >> 4];
    id += kHex[b & 0x0F];
  }
  return id;
}

protocol::ClientIdentity new_device_identity() { return protocol::generate_client_identity(); }

ConnectorRuntime::ConnectorRuntime(ConnectorSettings settings, std::string build_id,
                                   std::shared_ptr<platform::HttpTransport> transport,
                                   std::optional<LocalSecretStore> secret_store, RuntimeSeams seams)
    : settings_(std::make_shared<const ConnectorSettings>(std::move(settings))),
      portal_authenticated_(connector_workspace_ready(*settings_)),
      build_id_(std::move(build_id)),
      transport_(transport ? std::move(transport) : std::make_shared<platform::CurlTransport>()),
      secret_store_(std::move(secret_store)),
      now_(seams.now ? std::move(seams.now) : system_now),
      monotonic_now_(seams.monotonic_now ? std::move(seams.monotonic_now)
                                         : std::chrono::steady_clock::now),
      make_local_request_id_(seams.make_local_request_id ? std::move(seams.make_local_request_id)
                                                         : random_local_request_id),
      identity_(seams.make_identity ? seams.make_identity() : new_device_identity()),
      local_admin_token_(seams.make_admin_token ? seams.make_admin_token() : random_admin_token()) {
}

std::shared_ptr<const ConnectorSettings> ConnectorRuntime::settings() const {
  std::lock_guard lock(mu_);
  return settings_;
}

void ConnectorRuntime::replace_settings(ConnectorSettings next) {
  auto record = std::make_shared<const ConnectorSettings>(std::move(next));
  std::lock_guard lock(mu_);
  settings_ = std::move(record);
}

std::shared_ptr<const ConnectorSettings> ConnectorRuntime::update_settings(
    const std::function<void(ConnectorSettings&)>& change) {
  std::lock_guard lock(mu_);
  ConnectorSettings next = *settings_;
  change(next);
  settings_ = std::make_shared<const ConnectorSettings>(std::move(next));
  return settings_;
}

bool ConnectorRuntime::portal_authenticated() const {
  std::lock_guard lock(mu_);
  return portal_authenticated_;
}

void ConnectorRuntime::set_portal_authenticated(bool value) {
  std::lock_guard lock(mu_);
  portal_authenticated_ = value;
}

bool connector_workspace_unlocked(const ConnectorRuntime& runtime) {
  // Two reads, not one snapshot: each is a state the runtime really had, and
  // a redirect decided on either is right for that moment.
  return runtime.portal_authenticated() || connector_workspace_ready(*runtime.settings());
}

protocol::X25519PublicKey ConnectorRuntime::relay_key(std::string_view text) const {
  {
    std::lock_guard lock(relay_key_mu_);
    if (relay_key_ && relay_key_text_ == text) return *relay_key_;
  }
  // Loaded outside the lock; two calls that meet a new key both load it.
  auto key = protocol::load_x25519_public_key(text);
  std::lock_guard lock(relay_key_mu_);
  relay_key_text_ = std::string(text);
  relay_key_ = key;
  return key;
}

std::int64_t ConnectorRuntime::now() const { return now_(); }

std::int64_t ConnectorRuntime::elapsed_ms(std::chrono::steady_clock::time_point since) const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(monotonic_now_() - since).count();
}

platform::HttpCall ConnectorRuntime::http_call(std::string method, std::string url) const {
  auto timeout = timeout_ms(settings()->timeout_seconds);
  platform::HttpCall call;
  call.method = std::move(method);
  call.url = std::move(url);
  call.connect_timeout = timeout;
  call.idle_timeout = timeout;
  call.protocols = platform::AllowedProtocols::kHttpAndHttps;
  return call;
}

}  // namespace tessaron::connector
