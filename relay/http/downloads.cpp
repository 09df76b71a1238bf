/*
 * Serves the client download together with its checksum, manifest, configuration catalogues and
 * evidence template, each under two paths. The download is the first packaged file found among an
 * ordered list of places, or else a quickstart archive built in memory for the base URL of the
 * request. The download and checksum routes use the same search and the same digest steps, so they
 * agree as long as the files and the base URL stay the same. Nothing is cached: each such request
 * searches and hashes again.
 */
#include "relay/http/downloads.hpp"

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "protocol/ascii_text.hpp"
#include "protocol/encoding.hpp"
#include "relay/http/delivery_kit.hpp"
#include "relay/http/portal_session.hpp"

namespace tessaron::relay::http {
namespace {

using platform::Request;
using platform::Response;

constexpr std::string_view kChecksumMediaType = "text/plain; charset=utf-8";

// Relative to the working directory, in the order they are tried after the
// fixed disk image.
constexpr std::string_view kRelativeDmgCandidates[] = {
    "downloads/Tessaron-Client-macOS-arm64.dmg",
    "downloads/tessaron-client-macos-arm64.dmg",
    "dist/Tessaron Client_0.1.0_aarch64.dmg",
    "dist/Tessaron-Client-macOS-arm64.dmg",
};
// Tried last, after the fixed app archive, so a disk image in one of the built-in places wins over
// a zipped app.
constexpr std::string_view kRelativeAppZipCandidates[] = {
    "downloads/Tessaron-Client-macOS-arm64.app.zip",
    "dist/Tessaron-Client-macOS-arm64.app.zip",
};

// A lookup function, when set, replaces the process environment entirely: a name it does not know
// is not then sought with getenv.
std::optional<std::string> read_variable(const DownloadPlaces& places, const std::string& name) {
  if (places.lookup) return places.lookup(name);
  if (const char* value = std::getenv(name.c_str())) return std::string(value);
  return std::nullopt;
}

// Only the text is lowered, so the suffix must be given in lower case: "Client.DMG" matches
// ".dmg", but nothing matches ".DMG". The size test comes first because substr would otherwise
// start from a wrapped-around offset.
bool ends_with_ignoring_case(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() &&
         protocol::ascii_lower(text.substr(text.size() - suffix.size())) == suffix;
}

// Digest, two spaces, name and newline is the layout that sha256sum reads in check mode. The name
// is the one offered to the client, not the path on disk, so the line fits the saved download.
std::string checksum_line(const DownloadArtifact& artifact) {
  return artifact.sha256 + "  " + artifact.filename + "\n";
}

// Both paths of a download answer the same, through one registration.
std::vector<std::string> twins(std::string_view first, std::string_view second) {
  return {std::string(first), std::string(second)};
}

// The same path can give another file or another archive later, and a stored copy could then
// disagree with a freshly fetched checksum.
Response no_store(Response response) {
  response.header("Cache-Control", std::string(NO_STORE));
  return response;
}

Response client_download(const DownloadPlaces& places, const Request& request,
                         bool trust_forwarded) {
  if (const auto file = packaged_client_download_file(places)) {
    DownloadArtifact artifact = classify_packaged_client(*file);
    // Classification sets the name and media type only, so the digest for the header is worked out
    // separately.
    const FileDigest digest = file_sha256(*file);
    auto response = Response::file(*file, artifact.media_type);
    response.attachment(artifact.filename);
    response.header(CHECKSUM_HEADER, digest.sha256);
    return no_store(std::move(response));
  }
  std::string archive = connector_download_archive(download_base_url(request, trust_forwarded));
  // Must be taken before the archive is moved into the response on the next line.
  const std::string digest = protocol::sha256_hex(protocol::as_byte_view(archive));
  auto response = Response::bytes(std::move(archive), std::string(ZIP_MEDIA_TYPE));
  response.attachment(QUICKSTART_FILENAME);
  response.header(CHECKSUM_HEADER, digest);
  return no_store(std::move(response));
}

}  // namespace

// Lists places without touching the disk; the order is the priority. With a configured path there
// are nine entries, without one eight.
std::vector<std::filesystem::path> packaged_client_candidates(const DownloadPlaces& places) {
  std::vector<std::filesystem::path> out;
  for (const std::string_view name : {CLIENT_DOWNLOAD_PATH_ENV, RELAY_CLIENT_DOWNLOAD_PATH_ENV}) {
    const auto value = read_variable(places, std::string(name));
    // An empty variable counts as unset, and the first one with a value ends the search. If the
    // first is "" and the second names a file, the second is used; if both name files, the second
    // is ignored.
    if (value && !value->empty()) {
      out.emplace_back(*value);
      break;
    }
  }
  out.push_back(places.fixed_root / FIXED_CLIENT_DMG);
  for (const auto relative : kRelativeDmgCandidates)
    out.push_back(places.working_directory / relative);
  out.push_back(places.fixed_root / FIXED_CLIENT_APP_ZIP);
  for (const auto relative : kRelativeAppZipCandidates) {
    out.push_back(places.working_directory / relative);
  }
  return out;
}

// A configured path that does not exist is no error: the search moves on to the built-in places.
// An empty result tells the callers to use the quickstart archive.
std::optional<std::filesystem::path> packaged_client_download_file(const DownloadPlaces& places) {
  for (const auto& candidate : packaged_client_candidates(places)) {
    std::error_code ec;
    // The error_code form does not throw, so an unreadable or missing place counts as not found.
    // Directories are passed over as well.
    if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

// Decides from the file name alone and never opens the file. Disk images are offered under one
// fixed name, while a zipped app keeps its own. Size and digest are left for the caller to fill.
DownloadArtifact classify_packaged_client(const std::filesystem::path& file) {
  const std::string name = file.filename().string();
  DownloadArtifact out;
  out.platform = std::string(MACOS_ARM64_PLATFORM);
  if (ends_with_ignoring_case(name, ".dmg")) {
    out.filename = std::string(PACKAGED_DMG_FILENAME);
    out.media_type = std::string(DISK_IMAGE_MEDIA_TYPE);
    out.source = std::string(PACKAGED_DMG_SOURCE);
  } else if (ends_with_ignoring_case(name, ".app.zip")) {
    out.filename = name;
    out.media_type = std::string(ZIP_MEDIA_TYPE);
    out.source = std::string(SIGNED_APP_ZIP_SOURCE);
  } else {
    out.filename = name;
    out.media_type = std::string(DISK_IMAGE_MEDIA_TYPE);
    out.source = std::string(PACKAGED_DMG_SOURCE);
  }
  return out;
}

// Reads in blocks, so memory use does not grow with the file. The size is counted from the bytes
// hashed and therefore belongs to the same read as the digest. An empty file gives size 0 and the
// digest of no bytes.
FileDigest file_sha256(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("client download file cannot be read");
  protocol::Sha256Stream stream;
  std::vector<char> block(DIGEST_BLOCK_BYTES);
  FileDigest out;
  while (in) {
    in.read(block.data(), static_cast<std::streamsize>(block.size()));
    // The last read usually comes up short and sets the fail state, yet its bytes still count, so
    // gcount is used and not the stream state. A file ten bytes longer than a block gives one full
    // read and one of ten.
    const auto got = static_cast<std::size_t>(in.gcount());
    if (got == 0) break;
    stream.update(std::string_view(block.data(), got));
    out.size_bytes += got;
  }
  // Reaching the end also sets the fail bit, so only bad() tells a real read error from a normal
  // finish.
  if (in.bad()) throw std::runtime_error("client download file cannot be read");
  out.sha256 = stream.hex_digest();
  return out;
}

// Describes what the download route would send, without sending it. The base URL matters only when
// no packaged file exists; the archive is then built in full to get its size and digest, which
// hold for the download because equal base URLs give equal bytes.
DownloadArtifact current_client_download_artifact(const DownloadPlaces& places,
                                                  std::string_view gateway_base_url) {
  if (const auto file = packaged_client_download_file(places)) {
    DownloadArtifact artifact = classify_packaged_client(*file);
    const FileDigest digest = file_sha256(*file);
    artifact.size_bytes = digest.size_bytes;
    artifact.sha256 = digest.sha256;
    return artifact;
  }
  const std::string archive = connector_download_archive(gateway_base_url);
  return DownloadArtifact{.filename = std::string(QUICKSTART_FILENAME),
                          .media_type = std::string(ZIP_MEDIA_TYPE),
                          .platform = std::string(QUICKSTART_PLATFORM),
                          .source = std::string(QUICKSTART_SOURCE),
                          .size_bytes = archive.size(),
                          .sha256 = protocol::sha256_hex(protocol::as_byte_view(archive))};
}

// The routes that depend on a base URL get it here, so the checksum and the archive are made from
// the same spelling, without a trailing slash.
std::string download_base_url(const Request& request, bool trust_forwarded) {
  return gateway_base(request_base_url(request, trust_forwarded));
}

// The handlers hold their own copies of places and the forwarding flag, so the caller's objects
// need not outlive the call. Files on disk are still looked up per request.
void register_download_routes(platform::Router& router, DownloadPlaces places,
                              bool trust_forwarded) {
  const platform::RouteOptions hidden{.listed = false};
  router.add(
      "GET", twins("/download/client", "/download/connector"),
      [places, trust_forwarded](Request& request) {
        return client_download(places, request, trust_forwarded);
      },
      hidden);
  router.add(
      "GET", twins("/download/client.sha256", "/download/connector.sha256"),
      [places, trust_forwarded](Request& request) {
        const auto artifact =
            current_client_download_artifact(places, download_base_url(request, trust_forwarded));
        return no_store(Response::bytes(checksum_line(artifact), std::string(kChecksumMediaType)));
      },
      hidden);
  router.add(
      "GET", twins("/download/client/manifest", "/download/connector/manifest"),
      [places, trust_forwarded](Request& request) {
        return Response::json(
            client_download_manifest_payload(places, download_base_url(request, trust_forwarded)));
      },
      hidden);
  router.add(
      "GET", twins("/download/client/tool-configs", "/download/connector/tool-configs"),
      [trust_forwarded](Request& request) {
        return Response::json(
            client_tool_config_catalog_payload(download_base_url(request, trust_forwarded)));
      },
      hidden);
  router.add(
      "GET",
      twins("/download/channel/distribution-configs",
            "/download/client/channel-distribution-configs"),
      [trust_forwarded](Request& request) {
        return Response::json(channel_distribution_config_catalog_payload(
            download_base_url(request, trust_forwarded)));
      },
      hidden);
  router.add(
      "GET", twins("/download/client/evidence-template", "/download/connector/evidence-template"),
      [](Request&) { return Response::json(client_acceptance_evidence_template_payload()); },
      hidden);
}

}  // namespace tessaron::relay::http
