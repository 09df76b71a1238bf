/*
 * Sends chat and model-list calls to the relay's cloud-user entry with an account token, as an
 * OpenAI client would. A call takes one of two roads: with a gateway stored for the account, the
 * relay seals the request, sends it there and opens the sealed answer; without one, it answers
 * through its own upstream and writes the audit record and the billing itself. The fixtures differ
 * in what stands behind the relay: a scripted gateway, one that passes calls on to the relay's
 * distribution entry, a loopback upstream, or a transport that fails at open. Tests compare the
 * caller's answer with what the far side received and with the rows in the store.
 */
#include "relay/http/cloud_user_routes.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/http.hpp"
#include "protocol/answer_sealer.hpp"
#include "protocol/chat_wire.hpp"
#include "protocol/encoding.hpp"
#include "protocol/envelope.hpp"
#include "protocol/json_text.hpp"
#include "protocol/record.hpp"
#include "protocol/secretbox.hpp"
#include "protocol/secure_chat.hpp"
#include "protocol/secure_client.hpp"
#include "relay/http/guards.hpp"
#include "relay/http/relay_runtime.hpp"
#include "relay/http/tests/auth_fixture.hpp"
#include "relay/http/tests/relay_test_app.hpp"
#include "relay/http/user_gateway_config.hpp"
#include "relay/store/audit.hpp"
#include "relay/store/credit.hpp"
#include "relay/store/relay_store.hpp"
#include "test_support/eventually.hpp"
#include "test_support/fake_distribution_gateway.hpp"
#include "test_support/host_map_transport.hpp"
#include "test_support/raw_http.hpp"
#include "test_support/sqlite_syncs.hpp"
#include "test_support/wal_commits.hpp"

namespace tessaron::relay::http {
namespace {

using nlohmann::json;
using tessaron::testing::FakeUpstream;
using testing::bearer;
using testing::detail_of;
using testing::json_header;
using testing::json_of;
using testing::RelayTestApp;

constexpr std::string_view kAccount = "cloud-acct";
constexpr std::string_view kToken = "sat_cloud_user_token_0001";
// Stored sealed by store_gateway and expected in clear as the bearer the gateway receives, which
// shows that the relay opened it for the call.
constexpr std::string_view kGatewayKey = "sk-user-gateway-key";
constexpr std::string_view kChatPath = "/v1/user/chat/completions";
// Must equal the path of kGatewayBaseUrl followed by "/chat/completions", since the relay appends
// that suffix to the configured base. If the two drift apart, the relay's call misses the handler
// the fixture registers.
constexpr std::string_view kGatewayPath = "/test-gateway/v1/chat/completions";
constexpr std::string_view kGatewayBaseUrl = "https://gateway.test/test-gateway/v1";

// The account's gateway, its key sealed as a save seals it (or under `aad`).
void store_gateway(RelayTestApp& app, std::string model, std::string base_url,
                   std::optional<protocol::Bytes> aad = std::nullopt) {
  // The additional data ties the box to one account. Sealing under another account's data still
  // succeeds here, but the relay, which opens it with kAccount's, then fails;
  // AStoredKeyThatNoLongerOpensOrABadUrlSendsNothing relies on this.
  const auto box =
      protocol::encrypt_secretbox(app.runtime().secretbox_key, kGatewayKey,
                                  aad.value_or(user_distribution_config_aad(kAccount)));
  store::UserDistributionConfigFields fields;
  fields.distributor_base_url = std::move(base_url);
  fields.distributor_base_url_hash = "hash";
  fields.api_key_ciphertext = box.ciphertext;
  fields.api_key_nonce = box.nonce;
  fields.api_key_hash = "key-hash";
  fields.model = std::move(model);
  // An upsert, so a second call replaces the account's gateway and one test can walk through
  // several configurations.
  app.store().upsert_user_distribution_config(kAccount, fields);
}

// What the test gateway does with the sealed request it receives.
struct GatewayScript {
  // Applies to scripted and unscripted answers alike, while `headers` and `content_type` take
  // effect only when `body` is set.
  int status = 200;
  // Given the request and its chunks of "ab", the body to answer; empty:
  // an OpenAI answer carrying the chunks as sent.
  std::function<std::string(const protocol::SecureChatRequest&,
                            std::vector<protocol::EncryptedChunk>)>
      body;
  // Added to a scripted body's answer.
  std::vector<platform::Header> headers{};
  std::string content_type = "application/json";
};

// A user's gateway that seals its own answer to the request's response key,
// so every reading of a gateway answer can be shown without a channel.
class GatewayState {
 public:
  // The script stays in force for all later requests until the next call replaces it; it is not a
  // queue of single replies. The lock is needed because requests are served on the server's
  // threads while the test thread sets the script.
  void script(GatewayScript script) {
    std::lock_guard lock(mu_);
    script_ = std::move(script);
  }
  // Returns a copy made under the lock, so the test can read it while more requests arrive. The
  // vector is a temporary at the call site, so an element kept for longer has to be copied out of
  // it.
  std::vector<json> bodies() const {
    std::lock_guard lock(mu_);
    return bodies_;
  }
  std::vector<platform::Headers> headers() const {
    std::lock_guard lock(mu_);
    return headers_;
  }

  // Records the request before answering, so a test can inspect what was sent even when the script
  // refuses it. The script is copied under the lock and run after the lock is gone, so a slow or
  // throwing body function does not hold up the other accessors.
  platform::Response serve(platform::Request& request) {
    GatewayScript script;
    {
      std::lock_guard lock(mu_);
      bodies_.push_back(json::parse(request.body()));
      headers_.push_back(request.headers());
      script = script_;
    }
    const auto body = json::parse(request.body());
    const auto sealed =
        protocol::parse_secure_envelope_content(body["messages"][0]["content"].get<std::string>());
    // Seals to the response key that came inside the request, which is what lets the relay, and
    // not the gateway's operator, open the answer.
    protocol::AnswerSealer sealer(sealed);
    // A braced list is evaluated from left to right, so "a" is sealed first and the two-byte
    // character second. The relay checks that order, and the opened text is "a\xC3\xA9".
    std::vector<protocol::EncryptedChunk> chunks{sealer.seal_next("a"),
                                                 sealer.seal_next("\xC3\xA9")};
    // A scripted body is the whole answer, for a streamed request too: the script has to write its
    // own events and set the content type to match.
    if (script.body) {
      auto answer = platform::Response::bytes(script.body(sealed, chunks), script.content_type,
                                              script.status);
      for (const auto& header : script.headers) answer.header(header.name, header.value);
      return answer;
    }
    if (body.value("stream", false)) {
      std::string events;
      for (const auto& chunk : chunks) {
        events += protocol::sse_event(
            protocol::stream_chunk_event(sealed.request_id, body["model"].get<std::string>(), 0,
                                         protocol::secure_chunk_content(sealed.request_id, chunk)));
      }
      // No stop event is written here, only "[DONE]". The stop event that the caller sees in
      // DistributorRoadOpensTheGatewaysSealedAnswer is therefore made by the relay.
      events += protocol::kSseDone;
      return platform::Response::bytes(events, "text/event-stream", script.status);
    }
    return platform::Response::json_text(
        protocol::openai_encrypted_response(sealed.request_id, body["model"].get<std::string>(), 0,
                                            "hash", chunks),
        script.status);
  }

 private:
  // Guards the three members below, which the server's threads and the test thread both touch.
  mutable std::mutex mu_;
  GatewayScript script_;
  std::vector<json> bodies_;
  std::vector<platform::Headers> headers_;
};

// The app plays both sides: it is the relay under test and, on kGatewayPath, the gateway that the
// relay calls. "gateway.test" is mapped back to the app's own port, so a call on the gateway's
// road leaves the relay and returns to the same process. Until configure_gateway is called the
// account has no gateway and calls take the direct road.
class CloudUser : public ::testing::Test {
 protected:
  CloudUser()
      : gateway_(std::make_shared<GatewayState>()),
        transport_(std::make_shared<tessaron::testing::HostMapTransport>()),
        app_(testing::RelayTestAppOptions{
            .transport = transport_,
            .routes =
                [gateway = gateway_](platform::Router& router, RuntimeSlot&) {
                  // The handler holds its own shared pointer to the state, so the state lives as
                  // long as the router that may still call it.
                  router.post(std::string(kGatewayPath), [gateway](platform::Request& request) {
                    return gateway->serve(request);
                  });
                },
            .cloud_gateway_timeout = std::chrono::milliseconds(2000)}) {
    // The port is known once app_ has been built, so the mapping is made in the body and not in
    // the initialiser list.
    transport_->map("gateway.test", app_.port());
    app_.store().create_tenant(kAccount, kToken, "deepseek-v4-flash", 8000, 1000000);
    ensure_development_billing(app_.runtime(), kAccount);
  }

  // Moves the account's calls from the direct road to the gateway's. Calling it again replaces the
  // model, the URL and the sealed key together.
  void configure_gateway(std::string model = "secure-deepseek-v4-flash",
                         std::string base_url = std::string(kGatewayBaseUrl),
                         std::optional<protocol::Bytes> aad = std::nullopt) {
    store_gateway(app_, std::move(model), std::move(base_url), std::move(aad));
  }

  // Gives the account a key of its own, of which these tests use the model name alone. The name is
  // free text and is listed as a slug: "Local Llama" appears as "secure-byok-local-llama".
  void configure_own_key(std::string upstream_model) {
    store::UpstreamCredentialFields fields;
    fields.upstream_base_url = "https://own.example/v1";
    fields.upstream_base_url_hash = "h";
    fields.upstream_model = std::move(upstream_model);
    fields.api_key_ciphertext = "c";
    fields.api_key_nonce = "n";
    fields.api_key_hash = "k";
    fields.credential_scope = "byok_only";
    app_.store().upsert_upstream_credential(kAccount, fields);
  }

  platform::HttpAnswer chat(const json& body, std::string token = std::string(kToken)) {
    return app_.call("POST", std::string(kChatPath), {json_header(), bearer(token)}, body.dump());
  }

  // The plain payload the relay sealed into the gateway body it sent.
  json sealed_payload(const json& gateway_body) {
    // Opens the envelope with the relay's own private key, which the test can reach through the
    // runtime. The additional data is rebuilt from the request itself, so if a field it covers had
    // been altered after sealing, this would throw instead of returning a payload.
    const auto request = protocol::parse_secure_envelope_content(
        gateway_body["messages"][0]["content"].get<std::string>());
    const auto plain = protocol::decrypt_from_envelope(
        app_.runtime().server_private_key, protocol::to_envelope(request.envelope),
        protocol::canonical_json_bytes(protocol::request_aad(request)));
    return json::parse(std::string(plain.begin(), plain.end()));
  }

  // Starts from one user message and lets `extra` add members or replace them, `messages`
  // included, because update() overwrites keys that are already there.
  static json hello(json extra = json::object()) {
    json body{{"messages", {{{"role", "user"}, {"content", "你好"}}}}};
    body.update(extra);
    return body;
  }

