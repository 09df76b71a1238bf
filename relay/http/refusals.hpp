#pragma once

// The relay's refusals turned into answers in one place. Every route shares
// one mapping of the store's and the services' error kinds; a route that
// words a refusal its own way says so through its options: the text a
// missing record answers with, and the wording of the services' refusals
// (a portal user reads "linked account not found" where an operator reads
// "account not found").

#include <string_view>

#include "platform/http.hpp"
#include "relay/services/common/errors.hpp"

namespace tessaron::relay::http {

// {"detail": detail} with the given status.
platform::Response detail_answer(int status, std::string_view detail);

// A service's refusal as the error a route throws: its status, its text as
// `context` words it, and a Retry-After when the refusal asks for one.
platform::HttpError refusal_error(
    const services::BusinessError& error,
    services::AnswerContext context = services::AnswerContext::kOperator);

// The error table's kinds, as the routes name the refusals they raise.
using Refusal = services::BusinessErrorKind;

// The refusal of `kind` as the error table words it, for a route that
// refuses on its own: the HttpError the router answers, so a caller that
// reads a guard's refusal reads the same status and text.
platform::HttpError refusal_error(services::BusinessErrorKind kind);
[[noreturn]] void refuse(services::BusinessErrorKind kind);

class RuntimeSlot;

// Registers the mapping on the router; create_app calls it once. A refusal
// that counts as a failed authentication is counted first, for the
// caller's source and the account it claimed; a full failure window then
// answers 429 instead.
void map_relay_errors(platform::Router& router, RuntimeSlot& slot);

// Options for a route that words its refusals as `context` does and, when
// `not_found_detail` is not empty, answers a missing record 404 with it.
// A route that names no not-found text leaves a missing record to the
// router's 500: the route did not expect one.
platform::RouteOptions answers_as(services::AnswerContext context,
                                  std::string_view not_found_detail = {},
                                  platform::RouteOptions options = {});

}  // namespace tessaron::relay::http
