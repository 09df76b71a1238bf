#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tessaron::protocol {

// Three forms of one model name: the outer name tools and gateways route on
// ("secure-" + catalogue alias), the catalogue alias prices and routes use,
// and the upstream name sent to the provider (without the "byok-" mark of a
// user's own-key model). Comparisons are case-sensitive; trimming uses ASCII
// white space so the relay and the connector agree byte for byte.

// "secure-byok-secure-x", "byok-secure-x" and "secure-byok-x" give "byok-x";
// one leading "secure-" is removed; anything else stays as trimmed.
std::string catalog_model_alias(std::string_view model);
std::string secure_model_alias(std::string_view model);
std::string upstream_model_alias(std::string_view model);

// Which test of "own-key model" to apply: the HTTP layer and the connector
// take the name as given (BYOK-x is not one); the token broker lower-cases it
// first (BYOK-x is one).
enum class ByokCase { exact, folded };
// An absent model counts as the empty text, which is never an own-key model.
bool is_byok_model_alias(std::optional<std::string_view> model, ByokCase mode = ByokCase::exact);

// Outer name of a user's own-key model from its upstream name: lower-cased,
// runs outside [a-z0-9._-] become "-", "-" stripped from both ends.
// "DeepSeek Chat" gives "secure-byok-deepseek-chat".
std::string byok_secure_model_alias(std::string_view upstream_model);

}  // namespace tessaron::protocol
