#pragma once

// The text of every JSON file the relay lets a user download: the canonical
// form of the document, refused when it holds something shaped like one of
// the relay's own secrets (an access token, a channel key, a login code) or
// a provider API key. Digests, signatures and public keys the relay computed
// are skipped: base64url text holds the marker letters by chance, and a
// refusal there would make one account's export fail for ever.

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http.hpp"
#include "relay/services/common/errors.hpp"

namespace tessaron::relay::http {

inline constexpr std::string_view PROOF_EXPORT_REFUSED = "proof package contains sensitive values";
inline constexpr std::string_view REPORT_EXPORT_REFUSED =
    "acceptance report contains sensitive values";

// A proof-access refusal with the export's own text; routes answer it 403
// with detail() before any general mapping of ProofAccessDenied.
class ExportRefused final : public services::BusinessError {
 public:
  explicit ExportRefused(std::string_view detail)
      : services::BusinessError(services::BusinessErrorKind::ProofAccessDenied, "export"),
        detail_(detail) {}
  std::string_view detail() const noexcept { return detail_; }
  std::string_view type_name() const noexcept override { return "ExportRefused"; }

 private:
  std::string_view detail_;
};

// The JSON pointer of the first key or string value that holds a secret
// marker at a word start followed by at least 16 token characters; none
// when the document is clean. The value itself is never returned, so a
// caller cannot log it by mistake.
std::optional<std::string> find_token_shaped_secret(const nlohmann::json& document);
std::optional<std::string> find_token_shaped_secret(const nlohmann::ordered_json& document);

// Canonical text, or ExportRefused with the proof or report text.
std::string safe_proof_json(const nlohmann::json& document);
std::string safe_proof_json(const nlohmann::ordered_json& document);
std::string safe_report_json(const nlohmann::json& document);
std::string safe_report_json(const nlohmann::ordered_json& document);

// A downloaded file: its bytes, an attachment name and no-store.
platform::Response export_file_answer(std::string body, std::string media_type,
                                      std::string_view file_name);

}  // namespace tessaron::relay::http
