#include "relay/http/downloads.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "relay/http/tests/download_fixture.hpp"
#include "relay/http/tests/relay_test_app.hpp"
#include "test_support/raw_http.hpp"

namespace tessaron::relay::http {
namespace {

using testing::DownloadLayout;
using testing::read_file;
using testing::sha256sum_of;
using testing::write_file;

constexpr std::string_view kWorkDmg = "downloads/Tessaron-Client-macOS-arm64.dmg";
constexpr std::string_view kRootDmg =
    "opt/lumenfold/keelwire-relay/downloads/Tessaron-Client-macOS-arm64.dmg";
constexpr std::string_view kRootAppZip =
    "opt/lumenfold/keelwire-relay/downloads/Tessaron-Client-macOS-arm64.app.zip";

TEST(PackagedClientFile, FirstExistingCandidateWins) {
  // Places are written as "work:<relative>", "root:<relative>" or
  // "other:<name>"; the winner is one of them, or "" for none.
  struct Case {
    const char* name;
    std::map<std::string, std::string> variables;
    std::vector<std::string> files;
    std::string winner;
  };
  const Case cases[] = {
      {"nothing anywhere", {}, {}, ""},
      {"the first variable's file",
       {{"TESSARON_CLIENT_DOWNLOAD_PATH", "other:a.dmg"}},
       {"other:a.dmg", "root:" + std::string(kRootDmg)},
       "other:a.dmg"},
      {"the second variable when the first is unset",
       {{"RELAY_CLIENT_DOWNLOAD_PATH", "other:b.dmg"}},
       {"other:b.dmg", "work:" + std::string(kWorkDmg)},
       "other:b.dmg"},
      {"the second variable when the first is empty",
       {{"TESSARON_CLIENT_DOWNLOAD_PATH", ""}, {"RELAY_CLIENT_DOWNLOAD_PATH", "other:b.dmg"}},
       {"other:b.dmg"},
       "other:b.dmg"},
      {"a missing first variable's file does not let the second be tried",
       {{"TESSARON_CLIENT_DOWNLOAD_PATH", "other:missing.dmg"},
        {"RELAY_CLIENT_DOWNLOAD_PATH", "other:b.dmg"}},
       {"other:b.dmg", "work:" + std::string(kWorkDmg)},
       "work:" + std::string(kWorkDmg)},
      {"the fixed disk image before the relative ones",
       {},
       {"root:" + std::string(kRootDmg), "work:" + std::string(kWorkDmg)},
       "root:" + std::string(kRootDmg)},
      {"lower-case relative name",
       {},
       {"work:downloads/tessaron-client-macos-arm64.dmg"},
       "work:downloads/tessaron-client-macos-arm64.dmg"},
      {"the versioned build output",
       {},
       {"work:dist/Tessaron Client_0.1.0_aarch64.dmg", "work:dist/Tessaron-Client-macOS-arm64.dmg"},
       "work:dist/Tessaron Client_0.1.0_aarch64.dmg"},
      {"the last disk image before any application archive",
       {},
       {"work:dist/Tessaron-Client-macOS-arm64.dmg", "root:" + std::string(kRootAppZip)},
       "work:dist/Tessaron-Client-macOS-arm64.dmg"},
      {"the fixed application archive",
       {},
       {"root:" + std::string(kRootAppZip), "work:downloads/Tessaron-Client-macOS-arm64.app.zip"},
       "root:" + std::string(kRootAppZip)},
      {"the relative application archive",
       {},
       {"work:downloads/Tessaron-Client-macOS-arm64.app.zip",
        "work:dist/Tessaron-Client-macOS-arm64.app.zip"},
       "work:downloads/Tessaron-Client-macOS-arm64.app.zip"},
      {"the last candidate",
       {},
       {"work:dist/Tessaron-Client-macOS-arm64.app.zip"},
       "work:dist/Tessaron-Client-macOS-arm64.app.zip"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DownloadLayout layout;
    auto place = [&](const std::string& spec) {
      const auto colon = spec.find(':');
      const std::string kind = spec.substr(0, colon);
      const std::string rest = spec.substr(colon + 1);
      if (kind == "work") return layout.work() / rest;
      if (kind == "root") return layout.root() / rest;
      return layout.other(rest);
    };
    for (const auto& [name, value] : c.variables) {
      layout.set(name, value.empty() ? "" : place(value).string());
    }
    for (const auto& file : c.files) write_file(place(file), "client " + file);
    const auto found = packaged_client_download_file(layout.places());
    if (c.winner.empty()) {
      EXPECT_FALSE(found) << *found;
    } else {
      ASSERT_TRUE(found);
      EXPECT_EQ(*found, place(c.winner));
    }
  }
}

TEST(PackagedClientFile, DirectoriesAreNotFilesAndVariablesAreReadAtEveryCall) {
  DownloadLayout layout;
  std::filesystem::create_directories(layout.root() / kRootDmg);
  EXPECT_FALSE(packaged_client_download_file(layout.places())) << "a directory is no client";

  const auto places = layout.places();
  write_file(layout.other("late.dmg"), "late");
  layout.set("TESSARON_CLIENT_DOWNLOAD_PATH", layout.other("late.dmg").string());
  EXPECT_EQ(packaged_client_download_file(places), layout.other("late.dmg"))
      << "the same places see a variable set after they were made";
  layout.unset("TESSARON_CLIENT_DOWNLOAD_PATH");
  EXPECT_FALSE(packaged_client_download_file(places));
}

TEST(PackagedClientFile, ClassifiedByItsName) {
  struct Case {
    std::string file;
    std::string filename;
    std::string media_type;
    std::string source;
  };
  const Case cases[] = {
      {"x.DMG", "Tessaron-Client-macOS-arm64.dmg", "application/x-apple-diskimage",
       "packaged_macos_dmg"},
      {"Tessaron Client_0.1.0_aarch64.dmg", "Tessaron-Client-macOS-arm64.dmg",
       "application/x-apple-diskimage", "packaged_macos_dmg"},
      {"Tessaron-Client-macOS-arm64.App.Zip", "Tessaron-Client-macOS-arm64.App.Zip",
       "application/zip", "signed_macos_app_zip"},
      {"x.pkg", "x.pkg", "application/x-apple-diskimage", "packaged_macos_dmg"},
      {"plain.zip", "plain.zip", "application/x-apple-diskimage", "packaged_macos_dmg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const auto artifact = classify_packaged_client(std::filesystem::path("/some/dir") / c.file);
    EXPECT_EQ(artifact.filename, c.filename);
    EXPECT_EQ(artifact.media_type, c.media_type);
    EXPECT_EQ(artifact.platform, "macos-arm64");
    EXPECT_EQ(artifact.source, c.source);
  }
}

// A file just over 50 MB whose bytes are not one repeated block, so a
// digest over the wrong block order would differ.
std::string large_client_bytes(char seed) {
  std::string bytes(50 * 1024 * 1024 + 17, '\0');
  std::uint32_t state = static_cast<unsigned char>(seed) + 1;
  for (auto& byte : bytes) {
    state = state * 1664525u + 1013904223u;
    byte = static_cast<char>(state >> 24);
  }
  return bytes;
}

class DownloadRoutes : public ::testing::Test {
 protected:
  DownloadLayout layout;
  testing::RelayTestApp app{{.downloads = layout.places()}};

  tessaron::testing::RawAnswer get(const std::string& path, const std::string& host = "") {
    return testing::get_as(app.port(), path, host.empty() ? "127.0.0.1" : host);
  }
};

TEST_F(DownloadRoutes, PackagedClientIsStreamedWithItsNameTypeAndDigest) {
  const auto file = layout.other("Tessaron Client_0.1.0_aarch64.dmg");
  write_file(file, large_client_bytes('a'));
  layout.set("TESSARON_CLIENT_DOWNLOAD_PATH", file.string());
  const std::string expected = sha256sum_of(file);

  for (const std::string path : {"/download/client", "/download/connector"}) {
    SCOPED_TRACE(path);
    const auto answer = get(path);
    ASSERT_EQ(answer.status, 200);
    EXPECT_EQ(answer.header("content-length"), std::to_string(50 * 1024 * 1024 + 17));
    EXPECT_EQ(answer.header("content-type"), "application/x-apple-diskimage");
    EXPECT_EQ(answer.header("content-disposition"),
              "attachment; filename=\"Tessaron-Client-macOS-arm64.dmg\"");
    EXPECT_EQ(answer.header("cache-control"), "no-store");
    EXPECT_EQ(answer.header("x-checksum-sha256"), expected);
    EXPECT_TRUE(answer.body == read_file(file)) << "body differs from the file";
  }
  const auto line = get("/download/client.sha256");
  EXPECT_EQ(line.body, expected + "  Tessaron-Client-macOS-arm64.dmg\n");
  EXPECT_EQ(line.header("content-type"), "text/plain; charset=utf-8");
  const auto manifest = nlohmann::json::parse(get("/download/client/manifest").body);
  EXPECT_EQ(manifest["artifact"]["sha256"], expected);
  EXPECT_EQ(manifest["artifact"]["size_bytes"], 50 * 1024 * 1024 + 17);
  EXPECT_EQ(manifest["artifact"]["source"], "packaged_macos_dmg");
  EXPECT_EQ(manifest["verification"]["command"], "shasum -a 256 Tessaron-Client-macOS-arm64.dmg");

  // Replaced on disk: nothing was kept from the first digest.
  write_file(file, large_client_bytes('b'));
  const std::string replaced = sha256sum_of(file);
  ASSERT_NE(replaced, expected);
  EXPECT_EQ(get("/download/client").header("x-checksum-sha256"), replaced);
  EXPECT_EQ(get("/download/connector.sha256").body,
            replaced + "  Tessaron-Client-macOS-arm64.dmg\n");
}

TEST_F(DownloadRoutes, ApplicationArchiveKeepsItsOwnName) {
  const auto file = layout.work() / "downloads/Tessaron-Client-macOS-arm64.app.zip";
  write_file(file, "signed application archive");
  const auto answer = get("/download/client");
  ASSERT_EQ(answer.status, 200);
  EXPECT_EQ(answer.header("content-type"), "application/zip");
  EXPECT_EQ(answer.header("content-disposition"),
            "attachment; filename=\"Tessaron-Client-macOS-arm64.app.zip\"");
  EXPECT_EQ(answer.body, "signed application archive");
  const auto manifest = nlohmann::json::parse(get("/download/connector/manifest").body);
  EXPECT_EQ(manifest["artifact"],
            nlohmann::json::parse(R"({"filename":"Tessaron-Client-macOS-arm64.app.zip",
              "media_type":"application/zip","platform":"macos-arm64",
              "source":"signed_macos_app_zip","size_bytes":26,
              "sha256":")" + sha256sum_of(file) +
                                  R"("})"));
}

TEST_F(DownloadRoutes, QuickstartDigestAgreesEverywhereAndTheArchiveIsStable) {
  const auto first = get("/download/client", "relay.example");
  const auto twin = get("/download/connector", "relay.example");
  const auto again = get("/download/client", "relay.example");
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(first.header("content-type"), "application/zip");
  EXPECT_EQ(first.header("content-disposition"),
            "attachment; filename=\"tessaron-client-quickstart.zip\"");
  EXPECT_EQ(first.header("cache-control"), "no-store");
  EXPECT_TRUE(first.body == twin.body) << "the twin path gives other bytes";
  EXPECT_TRUE(first.body == again.body) << "a second generation gives other bytes";

  const auto saved = layout.other("quickstart.zip");
  write_file(saved, first.body);
  const std::string digest = sha256sum_of(saved);
  EXPECT_EQ(first.header("x-checksum-sha256"), digest);
  for (const std::string path : {"/download/client.sha256", "/download/connector.sha256"}) {
    SCOPED_TRACE(path);
    const auto line = get(path, "relay.example");
    EXPECT_EQ(line.body, digest + "  tessaron-client-quickstart.zip\n");
    EXPECT_EQ(line.header("cache-control"), "no-store");
  }
  const auto manifest =
      nlohmann::json::parse(get("/download/client/manifest", "relay.example").body);
  EXPECT_EQ(manifest["artifact"], nlohmann::json({{"filename", "tessaron-client-quickstart.zip"},
                                                  {"media_type", "application/zip"},
                                                  {"platform", "native-quickstart"},
                                                  {"source", "generated_quickstart_zip"},
                                                  {"size_bytes", first.body.size()},
                                                  {"sha256", digest}}));
  EXPECT_EQ(manifest["verification"],
            nlohmann::json(
                {{"sha256", digest}, {"command", "shasum -a 256 tessaron-client-quickstart.zip"}}));

  const auto other_host = get("/download/client", "other.example:9000");
  EXPECT_NE(other_host.header("x-checksum-sha256"), digest) << "another host, another archive";
}

TEST_F(DownloadRoutes, HeadAnswersTheHeadOfTheDownload) {
  const auto head = tessaron::testing::raw_request(app.port(), "HEAD", "/download/client");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-type"), "application/zip");
  EXPECT_TRUE(head.body.empty());
}

}  // namespace
}  // namespace tessaron::relay::http