  // Both are declared before app_, whose options copy them while it is being built.
  std::shared_ptr<GatewayState> gateway_;
  std::shared_ptr<tessaron::testing::HostMapTransport> transport_;
  RelayTestApp app_;
};

// Splits the body at blank lines and parses each data event. "data: {...}\n\ndata: [DONE]\n\n"
// gives one event and sets `done`. Events after "[DONE]" would still be collected, and data that
// is not JSON throws, which fails the test.
std::vector<json> sse_events(const std::string& body, bool* done) {
  std::vector<json> events;
  *done = false;
  std::size_t start = 0;
  while (start < body.size()) {
    auto end = body.find("\n\n", start);
    // A last event without its blank line is still read. `start` then passes the end of the body
    // and the loop stops.
    if (end == std::string::npos) end = body.size();
    auto event = body.substr(start, end - start);
    start = end + 2;
    // Drops SSE comment lines such as ": waiting", which carry no data.
    if (!event.starts_with("data: ")) continue;
    event = event.substr(6);
    if (event == "[DONE]") {
      *done = true;
      continue;
    }
    events.push_back(json::parse(event));
  }
  return events;
}

// What a caller reads of a streamed answer: the text of its chunks, the
// finish reason one named, its last event, and whether "[DONE]" came.
struct StreamRead {
  std::string text;
  std::optional<std::string> finish;
  json last;
  bool done = false;
};
// Adds up the text of all choices and keeps the last finish reason it meets. An event that has
// "choices" must have at least one entry, so the usage chunk with its empty list must not be read
// with this helper.
StreamRead read_stream(const std::string& body) {
  StreamRead read;
  const auto events = sse_events(body, &read.done);
  for (const auto& event : events) {
    // Error events carry no choices. They are skipped for the text but can still end up as `last`.
    if (!event.contains("choices")) continue;
    const auto& choice = event["choices"][0];
    read.text += choice["delta"].value("content", "");
    if (choice["finish_reason"].is_string()) read.finish = choice["finish_reason"];
  }
  // With no events at all `last` stays null, and expect_failed_stream then fails at its check for
  // "error" instead of reading a missing event.
  if (!events.empty()) read.last = events.back();
  return read;
}

// A failed stream as every OpenAI client must raise on it: no finish, no
// "[DONE]", and its last event the error, coded `code`.
void expect_failed_stream(const StreamRead& read, std::string_view code) {
  EXPECT_FALSE(read.done);
  EXPECT_FALSE(read.finish.has_value());
  // ASSERT leaves only this helper, which is enough to keep the lines below from indexing a
  // missing member. The calling test carries on with its next case.
  ASSERT_TRUE(read.last.contains("error")) << read.last.dump();
  EXPECT_EQ(read.last["error"]["code"], code);
  EXPECT_EQ(read.last["error"]["type"], "upstream_stream_error");
  EXPECT_TRUE(read.last["error"]["message"].is_string());
}

// Authentication is tried with the same valid body each time, so the status depends on the header
// alone.
TEST_F(CloudUser, BearerIsReadLaxlyAndUnknownTokensAreCounted) {
  app_.store().create_tenant("off-acct", "sat_disabled_token", "deepseek-v4-flash", 8000, 1000);
  app_.store().update_tenant_policy("off-acct", store::TenantPolicyUpdate{.status = "disabled"});
  struct Case {
    const char* name;
    std::optional<std::string> authorization;
    int status;
    std::string detail;
  };
  // The last case shows how lenient the reading is: a lower-case scheme, several spaces and a
  // trailing blank still lead to the account, whose disabled state then gives 403. The first four
  // fail before any token is looked up, and the unknown token is the one that counts as a failed
  // authentication.
  const std::vector<Case> cases{
      {"no header", std::nullopt, 401, "user api key is required"},
      {"the scheme and spaces only", "Bearer    ", 401, "user api key is required"},
      {"another scheme", "Basic abc", 401, "user api key is required"},
      {"no token after the scheme", "Bearer", 401, "user api key is required"},
      {"an unknown token", "Bearer sat_nobody", 401, "invalid user api key"},
      {"a disabled account", "bearer   sat_disabled_token ", 403, "account is disabled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<platform::Header> headers{json_header()};
    if (c.authorization) headers.push_back({"Authorization", *c.authorization});
    const auto answer = app_.call("POST", std::string(kChatPath), headers, hello().dump());
    EXPECT_EQ(answer.status, c.status) << answer.body;
    EXPECT_EQ(detail_of(answer), c.detail);
  }
  // Only the unknown token was counted, under the cloud-user label.
  EXPECT_TRUE(app_.store().rate_limit_exhausted(AUTH_FAILURE_ACCOUNT_BUCKET, "cloud-user", 1,
                                                RATE_LIMIT_WINDOW_SECONDS));
  // Together with the check above this pins the count: exhausted at one and not at two means
  // exactly one failure was recorded over the six calls.
  EXPECT_FALSE(app_.store().rate_limit_exhausted(AUTH_FAILURE_ACCOUNT_BUCKET, "cloud-user", 2,
                                                 RATE_LIMIT_WINDOW_SECONDS));
}

TEST_F(CloudUser, BodyIsConvertedLaxlyBeforeItIsSealed) {
  configure_gateway();
  // A refusal is enough here, because the gateway has recorded the body before it answers and no
  // sealed reply has to be opened.
  gateway_->script({.status = 503, .body = [](auto&, auto) { return std::string("{}"); }});
  struct Case {
    const char* name;
    json extra;
    std::int64_t max_tokens;
    double temperature;
  };
  // Two rules are at work. A number outside the range is held at its nearest end (500000 becomes
  // 128000, 0 becomes 1, a temperature of 5 becomes 2.0), while a value that cannot be read as a
  // number takes the default (1024 or 0.2).
  const std::vector<Case> cases{
      {"absent values take their defaults", json::object(), 1024, 0.2},
      {"zero tokens become one", {{"max_tokens", 0}}, 1, 0.2},
      {"too many tokens are held at the limit", {{"max_tokens", 500000}}, 128000, 0.2},
      {"a text that is no number", {{"max_tokens", "abc"}}, 1024, 0.2},
      {"a fraction is cut toward zero", {{"max_tokens", 12.9}}, 12, 0.2},
      {"a decimal text with spaces", {{"max_tokens", " 77 "}}, 77, 0.2},
      {"true is one", {{"max_tokens", true}}, 1, 0.2},
      {"a hot temperature is held at 2", {{"temperature", 5}}, 1024, 2.0},
      {"a numeric text temperature", {{"temperature", "0.5"}}, 1024, 0.5},
      {"a negative temperature is held at 0", {{"temperature", -1}}, 1024, 0.0},
      {"a list temperature takes the default", {{"temperature", json::array()}}, 1024, 0.2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = chat(hello(c.extra));
    EXPECT_EQ(answer.status, 503) << answer.body;
    // The converted values appear both in the outer body the gateway reads and inside what was
    // sealed. Both are compared, since a conversion applied to only one of them would leave the
    // gateway and the sealed call disagreeing.
    const auto body = gateway_->bodies().back();
    EXPECT_EQ(body["max_tokens"], c.max_tokens);
    EXPECT_DOUBLE_EQ(body["temperature"].get<double>(), c.temperature);
    const auto payload = sealed_payload(body);
    EXPECT_DOUBLE_EQ(payload["temperature"].get<double>(), c.temperature);
    EXPECT_EQ(
        protocol::parse_secure_envelope_content(body["messages"][0]["content"].get<std::string>())
            .max_tokens,
        c.max_tokens);
  }
}

TEST_F(CloudUser, MessagesKeepTheirTextAndGetAKnownRole) {
  configure_gateway();
  gateway_->script({.status = 503, .body = [](auto&, auto) { return std::string("{}"); }});
  // Of these seven, four survive. " System " is trimmed and lower-cased, and the unknown role
  // names "tool" and "developer" become "user". In a list, text parts and bare strings are joined
  // with a line break and other objects are skipped, giving "a\nb". A role that is no text,
  // content that is no text or list, and an entry that is no object drop the whole message.
  const json messages = json::array({
      {{"role", " System "}, {"content", "be brief"}},
      {{"role", "tool"}, {"content", "tool output"}},
      {{"role", "developer"}, {"content", {{{"type", "text"}, {"text", "a"}}, "b", {{"x", 1}}}}},
      {{"role", 7}, {"content", "numeric role"}},
      {{"role", "assistant"}, {"content", 42}},
      "not an object",
      {{"role", "ASSISTANT"}, {"content", "ok"}},
  });
  ASSERT_EQ(chat(json{{"messages", messages}}).status, 503);
  const auto payload = sealed_payload(gateway_->bodies().back());
  EXPECT_EQ(payload["messages"], json::parse(R"([
    {"role":"system","content":"be brief"},
    {"role":"user","content":"tool output"},
    {"role":"user","content":"a\nb"},
    {"role":"assistant","content":"ok"}])"));
  // The account's token travels inside the sealed payload, whereas the Authorization header of the
  // same call carries the gateway's key.
  EXPECT_EQ(payload["vendor_token"], kToken);

  struct Case {
    const char* name;
    json body;
    std::string detail;
  };
  // Two refusals are told apart: "messages are required" when there is no usable list to begin
  // with, and "messages are empty" when there was a list but no message in it survived.
  const std::vector<Case> refused{
      {"only dropped messages",
       {{"messages", {{{"role", 1}, {"content", "x"}}}}},
       "messages are empty"},
      {"messages that are no list", {{"messages", "hi"}}, "messages are required"},
      {"an empty list", {{"messages", json::array()}}, "messages are required"},
      {"no messages", json::object(), "messages are required"},
  };
  // Counted before the refusals and compared at the end, so that a refused request which still
  // reached the gateway would be noticed.
  const auto sent = gateway_->bodies().size();
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    const auto answer = chat(c.body);
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(detail_of(answer), c.detail);
  }
  // "[1]" is valid JSON, but it is not an object and is refused in the same words as text that
  // does not parse.
  const auto not_json = app_.call("POST", std::string(kChatPath),
                                  {json_header(), bearer(std::string(kToken))}, "[1]");
  EXPECT_EQ(not_json.status, 400);
  EXPECT_EQ(detail_of(not_json), "invalid JSON payload");
  EXPECT_EQ(gateway_->bodies().size(), sent);
}

TEST_F(CloudUser, ModelComesFromTheBodyTheConfigurationOrTheAccount) {
  // The account's only own-key model is this one, so "secure-byok-other" in the cases below names
  // a model it does not have.
  configure_own_key("My Model");
  struct Case {
    const char* name;
    std::optional<std::string> configured;  // the gateway's model, when one is configured
    json extra;
    int status;
    std::string model;  // the outer model the gateway saw, or the refusal
  };
  gateway_->script({.status = 503, .body = [](auto&, auto) { return std::string("{}"); }});
  // The order is the body's model, then the configuration's, then the account's default. A bare
  // "qwen3-max" gains the "secure-" prefix. An own-key model that is not configured is refused
  // with 409 when the caller names it, but passed over in favour of the account's default when it
  // merely sits in the configuration.
  const std::vector<Case> cases{
      {"the body's model",
       "secure-deepseek-v4-pro",
       {{"model", "qwen3-max"}},
       503,
       "secure-qwen3-max"},
      {"the configuration's model", "secure-deepseek-v4-pro", json::object(), 503,
       "secure-deepseek-v4-pro"},
      {"an empty body model falls back",
       "secure-deepseek-v4-pro",
       {{"model", ""}},
       503,
       "secure-deepseek-v4-pro"},
      {"an unconfigured own-key model named",
       "secure-deepseek-v4-pro",
       {{"model", "secure-byok-other"}},
       409,
       "BYOK model is not configured"},
      {"an unconfigured own-key default", "secure-byok-other", json::object(), 503,
       "secure-deepseek-v4-flash"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case must set `configured`, since it is dereferenced here without a check.
    configure_gateway(*c.configured);
    const auto before = gateway_->bodies().size();
    const auto answer = chat(hello(c.extra));
    EXPECT_EQ(answer.status, c.status) << answer.body;
    // For a refusal `model` holds the expected detail text, and the unchanged count shows that the
    // gateway was not called.
    if (c.status == 409) {
      EXPECT_EQ(detail_of(answer), c.model);
      EXPECT_EQ(gateway_->bodies().size(), before);
    } else {
      ASSERT_EQ(gateway_->bodies().size(), before + 1);
      EXPECT_EQ(gateway_->bodies().back()["model"], c.model);
    }
  }
}

TEST_F(CloudUser, DirectRoadAnswersThePlainTextWithItsAudit) {
  // No gateway has been configured in this test, so the relay answers by itself; the empty list of
  // gateway bodies further down confirms it.
  const auto answer = chat(hello({{"model", "deepseek-v4-flash"}}));
  ASSERT_EQ(answer.status, 200) << answer.body;
  // Parsed as ordered JSON because the order of the keys is compared next; the plain json type
  // would sort them and hide a change.
  const auto body = nlohmann::ordered_json::parse(answer.body);
  std::vector<std::string> keys;
  for (const auto& [key, value] : body.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "object", "created", "model", "choices", "usage",
                                            "secure_relay"}));
  EXPECT_EQ(body["object"], "chat.completion");
  EXPECT_EQ(body["model"], "secure-deepseek-v4-flash");
  EXPECT_EQ(body["created"], app_.clock().unix_seconds());
  const auto text = body["choices"][0]["message"]["content"].get<std::string>();
  EXPECT_TRUE(text.starts_with("[fake:deepseek-v4-flash]")) << text;
  EXPECT_EQ(body["choices"][0]["finish_reason"], "stop");

  const auto request_id = body["id"].get<std::string>();
  EXPECT_TRUE(request_id.starts_with("req_"));
  // "req_" and 32 more characters.
  EXPECT_EQ(request_id.size(), 36u);
  EXPECT_EQ(body["secure_relay"]["request_id"], request_id);
  EXPECT_EQ(body["secure_relay"]["cloud_user_entry"], true);
  EXPECT_EQ(body["secure_relay"]["distribution_response"], "direct_gateway");
  const auto stored = app_.store().get_audit_event(request_id);
  ASSERT_TRUE(stored.has_value());
  // The hash shown to the caller must be the stored record's, as it is what ties the answer to its
  // audit event.
  EXPECT_EQ(stored->event_hash, body["secure_relay"]["audit_event_hash"]);
  EXPECT_EQ(app_.store().admin_audit_events(std::string(kAccount)).total, 1);
  EXPECT_TRUE(gateway_->bodies().empty());
  // The counts the call was billed, in OpenAI's order.
  const auto& event = stored->event.get();
  // Checked to be above zero first, since the comparisons below would also hold if both sides were
  // zero.
  EXPECT_GT(event["token_usage_prompt"].get<std::int64_t>(), 0);
  EXPECT_GT(event["token_usage_completion"].get<std::int64_t>(), 0);
  std::vector<std::string> counts;
  for (const auto& [key, value] : body["usage"].items()) counts.push_back(key);
  EXPECT_EQ(counts,
            (std::vector<std::string>{"prompt_tokens", "completion_tokens", "total_tokens"}));
  EXPECT_EQ(body["usage"]["prompt_tokens"], event["token_usage_prompt"]);
  EXPECT_EQ(body["usage"]["completion_tokens"], event["token_usage_completion"]);
  EXPECT_EQ(body["usage"]["total_tokens"], event["token_usage_total"]);
}

// The call's checks commit before the upstream call without waiting for
// the disk; its record's sync, before the answer leaves, covers both: one
// sync of the journal a call, whole or streamed, and nothing of it left
// unsynced once the caller has the answer. The entry's source window
// commits on its own before the checks, so it is off here.
TEST(CloudUserSyncs, SyncsTheJournalOnceACall) {
  // Built before the app, so that it is already in place when the app opens its database.
  tessaron::testing::SqliteSyncs syncs;
  RelayTestApp app({.env = {{"RELAY_SECURE_SOURCE_LIMIT_PER_MINUTE", "0"}}});
  for (const bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "streamed" : "whole");
    const json body{{"messages", {{{"role", "user"}, {"content", "hello"}}}}, {"stream", stream}};
    // Taken anew for each call, so that the syncs of start-up and of the earlier call are not
    // counted.
    const auto before = syncs.journal_syncs();
    const auto answer =
        app.call("POST", std::string(kChatPath),
                 {json_header(), bearer(std::string(testing::TEST_BOOTSTRAP_TOKEN))}, body.dump());
    ASSERT_EQ(answer.status, 200) << answer.body;
    // Exactly one is expected: none would mean the answer left before its record was on disk, and
    // two would mean the checks had waited for the disk on their own.
    EXPECT_EQ(syncs.journal_syncs() - before, 1);
    EXPECT_FALSE(syncs.journal_unsynced());
  }
}

TEST_F(CloudUser, DirectStreamSendsPlainChunksThenTheStopEventAndDone) {
  const auto answer = chat(hello({{"stream", true}}));
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.headers.get("content-type"), "text/event-stream");
  EXPECT_EQ(answer.headers.get("cache-control"), "no-cache");
  bool done = false;
  const auto events = sse_events(answer.body, &done);
  EXPECT_TRUE(done);
  // At least one text event and the stop event. This also makes the index arithmetic of the loop
  // and the call to back() valid.
  ASSERT_GE(events.size(), 2u);
  std::string text;
  // Covers all events but the last. Each must carry some text and a null finish reason, so neither
  // an empty piece nor an early finish can slip in before the stop event.
  for (std::size_t i = 0; i + 1 < events.size(); ++i) {
    const auto& choice = events[i]["choices"][0];
    EXPECT_EQ(events[i]["object"], "chat.completion.chunk");
    EXPECT_TRUE(choice["finish_reason"].is_null());
    ASSERT_TRUE(choice["delta"].contains("content"));
    EXPECT_FALSE(choice["delta"]["content"].get<std::string>().empty());
    text += choice["delta"]["content"].get<std::string>();
  }
  EXPECT_TRUE(text.starts_with("[fake:deepseek-v4-flash]")) << text;
  // The stop event also carries the audit hash, so a streaming caller gets the same proof as one
  // that reads a whole answer.
  const auto& stop = events.back();
  EXPECT_EQ(stop["choices"][0]["finish_reason"], "stop");
  EXPECT_EQ(stop["secure_relay"]["cloud_user_entry"], true);
  EXPECT_EQ(stop["secure_relay"]["distribution_response"], "direct_gateway");
  const auto stored = app_.store().get_audit_event(stop["id"].get<std::string>());
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->event_hash, stop["secure_relay"]["audit_event_hash"]);
}

