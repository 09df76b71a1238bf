#include "relay/http/refusals.hpp"

#include <string>

#include "platform/redis_client.hpp"
#include "protocol/openai_chat.hpp"
#include "relay/http/chat_admission.hpp"
#include "relay/http/export_text.hpp"
#include "relay/http/guards.hpp"
#include "relay/http/relay_runtime.hpp"
#include "relay/services/admin/admin_service.hpp"
#include "relay/store/errors.hpp"

namespace tessaron::relay::http {
namespace {

using platform::Response;
using platform::RouteOptions;

services::AnswerContext context_of(const RouteOptions& options) {
  return static_cast<services::AnswerContext>(options.refusal_wording);
}

// A store or Redis that cannot serve now is no fault of the request's, and
// no fault of ours to report as 500: the client is told to come back. That
// holds for every failure of the database itself (a statement the disk or
// a trigger refused, inside one call's savepoint as much as in a commit of
// its own); the refusals the store means for the client are its value,
// permission and not-found errors, mapped below.
std::optional<Response> dependency_unavailable(std::exception_ptr error, const platform::Request&,
                                               const platform::RouteOptions&) {
  try {
    std::rethrow_exception(error);
  } catch (const store::DatabaseError&) {
    return service_unavailable_answer();
  } catch (const platform::RedisError& e) {
    using Kind = platform::RedisError::Kind;
    if (e.kind() == Kind::kConnection || e.kind() == Kind::kTimeout) {
      return service_unavailable_answer();
    }
  } catch (...) {
  }
  return std::nullopt;
}

Response answer_of(const platform::HttpError& refusal) {
  Response answer = Response::error_json(refusal.status(), refusal.detail_json());
  for (const auto& header : refusal.headers().items()) {
    answer.headers().set(header.name, header.value);
  }
  return answer;
}

// Counts the refused proof; the answer of a full failure window, if it is.
std::optional<Response> counted_failure(RuntimeSlot& slot, const platform::Request& request,
                                        const services::BusinessError& error) {
  const auto runtime = slot.runtime();
  const auto& claimed = error.claimed_account();
  try {
    record_auth_failure(*runtime, client_source(request, runtime->settings),
                        claimed ? std::optional<std::string_view>(*claimed) : std::nullopt);
  } catch (const platform::HttpError& refused) {
    return answer_of(refused);
  }
  return std::nullopt;
}

}  // namespace

Response detail_answer(int status, std::string_view detail) {
  const platform::HttpError error(status, std::string(detail));
  return Response::error_json(error.status(), error.detail_json());
}

platform::HttpError refusal_error(const services::BusinessError& error,
                                  services::AnswerContext context) {
  const auto answer = services::business_error_answer(error, context);
  platform::HttpError refusal(answer.status, std::string(answer.detail));
  if (!answer.retry_after.empty()) {
    refusal.with_header("Retry-After", std::string(answer.retry_after));
  }
  return refusal;
}

platform::HttpError refusal_error(services::BusinessErrorKind kind) {
  return refusal_error(services::BusinessError(kind, std::string()));
}

void refuse(services::BusinessErrorKind kind) { throw refusal_error(kind); }

// Mappers are tried in order, so a kind goes before the kind it derives
// from: ExportRefused is a BusinessError, the store's credit errors are
// value errors.
void map_relay_errors(platform::Router& router, RuntimeSlot& slot) {
  router.add_error_mapper(dependency_unavailable);
  router.map_error<ExportRefused>(
      [](const ExportRefused& refused) { return detail_answer(403, refused.detail()); });
  // A sign-in past the password queue is refused as any call the relay
  // cannot take now, with its Retry-After.
  router.map_error<services::PasswordHashingBusy>(
      [](const services::PasswordHashingBusy&) { return service_unavailable_answer(); });
  // InsufficientCredit is among them: 402 "insufficient unified credit"
  // wherever it is raised; so are the SMS sender's refusals, whose texts
  // are written for the user.
  router.map_error<services::BusinessError>([&slot](const services::BusinessError& error,
                                                    const platform::Request& request,
                                                    const RouteOptions& options) {
    if (services::counts_as_failed_authentication(error.kind())) {
      if (auto full = counted_failure(slot, request, error)) return std::move(*full);
    }
    return answer_of(refusal_error(error, context_of(options)));
  });
  // The OpenAI adapter's refusals of a client's chat body, and of a sealed
  // answer a gateway handed back that does not read.
  router.map_error<protocol::OpenAiRequestRefused>([](const protocol::OpenAiRequestRefused& error) {
    auto answer = detail_answer(400, error.what());
    if (error.param()) answer.set_error_kind(platform::ErrorKind{error.code(), {}, error.param()});
    return answer;
  });
  router.map_error<protocol::SealedAnswerError>(
      [](const protocol::SealedAnswerError& error) { return detail_answer(502, error.what()); });
  router.map_error<services::AdminValidationError>(
      [](const services::AdminValidationError& error) { return detail_answer(400, error.what()); });
  // The store's permission and value refusals: the text its table gives
  // their kind (what() carries it), written for clients.
  router.map_error<store::PermissionError>(
      [](const store::PermissionError& error) { return detail_answer(403, error.what()); });
  router.map_error<store::ValueError>(
      [](const store::ValueError& error) { return detail_answer(409, error.what()); });
  router.add_error_mapper([](std::exception_ptr error, const platform::Request&,
                             const RouteOptions& options) -> std::optional<Response> {
    if (options.not_found_detail.empty()) return std::nullopt;
    try {
      std::rethrow_exception(error);
    } catch (const store::NotFoundError&) {
      return detail_answer(404, options.not_found_detail);
    } catch (...) {
      return std::nullopt;
    }
  });
}

RouteOptions answers_as(services::AnswerContext context, std::string_view not_found_detail,
                        RouteOptions options) {
  options.refusal_wording = static_cast<int>(context);
  options.not_found_detail = std::string(not_found_detail);
  return options;
}

}  // namespace tessaron::relay::http
