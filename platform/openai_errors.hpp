#pragma once

// Error answers in the form OpenAI's client libraries read. Our refusals are
// {"detail": text}; those clients show only `error.message` and branch on
// its `type` and `code`, so on the routes they call a refusal also carries
// "error": {message, type, code}, after the detail, which keeps its bytes
// for every caller that reads it.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http.hpp"

namespace tessaron::platform {

// The type and code OpenAI's own answers give a refusal of one status.
struct OpenAiErrorClass {
  std::string_view type;
  std::optional<std::string_view> code;
};
OpenAiErrorClass openai_error_class(int status);

// `body` with the "error" member added: `message` the kind's message, else
// the detail's text (a detail that is not text as its compact JSON), `type`
// by the status, `param` the kind's when it names one, `code` the kind's
// code, else the status's. A body that is
// not a JSON object opening with "detail", or that has an "error" already,
// comes back unchanged.
std::string with_openai_error(std::string_view body, int status,
                              const std::optional<ErrorKind>& kind);

// Where OpenAI's clients read a call's id (an error's requestID, an
// answer's _request_id).
inline constexpr std::string_view kRequestIdHeader = "x-request-id";

// The answer of `answer`, and an HttpError it throws, carry `request_id` in
// x-request-id, unless a peer's own id was passed on there already.
Response with_request_id(std::string_view request_id, const std::function<Response()>& answer);

// Adds the "error" member to every whole error answer (status 400 or more)
// of the requests `openai_request` accepts (it sees the request after
// routing, so an empty route template means no route served it). A stream
// keeps its form: once it began, its status and framing are sent.
Middleware openai_error_layer(std::function<bool(const Request& request)> openai_request);

inline constexpr std::string_view kModelNotFoundDetail = "model not found";
inline constexpr std::string_view kModelNotFoundCode = "model_not_found";

// One model of an OpenAI model list answer (`object` "list", `data`), as
// the list has it: what models.retrieve reads. A list without `model_id`
// is refused 404 "model not found" with the code "model_not_found"; an
// answer that is no list comes back as it is.
Response openai_model_of_list(const Response& list, std::string_view model_id);

}  // namespace tessaron::platform