// A call the relay answers itself is taken in the clear: its record's
// request hash covers the request as the relay read it, in canonical form,
// which the caller can rebuild from what it sent and its answer's id, and
// the record still proves. A gateway's road still gets a signed, sealed
// request.
TEST_F(CloudUser, ADirectRecordHashesThePlainRequestItsCallerCanRebuild) {
  // Sent with the "secure-" prefix and with list content, neither of which appears in the
  // canonical text below: the hash covers what the relay made of the request.
  const json sent{
      {"model", "secure-deepseek-v4-flash"},
      {"max_tokens", 64},
      {"temperature", 0.5},
      {"messages",
       {{{"role", "system"}, {"content", "be brief"}},
        {{"role", "user"}, {"content", {{{"type", "text"}, {"text", "你好 \"x\""}}}}}}}};
  for (const bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "streamed" : "whole");
    json body = sent;
    body["stream"] = stream;
    const auto answer = chat(body);
    ASSERT_EQ(answer.status, 200) << answer.body;
    std::string request_id;
    if (stream) {
      bool done = false;
      const auto events = sse_events(answer.body, &done);
      ASSERT_FALSE(events.empty());
      // Taken from the stop event, which is the last one here because no usage chunk was asked
      // for.
      request_id = events.back()["id"].get<std::string>();
    } else {
      request_id = json_of(answer)["id"].get<std::string>();
    }
    // The canonical form has its keys sorted and no blanks between them, the alias without
    // "secure-", the list content flattened to text and the Chinese characters left as UTF-8.
    // `stream` is not part of it, so the whole and the streamed call differ only in the request
    // id.
    const std::string plain =
        R"({"max_tokens":64,"messages":[{"content":"be brief","role":"system"},)"
        R"({"content":"你好 \"x\"","role":"user"}],"model_alias":"deepseek-v4-flash",)"
        R"("request_id":")" +
        request_id + R"(","temperature":0.5})";
    const auto stored = app_.store().get_audit_event(request_id);
    ASSERT_TRUE(stored.has_value());
    const auto& event = stored->event.get();
    EXPECT_EQ(event["request_ciphertext_hash"],
              protocol::sha256_b64url(protocol::as_byte_view(plain)));
    // A count of bytes and not of characters: the two Chinese characters add six.
    EXPECT_EQ(event["request_ciphertext_bytes"], plain.size());
    EXPECT_EQ(event["model_alias"], "deepseek-v4-flash");

    // Verification needs the record to belong to a sealed batch. The test seals the pending one
    // itself, so the check below does not depend on when the relay would do so.
    app_.store().seal_pending_merkle_batch();
    const auto verified = app_.call("POST", "/v1/audit/verify", {json_header()},
                                    json{{"request_id", request_id}}.dump());
    ASSERT_EQ(verified.status, 200) << verified.body;
    EXPECT_TRUE(json_of(verified).at("verified").get<bool>());
    EXPECT_EQ(json_of(verified).at("event_hash"), stored->event_hash);
  }

  // From here on the same account takes the gateway's road, where the request must be signed and
  // sealed instead of being hashed in the clear.
  configure_gateway();
  ASSERT_EQ(chat(hello()).status, 200);
  const auto forwarded = gateway_->bodies().back();
  const auto request = protocol::parse_secure_envelope_content(
      forwarded["messages"][0]["content"].get<std::string>());
  EXPECT_TRUE(protocol::verify_request_signature(request));
  EXPECT_EQ(sealed_payload(forwarded)["messages"][0]["content"], "你好");
}

// What newer OpenAI clients send is read, not dropped: the usage chunk
// that ends a stream asking for it, stop sequences cut whole and streamed,
// and the members a plain text choice cannot honour refused by name.
TEST_F(CloudUser, StreamOptionsStopSequencesAndUnanswerableParameters) {
  bool done = false;
  const auto counted =
      chat(hello({{"stream", true}, {"stream_options", {{"include_usage", true}}}}));
  ASSERT_EQ(counted.status, 200) << counted.body;
  const auto events = sse_events(counted.body, &done);
  EXPECT_TRUE(done);
  ASSERT_GE(events.size(), 3u);
  // The usage chunk follows the stop event and has an empty list of choices, so the finish reason
  // has to be looked for in the event before it.
  const auto& usage_chunk = events.back();
  EXPECT_EQ(usage_chunk["choices"], json::array());
  EXPECT_EQ(usage_chunk["object"], "chat.completion.chunk");
  EXPECT_EQ(events[events.size() - 2]["choices"][0]["finish_reason"], "stop");
  const auto stored = app_.store().get_audit_event(usage_chunk["id"].get<std::string>());
  ASSERT_TRUE(stored.has_value());
  const auto& event = stored->event.get();
  // The counts are compared with the audit record of the same call, so the stream cannot report a
  // usage different from the recorded one.
  EXPECT_EQ(usage_chunk["usage"], json({{"prompt_tokens", event["token_usage_prompt"]},
                                        {"completion_tokens", event["token_usage_completion"]},
                                        {"total_tokens", event["token_usage_total"]}}));
  // Without stream_options no event may mention usage, since a client that did not ask for the
  // extra chunk may not expect it.
  const auto plain = chat(hello({{"stream", true}}));
  for (const auto& e : sse_events(plain.body, &done)) EXPECT_FALSE(e.contains("usage")) << e;

  // The fake answer reads "[fake:<model>] 已完成安全调用。…".
  const std::string before_stop = "[fake:deepseek-v4-flash] 已完成安全调用";
  // The answer ends just before the stop sequence and the sequence itself is left out.
  const auto whole = json_of(chat(hello({{"stop", "。"}})));
  EXPECT_EQ(whole["choices"][0]["message"]["content"], before_stop);
  EXPECT_EQ(whole["choices"][0]["finish_reason"], "stop");
  // A list of sequences, one of which does not occur in the answer. The streamed pieces must add
  // up to the same text as the whole answer, so nothing from the stop sequence onwards may have
  // been sent before the match was noticed.
  const auto streamed = chat(hello({{"stream", true}, {"stop", {"。", "never"}}}));
  std::string text;
  const auto stopped = sse_events(streamed.body, &done);
  EXPECT_TRUE(done);
  for (const auto& e : stopped) {
    const auto& delta = e["choices"][0]["delta"];
    if (delta.contains("content")) text += delta["content"].get<std::string>();
  }
  EXPECT_EQ(text, before_stop);
  EXPECT_EQ(stopped.back()["choices"][0]["finish_reason"], "stop");

  struct Refusal {
    const char* name;
    json extra;
    const char* param;
  };
  const json tools = json::array({{{"type", "function"}, {"function", {{"name", "lookup"}}}}});
  const Refusal refusals[] = {
      {"two choices", {{"n", 2}}, "n"},
      {"a JSON answer", {{"response_format", {{"type", "json_object"}}}}, "response_format"},
      {"a required tool", {{"tools", tools}, {"tool_choice", "required"}}, "tool_choice"},
      {"a stop that is no text", {{"stop", 7}}, "stop"},
  };
  // The total is compared again after the refusals, so a refused request that left an audit record
  // would show.
  const auto calls = app_.store().admin_audit_events(std::string(kAccount)).total;
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    const auto answer = chat(hello(r.extra));
    EXPECT_EQ(answer.status, 400) << answer.body;
    const auto body = json_of(answer);
    EXPECT_EQ(body["error"]["param"], r.param);
    EXPECT_EQ(body["error"]["type"], "invalid_request_error");
  }
  EXPECT_EQ(app_.store().admin_audit_events(std::string(kAccount)).total, calls)
      << "a refused request is no call";
  // With "auto" the model is free to answer in text, so the tools are accepted, unlike "required",
  // which a text answer could not satisfy.
  EXPECT_EQ(chat(hello({{"tools", tools}, {"tool_choice", "auto"}})).status, 200);
}

// max_completion_tokens limits the call as max_tokens does, read as
// leniently, and supersedes it when both are given.
TEST_F(CloudUser, MaxCompletionTokensLimitsTheCallLikeMaxTokens) {
  configure_gateway();
  struct Case {
    const char* name;
    json extra;
    std::int64_t sent;
  };
  // The two cases with both members are needed together. 300 with 200 alone would also fit taking
  // the smaller value, and 200 with 300 alone would also fit taking the larger; only precedence of
  // max_completion_tokens explains both.
  const Case cases[] = {
      {"max_completion_tokens alone", {{"max_completion_tokens", 200}}, 200},
      {"both: max_completion_tokens, when smaller",
       {{"max_tokens", 300}, {"max_completion_tokens", 200}},
       200},
      {"both: max_completion_tokens, when larger",
       {{"max_tokens", 200}, {"max_completion_tokens", 300}},
       300},
      {"text of a number", {{"max_completion_tokens", "64"}}, 64},
      {"not a number: the entry's own", {{"max_completion_tokens", "many"}}, 1024},
      {"past the range: held", {{"max_completion_tokens", 500000}}, 128000},
      {"neither: the entry's own", json::object(), 1024},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(chat(hello(c.extra)).status, 200);
    EXPECT_EQ(gateway_->bodies().back()["max_tokens"], c.sent);
  }
}

// The account's limit refuses the member the caller gave, by its name,
// whole and streamed.
TEST_F(CloudUser, ALimitPastTheAccountsPolicyIsRefusedByTheNameGiven) {
  struct Case {
    const char* name;
    json extra;
    const char* detail;
  };
  // The fixture creates the account with a limit of 8000, and no gateway is configured, so the
  // relay applies that limit itself. In the case with both members the 100 is within it, and the
  // refusal must name the other member, which is the one in force.
  const Case cases[] = {
      {"max_tokens", {{"max_tokens", 9000}}, "max_tokens exceeds tenant policy"},
      {"max_completion_tokens",
       {{"max_completion_tokens", 9000}},
       "max_completion_tokens exceeds tenant policy"},
      {"both",
       {{"max_tokens", 100}, {"max_completion_tokens", 9000}},
       "max_completion_tokens exceeds tenant policy"},
  };
  for (const bool stream : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.name << (stream ? ", streamed" : ", whole"));
      auto body = hello(c.extra);
      body["stream"] = stream;
      const auto answer = chat(body);
      EXPECT_EQ(answer.status, 403) << answer.body;
      EXPECT_EQ(detail_of(answer), c.detail);
      EXPECT_TRUE(answer.headers.contains("x-request-id"));
    }
  }
  // 8000 is the limit itself, so the bound is inclusive.
  ASSERT_EQ(chat(hello({{"max_completion_tokens", 8000}})).status, 200) << "within the policy";
}

TEST_F(CloudUser, DistributorRoadOpensTheGatewaysSealedAnswer) {
  configure_gateway();
  const auto whole = chat(hello());
  ASSERT_EQ(whole.status, 200) << whole.body;
  const auto body = json_of(whole);
  // Both sealed chunks were opened and joined in order, the second one being the two-byte
  // character.
  EXPECT_EQ(body["choices"][0]["message"]["content"], "a\xC3\xA9");
  EXPECT_FALSE(body.contains("usage")) << "a gateway that names no counts gets none made up";
  EXPECT_EQ(body["secure_relay"], json({{"request_id", body["id"]},
                                        {"cloud_user_entry", true},
                                        {"distribution_response", "decrypted"}}));
  // The stored gateway key must have been opened and sent as the bearer. The caller's own token
  // does not appear in this header.
  const auto headers = gateway_->headers().back();
  EXPECT_EQ(headers.get("authorization"), "Bearer " + std::string(kGatewayKey));
  EXPECT_EQ(headers.get("accept"), "application/json, text/event-stream");
  const auto calls = transport_->calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().url, std::string(kGatewayBaseUrl) + "/chat/completions");
  // The test's transport leads the name to loopback, but the call as the relay made it still asks
  // for loopback addresses to be refused and for HTTPS only. These two checks keep that policy
  // from being lost behind the mapping.
  EXPECT_TRUE(calls.back().policy_refuses_loopback);
  EXPECT_EQ(calls.back().protocols, platform::AllowedProtocols::kHttpsOnly);
  // The distributor road leaves the audit to the gateway's own call.
  EXPECT_EQ(app_.store().admin_audit_events(std::string(kAccount)).total, 0);

  const auto streamed = chat(hello({{"stream", true}}));
  ASSERT_EQ(streamed.status, 200) << streamed.body;
  bool done = false;
  const auto events = sse_events(streamed.body, &done);
  EXPECT_TRUE(done);
  // Two text events and a stop event, although the gateway's stream went from its chunks straight
  // to "[DONE]".
  ASSERT_EQ(events.size(), 3u);
  // The first delta alone names the role, as OpenAI's streams do.
  EXPECT_EQ(events[0]["choices"][0]["delta"], json({{"role", "assistant"}, {"content", "a"}}));
  EXPECT_EQ(events[1]["choices"][0]["delta"], json({{"content", "\xC3\xA9"}}));
  EXPECT_EQ(events[2]["choices"][0]["delta"], json::object());
  EXPECT_EQ(events[2]["choices"][0]["finish_reason"], "stop");
}

