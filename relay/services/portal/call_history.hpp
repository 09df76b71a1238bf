#pragma once

// The portal's call list as a user reads it: each stored call becomes an
// item with its status, proof, security and billing words and what its
// context use says, in the texts the workspace shows.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/api/portal_records.hpp"
#include "relay/store/account_history.hpp"

namespace tessaron::relay::services {

// The item of one stored call, its document read here.
protocol::PortalUserCallItem portal_call_item(const store::StoredCallRow& row);

struct ContextDiagnostics {
  std::int64_t prompt_token_delta = 0;
  std::string risk;
  std::string label;
  std::string explanation;

  friend bool operator==(const ContextDiagnostics&, const ContextDiagnostics&) = default;
};

struct ContextInputs {
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
  std::int64_t message_count = 0;
  std::int64_t content_chars = 0;
  std::int64_t max_message_chars = 0;
  std::int64_t estimated_prompt_tokens = 0;
};

// Whether a call's input was mostly context, and what to tell the user.
ContextDiagnostics context_diagnostics(const ContextInputs& in);

}  // namespace tessaron::relay::services
