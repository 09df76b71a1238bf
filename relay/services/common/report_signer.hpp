#pragma once

// The relay's report key as the runtime holds it, for the documents the
// relay signs (team audit reports, billing statements).

#include <string>

#include "protocol/keys.hpp"

namespace tessaron::relay::services {

struct ReportSigner {
  const protocol::Ed25519PrivateKey& private_key;
  std::string key_id;
  std::string public_key;
  // Whether the key survives a restart (configured, not generated).
  bool persistent = false;
};

}  // namespace tessaron::relay::services