TEST_F(CloudUser, UnreadableGatewayAnswersAreRefused) {
  configure_gateway();
  using Chunks = std::vector<protocol::EncryptedChunk>;
  // `gateway_status` is what the gateway sends and `status` is what the caller gets; they differ
  // when the gateway reports success with an answer that cannot be read.
  struct Case {
    const char* name;
    int gateway_status;
    std::function<std::string(const protocol::SecureChatRequest&, Chunks)> body;
    int status;
    std::string detail;
  };
  // Wraps the given chunks in a well-formed sealed answer, so that the cases using it fail on the
  // chunks and not on the form around them.
  const auto openai = [](const protocol::SecureChatRequest& request, const Chunks& chunks) {
    return protocol::openai_encrypted_response(request.request_id, "secure-deepseek-v4-flash", 0,
                                               "hash", chunks);
  };
  // An unreadable answer with status 200 becomes a 502 whose detail names the step that failed:
  // the outer form, the missing encryption, the decoding or the chunks. A gateway's own error
  // keeps its status, with the text taken from "detail" or "error.message", or a fixed sentence
  // when it has neither.
  const std::vector<Case> cases{
      {"a body that is not JSON", 200, [](auto&, Chunks) { return std::string("<html>"); }, 502,
       "distribution response schema is unsupported"},
      {"no message content", 200,
       [](auto&, Chunks) { return std::string(R"({"choices":[{"message":{}}]})"); }, 502,
       "distribution response schema is unsupported"},
      {"plain content", 200,
       [](auto&, Chunks) { return std::string(R"({"choices":[{"message":{"content":"hi"}}]})"); },
       502, "distribution response is not encrypted"},
      {"a payload that does not decode", 200,
       [](auto&, Chunks) {
         return std::string(R"({"choices":[{"message":{"content":"secure-response-v1:%%%"}}]})");
       },
       502, "encrypted distribution payload is malformed"},
      // The payloads: base64url of [1], {"format":"secure-response-v1"} and
      // {"encrypted_chunks":[7]}.
      {"a payload that is not an object", 200,
       [](auto&, Chunks) {
         return std::string(R"({"choices":[{"message":{"content":"secure-response-v1:WzFd"}}]})");
       },
       502, "encrypted distribution payload is invalid"},
      {"a payload without chunks", 200,
       [](auto&, Chunks) {
         return std::string(
             R"({"choices":[{"message":{"content":)"
             R"("secure-response-v1:eyJmb3JtYXQiOiJzZWN1cmUtcmVzcG9uc2UtdjEifQ"}}]})");
       },
       502, "encrypted response chunks are missing"},
      {"a chunk that is not a chunk", 200,
       [](auto&, Chunks) {
         return std::string(R"({"choices":[{"message":{"content":)"
                            R"("secure-response-v1:eyJlbmNyeXB0ZWRfY2h1bmtzIjpbN119"}}]})");
       },
       502, "encrypted distribution payload is invalid"},
      {"chunks out of order", 200,
       [&](const auto& request, Chunks chunks) {
         // Each chunk is intact and sealed to the right request, so their position alone is wrong.
         // An answer with its pieces reordered must be refused as a whole.
         std::swap(chunks[0], chunks[1]);
         return openai(request, chunks);
       },
       502, "encrypted distribution payload is invalid"},
      {"a chunk sealed to another request", 200,
       [&](const auto& request, Chunks chunks) {
         // Only the id differs; the response key is the same. The refusal therefore shows that a
         // chunk is bound to its request and cannot be carried over into another answer.
         auto other = request;
         other.request_id = "req_other";
         chunks[0] = protocol::AnswerSealer(other).seal_next("x");
         return openai(request, chunks);
       },
       502, "encrypted distribution payload is invalid"},
      {"a gateway error detail", 429,
       [](auto&, Chunks) { return std::string(R"({"detail":"slow down"})"); }, 429, "slow down"},
      {"a gateway error message", 401,
       [](auto&, Chunks) { return std::string(R"({"error":{"message":"bad key"}})"); }, 401,
       "bad key"},
      {"a gateway error without text", 500, [](auto&, Chunks) { return std::string("oops"); }, 500,
       "distribution request failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gateway_->script({.status = c.gateway_status, .body = c.body});
    const auto answer = chat(hello());
    EXPECT_EQ(answer.status, c.status) << answer.body;
    EXPECT_EQ(detail_of(answer), c.detail);
  }
}

// The gateway's sealed stream is an answer only once the gateway ended it:
// "[DONE]" or its stop event. One that stops before, or sends an error
// event, ends on one error event in OpenAI's form after the text already
// sent, and no "[DONE]".
TEST_F(CloudUser, AGatewayStreamIsAnAnswerOnlyOnceTheGatewayEndedIt) {
  configure_gateway();
  using Chunks = std::vector<protocol::EncryptedChunk>;
  // Writes one sealed chunk as the stream event a gateway sends. The cases put these together with
  // `stop` and `done` to end the stream in different ways.
  const auto chunk = [](const protocol::SecureChatRequest& sealed,
                        const protocol::EncryptedChunk& sealed_chunk) {
    return protocol::sse_event(protocol::stream_chunk_event(
        sealed.request_id, "secure-deepseek-v4-flash", 0,
        protocol::secure_chunk_content(sealed.request_id, sealed_chunk)));
  };
  const auto stop = [](const protocol::SecureChatRequest& sealed) {
    return protocol::sse_event(
        protocol::stream_stop_event(sealed.request_id, "secure-deepseek-v4-flash", 0, "hash"));
  };
  const std::string done(protocol::kSseDone);
  struct Case {
    std::string name;
    std::function<std::string(const protocol::SecureChatRequest&, Chunks)> body;
    std::string text;
    std::optional<std::string> failure;  // the error event's code; none: an answer
  };
  // Either ending is enough by itself, so both are tried alone as well as together. A body that
  // just stops counts as a network error, even though all of its text arrived.
  const std::vector<Case> cases{
      {"chunks, the stop event and [DONE]",
       [&](const auto& r, Chunks c) { return chunk(r, c[0]) + chunk(r, c[1]) + stop(r) + done; },
       "a\xC3\xA9", std::nullopt},
      {"chunks and [DONE]",
       [&](const auto& r, Chunks c) { return chunk(r, c[0]) + chunk(r, c[1]) + done; }, "a\xC3\xA9",
       std::nullopt},
      {"chunks and the stop event",
       [&](const auto& r, Chunks c) { return chunk(r, c[0]) + chunk(r, c[1]) + stop(r); },
       "a\xC3\xA9", std::nullopt},
      {"chunks only", [&](const auto& r, Chunks c) { return chunk(r, c[0]) + chunk(r, c[1]); },
       "a\xC3\xA9", "upstream_stream_network_error"},
      {"an error event after the first chunk",
       [&](const auto& r, Chunks c) {
         // A further chunk and "[DONE]" follow the error event on purpose: the expected text is
         // "a", so nothing after the error may be passed on or turn the failure into an answer.
         return chunk(r, c[0]) + FakeUpstream::sse_error("server_error") + chunk(r, c[1]) + done;
       },
       "a", "upstream_stream_processing_failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gateway_->script({.body = c.body, .content_type = "text/event-stream"});
    const auto answer = chat(hello({{"stream", true}}));
    // The status is 200 for the failed streams too. The head has been sent before the failure is
    // known, so the error can only be told inside the stream.
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.body.find("own words"), std::string::npos) << answer.body;
    const auto read = read_stream(answer.body);
    EXPECT_EQ(read.text, c.text);
    if (c.failure) {
      expect_failed_stream(read, *c.failure);
    } else {
      EXPECT_TRUE(read.done);
      EXPECT_EQ(read.finish, "stop");
    }
  }
}

// A gateway's limit reaches the user with its own wait, whole and streamed,
// and the answer names the call the relay sealed for it.
TEST_F(CloudUser, AGatewaysWaitGoesAlongWithItsRefusal) {
  configure_gateway();
  for (const bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "streamed" : "whole");
    gateway_->script({.status = 429,
                      .body = [](auto&, auto) { return std::string(R"({"detail":"slow down"})"); },
                      .headers = {{"Retry-After", "17"}}});
    const auto answer = chat(hello({{"stream", stream}}));
    EXPECT_EQ(answer.status, 429) << answer.body;
    EXPECT_EQ(detail_of(answer), "slow down");
    EXPECT_EQ(answer.headers.get("Retry-After").value_or("none"), "17");
    // The id is read from the sealed request the gateway received and must match the answer's
    // header, so a refusal can be traced to the very call that was refused.
    const auto sent = protocol::parse_secure_envelope_content(
        gateway_->bodies().back()["messages"][0]["content"].get<std::string>());
    EXPECT_EQ(answer.headers.get("x-request-id").value_or("none"), sent.request_id);
  }
  // Read as any peer's wait: a date from the relay's clock (at Thu, 01 Jan
  // 2026 00:00:00 GMT), and none at all as the least.
  const struct {
    std::optional<std::string> sent;
    std::string told;
  } waits[] = {{"Thu, 01 Jan 2026 00:02:00 GMT", "120"}, {std::nullopt, "1"}};
  // The date lies two minutes after the test clock and is told as 120. A refusal without any wait
  // is told as 1, so a client always gets a number here.
  for (const auto& wait : waits) {
    SCOPED_TRACE(wait.sent.value_or("no wait"));
    std::vector<platform::Header> headers;
    if (wait.sent) headers.push_back({"Retry-After", *wait.sent});
    gateway_->script({.status = 429,
                      .body = [](auto&, auto) { return std::string(R"({"detail":"slow down"})"); },
                      .headers = headers});
    EXPECT_EQ(chat(hello()).headers.get("Retry-After").value_or("none"), wait.told);
  }
}

// OpenAI's clients read a call's id from x-request-id: the relay's cloud-user
// answers carry the id of the call it sealed, whole and streamed.
TEST_F(CloudUser, AnswersCarryTheirRequestId) {
  for (const bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "streamed" : "whole");
    const auto answer = chat(hello({{"stream", stream}}));
    ASSERT_EQ(answer.status, 200) << answer.body;
    const auto id = answer.headers.get("x-request-id");
    ASSERT_TRUE(id.has_value());
    EXPECT_TRUE(id->starts_with("req_") && id->size() == 36) << *id;
    // Searching the text works for both forms: a whole answer carries the id once, and a stream
    // repeats it in its events.
    EXPECT_NE(answer.body.find("\"id\":\"" + std::string(*id) + "\""), std::string::npos)
        << "the same id as the answer's own";
  }
}

// Refusals made before any call was sealed name a call too, each its own,
// on every path of the entry: OpenAI's clients read the id of every answer.
TEST_F(CloudUser, RefusalsBeforeAnyCallNameACallOfTheirOwn) {
  const struct Case {
    const char* name;
    const char* method;
    std::string path;
    std::string body;
    std::string token;
    int status;
  } cases[] = {
      {"a body that is no JSON object", "POST", std::string(kChatPath), "[1]", std::string(kToken),
       400},
      {"no messages", "POST", "/v1/chat/completions", "{}", std::string(kToken), 400},
      {"an unknown model", "GET", "/v1/user/models/secure-no-such-model", "", std::string(kToken),
       404},
      {"an unknown account key", "POST", std::string(kChatPath), hello().dump(), "sat_unknown",
       401},
      {"the model list", "GET", "/v1/user/models", "", std::string(kToken), 200},
  };
  std::set<std::string> ids;
  // Checks the form of the id and collects it. The set drops duplicates, so its final size shows
  // whether any two answers shared an id.
  const auto id_of = [&](const platform::HttpAnswer& answer) {
    const auto id = std::string(answer.headers.get("x-request-id").value_or(""));
    EXPECT_TRUE(id.starts_with("req_") && id.size() == 36) << id;
    ids.insert(id);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = app_.call(c.method, c.path, {json_header(), bearer(c.token)}, c.body);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    id_of(answer);
  }
  // The failure lockout's refusal, once unknown keys have filled it.
  std::optional<platform::HttpAnswer> locked;
  // The test does not know how many failures lead to the lockout, so it keeps trying an unknown
  // key until a 429 comes, with 100 tries as the limit. Without the lockout `locked` stays empty
  // and the assertion after the loop fails.
  for (int i = 0; i < 100 && !locked; ++i) {
    auto answer = chat(hello(), "sat_guessed");
    if (answer.status == 429) locked = std::move(answer);
  }
  ASSERT_TRUE(locked.has_value());
  id_of(*locked);
  // Five cases and the lockout's refusal: six ids, all different.
  EXPECT_EQ(ids.size(), std::size(cases) + 1);
}

