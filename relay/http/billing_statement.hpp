#pragma once

// The spreadsheet form of the signed monthly billing statement. The signed
// document itself is built by the billing service; its names are repeated
// here for the callers that render it.

#include <nlohmann/json_fwd.hpp>
#include <string>

#include "relay/http/billing_routes.hpp"
#include "relay/services/billing/billing_statement.hpp"

namespace tessaron::relay::http {

using services::build_user_billing_statement;
using services::ReportSigner;
using services::STATEMENT_FORMAT;
using services::STATEMENT_TRUST_ANCHOR_URL;

// The CSV text of a document build_user_billing_statement made: it repeats
// the document's digest and signature but is not signed itself.
std::string build_user_billing_statement_csv(const nlohmann::ordered_json& statement);

}  // namespace tessaron::relay::http
