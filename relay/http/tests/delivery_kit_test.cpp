/*
 * Checks the quickstart download at three levels: the builder functions called directly, the same
 * documents served by a relay over HTTP, and the start script run by bash. Archives are unpacked
 * by Python and handed back as JSON, so the checks on entries do not lean on the code that wrote
 * them. Because the documents embed the gateway's base URL, an expected value must be built for
 * the same address as the one the archive or document was requested under.
 */
#include "relay/http/delivery_kit.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "relay/http/tests/download_fixture.hpp"
#include "relay/http/tests/relay_test_app.hpp"
#include "relay/plans/product_catalogs.hpp"
#include "test_support/golden_file.hpp"
#include "test_support/program_runner.hpp"
#include "test_support/raw_http.hpp"

namespace tessaron::relay::http {
namespace {

using testing::read_file;
using testing::run_program;
using testing::write_file;

// Python's zipfile is the independent reader: every entry's header fields
// and text, and whether its JSON re-written by Python's own writer with an
// indent of two and raw non-ASCII is byte for byte what we wrote.
constexpr std::string_view kZipReader = R"PY(
import json, sys, zipfile
out = []
with zipfile.ZipFile(sys.argv[1]) as z:
    for info in z.infolist():
        data = z.read(info.filename)
        entry = {
            "name": info.filename,
            "compress_type": info.compress_type,
            "date_time": list(info.date_time),
            "create_system": info.create_system,
            "mode": info.external_attr >> 16,
            "text": data.decode("utf-8"),
        }
        if info.filename.endswith(".json"):
            doc = json.loads(data.decode("utf-8"))
            entry["python_form"] = json.dumps(doc, indent=2, ensure_ascii=False)
        out.append(entry)
print(json.dumps(out))
)PY";

// The script and the archive get fixed names in dir, so each caller passes a temporary directory
// of its own. The result is an array in the archive's own entry order, which lets a test compare
// entries by position.
nlohmann::json read_archive(const std::filesystem::path& dir, const std::string& bytes) {
  write_file(dir / "reader.py", std::string(kZipReader));
  write_file(dir / "archive.zip", bytes);
  return nlohmann::json::parse(run_program(
      "/usr/bin/python3", {(dir / "reader.py").string(), (dir / "archive.zip").string()}));
}

// A missing entry is recorded as a failure but the test goes on with an empty string. Parsing that
// string as JSON would then throw.
std::string entry_text(const nlohmann::json& entries, const std::string& name) {
  for (const auto& entry : entries) {
    if (entry["name"] == name) return entry["text"].get<std::string>();
  }
  ADD_FAILURE() << "no entry " << name;
  return {};
}

TEST(DeliveryKit, EnvExampleIsTheSettingsTemplateForTheGateway) {
  const std::string expected =
      "# Tessaron Client quickstart\n"
      "# 1. 登录 Tessaron 用户工作台，复制账号 ID 和用户访问令牌。\n"
      "# 2. 登录渠道商或向渠道商索取渠道分发 Key。\n"
      "# 3. 启动 Tessaron Client 后，先打开 http://127.0.0.1:18997/ 做可视化链路测试。\n"
      "# 4. 在 AI 客户端中使用 http://127.0.0.1:18997/v1。\n"
      "\n"
      "SECURE_CONNECTOR_HOST=127.0.0.1\n"
      "SECURE_CONNECTOR_PORT=18997\n"
      "SECURE_CONNECTOR_GATEWAY_BASE_URL=https://relay.example:8443\n"
      "SECURE_CONNECTOR_DISTRIBUTOR_BASE_URL=https://relay.example:8443/v1/distribution\n"
      "SECURE_CONNECTOR_DISTRIBUTOR_API_KEY=<CHANNEL_DISTRIBUTION_KEY>\n"
      "SECURE_CONNECTOR_ACCOUNT_ID=acct_replace_with_account_id\n"
      "SECURE_CONNECTOR_ACCOUNT_TOKEN=<USER_ACCESS_TOKEN>\n"
      "SECURE_CONNECTOR_LOCAL_API_KEY=local_replace_with_random_key\n"
      "SECURE_CONNECTOR_DEFAULT_MODEL=secure-deepseek-v4-flash\n"
      "SECURE_CONNECTOR_MAX_TOKENS=1024\n"
      "SECURE_CONNECTOR_CORS_ALLOW_LOCALHOST=true\n"
      "SECURE_CONNECTOR_CORS_ALLOWED_ORIGINS=null\n";
  for (const std::string base : {"https://relay.example:8443", "https://relay.example:8443/",
                                 "https://relay.example:8443//"}) {
    SCOPED_TRACE(base);
    EXPECT_EQ(quickstart_env_example(base), expected);
  }
}

// Takes ordered_json because a plain nlohmann::json keeps its keys sorted by name, which would
// lose the order being tested.
std::vector<std::string> keys_of(const nlohmann::ordered_json& object) {
  std::vector<std::string> out;
  for (const auto& [key, value] : object.items()) out.push_back(key);
  return out;
}

using Keys = std::vector<std::string>;

TEST(DeliveryKit, DocumentsKeepTheirMembersInOrder) {
  // Only "f.zip" is checked by value, where it comes back in the checksum command; the other
  // values just fill the artifact.
  const auto manifest = client_download_manifest_payload(DownloadArtifact{
      "f.zip", "application/zip", "native-quickstart", "generated_quickstart_zip", 5, "abc"});
  EXPECT_EQ(
      keys_of(manifest),
      (Keys{"format", "name", "version", "artifact", "download_url", "checksum_url",
            "tool_configs_url", "channel_distribution_configs_url", "evidence_template_url",
            "delivery_readiness_url", "compatible_clients", "openai_compatible", "verification"}));
  EXPECT_EQ(keys_of(manifest["artifact"]),
            (Keys{"filename", "media_type", "platform", "source", "size_bytes", "sha256"}));
  EXPECT_EQ(manifest["verification"]["command"], "shasum -a 256 f.zip");
  EXPECT_EQ(manifest["compatible_clients"].size(), 10u);

  const auto tools = client_tool_config_catalog_payload("http://relay.example/");
  EXPECT_EQ(keys_of(tools),
            (Keys{"format", "client", "version", "evidence_template_url", "evidence_template_file",
                  "delivery_readiness_url", "delivery_readiness_file",
                  "channel_distribution_configs_url", "channel_distribution_configs_file",
                  "cloud_user_openai_compatible", "openai_compatible", "tools", "security_notes"}));
  EXPECT_EQ(keys_of(tools["openai_compatible"]),
            (Keys{"base_url", "models_endpoint", "chat_completions_endpoint", "default_model",
                  "api_key_scope", "streaming", "plaintext_boundary", "cors"}));
  // Stops the test on a wrong count, because the lines below index into the array and nlohmann
  // does not check the range of an index on a const value.
  ASSERT_EQ(tools["tools"].size(), 3u);
  EXPECT_EQ(keys_of(tools["tools"][0]), (Keys{"id", "label", "provider_type", "template_file",
                                              "setup", "validation", "acceptance_evidence"}));
  // A list holding one pair whose first part is a string becomes an object here, while the flat
  // list of strings in the next check becomes an array.
  EXPECT_EQ(tools["tools"][2]["setup"]["optional_headers"],
            nlohmann::ordered_json({{"X-Tessaron-Client", "cherry-studio"}}));
  EXPECT_EQ(tools["tools"][1]["acceptance_evidence"],
            nlohmann::ordered_json({"sanitized provider configuration screenshot",
                                    "non-streaming request id", "streaming request id",
                                    "proof verification result"}));

  const auto channel = channel_distribution_config_catalog_payload("http://relay.example");
  EXPECT_EQ(keys_of(channel),
            (Keys{"format", "template_only", "gateway_base_url", "distribution_base_url", "models",
                  "supported_gateways", "access_paths", "newapi", "oneapi", "trusted_upstream",
                  "acceptance_checks", "security_notes"}));
  ASSERT_EQ(channel["access_paths"].size(), 3u);
  EXPECT_EQ(keys_of(channel["access_paths"][0]),
            (Keys{"code", "title", "auth_mode", "base_url", "models_endpoint",
                  "chat_completions_endpoint", "setup"}));
  // The third way in is a workspace page rather than an API, so it has no models or chat endpoint.
  EXPECT_EQ(keys_of(channel["access_paths"][2]),
            (Keys{"code", "title", "auth_mode", "base_url", "setup"}));
  EXPECT_EQ(channel["access_paths"][2]["base_url"], "http://relay.example/workspace?role=channel");
  EXPECT_EQ(keys_of(channel["oneapi"]),
            (Keys{"provider_type", "base_url", "models_endpoint", "chat_completions_endpoint",
                  "api_key", "model", "streaming", "visibility", "gateway", "models_path",
                  "chat_completions_path"}));
  EXPECT_EQ(channel["oneapi"]["gateway"], "One API");

  const auto evidence = client_acceptance_evidence_template_payload();
  EXPECT_EQ(keys_of(evidence),
            (Keys{"format", "template_only", "instructions", "release", "redaction",
                  "client_tool_runs", "distribution_gateway_runs", "channel_workspace_runs",
                  "trusted_upstream_runs", "release_gate_runs", "completion_gate"}));
  EXPECT_EQ(evidence["release_gate_runs"].size(), 10u);
  EXPECT_EQ(
      keys_of(evidence["client_tool_runs"][0]["evidence"]),
      (Keys{"sanitized_configuration_screenshot", "models_endpoint_lists_secure_model",
            "non_stream_request_id", "non_stream_proof_request_id",
            "non_stream_proof_verified_offline", "stream_request_id", "stream_proof_request_id",
            "stream_proof_verified_offline", "ordinary_openai_response_returned"}));

  const auto templates = client_tool_template_files("http://relay.example");
  // The templates are keyed by their path inside the archive, and at() throws if the name is not
  // there.
  ASSERT_EQ(templates.size(), 3u);
  const auto& codex = templates.at("tools/codex-openai-compatible.template.json");
  EXPECT_EQ(keys_of(codex),
            (Keys{"format", "tool", "template_only", "provider_type", "base_url", "api_key",
                  "model", "stream", "optional_headers", "models_endpoint",
                  "chat_completions_endpoint", "cloud_user_entry", "plaintext_boundary",
                  "validation", "acceptance_evidence", "security_notes"}));
  EXPECT_EQ(codex["cloud_user_entry"], tools["cloud_user_openai_compatible"]);
  // The tool talks to the local client, so this endpoint keeps the loopback address and does not
  // follow the gateway passed in.
  EXPECT_EQ(codex["models_endpoint"], "http://127.0.0.1:18997/v1/models");
}

TEST(DeliveryKit, GatewayWithTrailingSlashGivesNoDoubleSlash) {
  // auto without a reference copies the member out of the temporary catalog. A const auto& would
  // refer into a document already destroyed at the end of this statement.
  const auto cloud =
      client_tool_config_catalog_payload("https://relay.example/")["cloud_user_openai_compatible"];
  EXPECT_EQ(cloud["base_url"], "https://relay.example/v1");
  EXPECT_EQ(cloud["models_endpoint"], "https://relay.example/v1/models");
  EXPECT_EQ(cloud["chat_completions_endpoint"], "https://relay.example/v1/chat/completions");
  const auto channel = channel_distribution_config_catalog_payload("https://relay.example/");
  EXPECT_EQ(channel["gateway_base_url"], "https://relay.example");
  EXPECT_EQ(channel["newapi"]["chat_completions_endpoint"],
            "https://relay.example/v1/distribution/chat/completions");
}

// One archive entry as the reader should report it. The mode is compared as a number: octal 0644
// arrives in the JSON as 420 and 0755 as 493.
struct ExpectedEntry {
  std::string name;
  int mode;
};
// The order is part of the expectation, since entries are compared by position. A new file in the
// kit needs its row at the place where the archive writes it. Only the shell script has the
// execute bits.
const ExpectedEntry kArchiveEntries[] = {
    {"README-ZH.md", 0644},
    {".env.example", 0644},
    {"start-connector.sh", 0755},
    {"start-connector.ps1", 0644},
    {"openai-compatible-client.json", 0644},
    {"tool-configs.json", 0644},
    {"channel-distribution-configs.json", 0644},
    {"acceptance-evidence.template.json", 0644},
    {"delivery-readiness.json", 0644},
    {"tools/workbuddy-openai-compatible.template.json", 0644},
    {"tools/codex-openai-compatible.template.json", 0644},
    {"tools/cherry-studio-openai-compatible.template.json", 0644},
};

TEST(DeliveryKit, ArchiveReadByAnIndependentReader) {
  store::TempDir dir;
  const auto entries =
      read_archive(dir.path(), connector_download_archive("http://relay.example:8097"));
  // Must stop the test on a mismatch, or the loop could read past the end of kArchiveEntries.
  ASSERT_EQ(entries.size(), std::size(kArchiveEntries));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& entry = entries[i];
    SCOPED_TRACE(kArchiveEntries[i].name);
    EXPECT_EQ(entry["name"], kArchiveEntries[i].name);
    EXPECT_EQ(entry["compress_type"], 8) << "deflate";
    // A fixed time stamp rather than the current time is needed for the archive to have the same
    // bytes, and so the same digest, on every build.
    EXPECT_EQ(entry["date_time"], nlohmann::json({2026, 1, 1, 0, 0, 0}));
    EXPECT_EQ(entry["create_system"], 3) << "Unix";
    // The reader has already shifted the attributes down by 16 bits. A regular-file type would
    // show up here as 0100644, which is 33188 instead of 420.
    EXPECT_EQ(entry["mode"], kArchiveEntries[i].mode) << "permission bits alone, no file type";
    // The reader adds this field only for names ending in .json, so the scripts and the guide skip
    // the comparison.
    if (entry.contains("python_form")) {
      EXPECT_EQ(entry["text"], entry["python_form"]) << "indent 2, raw non-ASCII, no final LF";
    }
  }
  // Packing must not change the text: each of these entries has to equal what its builder returns,
  // with the settings built for the same base URL as the archive.
  EXPECT_EQ(entry_text(entries, ".env.example"),
            quickstart_env_example("http://relay.example:8097"));
  EXPECT_EQ(entry_text(entries, "start-connector.sh"), quickstart_shell_script());
  EXPECT_EQ(entry_text(entries, "start-connector.ps1"), quickstart_powershell_script());
  EXPECT_EQ(entry_text(entries, "README-ZH.md"), quickstart_setup_guide());
  // Both sides are parsed into the sorting JSON type, so this compares values and not member
  // order. The layout of the text was already compared in the loop.
  EXPECT_EQ(nlohmann::json::parse(entry_text(entries, "openai-compatible-client.json")),
            nlohmann::json::parse(R"({"type":"openai-compatible",
              "base_url":"http://127.0.0.1:18997/v1","api_key":"local_replace_with_random_key",
              "models":["secure-deepseek-v4-flash"],
              "visibility":"plaintext_only_inside_local_client"})"));
  const auto readiness = nlohmann::json::parse(entry_text(entries, "delivery-readiness.json"));
  EXPECT_EQ(readiness["runtime_version"], "0.1.0");
  EXPECT_NE(entry_text(entries, "delivery-readiness.json").find("用户侧接入"), std::string::npos)
      << "non-ASCII written raw";
}