TEST_F(CloudUser, AStoredKeyThatNoLongerOpensOrABadUrlSendsNothing) {
  struct Case {
    const char* name;
    std::string base_url;
    std::optional<protocol::Bytes> aad;
    int status;
    std::string detail;
  };
  // The first case has a valid URL but a key box that does not open for this account, and the
  // caller is told to save the configuration again. The other two have a good key and a URL that
  // the policy refuses.
  const std::vector<Case> cases{
      {"a key sealed for another account", std::string(kGatewayBaseUrl),
       user_distribution_config_aad("someone-else"), 409,
       "user distribution config must be saved again"},
      {"an http gateway", "http://gateway.test/test-gateway/v1", std::nullopt, 400,
       "upstream URL must be HTTPS"},
      {"a loopback gateway", "https://127.0.0.1/v1", std::nullopt, 400,
       "upstream host is not allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    configure_gateway("secure-deepseek-v4-flash", c.base_url, c.aad);
    const auto answer = chat(hello());
    EXPECT_EQ(answer.status, c.status) << answer.body;
    EXPECT_EQ(detail_of(answer), c.detail);
  }
  // Neither the gateway nor the transport saw anything, so these refusals are made before a
  // connection is opened and the gateway key is not sent.
  EXPECT_TRUE(gateway_->bodies().empty());
  EXPECT_TRUE(transport_->calls().empty());
}

TEST_F(CloudUser, ModelListNamesTheFirstModelThenTheOwnKeyOne) {
  // Each listed model is expected to carry the account's creation time, so it is read from the
  // store instead of being written down here.
  const auto created = app_.store().get_tenant(std::string(kAccount))->created_at;
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::vector<std::pair<std::string, std::string>> models;
  };
  // The cases build on one another and must run in this order. The third keeps the gateway set by
  // the second and adds an own key; the fourth points the gateway at that same own-key model, so
  // the two entries fall together into one, owned by "user-byok".
  const std::vector<Case> cases{
      {"the account default", [] {}, {{"secure-deepseek-v4-flash", "tessaron-cloud-user"}}},
      {"the configured gateway's model",
       [&] { configure_gateway("secure-qwen3-max"); },
       {{"secure-qwen3-max", "tessaron-cloud-user"}}},
      {"an own-key model after it",
       [&] { configure_own_key("Local Llama"); },
       {{"secure-qwen3-max", "tessaron-cloud-user"}, {"secure-byok-local-llama", "user-byok"}}},
      {"a repeat listed once",
       [&] { configure_gateway("secure-byok-local-llama"); },
       {{"secure-byok-local-llama", "user-byok"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    const auto answer = app_.call("GET", "/v1/user/models", {bearer(std::string(kToken))});
    ASSERT_EQ(answer.status, 200) << answer.body;
    const auto body = json_of(answer);
    EXPECT_EQ(body["object"], "list");
    ASSERT_EQ(body["data"].size(), c.models.size());
    for (std::size_t i = 0; i < c.models.size(); ++i) {
      EXPECT_EQ(body["data"][i]["id"], c.models[i].first);
      EXPECT_EQ(body["data"][i]["owned_by"], c.models[i].second);
      EXPECT_EQ(body["data"][i]["object"], "model");
      EXPECT_EQ(body["data"][i]["created"], created);
    }
  }
  const auto refused = app_.call("GET", "/v1/user/models", {bearer("sat_unknown")});
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(detail_of(refused), "invalid user api key");
}

// models.retrieve of an OpenAI client: each listed model as the list has
// it, under the user path and the shared paths an account key is handed
// over on; a model the account cannot call is an OpenAI not-found.
TEST_F(CloudUser, RetrievesEachListedModelOnEveryPath) {
  configure_gateway("secure-qwen3-max");
  configure_own_key("Local Llama");
  // Parsed as ordered JSON because each item is dumped again below and compared with the answer's
  // text; sorted keys would make equal objects look different.
  const auto list = nlohmann::ordered_json::parse(
      app_.call("GET", "/v1/user/models", {bearer(std::string(kToken))}).body);
  ASSERT_EQ(list.at("data").size(), 2u);
  for (const std::string base : {"/v1/user/models/", "/v1/models/", "/v1/distribution/models/"}) {
    for (const auto& item : list.at("data")) {
      const std::string id = item.at("id");
      SCOPED_TRACE(base + id);
      const auto answer = app_.call("GET", base + id, {bearer(std::string(kToken))});
      ASSERT_EQ(answer.status, 200) << answer.body;
      EXPECT_EQ(answer.body, item.dump());
    }
    SCOPED_TRACE(base);
    // This is the account's default model, but the configured gateway's model has taken its place
    // in the list. It is a known name that this account cannot call at the moment, and so it is
    // not found.
    const auto unknown =
        app_.call("GET", base + "secure-deepseek-v4-flash", {bearer(std::string(kToken))});
    EXPECT_EQ(unknown.status, 404) << unknown.body;
    const auto body = json_of(unknown);
    EXPECT_EQ(body.at("detail"), "model not found");
    EXPECT_EQ(body.at("error").at("code"), "model_not_found");

    const auto refused = app_.call("GET", base + "secure-qwen3-max", {bearer("sat_unknown")});
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(detail_of(refused), "invalid user api key");
  }
}

// A store failure inside one call's checks is the store's trouble, told as
// every other: 503 with a wait, never 500; the other accounts' calls go on.
TEST_F(CloudUser, AStoreFailureInOneCallsChecksAnswers503) {
  // The trigger makes SQLite refuse the credit hold of this one account, in the middle of the
  // call's checks. Other accounts' inserts do not meet its condition, which is what allows the
  // comparison with a second account below.
  app_.store().connect()->execute(
      "CREATE TRIGGER refuse_holds BEFORE INSERT ON credit_preauthorizations "
      "WHEN NEW.tenant_id = '" +
      std::string(kAccount) +
      "' "
      "BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END");
  for (const auto& path : {std::string(kChatPath), std::string("/v1/chat/completions")}) {
    SCOPED_TRACE(path);
    const auto refused =
        app_.call("POST", path, {json_header(), bearer(std::string(kToken))}, hello().dump());
    EXPECT_EQ(refused.status, 503) << refused.body;
    EXPECT_TRUE(refused.headers.get("retry-after").has_value());
    // The same request on the same path from another account. It must be served although the call
    // before it failed inside the store.
    const auto other =
        app_.call("POST", path, {json_header(), bearer(std::string(testing::TEST_BOOTSTRAP_TOKEN))},
                  hello().dump());
    EXPECT_EQ(other.status, 200) << other.body;
  }
}

TEST_F(CloudUser, EntryTestTakesSatTokensAndAccountTokensOnly) {
  struct Case {
    const char* name;
    std::optional<std::string> authorization;
    bool cloud;
  };
  // The question is only which entry takes the call, not whether the token is valid: an unknown
  // token with the sat_ prefix belongs here, and is then refused by this entry. Without a token,
  // or with a channel key, the call is left to the other entry.
  const std::vector<Case> cases{
      {"a sat_ token, even unknown", "Bearer sat_unknown", true},
      {"an account's token", "Bearer " + std::string(testing::TEST_BOOTSTRAP_TOKEN), true},
      {"a channel key", "Bearer sch_channel_key", false},
      {"a blank bearer", "Bearer   ", false},
      {"no header", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::RequestInit init;
    init.method = "POST";
    init.target = "/v1/chat/completions";
    if (c.authorization) init.headers.add("Authorization", *c.authorization);
    // Built directly and not sent over HTTP, since the function under test needs no more than the
    // request and the runtime.
    const platform::Request request(std::move(init));
    EXPECT_EQ(request_uses_cloud_user_entry(app_.runtime(), request), c.cloud);
  }
}

// The source's window is spent with the call's other checks, in their one
// commit before the upstream call: with the record and its seal, a direct
// call commits twice, whole or streamed.
TEST_F(CloudUser, ADirectCallsSourceWindowCommitsWithItsChecks) {
  const std::filesystem::path database = app_.settings().database_path;
  // With the limit off no window would be spent, and the count of commits below would prove
  // nothing about it.
  ASSERT_GT(app_.settings().secure_source_limit_per_minute, 0);
  for (const bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "streamed" : "whole");
    const auto before = tessaron::testing::wal_commits(database);
    const auto answer = chat(hello({{"stream", stream}}));
    ASSERT_EQ(answer.status, 200) << answer.body;
    // The total grows by one a call, to 1 after the whole answer and 2 after the streamed one.
    // Waiting for it makes sure the record's commit is included before the commits are counted.
    ASSERT_TRUE(tessaron::testing::eventually([&] {
      return app_.store().admin_audit_events(std::string(kAccount)).total == (stream ? 2 : 1);
    }));
    EXPECT_LE(tessaron::testing::wal_commits(database) - before, 2);
  }
}

// Every call of a source counts in its window, whatever refuses it and on
// either road, and a full window refuses before anything else is looked
// at: a wrong key is then no failed authentication.
TEST(CloudUserSourceWindow, EveryCallCountsAndAFullWindowRefusesFirst) {
  // An app of its own, because the limit has to be set in the environment before the relay starts.
  // The gateway is wired as in CloudUser.
  auto gateway = std::make_shared<GatewayState>();
  auto transport = std::make_shared<tessaron::testing::HostMapTransport>();
  RelayTestApp app(testing::RelayTestAppOptions{
      .env = {{"RELAY_SECURE_SOURCE_LIMIT_PER_MINUTE", "5"}},
      .transport = transport,
      .routes = [gateway](platform::Router& router, RuntimeSlot&) {
        router.post(std::string(kGatewayPath),
                    [gateway](platform::Request& request) { return gateway->serve(request); });
      }});
  transport->map("gateway.test", app.port());
  app.store().create_tenant(kAccount, kToken, "deepseek-v4-flash", 8000, 1000000);
  ensure_development_billing(app.runtime(), kAccount);
  const auto chat = [&](std::string body, std::string token = std::string(kToken)) {
    return app.call("POST", std::string(kChatPath), {json_header(), bearer(token)},
                    std::move(body));
  };
  const std::string hello = R"({"messages":[{"role":"user","content":"hi"}]})";
  // Asks whether the source has at least this many failed authentications on record. failures(1)
  // together with not failures(2) means exactly one.
  const auto failures = [&](std::int64_t at_least) {
    return app.store().rate_limit_exhausted(AUTH_FAILURE_SOURCE_BUCKET, "127.0.0.1", at_least, 60);
  };

  // This call and the four after it fill the window of five: an unknown key, a malformed body, a
  // whole answer, a stream and a call through the gateway. None of them may be left out, or the
  // sixth call would not be refused.
  EXPECT_EQ(chat(hello, "sat_not_a_known_token").status, 401);
  EXPECT_EQ(chat(R"({"messages":"not a list"})").status, 400);
  EXPECT_EQ(chat(hello).status, 200);
  EXPECT_EQ(chat(R"({"messages":[{"role":"user","content":"hi"}],"stream":true})").status, 200);
  store_gateway(app, "secure-deepseek-v4-flash", std::string(kGatewayBaseUrl));
  EXPECT_EQ(chat(hello).status, 200) << "the distributor road";
  EXPECT_TRUE(failures(1));

  // 15 seconds in, 45 of the minute remain and the relay tells 46. Advancing by those 46 puts the
  // clock 61 seconds after the first calls, and the next one is served again.
  app.clock().advance_seconds(15);
  const auto refused = chat(hello, "sat_not_a_known_token");
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(detail_of(refused), std::string(SOURCE_RATE_LIMIT_DETAIL));
  EXPECT_EQ(refused.headers.get("Retry-After").value_or("none"), "46");
  EXPECT_FALSE(failures(2)) << "a refused call's key was not tried";
  app.clock().advance_seconds(46);
  EXPECT_EQ(chat(hello).status, 200);
}

// An operator's gateway in front of this relay's distribution entry, as a
// user configures it.
class CloudUserThroughGateway : public ::testing::Test {
 protected:
  // A call makes a loop: the relay sends it to the operator's gateway, and the gateway passes it
  // on to the distribution entry of the same relay. There it authenticates with the channel key
  // created here, so the channel must exist before the first call.
  CloudUserThroughGateway()
      : transport_(std::make_shared<tessaron::testing::HostMapTransport>()),
        app_(testing::RelayTestAppOptions{
            .transport = transport_, .cloud_gateway_timeout = std::chrono::milliseconds(1000)}) {
    transport_->map("operator-gateway.test", gateway_.port());
    app_.store().create_tenant(kAccount, kToken, "deepseek-v4-flash", 8000, 1000000);
    ensure_development_billing(app_.runtime(), kAccount);
    app_.store().create_channel("chn_operator", "sch_operator_key", std::nullopt, std::nullopt,
                                "op");
    store_gateway(app_, "secure-deepseek-v4-flash", "https://operator-gateway.test/v1");
  }

  platform::HttpAnswer chat(const json& body) {
    return app_.call("POST", "/v1/chat/completions", {json_header(), bearer(std::string(kToken))},
                     body.dump());
  }

  // app_ is declared last and so destroyed first, while the gateway and the transport it calls are
  // still there.
  tessaron::testing::FakeDistributionGateway gateway_;
  std::shared_ptr<tessaron::testing::HostMapTransport> transport_;
  RelayTestApp app_;
};

TEST_F(CloudUserThroughGateway, AnswersCarryTheRelaysOwnTextOpened) {
  gateway_.pass_through(app_.port(), "sch_operator_key");
  const json hello{{"messages", {{{"role", "user"}, {"content", "你好"}}}}};
  const auto whole = chat(hello);
  ASSERT_EQ(whole.status, 200) << whole.body;
  const auto body = json_of(whole);
  EXPECT_TRUE(body["choices"][0]["message"]["content"].get<std::string>().starts_with(
      "[fake:deepseek-v4-flash]"))
      << whole.body;
  EXPECT_EQ(body["secure_relay"]["distribution_response"], "decrypted");
  // One audit event: the distribution entry's, under the operator's channel.
  const auto stored = app_.store().get_audit_event(body["id"].get<std::string>());
  ASSERT_TRUE(stored.has_value());
  EXPECT_FALSE(stored->event.get().at("channel_hash").is_null());

  auto streamed_body = hello;
  streamed_body["stream"] = true;
  const auto streamed = chat(streamed_body);
  ASSERT_EQ(streamed.status, 200) << streamed.body;
  bool done = false;
  const auto events = sse_events(streamed.body, &done);
  EXPECT_TRUE(done);
  ASSERT_GE(events.size(), 2u);
  std::string text;
  // Leaves out the last event, whose delta need not carry any content.
  for (std::size_t i = 0; i + 1 < events.size(); ++i) {
    text += events[i]["choices"][0]["delta"]["content"].get<std::string>();
  }
  EXPECT_TRUE(text.starts_with("[fake:deepseek-v4-flash]")) << text;
  EXPECT_EQ(events.back()["choices"][0]["finish_reason"], "stop");
  // One for the whole and one for the streamed call: both went through the gateway, and neither
  // was answered on the direct road.
  EXPECT_EQ(gateway_.received().size(), 2u);
}

TEST_F(CloudUserThroughGateway, GatewayRefusalsAndSilenceAreAnswered) {
  // The gateway works but holds a key that the distribution entry does not know. That entry's 401
  // and its words must come back through the gateway to the user unchanged.
  gateway_.pass_through(app_.port(), "sch_wrong_key");
  const json hello{{"messages", {{{"role", "user"}, {"content", "你好"}}}}};
  const auto refused = chat(hello);
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(detail_of(refused), "invalid channel credential");
}

// Adds nothing to the fixture; it gives the tests in which the gateway hangs or breaks off a suite
// of their own.
class CloudUserThroughSilentGateway : public CloudUserThroughGateway {};

TEST_F(CloudUserThroughSilentGateway, AHangingGatewayTimesOut) {
  // The gateway takes the request and does not answer, so the call ends through the 1000 ms
  // gateway timeout set by the fixture.
  gateway_.push(FakeUpstream::Reply{.hang = true});
  const auto answer = chat(json{{"messages", {{{"role", "user"}, {"content", "x"}}}}});
  // Lets the held reply finish. Without it the fake would still be waiting on that request when
  // the fixture is taken down.
  gateway_.release();
  EXPECT_EQ(answer.status, 504);
  EXPECT_EQ(detail_of(answer), "distribution request timeout");
}

// A gateway stream that breaks off, or whose line passes the cap, is no
// answer: it ends on its error event, without "[DONE]".
TEST_F(CloudUserThroughSilentGateway, ABrokenGatewayStreamEndsOnItsErrorEvent) {
  const struct Case {
    const char* name;
    FakeUpstream::Reply reply;
    const char* code;
  } cases[] = {
      {"an endless line",
       {.content_type = "text/event-stream", .huge_line_bytes = 2 * 1024 * 1024},
       "upstream_stream_processing_failed"},
      {"a transfer that breaks off",
       {.content_type = "text/event-stream",
        .blocks = std::vector<std::string>{": waiting\n\n", ": still\n\n"},
        .cut_after = 1},
       "upstream_stream_network_error"},
  };
  // Both streams fail before any text, so the expected text is empty in each case and the error
  // event is all that the caller can read.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gateway_.push(c.reply);
    const auto answer =
        chat(json{{"messages", {{{"role", "user"}, {"content", "x"}}}}, {"stream", true}});
    ASSERT_EQ(answer.status, 200) << answer.body;
    const auto read = read_stream(answer.body);
    EXPECT_EQ(read.text, "");
    expect_failed_stream(read, c.code);
  }
}

// The real transport and a resolver naming blocked addresses for the
// gateway's public-looking name: refused before anything is sent.
TEST(CloudUserAddressPolicy, AGatewayNameResolvingToABlockedAddressIsRefused) {
  // Listens on the port the gateway's URL names, so a request that got past the check on a
  // loopback address would be recorded here.
  FakeUpstream listener;
  for (const auto& addresses :
       std::vector<std::vector<std::string>>{{"127.0.0.1"},
                                             {"10.0.0.5"},
                                             {"169.254.169.254"},
                                             {"::1"},
                                             {"93.184.216.34", "127.0.0.1"}}) {
    SCOPED_TRACE(addresses.back());
    // The resolver is fixed when the app is built, so each set of addresses gets an app of its
    // own. The last set pairs an allowed address with a loopback one: a single blocked address is
    // enough to refuse the name.
    RelayTestApp app(testing::RelayTestAppOptions{
        .transport = std::make_shared<platform::CurlTransport>(),
        .resolve = [addresses](const std::string&) { return addresses; }});
    app.store().create_tenant(kAccount, kToken, "deepseek-v4-flash", 8000, 1000000);
    store_gateway(app, "secure-deepseek-v4-flash",
                  "https://gateway.test:" + std::to_string(listener.port()) + "/v1");
    const auto answer =
        app.call("POST", std::string(kChatPath), {json_header(), bearer(std::string(kToken))},
                 json{{"messages", {{{"role", "user"}, {"content", "x"}}}}}.dump());
    EXPECT_EQ(answer.status, 400) << answer.body;
    EXPECT_EQ(detail_of(answer), "upstream host is not allowed");
  }
  EXPECT_TRUE(listener.received().empty());
}

// A streamed chat call to the relay on `port`, made as a client would.
platform::HttpCall streamed_call(std::uint16_t port) {
  // Used by the tests that read a stream piece by piece or leave it half-way, for which the app's
  // own call(), returning a finished answer, does not do.
  platform::HttpCall call;
  call.method = "POST";
  call.url = "http://127.0.0.1:" + std::to_string(port) + std::string(kChatPath);
  call.headers = {json_header(), bearer(std::string(kToken))};
  call.body = json{{"messages", {{{"role", "user"}, {"content", "x"}}}}, {"stream", true}}.dump();
  // The test's client speaks plain HTTP to the relay on loopback, which has to be allowed
  // explicitly.
  call.protocols = platform::AllowedProtocols::kHttpAndHttps;
  return call;
}

// A real upstream on loopback, for answers the built-in fake cannot give.
class CloudUserRealUpstream : public ::testing::Test {
 protected:
  // upstream_ is declared before app_, so its address is already known when with_upstream writes
  // it into the app's environment. `env` lets a derived fixture add settings of its own.
  explicit CloudUserRealUpstream(std::map<std::string, std::optional<std::string>> env = {})
      : app_(testing::RelayTestAppOptions{
            .env = with_upstream(std::move(env), upstream_),
            .transport = std::make_shared<platform::CurlTransport>()}) {
    app_.store().create_tenant(kAccount, kToken, "deepseek-v4-flash", 8000, 1000000);
    // These calls are billed, so the model needs a price and the account needs credit before the
    // first one.
    testing::price_model(app_, "deepseek-v4-flash");
    app_.store().grant_credit(kAccount, 10000000, "CNY", "cloud-test-grant", "test grant");
  }

  platform::HttpAnswer chat(const json& body) {
    return app_.call("POST", std::string(kChatPath), {json_header(), bearer(std::string(kToken))},
                     body.dump());
  }

  static std::map<std::string, std::optional<std::string>> with_upstream(
      std::map<std::string, std::optional<std::string>> env, const FakeUpstream& upstream) {
    // Written after the caller's entries, so these three settings win over the same names passed
    // in.
    env["RELAY_FAKE_UPSTREAM"] = "false";
    env["RELAY_UPSTREAM_BASE_URL"] = upstream.base_url();
    env["RELAY_UPSTREAM_API_KEY"] = "sk-relay-upstream";
    return env;
  }

  FakeUpstream upstream_;
  RelayTestApp app_;
};

// The same, for more calls in a minute than an account is given.
class CloudUserRealUpstreamManyCalls : public CloudUserRealUpstream {
 protected:
  // The wait test sends 13 cases for two statuses, whole and streamed, which makes 52 calls within
  // one minute of the test clock.
  CloudUserRealUpstreamManyCalls()
      : CloudUserRealUpstream({{"RELAY_ACCOUNT_CHAT_LIMIT_PER_MINUTE", "1000"}}) {}
};

// The counts shown are the ones billed: the upstream's, never the length of
// the answer.
TEST_F(CloudUserRealUpstream, UsageIsWhatTheCallWasBilled) {
  // The counts have no relation to the length of this text, so an estimate made from the answer
  // would not give 12, 36 and 48.
  upstream_.push(
      FakeUpstream::Reply{.body = FakeUpstream::completion_body(
                              "abcd\xC3\xA9 and seventy-two characters or so",
                              R"({"prompt_tokens":12,"completion_tokens":36,"total_tokens":48})")});
  const auto answer = chat(json{{"messages", {{{"role", "user"}, {"content", "x"}}}}});
  ASSERT_EQ(answer.status, 200) << answer.body;
  const auto body = json_of(answer);
  EXPECT_EQ(body["usage"],
            json({{"prompt_tokens", 12}, {"completion_tokens", 36}, {"total_tokens", 48}}));
  const auto stored = app_.store().get_audit_event(body["id"].get<std::string>());
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->event.get()["token_usage_total"], 48);
}

TEST_F(CloudUserRealUpstream, StreamSkipsEmptyPiecesAndEndsAFailureWithItsEvent) {
  upstream_.push(FakeUpstream::Reply{
      .content_type = "text/event-stream",
      .blocks = std::vector<std::string>{FakeUpstream::sse_delta("he"), FakeUpstream::sse_delta(""),
                                         FakeUpstream::sse_delta("llo"),
                                         std::string(FakeUpstream::kSseDone)}});
  const json streamed{{"messages", {{{"role", "user"}, {"content", "x"}}}}, {"stream", true}};
  const auto whole = chat(streamed);
  ASSERT_EQ(whole.status, 200) << whole.body;
  bool done = false;
  auto events = sse_events(whole.body, &done);
  EXPECT_TRUE(done);
  // Four blocks became three events: the empty piece was dropped, and the stop event stands in the
  // place of the provider's "[DONE]".
  ASSERT_EQ(events.size(), 3u);
  // The first event that carries text names the role; the skipped empty
  // piece does not take it away.
  EXPECT_EQ(events[0]["choices"][0]["delta"], json({{"role", "assistant"}, {"content", "he"}}));
  EXPECT_EQ(events[1]["choices"][0]["delta"], json({{"content", "llo"}}));
  EXPECT_EQ(events[2]["choices"][0]["delta"], json::object());
  EXPECT_EQ(events[2]["secure_relay"]["distribution_response"], "direct_gateway");

  // With no text at all, the stop event is the first and names it.
  upstream_.push(
      FakeUpstream::Reply{.content_type = "text/event-stream",
                          .blocks = std::vector<std::string>{FakeUpstream::sse_delta(""),
                                                             std::string(FakeUpstream::kSseDone)}});
  const auto silent = chat(streamed);
  ASSERT_EQ(silent.status, 200) << silent.body;
  events = sse_events(silent.body, &done);
  EXPECT_TRUE(done);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["choices"][0]["delta"], json({{"role", "assistant"}}));
  EXPECT_EQ(events[0]["choices"][0]["finish_reason"], "stop");

  // The transfer is cut after the first block, so "llo" is never delivered and the caller is left
  // with "he" and the error event.
  upstream_.push(FakeUpstream::Reply{
      .content_type = "text/event-stream",
      .blocks =
          std::vector<std::string>{FakeUpstream::sse_delta("he"), FakeUpstream::sse_delta("llo")},
      .cut_after = 1});
  const auto failed = chat(streamed);  // ends normally: a cut would throw here
  ASSERT_EQ(failed.status, 200) << failed.body;
  events = sse_events(failed.body, &done);
  EXPECT_FALSE(done) << "a failed stream never ends as a finished one";
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["choices"][0]["delta"]["content"], "he");
  const auto& error = events[1];
  EXPECT_EQ(error["error"]["type"], "upstream_stream_error");
  EXPECT_TRUE(error["error"]["code"].is_string());
  EXPECT_EQ(error["secure_relay"]["failure_stage"], "upstream_stream");
  EXPECT_EQ(error["secure_relay"]["cloud_user_entry"], true);
  const auto request_id = error["secure_relay"]["request_id"].get<std::string>();
  const auto stored = app_.store().get_audit_event(request_id);
  ASSERT_TRUE(stored.has_value());
  // A failed stream leaves a record too, and its error event gives the caller the id and the hash
  // to find it by.
  EXPECT_EQ(stored->event_hash, error["secure_relay"]["audit_event_hash"]);
}

