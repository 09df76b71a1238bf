// The relay program and the connector program, each a child of this test:
// a user and a channel registered over HTTP, then chat calls to the
// connector that travel sealed through the relay's distribution entry and
// come back opened, with the relay's audit trail to show for them.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "platform/http_client.hpp"
#include "protocol/encoding.hpp"
#include "relay/store/audit.hpp"
#include "relay/store/relay_store.hpp"
#include "relay/store/tests/store_fixture.hpp"
#include "test_support/loopback_call.hpp"
#include "test_support/program_runner.hpp"

namespace tessaron::e2e {
namespace {

using nlohmann::json;
using tessaron::testing::ProgramRun;

// Matched as a prefix only, so whatever the answer puts after the equals sign is left open.
constexpr std::string_view kFakeAnswerOpening =
    "[fake:deepseek-v4-flash] 已完成安全调用。输入长度=";

// An unset PATH needs the fallback, since a std::string must not be built from a null pointer.
std::string path_variable() {
  const char* path = std::getenv("PATH");
  return std::string("PATH=") + (path ? path : "/usr/bin:/bin");
}

std::uint16_t port_after(const std::string& text, const std::string& pattern) {
  std::smatch m;
  if (!std::regex_search(text, m, std::regex(pattern))) return 0;
  return static_cast<std::uint16_t>(std::stoi(m[1]));
}

json post_json(std::uint16_t port, const std::string& path, const json& body) {
  const auto answer = tessaron::testing::loopback_call(
      port, "POST", path, {{"Content-Type", "application/json"}}, body.dump());
  // A wrong status is recorded but does not stop the helper: the body is still parsed, and one
  // that is not JSON throws, which fails the test as well.
  EXPECT_EQ(answer.status, 200) << path << ": " << answer.body;
  return json::parse(answer.body);
}

// The text of an OpenAI event stream's deltas, and its finish reason.
std::pair<std::string, std::string> stream_text(const std::string& body) {
  std::string text;
  std::string finish;
  std::size_t at = 0;
  while ((at = body.find("data: ", at)) != std::string::npos) {
    const auto end = body.find("\n\n", at);
    // Skips the six characters of "data: " and stops before the blank line that ends the event. If
    // the body breaks off without one, `end` is npos: the rest is taken as the last event, and the
    // next search finds nothing.
    const auto data = body.substr(at + 6, end - at - 6);
    at = end;
    // The end marker is not valid JSON, so the loop has to leave before the parse.
    if (data == "[DONE]") break;
    const auto event = json::parse(data);
    // An event with an empty `choices` array throws here, so this reader suits only streams that
    // carry a choice in every event before the marker.
    const auto& choice = event.at("choices").at(0);
    // An event may lack the content or the finish reason, or hold null for it, so each is taken
    // only when it is a string.
    if (choice.contains("delta") && choice.at("delta").contains("content") &&
        choice.at("delta").at("content").is_string()) {
      text += choice.at("delta").at("content").get<std::string>();
    }
    if (choice.contains("finish_reason") && choice.at("finish_reason").is_string()) {
      finish = choice.at("finish_reason");
    }
  }
  return {text, finish};
}

class ConnectorThroughRelay : public ::testing::Test {
 protected:
  // Each step feeds the next: the relay's port is needed to register, and the registered account
  // and channel go into the connector's environment. A failed ASSERT returns from here at once,
  // and gtest then skips the test body but still runs TearDown.
  void SetUp() override {
    relay_.emplace(TESSARON_RELAY_PROGRAM, std::vector<std::string>{},
                   std::vector<std::string>{
                       "RELAY_ENVIRONMENT=development",
                       "RELAY_FAKE_UPSTREAM=true",
                       "RELAY_HOST=127.0.0.1",
                       "RELAY_PORT=0",
                       "RELAY_DATABASE_PATH=" + database().string(),
                       "RELAY_DATABASE_ENV_FILE=" + (dir_.path() / "no-database.env").string(),
                       "RELAY_BOOTSTRAP_VENDOR_TOKEN=e2e-bootstrap-token",
                       "HOME=" + dir_.path().string(),
                       path_variable(),
                   });
    // With port 0 the system picks the port, so the relay's first output line must be there before
    // the port can be read from it.
    ASSERT_TRUE(relay_->wait_for_stdout_lines(1)) << relay_->err();
    relay_port_ =
        port_after(relay_->out(), "tessaron-relay listening on http://127\\.0\\.0\\.1:([0-9]+)");
    ASSERT_NE(relay_port_, 0) << relay_->out();

    user_ = post_json(relay_port_, "/v1/users/register", json::object());
    channel_ = post_json(relay_port_, "/v1/channels/register", json::object());
    ASSERT_TRUE(user_.contains("account_id")) << user_.dump();
    ASSERT_TRUE(channel_.contains("channel_key"));

    const std::string relay_url = "http://127.0.0.1:" + std::to_string(relay_port_);
    // The one relay serves as both gateway and distributor; only the distributor's address carries
    // the /v1 suffix. Settings and state stay within this run's temporary directory.
    connector_.emplace(
        TESSARON_CONNECTOR_PROGRAM, std::vector<std::string>{"--port", "0"},
        std::vector<std::string>{
            "SECURE_CONNECTOR_GATEWAY_BASE_URL=" + relay_url,
            "SECURE_CONNECTOR_DISTRIBUTOR_BASE_URL=" + relay_url + "/v1",
            "SECURE_CONNECTOR_DISTRIBUTOR_API_KEY=" + channel_.at("channel_key").get<std::string>(),
            "SECURE_CONNECTOR_ACCOUNT_ID=" + user_.at("account_id").get<std::string>(),
            "SECURE_CONNECTOR_ACCOUNT_TOKEN=" + user_.at("access_token").get<std::string>(),
            "SECURE_CONNECTOR_KEYCHAIN_ENABLED=false",
            "SECURE_CONNECTOR_STATE_PATH=" + (dir_.path() / "connector-state.json").string(),
            "HOME=" + dir_.path().string(),
            path_variable(),
        });
    ASSERT_TRUE(connector_->wait_for_stdout_lines(2)) << connector_->err();
    connector_port_ =
        port_after(connector_->out(), "Connector UI: http://127\\.0\\.0\\.1:([0-9]+)/");
    ASSERT_NE(connector_port_, 0) << connector_->out();
  }

