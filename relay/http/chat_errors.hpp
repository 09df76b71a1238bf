#pragma once

// The refusals of a sealed chat call as answers, in one place for every
// chat pipeline: the services' domain errors become their fixed status and
// text, and an invalid account token counts as a failed authentication
// first. A request without a token presented no credential: it is refused
// without being counted.

#include <optional>
#include <string_view>

#include "relay/services/errors.hpp"

namespace tessaron::relay::http {

struct RelayRuntime;

// Records an authentication failure for an invalid account token (for
// `source` and `account_id`), then throws the error's answer; a 429 from
// that record wins. Every other domain error, a missing token among them,
// is thrown as its answer without a record; a refused credit goes on
// unchanged, for the application-wide 402 handler.
[[noreturn]] void raise_chat_error(const services::BusinessError& error,
                                   const RelayRuntime& runtime, std::string_view source,
                                   std::string_view account_id);

// Counts one failed authentication for `source` and, when given,
// `account_id`, then refuses with `status` and `detail`; a 429 from that
// count wins.
[[noreturn]] void raise_recorded_refusal(const RelayRuntime& runtime, std::string_view source,
                                         std::optional<std::string_view> account_id, int status,
                                         std::string_view detail);

// Throws the error's answer as every route answers it in `context`,
// recording nothing.
[[noreturn]] void raise_business_answer(
    const services::BusinessError& error,
    services::AnswerContext context = services::AnswerContext::kOperator);

// The channel refusals of a chat route: all but a disabled channel are
// recorded against `source` and `account_id` before they are answered.
[[noreturn]] void raise_channel_error(const services::BusinessError& error,
                                      const RelayRuntime& runtime, std::string_view source,
                                      std::string_view account_id);

}  // namespace tessaron::relay::http