// An upstream stream is an answer only once its provider ended it: "[DONE]"
// or a finish reason. One that stops before, however its connection ends,
// or that sends an error event, is a failed call and is not billed; its
// caller gets the text already sent, then one error event in OpenAI's form
// and no "[DONE]", so every client raises. Both paths of the entry alike.
TEST_F(CloudUserRealUpstream, AStreamIsAnAnswerOnlyOnceItsProviderEndedIt) {
  const std::string he = FakeUpstream::sse_delta("he");
  const std::string llo = FakeUpstream::sse_delta("llo");
  const std::string finish = FakeUpstream::sse_finish();
  const std::string done(FakeUpstream::kSseDone);
  struct Case {
    std::string name;
    std::vector<std::string> blocks;
    std::optional<std::size_t> cut_after;  // the transfer breaks off there
    std::string text;                      // what reaches the caller
    std::optional<std::string> failure;    // the record's code; none: an answer
  };
  // The fourth and the sixth case differ only in the finish reason: cut after three blocks the
  // provider had already ended its answer, cut after two it had not. The same broken connection is
  // thus an answer in one and a failure in the other.
  const Case cases[] = {
      {"text, a finish reason and [DONE]", {he, llo, finish, done}, std::nullopt, "hello", {}},
      {"[DONE] alone ends it", {he, llo, done}, std::nullopt, "hello", {}},
      {"a finish reason alone ends it", {he, llo, finish}, std::nullopt, "hello", {}},
      {"a finish reason, then the connection breaks off", {he, llo, finish, done}, 3, "hello", {}},
      {"the body ends mid-text", {he, llo}, std::nullopt, "hello", "upstream_stream_network_error"},
      {"the connection breaks off mid-text",
       {he, llo, done},
       2,
       "hello",
       "upstream_stream_network_error"},
      {"an error event mid-stream",
       {he, FakeUpstream::sse_error("server_error"), llo, done},
       std::nullopt,
       "he",
       "upstream_stream_processing_failed"},
      {"the body ends before any text",
       {FakeUpstream::sse_delta("")},
       std::nullopt,
       "",
       "upstream_stream_network_error"},
  };
  const auto row = [&](const std::string& sql, const std::string& request_id) {
    return app_.store().connect()->query_one(sql, {request_id});
  };
  // Eight cases on each of two paths. The upstream's reply is queued just before each call, so
  // every call meets the stream meant for it.
  for (const auto& path : {std::string("/v1/chat/completions"), std::string(kChatPath)}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(path + ": " + c.name);
      upstream_.push(FakeUpstream::Reply{
          .content_type = "text/event-stream", .blocks = c.blocks, .cut_after = c.cut_after});
      const auto answer = app_.call(
          "POST", path, {json_header(), bearer(std::string(kToken))},
          json{{"messages", {{{"role", "user"}, {"content", "x"}}}}, {"stream", true}}.dump());
      ASSERT_EQ(answer.status, 200) << answer.body;
      EXPECT_EQ(answer.body.find("own words"), std::string::npos) << answer.body;
      const auto read = read_stream(answer.body);
      EXPECT_EQ(read.text, c.text);
      const auto request_id = std::string(answer.headers.get("x-request-id").value_or(""));
      const auto stored = app_.store().get_audit_event(request_id);
      ASSERT_TRUE(stored.has_value()) << request_id;
      const auto& event = stored->event.get();
      // The hold and the ledger show the billing from both sides. An answer settles the hold and
      // leaves a ledger row; a failure releases the hold with its reason and must leave no row,
      // even when text had already been sent.
      const auto hold =
          row("SELECT status, release_reason FROM credit_preauthorizations WHERE request_id = ?1",
              request_id);
      ASSERT_TRUE(hold.has_value());
      const auto debit =
          row("SELECT 1 AS one FROM credit_ledger WHERE request_id = ?1", request_id);
      if (!c.failure) {
        EXPECT_TRUE(read.done);
        EXPECT_EQ(read.finish, "stop");
        EXPECT_EQ(event.at("response_stage"), "completed_encrypted_response");
        EXPECT_FALSE(event.contains("failure_code"));
        EXPECT_EQ(hold->text("status"), "settled");
        EXPECT_TRUE(debit.has_value());
        continue;
      }
      expect_failed_stream(read, *c.failure);
      // The caller reads the same message that was recorded, so what a user reports can be matched
      // with the audit event.
      EXPECT_EQ(read.last["error"]["message"], event.at("failure_message"));
      EXPECT_EQ(event.at("audit_outcome"), "failed");
      EXPECT_EQ(event.at("failure_code"), *c.failure);
      EXPECT_EQ(event.at("failure_stage"), "upstream_stream");
      EXPECT_EQ(hold->text("status"), "released");
      EXPECT_EQ(hold->text("release_reason"), "request_failed");
      EXPECT_FALSE(debit.has_value());
    }
  }
}