// Finds the goldens from the source directory fixed at build time, so the working directory of the
// test does not matter.
std::filesystem::path golden(const std::string& name) {
  return std::filesystem::path(TESSARON_SOURCE_DIR) / "relay/http/tests/golden" / name;
}

// Keeps the golden's members in file order, and a member replaced later by a test stays in its
// place.
nlohmann::ordered_json golden_json(const std::string& name) {
  return nlohmann::ordered_json::parse(read_file(golden(name)));
}

// The served documents against goldens typed from the document tables; the
// parts that vary (the archive's digest and size, the release gates owned
// by the plan tables) are filled into the golden before comparing.
TEST(DeliveryKit, ServedDocumentsMatchTheirGoldens) {
  testing::RelayTestApp app({.env = {{"RELAY_TRUST_FORWARDED_FOR", "true"}}});
  store::TempDir dir;
  const std::string https = "X-Forwarded-Proto: https\r\n";
  // Fetches one document under the host and forwarded scheme shared by this whole test. A wrong
  // status or type is recorded without stopping, and a body that is not JSON then throws.
  auto served = [&](const std::string& path) {
    const auto answer = testing::get_as(app.port(), path, "relay.example", https);
    EXPECT_EQ(answer.status, 200) << path;
    EXPECT_EQ(answer.header("content-type"), "application/json") << path;
    return nlohmann::ordered_json::parse(answer.body);
  };
  struct Case {
    std::vector<std::string> paths;
    std::string golden;
  };
  // Each golden is compared under two paths, so the aliases cannot drift apart.
  const Case cases[] = {
      {{"/download/client/tool-configs", "/download/connector/tool-configs"},
       "tool_config_catalog.json"},
      {{"/download/channel/distribution-configs", "/download/client/channel-distribution-configs"},
       "channel_distribution_config_catalog.json"},
  };
  for (const auto& c : cases) {
    for (const auto& path : c.paths) {
      SCOPED_TRACE(path);
      EXPECT_TRUE(test_support::matches_golden(golden(c.golden), served(path)));
    }
  }

  auto evidence = golden_json("acceptance_evidence_template.json");
  // Empties the golden's list first, so that only the rows from the plan tables remain.
  evidence["release_gate_runs"] = nlohmann::ordered_json::array();
  for (const auto& row : plans::release_gate_evidence_rows())
    evidence["release_gate_runs"].push_back(row.get());
  for (const std::string path :
       {"/download/client/evidence-template", "/download/connector/evidence-template"}) {
    SCOPED_TRACE(path);
    const auto doc = served(path);
    EXPECT_EQ(protocol::compact_json_text(doc), protocol::compact_json_text(evidence));
  }

  // Fetched with the same host and header as the manifest below, because the archive embeds the
  // address it was requested under. Another host would give other bytes and another digest.
  const auto archive = testing::get_as(app.port(), "/download/client", "relay.example", https);
  write_file(dir.path() / "quickstart.zip", archive.body);
  // The digest comes from the downloaded bytes, not from anything the relay says about them. The
  // manifest is a later request, so this also needs the relay to describe the same bytes each
  // time.
  const std::string digest = testing::sha256sum_of(dir.path() / "quickstart.zip");
  auto manifest = golden_json("release_manifest_quickstart.json");
  manifest["artifact"]["size_bytes"] = archive.body.size();
  manifest["artifact"]["sha256"] = digest;
  // The manifest carries the digest twice, in the artifact and in the verification part, and both
  // must agree with the download.
  manifest["verification"]["sha256"] = digest;
  for (const std::string path : {"/download/client/manifest", "/download/connector/manifest"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(protocol::compact_json_text(served(path)), protocol::compact_json_text(manifest));
  }
}

// Served with another Host: every document made for a base URL follows it.
TEST(DeliveryKit, ArchiveFollowsTheRequestHost) {
  testing::RelayTestApp app;
  store::TempDir dir;
  const auto answer = testing::get_as(app.port(), "/download/client", "other.example:9000");
  ASSERT_EQ(answer.status, 200);
  const auto entries = read_archive(dir.path(), answer.body);
  // The line end in the searched text rules out a trailing slash or path after the port.
  EXPECT_NE(entry_text(entries, ".env.example")
                .find("SECURE_CONNECTOR_GATEWAY_BASE_URL=http://other.example:9000\n"),
            std::string::npos);
  for (const std::string name : {"tool-configs.json", "channel-distribution-configs.json",
                                 "tools/workbuddy-openai-compatible.template.json"}) {
    SCOPED_TRACE(name);
    const std::string text = entry_text(entries, name);
    EXPECT_NE(text.find("http://other.example:9000/v1"), std::string::npos);
    EXPECT_EQ(text.find("127.0.0.1:" + std::to_string(app.port())), std::string::npos);
  }
  for (const auto& entry : entries) {
    EXPECT_EQ(entry["text"].get<std::string>().find("//v1"), std::string::npos) << entry["name"];
  }
  // The separately served catalog has to follow the Host header as well, not just the copy in the
  // archive.
  const auto catalogue = nlohmann::json::parse(
      testing::get_as(app.port(), "/download/client/tool-configs", "other.example:9000").body);
  EXPECT_EQ(catalogue["cloud_user_openai_compatible"]["base_url"], "http://other.example:9000/v1");
}

// The program under another time zone makes the same bytes as this
// process, which runs in the zone the test was started with.
TEST(DeliveryKit, ArchiveBytesDoNotDependOnTheTimeZone) {
  store::TempDir dir;
  std::vector<std::string> env;
  // Turns the test relay's usual settings into NAME=value strings for a child process, since
  // changing the zone of this process would affect the other tests in it.
  for (const auto& [key, value] : testing::test_relay_environment(dir.path())) {
    env.push_back(key + "=" + value);
  }
  env.push_back("RELAY_HOST=127.0.0.1");
  env.push_back("RELAY_PORT=0");
  // Points the setting at a path in the temporary directory where this test creates no file.
  env.push_back("RELAY_DATABASE_ENV_FILE=" + (dir.path() / "no-database.env").string());
  env.push_back("HOME=" + dir.path().string());
  env.push_back("PATH=" + testing::process_path());
  env.push_back("TZ=Asia/Shanghai");
  tessaron::testing::ProgramRun run(TESSARON_RELAY_PROGRAM, {}, env);
  ASSERT_TRUE(run.wait_for_stdout_lines(1)) << run.err();
  // The port is read from what follows the last colon of the output, so a startup message with a
  // later colon would break this. std::stoi ignores the line end after the digits.
  const auto colon = run.out().rfind(':');
  const auto port = static_cast<std::uint16_t>(std::stoi(run.out().substr(colon + 1)));
  const auto answer = testing::get_as(port, "/download/client", "relay.example");
  ASSERT_EQ(answer.status, 200);
  EXPECT_TRUE(answer.body == connector_download_archive("http://relay.example"))
      << "the archive differs under another zone";
  // Waits for the exit after asking for it, so the relay is gone before its temporary directory is
  // removed.
  run.terminate();
  run.wait_exit();
}

// The start script, run by bash with a stand-in connector on PATH that
// prints the environment it was given.
class StartScript : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(bin() / "tessaron-connector", "#!/bin/sh\nprintf 'ARGS=%s\\n' \"$*\"\nenv\n");
    std::filesystem::permissions(bin() / "tessaron-connector", std::filesystem::perms::owner_all);
    write_file(kit() / "start-connector.sh", std::string(quickstart_shell_script()));
    std::filesystem::permissions(kit() / "start-connector.sh", std::filesystem::perms::owner_all);
  }

  std::filesystem::path bin() const { return dir.path() / "bin"; }
  // Holds the start script, and the .env file that a test writes next to it before calling
  // run_script.
  std::filesystem::path kit() const { return dir.path() / "kit"; }

  // NAME=value lines the stand-in printed.
  std::map<std::string, std::string> run_script() {
    const std::string out =
        run_program("/bin/bash", {(kit() / "start-connector.sh").string(), "--port", "19000"},
                    {"PATH=" + bin().string() + ":/usr/bin:/bin", "HOME=" + dir.path().string()});
    // emplace keeps the first value for a name. The ARGS line is printed before the environment,
    // so a variable of that name could not replace it.
    std::map<std::string, std::string> vars;
    std::size_t at = 0;
    while (at < out.size()) {
      const auto end = out.find('\n', at);
      // On a last line without a line end, end is npos and the count is huge; substr cuts it to
      // what is left, and the next step ends the loop.
      const std::string line = out.substr(at, end - at);
      at = end == std::string::npos ? out.size() : end + 1;
      const auto eq = line.find('=');
      // Splits at the first equals sign only, so "WITH_EQ=a=b" gives the name WITH_EQ and the
      // value "a=b". Lines without one are dropped.
      if (eq != std::string::npos) vars.emplace(line.substr(0, eq), line.substr(eq + 1));
    }
    return vars;
  }

  store::TempDir dir;
};

