/*
 * Converts model names between their prefixed forms. catalog_model_alias does the normalising that
 * the outer, upstream and own-key test functions build on, while byok_secure_model_alias makes a
 * new name from free text.
 */
#include "protocol/model_alias.hpp"

#include "protocol/ascii_text.hpp"

namespace tessaron::protocol {
namespace {

constexpr std::string_view kSecure = "secure-";
constexpr std::string_view kByok = "byok-";

}  // namespace

std::string catalog_model_alias(std::string_view model) {
  const std::string_view name = ascii_trim(model);
  // Longest marked forms first: each collapses to the one "byok-" mark.
  for (const std::string_view marked : {"secure-byok-secure-", "byok-secure-", "secure-byok-"}) {
    // The first match returns, so order matters: trying "secure-byok-" first would turn
    // "secure-byok-secure-x" into "byok-secure-x".
    if (name.starts_with(marked))
      return std::string(kByok) + std::string(name.substr(marked.size()));
  }
  if (name.starts_with(kSecure)) return std::string(name.substr(kSecure.size()));
  return std::string(name);
}

std::string secure_model_alias(std::string_view model) {
  // Normalising first keeps "secure-x" as "secure-x" instead of marking it twice.
  return std::string(kSecure) + catalog_model_alias(model);
}

std::string upstream_model_alias(std::string_view model) {
  std::string alias = catalog_model_alias(model);
  // "secure-byok-x" has become "byok-x" by now and leaves here as "x".
  if (std::string_view(alias).starts_with(kByok)) alias.erase(0, kByok.size());
  return alias;
}

bool is_byok_model_alias(std::optional<std::string_view> model, ByokCase mode) {
  const std::string_view name = model.value_or(std::string_view{});
  const std::string alias =
      catalog_model_alias(mode == ByokCase::folded ? ascii_lower(name) : std::string(name));
  return std::string_view(alias).starts_with(kByok);
}

std::string byok_secure_model_alias(std::string_view upstream_model) {
  const std::string lowered = ascii_lower(ascii_trim(upstream_model));
  std::string slug;
  bool in_run = false;
  for (const char c : lowered) {
    const bool kept =
        (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (kept) {
      slug.push_back(c);
      // A "-" in the input is kept and ends the run, so "a -b" gives "a--b".
      in_run = false;
    } else if (!in_run) {
      slug.push_back('-');
      in_run = true;
    }
  }
  const auto first = slug.find_first_not_of('-');
  // Nothing but "-", or no text at all, leaves an empty slug, and the result is the bare
  // "secure-byok-".
  if (first == std::string::npos) {
    slug.clear();
  } else {
    slug = slug.substr(first, slug.find_last_not_of('-') - first + 1);
  }
  return std::string(kSecure) + std::string(kByok) + slug;
}

}  // namespace tessaron::protocol
