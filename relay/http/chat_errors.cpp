/*
 * Turns the domain errors of a chat call into thrown answers and first counts those that are
 * failed authentications. Counting goes through record_auth_failure, and the answer itself mostly
 * comes from refusal_error by way of raise_business_answer.
 */
#include "relay/http/chat_errors.hpp"

#include <string>

#include "relay/http/guards.hpp"
#include "relay/http/refusals.hpp"

namespace tessaron::relay::http {
namespace {

using K = services::BusinessErrorKind;

}  // namespace

void raise_business_answer(const services::BusinessError& error, services::AnswerContext context) {
  throw refusal_error(error, context);
}

void raise_chat_error(const services::BusinessError& error, const RelayRuntime& runtime,
                      std::string_view source, std::string_view account_id) {
  switch (error.kind()) {
    case K::InsufficientCredit:
      // Thrown as its own type instead of through refusal_error, so a handler for
      // InsufficientCredit can still catch it.
      throw services::InsufficientCredit(error.diagnostic_id());
    // A sealed request without its account token presents no credential.
    case K::InvalidAccountToken:
      // The record comes before the answer because it may throw an answer of its own, and then the
      // one below is never reached.
      record_auth_failure(runtime, source, account_id);
      break;
    default:
      break;
  }
  raise_business_answer(error);
}

void raise_recorded_refusal(const RelayRuntime& runtime, std::string_view source,
                            std::optional<std::string_view> account_id, int status,
                            std::string_view detail) {
  record_auth_failure(runtime, source, account_id);
  throw platform::HttpError(status, std::string(detail));
}

void raise_channel_error(const services::BusinessError& error, const RelayRuntime& runtime,
                         std::string_view source, std::string_view account_id) {
  if (error.kind() != K::ChannelDisabled) record_auth_failure(runtime, source, account_id);
  raise_business_answer(error);
}

}  // namespace tessaron::relay::http