TEST_F(StartScript, ParsesUnderBash) {
  run_program("/bin/bash", {"-n", (kit() / "start-connector.sh").string()});
}

TEST_F(StartScript, ExportsTheTemplateVerbatimAndPassesArguments) {
  const std::string env_example = quickstart_env_example("http://relay.example");
  write_file(kit() / ".env", env_example);
  const auto vars = run_script();
  EXPECT_EQ(vars.at("ARGS"), "--port 19000");
  std::size_t seen = 0;
  // Matching the line end together with the name finds settings only at the start of a line. The
  // template opens with a comment, so no setting is missed on its first line.
  for (std::size_t at = env_example.find("\nSECURE_"); at != std::string::npos;
       at = env_example.find("\nSECURE_", at + 1)) {
    // at is the line end before the setting. If it is 10 and the next one is 40, the line starts
    // at 11 and has 40 - 10 - 1 = 29 characters.
    const std::string line = env_example.substr(at + 1, env_example.find('\n', at + 1) - at - 1);
    const auto eq = line.find('=');
    SCOPED_TRACE(line);
    ASSERT_TRUE(vars.contains(line.substr(0, eq)));
    EXPECT_EQ(vars.at(line.substr(0, eq)), line.substr(eq + 1));
    ++seen;
  }
  // Without this count the test would pass with nothing compared if the template's names changed
  // and the loop found no line.
  EXPECT_EQ(seen, 12u);
  // The angle brackets would be redirections if the shell read this line as code, so the value
  // arrives whole only if the file is treated as data.
  EXPECT_EQ(vars.at("SECURE_CONNECTOR_DISTRIBUTOR_API_KEY"), "<CHANNEL_DISTRIBUTION_KEY>");
}