// Every 429 and 503 of the relay tells its client a whole number of seconds
// within 1 to 3600, whatever the provider sent: a date is counted from the
// relay's clock (at Thu, 01 Jan 2026 00:00:00 GMT), a wait past the bound
// is held at it, and one that does not read is the least. Whole and
// streamed alike.
TEST_F(CloudUserRealUpstreamManyCalls, AProvidersWaitIsToldAsBoundedWholeSeconds) {
  const struct Case {
    const char* name;
    std::optional<std::string> sent;
    const char* told;
  } cases[] = {
      {"no wait", std::nullopt, "1"},
      {"seconds", "17", "17"},
      {"zero", "0", "1"},
      {"a negative number", "-5", "1"},
      {"not a number", "abc", "1"},
      {"a fraction", "3.5", "1"},
      {"two waits merged", "30, 40", "1"},
      {"a wait past the bound", "99999999999", "3600"},
      {"a date two minutes on", "Thu, 01 Jan 2026 00:02:00 GMT", "120"},
      {"a date in the RFC 850 form", "Thursday, 01-Jan-26 00:01:30 GMT", "90"},
      {"a date in the asctime form", "Thu Jan  1 00:01:00 2026", "60"},
      {"a date already past", "Wed, 31 Dec 2025 23:59:00 GMT", "1"},
      {"a date a year on", "Fri, 01 Jan 2027 00:00:00 GMT", "3600"},
  };
  for (const int status : {429, 503}) {
    for (const bool stream : {false, true}) {
      for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << status << (stream ? " streamed, " : " whole, ") << c.name);
        std::vector<platform::Header> headers;
        if (c.sent) headers.push_back({"Retry-After", *c.sent});
        // The same provider error each time, with only the Retry-After header changing, so the
        // told wait depends on that header alone. "30, 40" is no single number and falls to 1,
        // while the date a year on lies far past the bound and is held at 3600.
        upstream_.push(FakeUpstream::Reply{.status = status,
                                           .body = R"({"error":{"code":"rate_limit_exceeded"}})",
                                           .headers = headers});
        const auto answer =
            chat(json{{"messages", {{{"role", "user"}, {"content", "x"}}}}, {"stream", stream}});
        EXPECT_EQ(answer.status, status) << answer.body;
        EXPECT_EQ(answer.headers.get("Retry-After").value_or("none"), c.told);
      }
    }
  }
}

TEST_F(CloudUserRealUpstream, ACallerLeavingTheStreamLeavesAFailedAudit) {
  // Forty pieces 50 ms apart keep the upstream sending for about two seconds, so the stream is
  // still running when the client leaves after the first one.
  std::vector<std::string> blocks;
  for (int i = 0; i < 40; ++i) blocks.push_back(FakeUpstream::sse_delta("piece "));
  upstream_.push(FakeUpstream::Reply{.content_type = "text/event-stream",
                                     .blocks = blocks,
                                     .block_delay = std::chrono::milliseconds(50)});
  platform::CurlTransport client;
  auto stream = client.open(streamed_call(app_.port()));
  ASSERT_EQ(stream->status(), 200);
  const auto first = stream->next_line(1 << 20);
  ASSERT_TRUE(first.has_value());
  // Cuts off "data: ", six characters, to get at the JSON. The id is taken now because it is the
  // only way to find the record once the stream is closed.
  const auto request_id = json::parse(first->substr(6))["id"].get<std::string>();
  stream->close();
  stream.reset();

  // The relay notices at its next write; wait for that, not for a window.
  std::optional<store::AuditEventRow> stored;
  // Up to 200 tries 25 ms apart, five seconds in all. The loop ends as soon as the record is
  // there.
  for (int i = 0; i < 200 && !stored; ++i) {
    stored = app_.store().get_audit_event(request_id);
    if (!stored) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->event.get().at("audit_outcome"), "failed");
}

