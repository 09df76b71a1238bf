/*
 * Loads, saves and clears one secret through a password store backend, which the factory opens
 * first so that a failed open surfaces before any store object exists.
 */
#include "connector/local_secret_store.hpp"

namespace tessaron::connector {

PasswordStoreOpener secret_service_opener() {
  return [] {
    return std::shared_ptr<platform::PasswordStore>(platform::open_secret_service_store());
  };
}

LocalSecretStore::LocalSecretStore(std::string service, std::string username,
                                   std::shared_ptr<platform::PasswordStore> backend)
    : service_(std::move(service)), username_(std::move(username)), backend_(std::move(backend)) {}

std::optional<std::string> LocalSecretStore::load() const {
  auto secret = backend_->get_password(service_, username_);
  // An empty stored value reads as no secret, in line with save, which refuses to write one.
  if (!secret || secret->empty()) return std::nullopt;
  return secret;
}

void LocalSecretStore::save(const std::string& secret) const {
  // Checked before the backend is called, so a refused save leaves the stored item unchanged.
  if (secret.empty()) throw SecretStoreError(std::string(kSecretMustNotBeEmpty));
  backend_->set_password(service_, username_, secret);
}

void LocalSecretStore::clear() const { backend_->delete_password(service_, username_); }

LocalSecretStore macos_keychain_store(const std::string& service, const std::string& account,
                                      const PasswordStoreOpener& open) {
  std::shared_ptr<platform::PasswordStore> backend;
  try {
    // A missing opener, a null result and a thrown std::exception all end in the same error below.
    backend = open ? open() : nullptr;
  } catch (const std::exception&) {
    backend = nullptr;
  }
  // The store's methods dereference the backend without a null check.
  if (!backend) throw SecretStoreError(std::string(kKeychainUnavailableOnPlatform));
  return LocalSecretStore(service, account, std::move(backend));
}

}  // namespace tessaron::connector
