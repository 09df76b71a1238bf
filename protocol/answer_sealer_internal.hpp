#pragma once

// Internal to tessaron_protocol and its tests: an AnswerSealer whose
// one-time keys and nonces come from the caller, for golden byte tests.

#include <functional>

#include "protocol/answer_sealer.hpp"
#include "protocol/crypto_internal.hpp"

namespace tessaron::protocol::detail {

using SealMaterialSource = std::function<SealMaterial()>;

struct AnswerSealerAccess {
  static AnswerSealer with_seal(const SecureChatRequest& request,
                                const SealMaterialSource& material);
};

}  // namespace tessaron::protocol::detail
