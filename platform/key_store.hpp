#pragma once

// Generic passwords kept by service and account name in the desktop's key
// store. The program uses the Secret Service (the keyring a Linux desktop
// provides, through libsecret); tests use the in-memory and failing stores.
// There is deliberately no file-backed store: the secret would sit on disk
// in the clear.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace tessaron::platform {

// A store that cannot be reached or refused an operation. The message names
// the operation, never a secret.
class KeyStoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class PasswordStore {
 public:
  virtual ~PasswordStore() = default;
  // None when no item exists.
  virtual std::optional<std::string> get_password(const std::string& service,
                                                  const std::string& username) = 0;
  // Creates or replaces the item.
  virtual void set_password(const std::string& service, const std::string& username,
                            const std::string& password) = 0;
  // A missing item is not an error.
  virtual void delete_password(const std::string& service, const std::string& username) = 0;
};

// Connects to the Secret Service on the session bus; throws KeyStoreError
// when no keyring answers. Every call blocks on D-Bus: keep it off I/O threads.
std::unique_ptr<PasswordStore> open_secret_service_store();

class MemoryPasswordStore final : public PasswordStore {
 public:
  std::optional<std::string> get_password(const std::string& service,
                                          const std::string& username) override;
  void set_password(const std::string& service, const std::string& username,
                    const std::string& password) override;
  void delete_password(const std::string& service, const std::string& username) override;

 private:
  std::mutex mu_;
  std::map<std::pair<std::string, std::string>, std::string> items_;
};

// Every operation throws KeyStoreError.
class FailingPasswordStore final : public PasswordStore {
 public:
  std::optional<std::string> get_password(const std::string& service,
                                          const std::string& username) override;
  void set_password(const std::string& service, const std::string& username,
                    const std::string& password) override;
  void delete_password(const std::string& service, const std::string& username) override;
};

}  // namespace tessaron::platform
