#pragma once

// The documents a user or channel operator gets to start with, each made
// for one relay base URL: the release manifest, the tool and channel
// distribution configuration catalogues, the acceptance evidence form, the
// per-tool templates, and the quickstart archive that carries them with the
// connector's settings template, start scripts and setup guide.

#include <map>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "platform/zip_archive.hpp"

namespace tessaron::relay::http {

struct DownloadPlaces;
struct DownloadArtifact;

inline constexpr std::string_view LOCAL_CONNECTOR_BASE_URL = "http://127.0.0.1:18997/v1";
inline constexpr std::string_view KIT_MODEL = "secure-deepseek-v4-flash";
inline constexpr std::string_view KIT_CLIENT_NAME = "Tessaron Client";
inline constexpr std::string_view KIT_CLIENT_VERSION = "0.1.1";

// `base` without trailing "/".
std::string gateway_base(std::string_view base);

nlohmann::ordered_json client_download_manifest_payload(const DownloadArtifact& artifact);
nlohmann::ordered_json client_download_manifest_payload(const DownloadPlaces& places,
                                                        std::string_view gateway_base_url);
nlohmann::ordered_json client_tool_config_catalog_payload(std::string_view gateway_base_url);
nlohmann::ordered_json channel_distribution_config_catalog_payload(
    std::string_view gateway_base_url);
nlohmann::ordered_json client_acceptance_evidence_template_payload();
// File name inside the archive -> document, one per tool.
std::map<std::string, nlohmann::ordered_json> client_tool_template_files(
    std::string_view gateway_base_url);

// The text entries of the archive.
std::string quickstart_env_example(std::string_view gateway_base_url);
std::string_view quickstart_shell_script();
std::string_view quickstart_powershell_script();
std::string_view quickstart_setup_guide();

// The archive's twelve entries in their order, with their modes.
std::vector<platform::ZipEntry> quickstart_archive_entries(std::string_view gateway_base_url);
// Every entry is stamped 2026-01-01 00:00:00.
platform::DosTime quickstart_archive_stamp();
// The same bytes for the same base URL, whatever the clock or time zone.
std::string connector_download_archive(std::string_view gateway_base_url);

}  // namespace tessaron::relay::http
