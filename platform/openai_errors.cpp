#include "platform/openai_errors.hpp"

#include <nlohmann/json.hpp>
#include <utility>

#include "protocol/json_text.hpp"

namespace tessaron::platform {

std::string with_openai_error(std::string_view body, int status,
                              const std::optional<ErrorKind>& kind) {
  const auto parsed = nlohmann::ordered_json::parse(body, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object() || parsed.empty() ||
      parsed.begin().key() != "detail" || parsed.contains("error")) {
    return std::string(body);
  }
  const auto& detail = parsed.begin().value();
  nlohmann::ordered_json error = nlohmann::ordered_json::object();
  if (kind && kind->message) {
    error["message"] = *kind->message;
  } else {
    error["message"] =
        detail.is_string() ? detail.get<std::string>() : protocol::compact_json_text(detail);
  }
  if (kind) {
    error["type"] = kind->type;
  } else {
    error["type"] = status >= 400 && status < 500 ? kInvalidRequestErrorType : kApiErrorType;
  }
  error["code"] = kind && kind->code ? nlohmann::ordered_json(*kind->code) : nullptr;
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
    throw;
  }
}

Middleware openai_error_layer(std::function<bool(std::string_view path)> openai_path) {
  return [openai_path = std::move(openai_path)](Request& request, const Next& next) -> Response {
    Response response = next(request);
    if (response.status() < 400 || response.is_stream() || !openai_path(request.path())) {
      return response;
    }
    response.body() = with_openai_error(response.body(), response.status(), response.error_kind());
    return response;
  };
}

}  // namespace tessaron::platform
