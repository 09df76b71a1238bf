#pragma once

// Error answers in the form OpenAI's client libraries read. Our refusals are
// {"detail": text}; those clients show only `error.message`, so on the
// routes they call a refusal also carries "error": {message, type, code},
// after the detail, which keeps its bytes for every caller that reads it.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http.hpp"

namespace tessaron::platform {

inline constexpr std::string_view kInvalidRequestErrorType = "invalid_request_error";
inline constexpr std::string_view kApiErrorType = "api_error";

// `body` with the "error" member added: `message` the kind's message, else
// the detail's text (a detail that is not text as its compact JSON), `type`
// the kind's type, else
// "invalid_request_error" for a 4xx status and "api_error" otherwise, `code`
// the kind's code or null. A body that is not a JSON object opening with
// "detail", or that has an "error" already, comes back unchanged.
std::string with_openai_error(std::string_view body, int status,
                              const std::optional<ErrorKind>& kind);

// Where OpenAI's clients read a call's id (an error's requestID, an
// answer's _request_id).
inline constexpr std::string_view kRequestIdHeader = "x-request-id";

// The answer of `answer`, and an HttpError it throws, carry `request_id` in
// x-request-id, unless a peer's own id was passed on there already.
Response with_request_id(std::string_view request_id, const std::function<Response()>& answer);

// Adds the "error" member to every whole error answer (status 400 or more)
// of the requests whose raw path `openai_path` accepts. A stream keeps its
// form: once it began, its status and framing are sent.
Middleware openai_error_layer(std::function<bool(std::string_view path)> openai_path);

}  // namespace tessaron::platform
