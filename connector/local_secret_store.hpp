#pragma once

// The provider key's item in the system key store, named by service and
// account. The backend is the platform's password store (the Secret Service
// in the program), opened through a seam so tests can give their own.

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/key_store.hpp"

namespace tessaron::connector {

inline constexpr std::string_view kKeychainUnavailableOnPlatform =
    "macOS Keychain is unavailable on this platform";
inline constexpr std::string_view kSecretMustNotBeEmpty = "secret must not be empty";

class SecretStoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Opens the backend; throws (anything) when no key store answers.
using PasswordStoreOpener = std::function<std::shared_ptr<platform::PasswordStore>()>;

// The program's opener: the Secret Service.
PasswordStoreOpener secret_service_opener();

class LocalSecretStore {
 public:
  LocalSecretStore(std::string service, std::string username,
                   std::shared_ptr<platform::PasswordStore> backend);

  const std::string& service() const { return service_; }
  const std::string& username() const { return username_; }

  // The item's secret when it is non-empty text, else none.
  std::optional<std::string> load() const;
  // Throws SecretStoreError for an empty secret; creates or replaces the item.
  void save(const std::string& secret) const;
  // A missing item is not an error.
  void clear() const;

 private:
  std::string service_;
  std::string username_;
  std::shared_ptr<platform::PasswordStore> backend_;
};

// Throws SecretStoreError (kKeychainUnavailableOnPlatform) when the opener fails.
LocalSecretStore macos_keychain_store(const std::string& service, const std::string& account,
                                      const PasswordStoreOpener& open);

}  // namespace tessaron::connector
