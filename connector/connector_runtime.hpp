#pragma once

// The connector's one per-process state object: the current settings (a
// whole record, swapped under a lock), the device identity and the admin
// token made at every start, the sign-in flag and the exchange log. Built
// once by the application and shared by every route.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "connector/connector_settings.hpp"
#include "connector/exchange_log.hpp"
#include "connector/local_secret_store.hpp"
#include "platform/http_client.hpp"
#include "protocol/keys.hpp"
#include "protocol/secure_client.hpp"

namespace tessaron::connector {

// Time and randomness the runtime takes from outside; empty members use the
// system clock and the system's random source.
struct RuntimeSeams {
  std::function<std::int64_t()> now;  // Unix seconds
  // What a call's latency and first-block times are measured with.
  std::function<std::chrono::steady_clock::time_point()> monotonic_now;
  std::function<protocol::ClientIdentity()> make_identity;
  std::function<std::string()> make_admin_token;
  // The id of an own-provider call, and of an answer under /v1 that no
  // call named.
  std::function<std::string()> make_local_request_id;
};

// 32 random bytes as base64url without padding (43 characters).
std::string random_admin_token();
// "req_local_" and 16 random bytes as 32 lower-case hex digits.
std::string random_local_request_id();
// "device-" and 12 hex digits of a random UUID, with a new Ed25519 key.
protocol::ClientIdentity new_device_identity();

class ConnectorRuntime {
 public:
  // A null transport means the network (libcurl).
  ConnectorRuntime(ConnectorSettings settings, std::string build_id,
                   std::shared_ptr<platform::HttpTransport> transport,
                   std::optional<LocalSecretStore> secret_store, RuntimeSeams seams = {});
  ConnectorRuntime(const ConnectorRuntime&) = delete;
  ConnectorRuntime& operator=(const ConnectorRuntime&) = delete;

  // The current record; it stays valid (and unchanged) while held, whatever
  // swaps happen meanwhile.
  std::shared_ptr<const ConnectorSettings> settings() const;
  void replace_settings(ConnectorSettings next);
  // Builds the next record from the current one under the lock, so two
  // changes never lose each other's fields. Returns the new record.
  std::shared_ptr<const ConnectorSettings> update_settings(
      const std::function<void(ConnectorSettings&)>& change);

  // Held by every read-modify-write of the settings that also writes a file
  // (configuration, sign-out) or may race one (the model list's default
  // model), so changes and file writes happen one at a time, in order.
  std::unique_lock<std::mutex> serialize_changes() {
    return std::unique_lock<std::mutex>(change_mu_);
  }

  bool portal_authenticated() const;
  void set_portal_authenticated(bool value);

  const protocol::ClientIdentity& identity() const { return identity_; }
  // The relay's key as `text` names it. The key is fetched anew for every
  // call, but loaded only when its text changes: the last one loaded is
  // kept. Raises ValueError for a text that is not an X25519 key.
  protocol::X25519PublicKey relay_key(std::string_view text) const;
  // The admin cookie's value. Secret: compare it, never print it.
  const std::string& local_admin_token() const { return local_admin_token_; }
  const std::string& build_id() const { return build_id_; }
  const std::optional<LocalSecretStore>& secret_store() const { return secret_store_; }
  ExchangeLog& exchanges() { return exchanges_; }
  const ExchangeLog& exchanges() const { return exchanges_; }
  std::int64_t now() const;
  std::chrono::steady_clock::time_point monotonic_now() const { return monotonic_now_(); }
  // Whole milliseconds since `since`, on the clock above.
  std::int64_t elapsed_ms(std::chrono::steady_clock::time_point since) const;
  std::string new_local_request_id() const { return make_local_request_id_(); }

  // Outgoing calls: one call description per use, with the settings'
  // time-out, plain HTTP allowed, never following a redirect.
  platform::HttpCall http_call(std::string method, std::string url) const;
  platform::HttpTransport& transport() const { return *transport_; }

 private:
  mutable std::mutex mu_;
  std::mutex change_mu_;
  std::shared_ptr<const ConnectorSettings> settings_;
  bool portal_authenticated_;
  std::string build_id_;
  std::shared_ptr<platform::HttpTransport> transport_;
  std::optional<LocalSecretStore> secret_store_;
  std::function<std::int64_t()> now_;
  std::function<std::chrono::steady_clock::time_point()> monotonic_now_;
  std::function<std::string()> make_local_request_id_;
  protocol::ClientIdentity identity_;
  mutable std::mutex relay_key_mu_;
  mutable std::string relay_key_text_;
  mutable std::optional<protocol::X25519PublicKey> relay_key_;
  std::string local_admin_token_;
  ExchangeLog exchanges_;
};

// The sign-in flag or a ready workspace: whether "/" serves the main page.
bool connector_workspace_unlocked(const ConnectorRuntime& runtime);

}  // namespace tessaron::connector