TEST_F(StartScript, ShellTextInTheFileStaysText) {
  // Each line tries one rule of the file format: command substitutions stay text, white space
  // around name and value is trimmed, comments may be indented, and names must be valid shell
  // names, so a hyphen or a leading digit drops the line. The last line has no line end because a
  // plain read loop in bash would lose it.
  write_file(kit() / ".env", "PWN=$(touch " + (dir.path() / "marker").string() +
                                 ")\n"
                                 "TICK=`touch " +
                                 (dir.path() / "marker2").string() +
                                 "`\n"
                                 "  SPACED  =  padded value  \n"
                                 "   # INDENTED_COMMENT=1\n"
                                 "#COMMENT=1\n"
                                 "no equals sign here\n"
                                 "BAD-NAME=1\n"
                                 "1BAD=1\n"
                                 "EMPTY=\n"
                                 "WITH_EQ=a=b\n"
                                 "LAST=no final newline");
  const auto vars = run_script();
  EXPECT_EQ(vars.at("PWN"), "$(touch " + (dir.path() / "marker").string() + ")");
  EXPECT_EQ(vars.at("TICK"), "`touch " + (dir.path() / "marker2").string() + "`");
  // The value alone does not prove that the command was never run, so the files it would have
  // created are checked too.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "marker"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "marker2"));
  EXPECT_EQ(vars.at("SPACED"), "padded value");
  EXPECT_EQ(vars.at("EMPTY"), "");
  EXPECT_EQ(vars.at("WITH_EQ"), "a=b");
  EXPECT_EQ(vars.at("LAST"), "no final newline");
  // The last name is what "   # INDENTED_COMMENT=1" would yield if it were trimmed and split at
  // the equals sign without being seen as a comment.
  for (const char* absent :
       {"INDENTED_COMMENT", "COMMENT", "BAD-NAME", "1BAD", "# INDENTED_COMMENT"}) {
    EXPECT_FALSE(vars.contains(absent)) << absent;
  }
}

// Covers a .env saved with Windows line ends and a kit without any .env. In the first case a
// carriage return left on the line would make the port "18997\r" and fail the comparison.
TEST_F(StartScript, CrlfFileAndNoFileBothStart) {
  write_file(kit() / ".env", "SECURE_CONNECTOR_PORT=18997\r\nSECURE_CONNECTOR_HOST=127.0.0.1\r\n");
  auto vars = run_script();
  EXPECT_EQ(vars.at("SECURE_CONNECTOR_PORT"), "18997");
  EXPECT_EQ(vars.at("SECURE_CONNECTOR_HOST"), "127.0.0.1");

  // The second run uses the same kit with the file gone. The script must still reach the connector
  // with its arguments, and the absent port shows that the earlier value came from the file.
  std::filesystem::remove(kit() / ".env");
  vars = run_script();
  EXPECT_EQ(vars.at("ARGS"), "--port 19000");
  EXPECT_FALSE(vars.contains("SECURE_CONNECTOR_PORT"));
}

}  // namespace
}  // namespace tessaron::relay::http
