#pragma once

// A device's sealed account action (status, its calls, a new token): its
// time, its signature, its size, its envelope and response key checked,
// the action run, and its result sealed to the device. Refusals are kinds
// of the services' error table.

#include <cstdint>

#include "platform/clock.hpp"
#include "protocol/secure_chat_models.hpp"
#include "relay/services/chat/sealed_chat.hpp"

namespace tessaron::relay::services {

class AccountService;

class SealedAccount {
 public:
  // Everything given must outlive the service.
  SealedAccount(AccountService& accounts, SealedChatKeys keys, std::int64_t max_ciphertext_bytes,
                const platform::Clock& clock);

  protocol::SecureAccountResponse answer(const protocol::SecureAccountRequest& request);

 private:
  AccountService& accounts_;
  SealedChatKeys keys_;
  std::int64_t max_ciphertext_bytes_;
  const platform::Clock& clock_;
};

}  // namespace tessaron::relay::services
