/*
 * Adds an error object that OpenAI clients can read to refusals, stamps request ids and picks one
 * model out of a list answer. openai_error_layer lets the rest of the chain answer first, then
 * rewrites a whole error body through with_openai_error, which takes the type and the fallback
 * code from openai_error_class. with_request_id touches headers only, on returned and thrown
 * answers alike.
 */
#include "platform/openai_errors.hpp"

#include <nlohmann/json.hpp>
#include <utility>

#include "protocol/json_text.hpp"

namespace tessaron::platform {

OpenAiErrorClass openai_error_class(int status) {
  switch (status) {
    case 401:
      return {"authentication_error", "invalid_api_key"};
    case 402:
      return {"insufficient_quota", "insufficient_quota"};
    case 403:
      return {"permission_error", std::nullopt};
    case 404:
      return {"not_found_error", std::nullopt};
    case 429:
      return {"rate_limit_error", "rate_limit_exceeded"};
    default:
      break;
  }
  // Statuses without a case split at 500: 503 gives server_error, 409 gives invalid_request_error,
  // both without a code.
  if (status >= 500) return {"server_error", std::nullopt};
  return {"invalid_request_error", std::nullopt};
}

std::string with_openai_error(std::string_view body, int status,
                              const std::optional<ErrorKind>& kind) {
  const auto parsed = nlohmann::ordered_json::parse(body, nullptr, false);
  // ordered_json keeps the members in text order, so begin() is the first one written; a sorted
  // object could not tell whether the body opens with "detail". The empty() test must come before
  // begin().key().
  if (parsed.is_discarded() || !parsed.is_object() || parsed.empty() ||
      parsed.begin().key() != "detail" || parsed.contains("error")) {
    return std::string(body);
  }
  const auto& detail = parsed.begin().value();
  const auto by_status = openai_error_class(status);
  nlohmann::ordered_json error = nlohmann::ordered_json::object();
  if (kind && kind->message) {
    error["message"] = *kind->message;
  } else {
    error["message"] =
        detail.is_string() ? detail.get<std::string>() : protocol::compact_json_text(detail);
  }
  error["type"] = by_status.type;
  if (kind && kind->param) error["param"] = *kind->param;
  if (kind && kind->code) {
    error["code"] = *kind->code;
  } else if (by_status.code) {
    error["code"] = *by_status.code;
  } else {
    error["code"] = nullptr;
  }
  // Spliced in before the closing brace, so the detail's bytes stay exactly
  // as they were written.
  const auto close = body.find_last_of('}');
  std::string out(body.substr(0, close));
  out += ",\"error\":";
  out += protocol::compact_json_text(error);
  out += body.substr(close);
  return out;
}

Response with_request_id(std::string_view request_id, const std::function<Response()>& answer) {
  try {
    auto response = answer();
    if (!response.headers().get(kRequestIdHeader)) {
      response.header(kRequestIdHeader, std::string(request_id));
    }
    return response;
  } catch (HttpError& refusal) {
    if (!refusal.headers().get(kRequestIdHeader)) {
      refusal.with_header(kRequestIdHeader, std::string(request_id));
    }
    // Rethrows the same exception object, so the header added through the reference travels with
    // it.
    throw;
  }
}

Middleware openai_error_layer(std::function<bool(const Request& request)> openai_request) {
  return [openai_request = std::move(openai_request)](Request& request,
                                                      const Next& next) -> Response {
    Response response = next(request);
    if (response.status() < 400 || response.is_stream() || !openai_request(request)) {
      return response;
    }
    response.body() = with_openai_error(response.body(), response.status(), response.error_kind());
    return response;
  };
}

Response openai_model_of_list(const Response& list, std::string_view model_id) {
  const auto parsed = nlohmann::ordered_json::parse(list.body(), nullptr, false);
  if (list.status() != 200 || !parsed.is_object() || !parsed.contains("data") ||
      !parsed["data"].is_array()) {
    return list;
  }
  for (const auto& model : parsed["data"]) {
    // An entry that is no object yields end(), which stops the test below before id is
    // dereferenced.
    const auto id = model.is_object() ? model.find("id") : model.end();
    if (id != model.end() && id->is_string() && id->get_ref<const std::string&>() == model_id) {
      return Response::json(model);
    }
  }
  throw HttpError(404, std::string(kModelNotFoundDetail))
      .with_error_code(std::string(kModelNotFoundCode));
}

}  // namespace tessaron::platform