// An upstream's counts outside what the call could produce are held at its
// bounds (its token limit, the prompt bound its hold covers), counted and
// billed there, and the record says so; counts in range are taken as given.
TEST_F(CloudUserRealUpstream, UsageOutsideWhatTheCallCouldProduceIsHeldAtItsBounds) {
  // One message "x": a prompt bound of 1 + 64 + 1024.
  struct Case {
    std::string name;
    std::string usage;
    // What must be shown, recorded and billed after bounding. With a limit of 64 the second case
    // gives 12 + 64 = 76, and with the prompt held at 1089 the third gives 1089 + 10 = 1099. The
    // total is added up anew and not taken from the upstream.
    std::int64_t prompt, completion, total;
    bool out_of_range;
  } cases[] = {
      {"in range", R"({"prompt_tokens":12,"completion_tokens":36,"total_tokens":48})", 12, 36, 48,
       false},
      {"completion past the token limit",
       R"({"prompt_tokens":12,"completion_tokens":1000000000000000,"total_tokens":1000000000000012})",
       12, 64, 76, true},
      {"prompt past its bound",
       R"({"prompt_tokens":5000,"completion_tokens":10,"total_tokens":5010})", 1089, 10, 1099,
       true},
      // Not taken as given, as a missing count is not: the relay's estimate
      // of "x" and "ok" stands instead.
      {"negative counts", R"({"prompt_tokens":-5,"completion_tokens":-7,"total_tokens":-12})", 1, 1,
       2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    upstream_.push(FakeUpstream::Reply{.body = FakeUpstream::completion_body("ok", c.usage)});
    // The max_tokens of 64 sent here is the completion bound that the cases count on.
    const auto answer =
        chat(json{{"messages", {{{"role", "user"}, {"content", "x"}}}}, {"max_tokens", 64}});
    ASSERT_EQ(answer.status, 200) << answer.body;
    const auto body = json_of(answer);
    EXPECT_EQ(body["usage"], json({{"prompt_tokens", c.prompt},
                                   {"completion_tokens", c.completion},
                                   {"total_tokens", c.total}}));
    const auto request_id = body["id"].get<std::string>();
    const auto stored = app_.store().get_audit_event(request_id);
    ASSERT_TRUE(stored.has_value());
    const auto& event = stored->event.get();
    EXPECT_EQ(event["token_usage_total"], c.total);
    // The member is present only when a count was corrected, so its absence is checked for the
    // case in range.
    EXPECT_EQ(event.contains("upstream_usage_out_of_range"), c.out_of_range);
    // The ledger is read as well, because the answer and the record could agree with each other
    // and still differ from what was charged.
    const auto debit = app_.store().connect()->query_one(
        "SELECT input_tokens, output_tokens FROM credit_ledger WHERE request_id = ?1",
        {request_id});
    ASSERT_TRUE(debit.has_value());
    EXPECT_EQ(debit->integer("input_tokens"), c.prompt);
    EXPECT_EQ(debit->integer("output_tokens"), c.completion);
  }
}

// A caller that leaves once answer text has reached it pays for the text it
// got, its record names its leaving (not the upstream), and its hold is
// settled at that amount; one that leaves before any text pays nothing.
TEST_F(CloudUserRealUpstream, ACallerLeavingAfterTextPaysForWhatItGot) {
  const auto row = [&](const std::string& sql, const std::string& request_id) {
    return app_.store().connect()->query_one(sql, {request_id});
  };
  // Waits for the record, which is written some time after the client has gone. It uses EXPECT
  // because an ASSERT cannot be used in a function that returns a value; the callers check the
  // result where they need it.
  const auto recorded = [&](const std::string& request_id) {
    std::optional<store::AuditEventRow> stored;
    EXPECT_TRUE(tessaron::testing::eventually(
        [&] { return (stored = app_.store().get_audit_event(request_id)).has_value(); }));
    return stored;
  };

  std::vector<std::string> blocks;
  for (int i = 0; i < 40; ++i) blocks.push_back(FakeUpstream::sse_delta("piece "));
  upstream_.push(FakeUpstream::Reply{.content_type = "text/event-stream",
                                     .blocks = blocks,
                                     .block_delay = std::chrono::milliseconds(20)});
  platform::CurlTransport client;
  auto stream = client.open(streamed_call(app_.port()));
  ASSERT_EQ(stream->status(), 200);
  std::string request_id;
  // Leaves after 30 of the 40 pieces. Lines that are not data, such as the blank ones between
  // events, do not count.
  for (int events = 0; events < 30;) {
    const auto line = stream->next_line(1 << 20);
    ASSERT_TRUE(line.has_value());
    if (!line->starts_with("data: ")) continue;
    request_id = json::parse(line->substr(6))["id"].get<std::string>();
    ++events;
  }
  stream->close();
  stream.reset();
  const auto left = recorded(request_id);
  ASSERT_TRUE(left.has_value());
  const auto& event = left->event.get();
  EXPECT_EQ(event.at("audit_outcome"), "failed");
  EXPECT_EQ(event.at("failure_code"), "client_disconnected");
  EXPECT_EQ(event.at("failure_stage"), "client_stream");
  EXPECT_EQ(event.at("response_stage"), "failed_during_encrypted_stream");
  // What went out, not what the upstream went on to send: "piece " is six
  // code points, estimated at one token for two.
  const std::int64_t delivered = event.at("response_chunk_count").get<std::int64_t>();
  // The relay may write a few more pieces before it notices that the client has gone, so the exact
  // number is not fixed. It must stay below 40, or the stream would have run to its end.
  EXPECT_GE(delivered, 30);
  EXPECT_LT(delivered, 40);
  // Three tokens a piece, so 30 delivered pieces are billed as 90.
  EXPECT_EQ(event.at("token_usage_completion"), delivered * 3);
  // The upstream was left before it named any counts, so the relay's own estimate of the prompt
  // stands in the record.
  EXPECT_EQ(event.at("token_usage_prompt"), event.at("request_estimated_prompt_tokens"));
  EXPECT_EQ(event.at("token_usage_total"),
            delivered * 3 + event.at("token_usage_prompt").get<int>());
  const auto hold =
      row("SELECT status, actual_micros FROM credit_preauthorizations WHERE request_id = ?1",
          request_id);
  ASSERT_TRUE(hold.has_value());
  EXPECT_EQ(hold->text("status"), "settled");
  // The ledger keeps a charge as a negative change; the sign is turned here so that it can be
  // compared with the amount at which the hold was settled.
  const auto debit =
      row("SELECT -delta_available_micros AS charged, output_tokens FROM credit_ledger "
          "WHERE request_id = ?1",
          request_id);
  ASSERT_TRUE(debit.has_value());
  EXPECT_GT(debit->integer("charged"), 0);
  EXPECT_EQ(debit->integer("charged"), hold->integer("actual_micros"));
  EXPECT_EQ(debit->integer("output_tokens"), delivered * 3);

  // Before any text: the head has gone out, nothing else.
  upstream_.push(
      FakeUpstream::Reply{.content_type = "text/event-stream",
                          .blocks = std::vector<std::string>{FakeUpstream::sse_delta(""),
                                                             FakeUpstream::sse_delta("never sent")},
                          .hold_after = 1});
  const auto before = app_.store().admin_audit_events(kAccount).total;
  {
    const auto call = streamed_call(app_.port());
    // A raw socket, because the test has to stop right after the response head and then reset the
    // connection.
    tessaron::testing::RawSocket socket(app_.port());
    socket.send_all("POST " + std::string(kChatPath) +
                    " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                    "Authorization: Bearer " +
                    std::string(kToken) + "\r\nContent-Length: " +
                    std::to_string(call.body.size()) + "\r\n\r\n" + call.body);
    std::string have;
    // Returns once the head has arrived, which proves that the stream had begun. The upstream sent
    // one empty piece and then holds, so no text follows.
    socket.recv_until("\r\n\r\n", have);
    ASSERT_TRUE(have.starts_with("HTTP/1.1 200")) << have;
    // Gone for good (a reset): a client that only stops sending may still
    // be reading, and the upstream is silent, so no write would tell.
    const linger reset{1, 0};
    ::setsockopt(socket.fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  }
  // This client read no event that names its call, so the test waits for the account's total to
  // rise by one and then takes the newest record.
  ASSERT_TRUE(tessaron::testing::eventually(
      [&] { return app_.store().admin_audit_events(kAccount).total == before + 1; }));
  const auto early =
      app_.store()
          .connect()
          ->query_one("SELECT request_id FROM audit_events ORDER BY rowid DESC LIMIT 1")
          ->text("request_id");
  EXPECT_EQ(recorded(early)->event.get().at("failure_code"), "client_disconnected");
  const auto released = row(
      "SELECT status, release_reason FROM credit_preauthorizations WHERE request_id = ?1", early);
  ASSERT_TRUE(released.has_value());
  EXPECT_EQ(released->text("status"), "released");
  EXPECT_EQ(released->text("release_reason"), "request_failed");
  // No row at all is expected in the ledger, not a row with a zero amount.
  EXPECT_FALSE(row("SELECT 1 AS one FROM credit_ledger WHERE request_id = ?1", early));
}

// Calls checked while others still run count those others' token limits:
// a budget that fits one call at a time serves one at a time, however many
// arrive together, and the served tokens never pass it.
TEST_F(CloudUserRealUpstream, CallsArrivingTogetherNeverPassTheDailyBudget) {
  store::TenantPolicyUpdate policy;
  // With max_tokens at 64, one call fits into 100, but a second one beside it would make 128. That
  // is what forces the calls to go one at a time.
  policy.daily_token_budget = 100;
  app_.store().update_tenant_policy(kAccount, policy);
  constexpr int kCalls = 12;
  // The first call to arrive waits in the upstream; those after it answer
  // at once.
  for (int i = 0; i < 4; ++i) {
    upstream_.push(FakeUpstream::Reply{
        .body = FakeUpstream::completion_body(
            "ok", R"({"prompt_tokens":6,"completion_tokens":10,"total_tokens":16})"),
        .hang = i == 0});
  }
  const json body{{"messages", {{{"role", "user"}, {"content", "x"}}}}, {"max_tokens", 64}};
  std::mutex mu;
  std::vector<platform::HttpAnswer> answers;
  std::vector<std::thread> callers;
  for (int i = 0; i < kCalls; ++i) {
    callers.emplace_back([&] {
      auto answer = chat(body);
      // Taken after the call has returned, so the callers wait for each other only while storing
      // their answers, not while the calls run.
      std::lock_guard lock(mu);
      answers.push_back(std::move(answer));
    });
  }
  // Every call has either been refused or reached the upstream, which holds
  // them all until released.
  EXPECT_TRUE(tessaron::testing::eventually([&] {
    std::lock_guard lock(mu);
    std::size_t refused = 0;
    for (const auto& answer : answers) refused += answer.status != 200 ? 1 : 0;
    return refused + upstream_.received().size() >= static_cast<std::size_t>(kCalls);
  }));
  // Must come after the wait above. Released earlier, the first call could finish, be counted at
  // its real 16 tokens and leave room for a later arrival, and more than one would be served.
  upstream_.release();
  for (auto& caller : callers) caller.join();
  int served = 0;
  for (const auto& answer : answers) {
    if (answer.status == 200) {
      ++served;
      continue;
    }
    EXPECT_EQ(answer.status, 403) << answer.body;
    EXPECT_EQ(detail_of(answer), "daily token budget exceeded");
  }
  EXPECT_EQ(served, 1);
  EXPECT_LE(app_.store().daily_token_usage(kAccount), 100);

  // Once the call is recorded its real count stands in for its limit.
  EXPECT_EQ(chat(body).status, 200);
  EXPECT_EQ(chat(body).status, 200);
  const auto over = chat(body);
  EXPECT_EQ(over.status, 403) << over.body;
  EXPECT_EQ(app_.store().daily_token_usage(kAccount), 48);
}

// A relay whose long-running lane has two threads and whose admission
// bound is two calls, over a real upstream on loopback.
class CloudUserNarrowRelay : public ::testing::Test {
 protected:
  // upstream_ is declared before app_, so narrow() can read its address while app_ is being
  // initialised.
  CloudUserNarrowRelay() : app_(narrow(upstream_)) {
    app_.store().create_tenant(kAccount, kToken, "deepseek-v4-flash", 8000, 1000000);
    testing::price_model(app_, "deepseek-v4-flash");
    app_.store().grant_credit(kAccount, 10000000, "CNY", "cloud-test-grant", "test grant");
  }

  static testing::RelayTestAppOptions narrow(const FakeUpstream& upstream) {
    testing::RelayTestAppOptions options;
    options.env = {{"RELAY_FAKE_UPSTREAM", "false"},
                   {"RELAY_UPSTREAM_BASE_URL", upstream.base_url()},
                   {"RELAY_UPSTREAM_API_KEY", "sk-relay-upstream"},
                   {"RELAY_MAX_CHAT_CALLS_IN_FLIGHT", "2"}};
    options.transport = std::make_shared<platform::CurlTransport>();
    // Set together with the admission bound of two, so that a stream holding on to either would
    // already stop the third one from starting.
    options.server.long_running_threads = 2;
    return options;
  }

  FakeUpstream upstream_;
  RelayTestApp app_;
};

// Streams that wait on their provider hold neither a thread of the lane nor
// a place of the admission bound: many more than either stream at once, and
// each ends whole, with its stop event and its record, once its provider
// goes on.
TEST_F(CloudUserNarrowRelay, StreamsWaitingOnTheirProviderHoldNoThread) {
  // Four times the number of threads and of admitted calls.
  constexpr int kStreams = 8;
  platform::CurlTransport client;
  // Keeps the stream open together with the line already read from it, which has to be put back in
  // front of the rest before parsing.
  struct Open {
    std::unique_ptr<platform::HttpStream> stream;
    std::string first;
  };
  std::vector<Open> open;
  for (int i = 0; i < kStreams; ++i) {
    SCOPED_TRACE(i);
    // The upstream sends "one " and then holds the rest until release(), so all eight streams are
    // waiting at the same time.
    upstream_.push(
        FakeUpstream::Reply{.content_type = "text/event-stream",
                            .blocks = std::vector<std::string>{FakeUpstream::sse_delta("one "),
                                                               FakeUpstream::sse_delta("two"),
                                                               std::string(FakeUpstream::kSseDone)},
                            .hold_after = 1});
    auto stream = client.open(streamed_call(app_.port()));
    ASSERT_EQ(stream->status(), 200);
    // Reading a line from each stream proves that it is really under way while the earlier ones
    // still wait. If waiting streams kept their threads, the third would get stuck here.
    auto first = stream->next_line(1 << 20);
    ASSERT_TRUE(first.has_value());
    open.push_back(Open{std::move(stream), std::move(*first)});
  }
  upstream_.release();
  for (auto& o : open) {
    bool done = false;
    // next_line gives the line without its line break, so one is added to restore the blank line
    // that separates the events.
    const auto events = sse_events(o.first + "\n" + o.stream->read_all(1 << 20), &done);
    EXPECT_TRUE(done);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0]["choices"][0]["delta"]["content"], "one ");
    EXPECT_EQ(events[1]["choices"][0]["delta"]["content"], "two");
    EXPECT_EQ(events[2]["choices"][0]["finish_reason"], "stop");
    const auto stored = app_.store().get_audit_event(events[0]["id"].get<std::string>());
    ASSERT_TRUE(stored.has_value());
    // "audit_outcome" is set on failed records, so its absence marks a call that was completed.
    EXPECT_FALSE(stored->event.get().contains("audit_outcome"));
    EXPECT_EQ(stored->event_hash, events[2]["secure_relay"]["audit_event_hash"]);
  }
}

// An upstream whose transport gives up at open, after a while: the time
// spent before the failure is the latency the failed record must carry.
class FailingOpenTransport final : public platform::HttpTransport {
 public:
  // Also the lower bound for the latency in the failed record, so the test reads it from here.
  static constexpr std::chrono::milliseconds kDelay{30};

  // `raise` must throw. It stays in force for later calls until it is replaced.
  void fail_with(std::function<void()> raise) {
    std::lock_guard lock(mu_);
    raise_ = std::move(raise);
  }
  // Copies the failure under the lock, then sleeps and throws without holding it, so other calls
  // are not held up. It does not return a stream on any path: should `raise` come back, the
  // logic_error reports the mistake in the test.
  std::unique_ptr<platform::HttpStream> open(const platform::HttpCall&) override {
    std::function<void()> raise;
    {
      std::lock_guard lock(mu_);
      raise = raise_;
    }
    std::this_thread::sleep_for(kDelay);
    raise();
    throw std::logic_error("the failing transport was given no failure");
  }

 private:
  std::mutex mu_;
  std::function<void()> raise_;
};

class CloudUserFailingUpstream : public ::testing::Test {
 protected:
  // The base URL only has to satisfy the configuration: the transport fails at open and does not
  // connect to it.
  CloudUserFailingUpstream()
      : transport_(std::make_shared<FailingOpenTransport>()),
        app_(testing::RelayTestAppOptions{
            .env = {{"RELAY_FAKE_UPSTREAM", "false"},
                    {"RELAY_UPSTREAM_BASE_URL", "http://127.0.0.1:9/v1"},
                    {"RELAY_UPSTREAM_API_KEY", "sk-relay-upstream"}},
            .transport = transport_}) {
    app_.store().create_tenant(kAccount, kToken, "deepseek-v4-flash", 8000, 1000000);
    testing::price_model(app_, "deepseek-v4-flash");
    app_.store().grant_credit(kAccount, 10000000, "CNY", "cloud-test-grant", "test grant");
  }

  std::shared_ptr<FailingOpenTransport> transport_;
  RelayTestApp app_;
};

// A stream whose upstream cannot be opened is refused before its head, as
// the sealed stream is: an error the upstream client names keeps its
// status and words, any other gets the failure's own status and safe text,
// and the failed record times the attempt.
TEST_F(CloudUserFailingUpstream, AStreamThatCannotOpenIsRefusedWithItsFailedRecord) {
  using Kind = platform::HttpClientError::Kind;
  const struct Case {
    const char* name;
    std::function<void()> raise;
    int status;
    std::string detail;
    std::string failure_code;
    json failure_status;
  } cases[] = {
      {"a failure outside the client's kinds",
       [] { throw std::runtime_error("socket table exhausted"); }, 502,
       "Upstream processing failed.", "upstream_processing_failed", nullptr},
      {"a connection that could not be made",
       [] { throw platform::HttpClientError(Kind::kConnect, "connection refused"); }, 502,
       "upstream request failed", "upstream_network_error", 502},
      {"a time-out at open", [] { throw platform::HttpClientError(Kind::kTimeout, "timed out"); },
       504, "upstream request timeout", "upstream_timeout", 504},
  };
  // Collects the ids seen so far, so that each case can pick out the record it added.
  std::set<std::string> recorded;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    transport_->fail_with(c.raise);
    const auto answer = app_.call(
        "POST", std::string(kChatPath), {json_header(), bearer(std::string(kToken))},
        json{{"messages", {{{"role", "user"}, {"content", "x"}}}}, {"stream", true}}.dump());
    EXPECT_EQ(answer.status, c.status) << answer.body;
    // Plain JSON although a stream was asked for: the failure came before the head was sent, so it
    // can still be told by the status.
    EXPECT_EQ(answer.headers.get("Content-Type"), "application/json");
    EXPECT_EQ(detail_of(answer), c.detail);
    // The exception's own words must stay inside the relay; the caller reads only the general
    // sentence.
    EXPECT_EQ(answer.body.find("socket table"), std::string::npos);

    // The one record this call left.
    std::optional<std::string> request_id;
    // insert() reports whether the id was new, so the one that no earlier case had seen is this
    // call's record.
    for (const auto& item : app_.store().admin_audit_events(std::string(kAccount)).items) {
      if (recorded.insert(item.request_id).second) request_id = item.request_id;
    }
    ASSERT_TRUE(request_id.has_value());
    const auto stored = app_.store().get_audit_event(*request_id);
    ASSERT_TRUE(stored.has_value());
    const auto& event = stored->event.get();
    EXPECT_EQ(event.at("audit_outcome"), "failed");
    EXPECT_EQ(event.at("failure_code"), c.failure_code);
    EXPECT_EQ(event.at("failure_stage"), "upstream_request");
    // Null for the failure that is not an error of the upstream client, even though the caller got
    // a 502; the other two record the status they were answered with.
    EXPECT_EQ(event.at("failure_status_code"), c.failure_status);
    EXPECT_EQ(event.at("streaming_requested"), true);
    EXPECT_EQ(event.at("response_chunk_count"), 0);
    // The transport sleeps 30 ms before it throws, so a smaller latency would mean the time was
    // taken only after the attempt.
    EXPECT_GE(event.at("latency_ms").get<std::int64_t>(), FailingOpenTransport::kDelay.count());
  }
  // One record for each of the three cases, and none besides.
  EXPECT_EQ(app_.store().admin_audit_events(std::string(kAccount)).total, 3);
}

}  // namespace
}  // namespace tessaron::relay::http
