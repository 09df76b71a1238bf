#pragma once

// What a user downloads to get started: the packaged desktop client when the
// server holds one, else the quickstart archive generated for the request's
// base URL, and the artifact record that names either with its digest.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http.hpp"
#include "relay/http/relay_constants.hpp"

namespace tessaron::relay::http {

class RuntimeSlot;

inline constexpr std::string_view CLIENT_DOWNLOAD_PATH_ENV = "TESSARON_CLIENT_DOWNLOAD_PATH";
inline constexpr std::string_view RELAY_CLIENT_DOWNLOAD_PATH_ENV = "RELAY_CLIENT_DOWNLOAD_PATH";
// Under the candidate root (the file system root unless a test moves it).
inline constexpr std::string_view FIXED_CLIENT_DMG =
    "opt/lumenfold/keelwire-relay/downloads/Tessaron-Client-macOS-arm64.dmg";
inline constexpr std::string_view FIXED_CLIENT_APP_ZIP =
    "opt/lumenfold/keelwire-relay/downloads/Tessaron-Client-macOS-arm64.app.zip";

inline constexpr std::string_view PACKAGED_DMG_FILENAME = "Tessaron-Client-macOS-arm64.dmg";
inline constexpr std::string_view DISK_IMAGE_MEDIA_TYPE = "application/x-apple-diskimage";
inline constexpr std::string_view ZIP_MEDIA_TYPE = "application/zip";
inline constexpr std::string_view MACOS_ARM64_PLATFORM = "macos-arm64";
inline constexpr std::string_view PACKAGED_DMG_SOURCE = "packaged_macos_dmg";
inline constexpr std::string_view SIGNED_APP_ZIP_SOURCE = "signed_macos_app_zip";
inline constexpr std::string_view QUICKSTART_FILENAME = "tessaron-client-quickstart.zip";
// The quickstart needs the native connector build, nothing else.
inline constexpr std::string_view QUICKSTART_PLATFORM = "native-quickstart";
inline constexpr std::string_view QUICKSTART_SOURCE = "generated_quickstart_zip";
inline constexpr std::string_view CHECKSUM_HEADER = "X-Checksum-SHA256";
inline constexpr std::size_t DIGEST_BLOCK_BYTES = 1024 * 1024;

// Where a packaged client may lie. Every field is read at each call, so a
// file placed or a variable changed while running is seen by the next
// request.
struct DownloadPlaces {
  // A variable's value, none when unset. Empty: the process environment.
  std::function<std::optional<std::string>(const std::string& name)> lookup{};
  // Base of the relative candidates. Empty: the process's working directory.
  std::filesystem::path working_directory{};
  // Root of the two absolute candidates.
  std::filesystem::path fixed_root = "/";
};

// The candidates in the order they are tried: the first set, non-empty one
// of the two variables, then the fixed places.
std::vector<std::filesystem::path> packaged_client_candidates(const DownloadPlaces& places);
// The first candidate that is a regular file now.
std::optional<std::filesystem::path> packaged_client_download_file(const DownloadPlaces& places);

// Keys in the order they are answered.
struct DownloadArtifact {
  std::string filename;
  std::string media_type;
  std::string platform;
  std::string source;
  std::uint64_t size_bytes = 0;
  std::string sha256;  // lower-case hex of the bytes served
};

// Name, media type, platform and source of a packaged file by its name.
DownloadArtifact classify_packaged_client(const std::filesystem::path& file);
// Size and digest of the file as it is now, read in 1 MiB blocks; throws
// std::runtime_error when it cannot be read.
struct FileDigest {
  std::uint64_t size_bytes = 0;
  std::string sha256;
};
FileDigest file_sha256(const std::filesystem::path& file);

// The packaged file's record, else the record of the quickstart archive
// generated for `gateway_base_url`.
DownloadArtifact current_client_download_artifact(const DownloadPlaces& places,
                                                  std::string_view gateway_base_url);
// The request's base URL without trailing "/".
std::string download_base_url(const platform::Request& request, bool trust_forwarded);

// The six download twins, each one registration with both paths, and none
// listed in the API description.
// `trust_forwarded` is RELAY_TRUST_FORWARDED_FOR, for the base URLs named.
void register_download_routes(platform::Router& router, DownloadPlaces places,
                              bool trust_forwarded);

}  // namespace tessaron::relay::http
