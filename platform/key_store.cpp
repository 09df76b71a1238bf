#include "platform/key_store.hpp"

#include <libsecret/secret.h>

#include <cstring>

namespace tessaron::platform {
namespace {

// The attribute names other Secret Service clients use for generic
// passwords, so `secret-tool lookup service ... username ...` finds the item.
const SecretSchema* generic_password_schema() {
  static const SecretSchema schema = {"org.freedesktop.Secret.Generic",
                                      SECRET_SCHEMA_DONT_MATCH_NAME,
                                      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                      0,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr};
  return &schema;
}

struct ErrorHolder {
  GError* error = nullptr;
  ~ErrorHolder() {
    if (error) g_error_free(error);
  }
  // Only the operation is named: a D-Bus message may quote attributes.
  void raise_if_set(const char* operation) {
    if (error) throw KeyStoreError(std::string("secret service ") + operation + " failed");
  }
};

class SecretServiceStore final : public PasswordStore {
 public:
  explicit SecretServiceStore(SecretService* service) : service_(service) {}
  ~SecretServiceStore() override { g_object_unref(service_); }
  SecretServiceStore(const SecretServiceStore&) = delete;
  SecretServiceStore& operator=(const SecretServiceStore&) = delete;

  std::optional<std::string> get_password(const std::string& service,
                                          const std::string& username) override {
    ErrorHolder e;
    gchar* secret =
        secret_password_lookup_sync(generic_password_schema(), nullptr, &e.error, "service",
                                    service.c_str(), "username", username.c_str(), nullptr);
    e.raise_if_set("lookup");
    if (!secret) return std::nullopt;
    std::string out(secret);
    secret_password_free(secret);  // wipes the copy libsecret made
    return out;
  }

  void set_password(const std::string& service, const std::string& username,
                    const std::string& password) override {
    ErrorHolder e;
    std::string label = service + " (" + username + ")";
    gboolean ok = secret_password_store_sync(
        generic_password_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), password.c_str(),
        nullptr, &e.error, "service", service.c_str(), "username", username.c_str(), nullptr);
    e.raise_if_set("store");
    if (!ok) throw KeyStoreError("secret service store failed");
  }

  void delete_password(const std::string& service, const std::string& username) override {
    ErrorHolder e;
    // FALSE without an error means nothing matched, which is fine.
    secret_password_clear_sync(generic_password_schema(), nullptr, &e.error, "service",
                               service.c_str(), "username", username.c_str(), nullptr);
    e.raise_if_set("clear");
  }

 private:
  SecretService* service_;
};

}  // namespace

std::unique_ptr<PasswordStore> open_secret_service_store() {
  ErrorHolder e;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &e.error);
  if (e.error || !service) {
    if (service) g_object_unref(service);
    throw KeyStoreError("secret service is not reachable");
  }
  return std::make_unique<SecretServiceStore>(service);
}

std::optional<std::string> MemoryPasswordStore::get_password(const std::string& service,
                                                             const std::string& username) {
  std::lock_guard lock(mu_);
  auto it = items_.find({service, username});
  if (it == items_.end()) return std::nullopt;
  return it->second;
}

void MemoryPasswordStore::set_password(const std::string& service, const std::string& username,
                                       const std::string& password) {
  std::lock_guard lock(mu_);
  items_[{service, username}] = password;
}

void MemoryPasswordStore::delete_password(const std::string& service, const std::string& username) {
  std::lock_guard lock(mu_);
  items_.erase({service, username});
}

std::optional<std::string> FailingPasswordStore::get_password(const std::string&,
                                                              const std::string&) {
  throw KeyStoreError("key store lookup failed");
}
void FailingPasswordStore::set_password(const std::string&, const std::string&,
                                        const std::string&) {
  throw KeyStoreError("key store store failed");
}
void FailingPasswordStore::delete_password(const std::string&, const std::string&) {
  throw KeyStoreError("key store clear failed");
}

}  // namespace tessaron::platform