  // Also runs after a SetUp that stopped early, hence the checks for programs that were never
  // started. Both are told to end before either is waited for, so their shutdowns overlap.
  void TearDown() override {
    if (connector_) connector_->terminate();
    if (relay_) relay_->terminate();
    if (connector_) connector_->wait_exit();
    if (relay_) relay_->wait_exit();
  }

  // Shared by two readers of the path: the relay is started on this file, and the test body opens
  // it again to check the audit trail.
  std::filesystem::path database() const { return dir_.path() / "relay.sqlite3"; }

  platform::HttpAnswer chat(bool stream) {
    // The extra braces around the message make `messages` an array of one object; with one pair
    // fewer it would be an object.
    const json body{{"model", "deepseek-v4-flash"},
                    {"messages", {{{"role", "user"}, {"content", "请用一句话问好"}}}},
                    {"stream", stream}};
    return tessaron::testing::loopback_call(connector_port_, "POST", "/v1/chat/completions",
                                            {{"Content-Type", "application/json"}}, body.dump());
  }

  // Declared before the programs, so it is destroyed after them.
  relay::store::TempDir dir_;
  std::optional<ProgramRun> relay_;
  std::optional<ProgramRun> connector_;
  std::uint16_t relay_port_ = 0;
  std::uint16_t connector_port_ = 0;
  json user_;
  json channel_;
};

// The two calls made here and the client script's three add up to the five audit events expected
// below; adding or dropping a call changes that count.
TEST_F(ConnectorThroughRelay, AnswersWholeAndStreamedCallsAndTheRelayAuditsEach) {
  const auto whole = chat(false);
  ASSERT_EQ(whole.status, 200) << whole.body << connector_->err();
  const std::string text = json::parse(whole.body).at("choices").at(0).at("message").at("content");
  EXPECT_TRUE(text.starts_with(kFakeAnswerOpening)) << text;

  const auto streamed = chat(true);
  ASSERT_EQ(streamed.status, 200) << streamed.body;
  const auto [stream_text_seen, finish] = stream_text(streamed.body);
  EXPECT_TRUE(stream_text_seen.starts_with(kFakeAnswerOpening)) << streamed.body;
  EXPECT_EQ(finish, "stop");

  // The official client sees the same answers through the same connector.
  ProgramRun client(TESSARON_NODE_PROGRAM,
                    {TESSARON_OPENAI_CLIENT_SCRIPT,
                     "http://127.0.0.1:" + std::to_string(connector_port_) + "/v1"},
                    {path_variable(), "HOME=" + dir_.path().string()});
  // The output is read only after the client has ended, so no line can still be incomplete or on
  // its way.
  ASSERT_EQ(client.wait_exit(std::chrono::seconds(60)), 0) << client.err();
  std::vector<json> lines;
  std::size_t at = 0;
  const auto& out = client.out();
  // One JSON value per line. A final newline adds no empty entry: "{}\n{}\n" gives two values, and
  // so does the same text without its last newline.
  while (at < out.size()) {
    const auto end = out.find('\n', at);
    lines.push_back(json::parse(out.substr(at, end - at)));
    at = end == std::string::npos ? out.size() : end + 1;
  }
  // The order of the lines matters: the second and third must report a finish reason, the third
  // also a role, and the first two are used again for their id and usage.
  ASSERT_EQ(lines.size(), 3u) << out;
  EXPECT_TRUE(lines[0].at("text").get<std::string>().starts_with(kFakeAnswerOpening)) << out;
  EXPECT_TRUE(lines[1].at("text").get<std::string>().starts_with(kFakeAnswerOpening)) << out;
  EXPECT_EQ(lines[1].at("finish"), "stop");
  EXPECT_TRUE(lines[2].at("text").get<std::string>().starts_with(kFakeAnswerOpening)) << out;
  EXPECT_EQ(lines[2].at("finish"), "stop");
  EXPECT_EQ(lines[2].at("role"), "assistant");

  // Five calls, each stored under the channel's hash and sealed into a
  // Merkle batch whose proof holds.
  relay::store::StoreOptions options;
  // Opens the database the relay is working on while that process still runs, as only TearDown
  // stops it.
  options.database_path = database();
  relay::store::RelayStore store(options);
  // Events are looked up by the hash of the channel's id, not by the id itself or by its key.
  const auto channel_hash =
      protocol::sha256_b64url(protocol::as_byte_view(channel_.at("channel_id").get<std::string>()));
  const auto events = store.audit_events_for_channel(channel_hash);
  ASSERT_EQ(events.size(), 5u);
  for (const auto& event : events) {
    SCOPED_TRACE(event.request_id);
    EXPECT_EQ(event.tenant_id, user_.at("account_id"));
    EXPECT_EQ(event.event.get().at("response_stage"), "completed_encrypted_response");
    // Fatal, as an event outside any batch has no proof worth checking on the next line.
    ASSERT_TRUE(event.merkle_batch_id.has_value());
    EXPECT_TRUE(store.verify_audit_event(event.request_id).proof_valid);
  }
  // The client was given the counts each call was billed, whole and at the
  // end of the stream that asked for them.
  for (const auto& line : {lines[0], lines[1]}) {
    SCOPED_TRACE(line.dump());
    // The id in the client's answer must itself find the stored event, which ties each printed
    // line to its own call.
    const auto stored = store.get_audit_event(line.at("id").get<std::string>());
    ASSERT_TRUE(stored.has_value());
    const auto& event = stored->event.get();
    // Without this, counts of zero on both sides would satisfy the comparison below.
    EXPECT_GT(event.at("token_usage_completion").get<std::int64_t>(), 0);
    // Compares the whole object, so an additional field in the client's usage fails as surely as a
    // wrong count.
    EXPECT_EQ(line.at("usage"), json({{"prompt_tokens", event.at("token_usage_prompt")},
                                      {"completion_tokens", event.at("token_usage_completion")},
                                      {"total_tokens", event.at("token_usage_total")}}));
  }
}

}  // namespace
}  // namespace tessaron::e2e
