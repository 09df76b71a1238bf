// The managed chat road against a fake relay that opens the sealed request
// for real: input mapping, both targets, the JSON and streamed answers, the
// failure tables and the stream reader's edge cases.

#include "connector/managed_road.hpp"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "connector/exchange_records.hpp"
#include "connector/tests/chat_fixture.hpp"
#include "platform/openai_errors.hpp"
#include "protocol/chat_wire.hpp"
#include "protocol/encoding.hpp"
#include "protocol/json_text.hpp"
#include "protocol/openai_chat.hpp"
#include "protocol/secure_chat.hpp"
#include "test_support/fake_sealed_relay.hpp"

namespace tessaron::connector {
namespace {

using nlohmann::json;
using tessaron::testing::FakeSealedRelay;
using testing::chat_call;
using testing::run_stream;

// The three values differ so that a check can tell which credential went where: the channel key or
// the portal session travels as the bearer, while the account token may appear in the sealed part
// alone.
constexpr const char* kChannelKey = "sch_channel_key_for_tests_0000000000000000000";
constexpr const char* kSession = "tns_portal_session_for_tests_00000000000000000";
constexpr const char* kAccountToken = "sat_account_token_for_tests_0000000000000000";

// The smallest valid chat body, returned by value so that a test can add or replace fields before
// sending it. The extra braces around the message matter: nlohmann reads a brace list of
// string-keyed pairs as an object, so one more level is needed to make `messages` an array holding
// one object.
json hello_body(bool stream = false) {
  return {{"model", "deepseek-v4-flash"},
          {"messages", {{{"role", "user"}, {"content", "hello"}}}},
          {"stream", stream}};
}

// ---- Pure mapping tables --------------------------------------------------------

TEST(ManagedInput, TruthOfStream) {
  struct Case {
    json value;
    bool expected;
  };
  // Truth goes by emptiness and not by meaning. The string "false" counts as true because it has
  // characters, and an array holding a single 0 counts as true because it has an element, while 0,
  // 0.0, null and the empty containers count as false.
  const Case cases[] = {{true, true},
                        {false, false},
                        {1, true},
                        {0, false},
                        {0.0, false},
                        {"yes", true},
                        {"false", true},
                        {"", false},
                        {nullptr, false},
                        {json::array(), false},
                        {json::object(), false},
                        {json::array({0}), true}};
  for (const auto& c : cases) {
    // The cases carry no names, so the dumped value is what identifies a failing row.
    SCOPED_TRACE(c.value.dump());
    EXPECT_EQ(is_truthy(c.value), c.expected);
  }
}

// One stream event whose delta carries `decoded` as a "secure-chunk-v1:" text.
std::string chunk_line(const json& decoded) {
  // The content is encoded but not encrypted: the compact JSON text becomes base64url behind the
  // prefix. A caller can therefore put in any shape it likes and have it reach the code that
  // parses chunks.
  auto content =
      std::string(protocol::kSecureChunkPrefix) +
      protocol::b64url_encode(protocol::as_byte_view(protocol::compact_json_text(decoded)));
  json event = {{"choices", {{{"delta", {{"content", content}}}}}}};
  // No line end is added here; the caller appends it, since a reader does not see a finished line
  // until one arrives.
  return "data: " + event.dump();
}

// ---- End to end against the fake relay ------------------------------------------

struct ManagedRoad : ::testing::Test {
  // GoogleTest builds a new fixture for each test, so the relay starts fresh there. Within one
  // test it is shared by every app the test builds: its script and the list of opened requests
  // carry over from case to case, which is why tables set the script again and look at the last
  // opened request.
  FakeSealedRelay relay;
  // The app gets a copy of this pointer and the test keeps its own, so hooks such as `before` and
  // `reframe` can be set on the same object before or after the app is built.
  std::shared_ptr<testing::HookedTransport> transport =
      std::make_shared<testing::HookedTransport>();

  ConnectorSettings settings() {
    ConnectorSettings s;
    // The added slash makes the road cope with a gateway base that ends in one, while the
    // distributor base below is passed just as the relay gives it.
    s.gateway_base_url = relay.base_url() + "/";
    s.distributor_base_url = relay.distribution_base_url();
    s.distributor_api_key = kChannelKey;
    s.account_id = "acct_test";
    s.account_access_token = kAccountToken;
    s.timeout_seconds = 5;
    return s;
  }
  // Builds a new app from complete settings, which hold a channel key and no portal session, and
  // lets `edit` change them first. Log and metrics belong to the app and start empty, so a table
  // that builds one app per case can expect exactly one record and an error count of 1.
  ConnectorApp app(std::function<void(ConnectorSettings&)> edit = nullptr) {
    auto s = settings();
    if (edit) edit(s);
    return testing::make_app({.settings = s, .transport = transport});
  }
};

// Follows one unstreamed call through every place it leaves a mark: the payload on the wire, the
// request the relay opened, the answer the tool reads, the exchange record and the metrics. Later
// tests vary single points of this path.
TEST_F(ManagedRoad, SealsForTheChannelAndAnswersPlainJson) {
  // The text is 106 characters long, which the script's default piece size splits into two chunks,
  // as `chunk_count` shows further down. The answer therefore has to be put together again from
  // its pieces, with the multi-byte characters intact.
  relay.set_script({.answer_text = std::string(100, 'x') + " 你好，世界"});
  auto a = app();
  // The input is deliberately mixed. It names no model, so the default applies; its first message
  // has the role developer, which is sealed as user; its second message is a list of parts, one of
  // them without a type, which is joined with a newline into "one\ntwo".
  json body = {
      {"messages",
       {{{"role", "developer"}, {"content", "be brief"}},
        {{"role", "user"},
         {"content", json::array({{{"type", "text"}, {"text", "one"}}, {{"text", "two"}}})}}}},
      {"temperature", 0.5},
      {"max_tokens", 64}};
  auto r = testing::call(*a.router, chat_call(body, {{"X-Tessaron-Client", "codex-cli"},
                                                     {"User-Agent", "WorkBuddy"}}));
  ASSERT_EQ(r.status(), 200) << r.body();

  auto opened = relay.opened();
  // Fatal on purpose: the next line indexes the list, and a missing request would make that access
  // undefined.
  ASSERT_EQ(opened.size(), 1u);
  const auto& o = opened[0];
  EXPECT_FALSE(o.via_portal);
  EXPECT_EQ(o.path, "/v1/chat/completions");
  EXPECT_TRUE(o.signature_valid);
  EXPECT_EQ(o.headers.get("Authorization"), "Bearer " + std::string(kChannelKey));
  EXPECT_EQ(o.headers.get("Accept"), "application/json, text/event-stream");
  EXPECT_EQ(o.headers.get("Content-Type"), "application/json");
  // The payload the gateway saw: fixed key order, the envelope as the only message.
  auto sent = json::parse(o.body);
  // Compared as raw text because parsing into `json` sorts the keys and would hide their order.
  // The 36 characters are 9 for `{"model":`, 26 for the quoted alias and 1 for the comma.
  EXPECT_EQ(o.body.substr(0, 36), R"({"model":"secure-deepseek-v4-flash",)");
  // The tail starts with the quote that closes the envelope text, then fixes the order of the
  // remaining keys. The outer `stream` is false because the tool did not ask for a stream,
  // although the flag inside the seal is true.
  EXPECT_TRUE(o.body.ends_with(R"("}],"max_tokens":64,"temperature":0.5,"stream":false})"))
      << o.body;
  ASSERT_EQ(sent["messages"].size(), 1u);
  EXPECT_EQ(sent["messages"][0]["role"], "user");
  EXPECT_TRUE(sent["messages"][0]["content"].get<std::string>().starts_with("secure-envelope-v1:"));
  EXPECT_EQ(o.body.find("be brief"), std::string::npos) << "the prompt leaves only sealed";
  // The token has to reach the relay, but inside the seal: here it must be missing from the body,
  // and further down it must turn up in the opened plaintext.
  EXPECT_EQ(o.body.find(kAccountToken), std::string::npos);
  // Trace headers describe exactly the bytes sent.
  EXPECT_EQ(o.headers.get("X-Tessaron-Request-Id"), o.request.request_id);
  EXPECT_EQ(o.headers.get("X-Tessaron-OpenAI-Payload-Hash"),
            protocol::sha256_hex(protocol::as_byte_view(o.body)));
  // Rebuilt by hand because the digest covers this exact text: the keys in the order enc, nonce,
  // ciphertext and no spaces. Another order or any added blank would give a different hash. Note
  // the encodings too: the payload hash is hex, the envelope hash is base64url.
  std::string envelope_text = R"({"enc":")" + o.request.envelope.enc + R"(","nonce":")" +
                              o.request.envelope.nonce + R"(","ciphertext":")" +
                              o.request.envelope.ciphertext + R"("})";
  EXPECT_EQ(o.headers.get("X-Tessaron-Envelope-Hash"),
            protocol::sha256_b64url(protocol::as_byte_view(envelope_text)));
  // What the relay opened.
  EXPECT_EQ(o.request.tenant_id, "acct_test");
  EXPECT_EQ(o.request.model_alias, "deepseek-v4-flash");
  EXPECT_EQ(o.request.max_tokens, 64);
  // The field exists both outside and inside the seal. The outer one has to stay empty, since
  // anything put there could be read without opening the envelope.
  EXPECT_EQ(o.request.vendor_token, "");
  EXPECT_EQ(o.plain.vendor_token, kAccountToken);
  EXPECT_TRUE(o.plain.stream) << "the sealed flag is always true";
  EXPECT_EQ(o.plain.temperature, 0.5);
  EXPECT_EQ(o.plain.client_tool, "Codex") << "X-Tessaron-Client wins over User-Agent";
  ASSERT_EQ(o.plain.messages.size(), 2u);
  EXPECT_EQ(o.plain.messages[0].role, "user");
  EXPECT_EQ(o.plain.messages[0].content, "be brief");
  EXPECT_EQ(o.plain.messages[1].content, "one\ntwo");

  // The tool's answer.
  auto answer = testing::body_json(r);
  // The raw text shows that `id` comes first, which the parsed answer cannot. The opening
  // `{"id":"` is 7 characters long, hence 7 plus the length of the id. The value has to be the
  // sealed request's own id, so the tool's answer and the relay's request can be matched.
  EXPECT_EQ(r.body().substr(0, 7 + o.request.request_id.size()),
            R"({"id":")" + o.request.request_id);
  EXPECT_EQ(answer["object"], "chat.completion");
  EXPECT_EQ(answer["model"], "secure-deepseek-v4-flash");
  EXPECT_EQ(answer["created"], testing::kTestNow);
  EXPECT_EQ(answer["choices"][0]["message"]["content"], std::string(100, 'x') + " 你好，世界");
  EXPECT_EQ(answer["choices"][0]["finish_reason"], "stop");
  EXPECT_FALSE(answer.contains("usage")) << "a relay's bare total of 0 counted nothing";
  EXPECT_EQ(answer["secure_relay"]["format"], "keelwire-relay-openai-response-v1");

  // One log entry, replaced in place.
  auto log = testing::exchange_log(a);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["status"], "decrypted");
  EXPECT_EQ(log[0]["client_tool"], "Codex");
  EXPECT_EQ(log[0]["distribution_status_code"], 200);
  EXPECT_EQ(log[0]["response"]["format"], "secure-response-v1");
  EXPECT_EQ(log[0]["response"]["chunk_count"], 2);
  EXPECT_TRUE(log[0]["response"]["decrypted_locally"]);
  EXPECT_EQ(log[0]["distribution_trace"]["openai_payload_hash_header"],
            o.headers.get("X-Tessaron-OpenAI-Payload-Hash"));
  // The outcome's digests are those of what was sent, though taken once
  // for both of the call's records.
  EXPECT_EQ(log[0]["distribution_trace"]["request_envelope_hash_header"],
            o.headers.get("X-Tessaron-Envelope-Hash"));
  EXPECT_EQ(log[0]["outbound"]["openai_payload_hash"],
            o.headers.get("X-Tessaron-OpenAI-Payload-Hash"));
  EXPECT_EQ(log[0]["outbound"]["request_envelope_hash"], o.headers.get("X-Tessaron-Envelope-Hash"));
  // Taken over the decoded ciphertext bytes and not over their base64url text, unlike the envelope
  // hash above, which covers the JSON text.
  EXPECT_EQ(log[0]["outbound"]["request_ciphertext_hash"],
            protocol::sha256_b64url(protocol::b64url_decode(o.request.envelope.ciphertext)));
  EXPECT_EQ(log[0]["distribution_response_headers"]["content-type"], "application/json");
  EXPECT_EQ(log[0].dump().find("be brief"), std::string::npos);
  auto m = testing::metrics(a);
  EXPECT_EQ(m["total_requests"], 1);
  EXPECT_EQ(m["user_requests"], 1);
  EXPECT_EQ(m["encrypted_outbound_count"], 1);
  EXPECT_EQ(m["decrypted_inbound_count"], 1);
  EXPECT_EQ(m["last_status"], "decrypted");
  EXPECT_EQ(a.runtime->exchanges().client_tool_count(), 0u);
}

TEST_F(ManagedRoad, CallsKeepOneConnectionToTheRelay) {
  // The runtime's own transport, as the program builds it.
  auto a = testing::make_app({.settings = settings()});
  for (int i = 0; i < 3; ++i) {
    auto r = testing::call(*a.router,
                           chat_call({{"messages", {{{"role", "user"}, {"content", "hi"}}}}}));
    ASSERT_EQ(r.status(), 200) << r.body();
  }
  // Each call fetches the public key, then posts the payload.
  const auto received = relay.relay().received();
  // Three calls with two requests each make six. The check also guards the next one, because a
  // single connection would prove nothing if fewer requests had arrived.
  ASSERT_EQ(received.size(), 6u);
  std::set<std::uint16_t> connections;
  // The peer port stands for the connection: requests sent over one kept connection share the
  // client's port. A set therefore collapses them to one entry when the connection is reused and
  // grows when a new one is opened.
  for (const auto& request : received) connections.insert(request.peer_port);
  EXPECT_EQ(connections.size(), 1u);
}

// The relay's key is fetched for every call and loaded again only when its
// text changes: a call after the relay changed its key is sealed to the new
// one, a key that stops being usable is refused as before, and a usable one
// after it serves again.
TEST_F(ManagedRoad, EachCallIsSealedToTheKeyTheRelayNamesNow) {
  // A single app serves all the steps, so a key it kept from an earlier step is still there when
  // the relay's answer changes. A new app per step could not show a stale key.
  auto a = app();
  const json hello = {{"messages", {{{"role", "user"}, {"content", "hi"}}}}};
  struct Step {
    const char* what;
    std::function<void()> before;
    int status;
  };
  // The steps depend on their order, since each one starts from what the previous ones left in the
  // app and in the relay. A null `before` leaves the relay as it is, which is how the second step
  // repeats the first key.
  const Step steps[] = {
      {"the first key", nullptr, 200},
      {"the same key again", nullptr, 200},
      {"a new key", [&] { relay.rotate_key(); }, 200},
      {"a key that is not one",
       [&] {
         // This answer stays in place for later fetches too, so the step after it has to set the
         // relay's real key again before calls can succeed.
         relay.relay().set_answer("GET", "/v1/public-key", {200, R"({"public_key":"abc"})"});
       },
       502},
      {"the new key once more", [&] { relay.relay().set_public_key(relay.public_key()); }, 200},
      {"another new key", [&] { relay.rotate_key(); }, 200},
  };
  // Counts the calls that should have reached the relay so far. Over the six steps it runs 1, 2,
  // 3, 3, 4, 5: the unusable key leaves it unchanged because that call must fail before anything
  // is sent.
  std::size_t sealed = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    if (step.before) step.before();
    auto r = testing::call(*a.router, chat_call(hello));
    EXPECT_EQ(r.status(), step.status) << r.body();
    if (step.status == 200) ++sealed;
    EXPECT_EQ(relay.opened().size(), sealed);
  }
  // A call sealed to the wrong key must not hide behind the status checks, so the relay may not
  // have turned any request away during the steps.
  EXPECT_EQ(relay.refused(), 0u);
}

TEST_F(ManagedRoad, ModelMapping) {
  struct Case {
    const char* name;
    // No value leaves the field out of the body altogether, while an empty string sends
    // `"model":""`. Both have to end at the default, but they are different inputs.
    std::optional<json> model;
    std::string outer;
  };
  const Case cases[] = {
      {"no model: the default", std::nullopt, "secure-deepseek-v4-flash"},
      {"an empty model: the default", json(""), "secure-deepseek-v4-flash"},
      {"bare catalogue alias", json("deepseek-v4-flash"), "secure-deepseek-v4-flash"},
      {"already the outer alias", json("secure-deepseek-v4-flash"), "secure-deepseek-v4-flash"},
      {"another model", json("qwen-max"), "secure-qwen-max"},
  };
  auto a = app();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json body = {{"messages", {{{"role", "user"}, {"content", "hi"}}}}};
    if (c.model) body["model"] = *c.model;
    auto r = testing::call(*a.router, chat_call(body));
    ASSERT_EQ(r.status(), 200) << r.body();
    EXPECT_EQ(testing::body_json(r)["model"], c.outer);
    // The relay keeps the requests of earlier cases, so the current one is the last.
    auto o = relay.opened().back();
    EXPECT_EQ(json::parse(o.body)["model"], c.outer);
    // Drops the seven characters of "secure-". The sealed request carries the bare alias while the
    // payload and the answer carry the prefixed one: "secure-qwen-max" outside is "qwen-max"
    // inside.
    EXPECT_EQ(o.request.model_alias, c.outer.substr(7));
  }
}

TEST_F(ManagedRoad, TargetChoice) {
  struct Case {
    const char* name;
    bool channel_key;
    bool session;
    bool via_portal;
    std::string bearer;
  };
  const Case cases[] = {
      {"channel key only", true, false, false, kChannelKey},
      {"portal session only", false, true, true, kSession},
      {"both: the channel wins", true, true, false, kChannelKey},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The base settings have the channel key and no session, so the edit takes the first away or
    // adds the second. In the case with both, nothing but the order of preference decides the
    // target.
    auto a = app([&](ConnectorSettings& s) {
      if (!c.channel_key) s.distributor_api_key.reset();
      if (c.session) s.portal_session_token = kSession;
    });
    auto r = testing::call(*a.router, chat_call(hello_body()));
    ASSERT_EQ(r.status(), 200) << r.body();
    auto o = relay.opened().back();
    EXPECT_EQ(o.via_portal, c.via_portal);
    EXPECT_EQ(o.headers.get("Authorization"), "Bearer " + c.bearer);
    EXPECT_TRUE(o.headers.get("X-Tessaron-Envelope-Hash").has_value());
    if (c.via_portal) {
      // The portal gets the payload wrapped in an outer object, whereas the channel gets it as the
      // body itself. That is why the hash below is checked in a different way from the direct
      // call.
      auto wrapped = json::parse(o.body);
      ASSERT_EQ(wrapped.size(), 1u) << "the payload is the only key";
      EXPECT_EQ(wrapped["payload"]["model"], "secure-deepseek-v4-flash");
      // The hash covers the inner payload's compact text and not the wrapped body. It is parsed as
      // `ordered_json` to keep the keys as sent; plain `json` would sort them, so the text written
      // again, and with it the hash, would no longer match.
      EXPECT_EQ(o.headers.get("X-Tessaron-OpenAI-Payload-Hash"),
                protocol::sha256_hex(protocol::as_byte_view(protocol::compact_json_text(
                    nlohmann::ordered_json::parse(o.body)["payload"]))));
    }
    EXPECT_EQ(testing::last_exchange(a)["connector_distribution_mode"],
              c.via_portal ? "cloud_relay" : "local_direct");
  }
}

TEST_F(ManagedRoad, PortalEventAnswerToAPlainCallBecomesJson) {
  // The relay sends events although the tool wants one JSON answer, so the connector has to
  // collect them. The text has 27 characters, which in pieces of 5 gives five full chunks and one
  // of two characters; the stop event makes seven.
  relay.set_script({.answer_text = "streamed whatever was asked",
                    .framing = FakeSealedRelay::Framing::kEvents,
                    .piece_size = 5});
  auto a = app([](ConnectorSettings& s) {
    s.distributor_api_key.reset();
    s.portal_session_token = kSession;
  });
  auto r = testing::call(*a.router, chat_call(hello_body(false)));
  ASSERT_EQ(r.status(), 200) << r.body();
  auto answer = testing::body_json(r);
  EXPECT_EQ(answer["choices"][0]["message"]["content"], "streamed whatever was asked");
  EXPECT_EQ(answer["secure_relay"]["audit_event_hash"], "fake-audit-event-hash");
  auto record = testing::last_exchange(a);
  EXPECT_EQ(record["status"], "decrypted");
  EXPECT_EQ(record["response"]["format"], "secure-chunk-v1");
  EXPECT_EQ(record["response"]["chunk_count"], 7) << "six chunk events and the stop event";
}

// Builds an answer that is well formed on the outside, with the right prefix and valid base64url,
// around contents the caller chooses. A case can so get past the decoding step and fail at exactly
// the check on the decoded shape that it is meant for.
std::string response_content(const json& decoded) {
  json body = {
      {"choices",
       {{{"message",
          {{"content", std::string(protocol::kSecureResponsePrefix) +
                           protocol::b64url_encode(protocol::as_byte_view(decoded.dump()))}}}}}}};
  return body.dump();
}

// Runs each way an unstreamed call can fail and compares four views of it: the status, the detail
// text, the error object OpenAI clients read, and the exchange record. Cases that leave no record
// are sent a second time as streamed calls.
TEST_F(ManagedRoad, FailureTableOfThePlainRoad) {
  // `edit` changes the app's settings, `script` sets how the relay answers the chat call and
  // `arrange` changes the relay after that, for instance its public key answer. Each of them may
  // be empty.
  struct Case {
    const char* name;
    std::function<void(ConnectorSettings&)> edit;
    FakeSealedRelay::Script script;
    std::function<void()> arrange;
    std::string body;
    int status;
    std::string detail;
    std::optional<std::string> record_status;  // none: no record
    // Category and stage are compared where a record is expected, so rows without one can stop at
    // `std::nullopt` and leave these empty.
    std::string category = {};
    std::string stage = {};
    // The gateway's status as the record keeps it, where the case shows it.
    std::optional<int> recorded_status_code = {};
  };
  auto no_account = [](ConnectorSettings& s) { s.account_id.clear(); };
  // Past the whole-answer cap of every outgoing call.
  const std::size_t past_cap = platform::HttpCall{}.max_body_bytes + 1024;
  // Clears all three requirements at once to show that the message lists everything missing, in a
  // fixed order, and does not stop at the first gap.
  auto nothing = [](ConnectorSettings& s) {
    s.account_id.clear();
    s.account_access_token.clear();
    s.distributor_api_key.reset();
  };
  // Replaces the distributor address alone, with a loopback port where no server is expected. The
  // public key still comes from the relay, so the call gets as far as the post and leaves a record
  // with the stage `distribution_post`.
  auto closed_gateway = [](ConnectorSettings& s) {
    s.distributor_base_url = "http://127.0.0.1:1/v1";
  };
  const std::string hello = hello_body().dump();
  // The rows follow the call along its way: readiness, request body, public key, post, then the
  // answer. Failures up to the public key leave no record; from the post on there is one. A new
  // row should go where its failure occurs and set `record_status` to match.
  const std::vector<Case> cases = {
      {"not ready: one item",
       no_account,
       {},
       nullptr,
       hello,
       503,
       "connector is not configured: SECURE_CONNECTOR_ACCOUNT_ID",
       std::nullopt},
      {"not ready: every item",
       nothing,
       {},
       nullptr,
       hello,
       503,
       "connector is not configured: SECURE_CONNECTOR_ACCOUNT_ID, SECURE_CONNECTOR_ACCOUNT_TOKEN, "
       "SECURE_CONNECTOR_DISTRIBUTOR_API_KEY or portal login",
       std::nullopt},
      {"body not an object",
       nullptr,
       {},
       nullptr,
       "[1]",
       400,
       "request payload must be an object",
       std::nullopt},
      {"body not JSON",
       nullptr,
       {},
       nullptr,
       "{oops",
       400,
       "request payload must be an object",
       std::nullopt},
      {"no messages",
       nullptr,
       {},
       nullptr,
       R"({"model":"x"})",
       400,
       "messages are required",
       std::nullopt},
      {"no usable message",
       nullptr,
       {},
       nullptr,
       R"({"messages":[{"role":"user","content":""}]})",
       400,
       "messages are empty",
       std::nullopt},
      {"public key answer 500",
       nullptr,
       {},
       [&] {
         // A failed fetch has its own message. The three rows after it answer 200 with something
         // that is no key, and those get the "invalid" message instead.
         relay.relay().set_answer("GET", "/v1/public-key", {500, R"({"detail":"down"})"});
       },
       hello,
       502,
       "failed to fetch secure gateway public key",
       std::nullopt},
      {"public key empty",
       nullptr,
       {},
       [&] {
         relay.relay().set_answer("GET", "/v1/public-key", {200, R"({"public_key":""})"});
       },
       hello,
       502,
       "secure gateway public key is invalid",
       std::nullopt},
      {"public key missing",
       nullptr,
       {},
       [&] {
         // Valid JSON that is not an object, so looking up `public_key` in it must end in the
         // refusal and not in an exception that escapes.
         relay.relay().set_answer("GET", "/v1/public-key", {200, "[]"});
       },
       hello,
       502,
       "secure gateway public key is invalid",
       std::nullopt},
      {"public key unusable",
       nullptr,
       {},
       [&] {
         // Non-empty text that is still no key, so this row passes a check for emptiness and has
         // to be caught when the key is loaded.
         relay.relay().set_answer("GET", "/v1/public-key", {200, R"({"public_key":"abc"})"});
       },
       hello,
       502,
       "secure gateway public key is invalid",
       std::nullopt},
      {"gateway unreachable",
       closed_gateway,
       {},
       nullptr,
       hello,
       502,
       "connector could not reach the distribution service",
       "connector_error",
       "network_error",
       "distribution_post"},
      {"status 401 with the account token diagnosis",
       nullptr,
       {.status = 401, .error_body = R"({"detail":"invalid account token"})"},
       nullptr,
       hello,
       401,
       "distribution error HTTP 401: invalid account token。诊断：用户访问令牌失效或与账号 ID "
       "不匹配；请在 Tessaron "
       "Client 右上角点击“重新登录”重新获取用户身份令牌，或在云端工作台轮换用户令牌。更换 "
       "NewAPI/OneAPI/渠道 Key "
       "不会修复此错误。",
       "distribution_error",
       "http_status_error",
       "distribution_response"},
      {"status 500 that is not JSON",
       nullptr,
       {.status = 500, .error_body = "<html>oops</html>"},
       nullptr,
       hello,
       500,
       "distribution request failed: HTTP 500",
       "distribution_error",
       "http_status_error",
       "distribution_response"},
      {"status 429 whose only detail names a bearer",
       nullptr,
       {.status = 429, .error_body = R"({"detail":"Bearer sk-abcdefghijklmnop refused"})"},
       nullptr,
       hello,
       429,
       "distribution request failed: HTTP 429",
       "distribution_error",
       "http_status_error",
       "distribution_response"},
      // The tool is never passed a status HTTP does not define, nor a
      // redirect it would follow past the connector.
      {"a status HTTP does not define",
       nullptr,
       {.status = 999, .error_body = R"({"detail":"odd gateway"})"},
       nullptr,
       hello,
       502,
       "distribution error HTTP 999: odd gateway",
       "distribution_error",
       "http_status_error",
       "distribution_response",
       999},
      {"a redirect",
       nullptr,
       {.status = 302,
        .error_body = "<html>moved</html>",
        .headers = {{"Location", "http://elsewhere.test/"}}},
       nullptr,
       hello,
       502,
       "distribution request failed: HTTP 302",
       "distribution_error",
       "http_status_error",
       "distribution_response",
       302},
      {"a success status other than 200 that carries no sealed answer",
       nullptr,
       {.status = 204},
       nullptr,
       hello,
       502,
       "distribution response is not valid JSON",
       "connector_error",
       "invalid_response",
       "response_json",
       204},
      // Reached and answered, only too much: neither "unreachable" nor a
      // network failure.
      {"an answer past the cap",
       nullptr,
       {.raw_body = std::string(past_cap, ' ')},
       nullptr,
       hello,
       502,
       "distribution response is not valid JSON",
       "connector_error",
       "invalid_response",
       "response_json",
       200},
      {"an error answer past the cap",
       nullptr,
       {.status = 500, .error_body = std::string(past_cap, 'e')},
       nullptr,
       hello,
       500,
       "distribution request failed: HTTP 500",
       "distribution_error",
       "http_status_error",
       "distribution_response",
       500},
      {"body not JSON",
       nullptr,
       {.raw_body = "oops"},
       nullptr,
       hello,
       502,
       "distribution response is not valid JSON",
       "connector_error",
       "invalid_response",
       "response_json"},
      {"body not an object",
       nullptr,
       {.raw_body = "[1]"},
       nullptr,
       hello,
       502,
       "distribution response schema is unsupported",
       "connector_error",
       "invalid_response",
       "response_schema"},
      {"no first choice",
       nullptr,
       {.raw_body = R"({"choices":[]})"},
       nullptr,
       hello,
       502,
       "distribution response schema is unsupported",
       "connector_error",
       "invalid_response",
       "response_schema"},
      {"plain text answer",
       nullptr,
       {.raw_body = R"({"choices":[{"message":{"content":"hello"}}]})"},
       nullptr,
       hello,
       502,
       "distribution response is not encrypted",
       "connector_error",
       "invalid_response",
       "response_schema"},
      {"sealed text that does not decode",
       nullptr,
       {.raw_body = R"({"choices":[{"message":{"content":"secure-response-v1:***"}}]})"},
       nullptr,
       hello,
       502,
       "encrypted distribution payload is malformed",
       "connector_error",
       "ciphertext_parse_error",
       "response_ciphertext_parse"},
      {"sealed text that is no object",
       nullptr,
       {.raw_body = response_content(json::array({1}))},
       nullptr,
       hello,
       502,
       "encrypted distribution payload is invalid",
       "connector_error",
       "ciphertext_parse_error",
       "response_ciphertext_parse"},
      {"no chunk list",
       nullptr,
       {.raw_body = response_content({{"format", "secure-response-v1"}})},
       nullptr,
       hello,
       502,
       "encrypted response chunks are missing",
       "connector_error",
       "ciphertext_parse_error",
       "response_ciphertext_parse"},
      {"a chunk of the wrong shape",
       nullptr,
       {.raw_body = response_content(
            {{"encrypted_chunks", {{{"seq", "1"}, {"envelope", json::object()}}}}})},
       nullptr,
       hello,
       502,
       "encrypted response chunk is invalid",
       "connector_error",
       "ciphertext_parse_error",
       "response_ciphertext_parse"},
      {"a chunk under the wrong seq",
       nullptr,
       {.answer_text = std::string(200, 'y'), .wrong_seq_at = 1},
       nullptr,
       hello,
       502,
       "local response decryption failed",
       "connector_error",
       "decryption_error",
       "local_decrypt"},
      {"a chunk missing from the list",
       nullptr,
       {.answer_text = std::string(200, 'y'), .drop_chunk_at = 1},
       nullptr,
       hello,
       502,
       "local response decryption failed",
       "connector_error",
       "decryption_error",
       "local_decrypt"},
      {"the answer breaks off half-way",
       nullptr,
       {.cut_after = 1},
       nullptr,
       hello,
       502,
       "connector could not reach the distribution service",
       "connector_error",
       "network_error",
       "distribution_post"},
      // Collected into one answer, a cut event stream must fail the same
      // way: the chunks so far would open into a shorter text.
      {"an event answer that breaks off after its first chunk",
       nullptr,
       {.answer_text = std::string(300, 'z'),
        .framing = FakeSealedRelay::Framing::kEvents,
        .cut_after = 1},
       nullptr,
       hello,
       502,
       "connector could not reach the distribution service",
       "connector_error",
       "network_error",
       "distribution_post"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    relay.set_script(c.script);
    // Undoes what an earlier case's `arrange` did to the public key answer. It has to stand before
    // the call to `arrange`, or it would wipe out the current case's change and the key rows would
    // succeed.
    relay.relay().set_public_key(relay.public_key());
    if (c.arrange) c.arrange();
    auto a = app(c.edit);
    // The body is passed as raw text because some rows are not JSON at all, which a helper taking
    // a `json` value could not send.
    auto r = testing::call(*a.router,
                           {.method = "POST", .target = "/v1/chat/completions", .body = c.body});
    EXPECT_EQ(r.status(), c.status) << r.body();
    EXPECT_EQ(testing::detail_of(r), c.detail);
    // What OpenAI clients read: the same text, typed by the status as
    // OpenAI's own answers are.
    const std::map<int, std::pair<std::string, json>> by_status = {
        {400, {"invalid_request_error", nullptr}},
        {401, {"authentication_error", "invalid_api_key"}},
        {429, {"rate_limit_error", "rate_limit_exceeded"}},
        {500, {"server_error", nullptr}},
        {502, {"server_error", nullptr}},
        {503, {"server_error", nullptr}},
    };
    const auto error = json::parse(r.body(), nullptr, false).value("error", json());
    EXPECT_EQ(error.value("message", ""), c.detail);
    // Protects the lookups below, which would throw on an unknown status. The map holds what the
    // tool sees and not what the gateway sent: 999, 302 and 204 arrive here as 502. A row with a
    // new status needs an entry in it.
    ASSERT_TRUE(by_status.contains(c.status)) << c.status;
    EXPECT_EQ(error.value("type", ""), by_status.at(c.status).first);
    EXPECT_EQ(error.value("code", json()), by_status.at(c.status).second) << r.body();
    auto log = testing::exchange_log(a);
    if (!c.record_status) {
      EXPECT_TRUE(log.empty());
      // What fails before the call is sent is answered the same way when
      // the tool asked for a stream: a plain error, not a 200 stream.
      auto streamed = json::parse(c.body, nullptr, /*allow_exceptions=*/false);
      // The rows `[1]` and `{oops` have nowhere to put a stream flag. Parsing without exceptions
      // turns the second into a discarded value, which is not an object either, so both stop here.
      if (!streamed.is_object()) continue;
      streamed["stream"] = true;
      auto s = testing::call(*a.router, chat_call(streamed));
      EXPECT_EQ(s.status(), c.status) << "streamed: " << s.body();
      EXPECT_EQ(testing::detail_of(s), c.detail) << "streamed";
      // A streamed response carries a producer that writes its body later. Having none shows that
      // the refusal is a finished answer and not a stream that would fail once it was run.
      EXPECT_FALSE(s.take_producer()) << "streamed";
      EXPECT_TRUE(testing::exchange_log(a).empty()) << "streamed";
      continue;
    }
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["status"], *c.record_status);
    EXPECT_EQ(log[0]["error_category"], c.category);
    EXPECT_EQ(log[0]["error_stage"], c.stage);
    EXPECT_FALSE(log[0]["response"]["decrypted_locally"]);
    if (c.recorded_status_code) {
      EXPECT_EQ(log[0]["distribution_status_code"], *c.recorded_status_code);
    }
    // Exact because the app is new for this case, so the one failed call is counted once.
    EXPECT_EQ(testing::metrics(a)["error_count"], 1);
  }
}

TEST_F(ManagedRoad, RecordDetailsOfFailures) {
  relay.set_script({.status = 401, .error_body = R"({"detail":"invalid account token"})"});
  auto a = app();
  testing::call(*a.router, chat_call(hello_body()));
  auto record = testing::last_exchange(a);
  // The record keeps the bare status, while the tool is told the gateway's detail and the
  // diagnosis, as the failure table shows for the same answer. What the gateway wrote does not
  // enter the record's error text.
  EXPECT_EQ(record["error"], "distribution request failed: HTTP 401");
  EXPECT_EQ(record["distribution_status_code"], 401);
  EXPECT_EQ(record["response"]["encrypted_response_hash"], "") << "an empty chunk list";
  EXPECT_EQ(record["response"]["chunk_count"], 0);
  // This test uses one app throughout, so its metrics add up: one distribution error here, then
  // one and two connector errors after the calls that follow.
  EXPECT_EQ(testing::metrics(a)["distribution_errors"], 1);

  relay.set_script({.answer_text = std::string(200, 'y'), .wrong_seq_at = 1});
  testing::call(*a.router, chat_call(hello_body()));
  record = testing::last_exchange(a);
  EXPECT_EQ(record["response"]["format"], "secure-response-v1");
  // The 200 characters make three chunks at the default piece size. All three are counted although
  // the one at index 1 does not open: the number tells what arrived and not what was decrypted.
  EXPECT_EQ(record["response"]["chunk_count"], 3);
  EXPECT_EQ(record["response"]["encrypted_response_hash"].get<std::string>().size(), 64u);
  EXPECT_FALSE(record.contains("error")) << "connector failures carry category and stage only";
  EXPECT_EQ(testing::metrics(a)["connector_errors"], 1);

  // Except those the connector decides itself: an answer it would not hold.
  relay.set_script({.raw_body = std::string(platform::HttpCall{}.max_body_bytes + 1, ' ')});
  // The script set just before is a single byte over the cap, the smallest answer that has to be
  // given up.
  testing::call(*a.router, chat_call(hello_body()));
  record = testing::last_exchange(a);
  EXPECT_EQ(record["status"], "connector_error");
  EXPECT_EQ(record["error"], "distribution response is too large");
  EXPECT_EQ(record["distribution_status_code"], 200) << "the status received";
  EXPECT_EQ(testing::metrics(a)["connector_errors"], 2);
}

// The relay's limit reaches the tool with its wait; every answer names the
// sealed call in x-request-id (the relay's own audit names it the same).
TEST_F(ManagedRoad, ARefusalKeepsTheRelaysWaitAndAnswersNameTheCall) {
  // The gateway sends two headers that are treated differently: the wait is handed on as it came,
  // while its request id must be replaced by the connector's own.
  relay.set_script({.status = 429,
                    .error_body = R"({"detail":"account chat rate limit exceeded"})",
                    .headers = {{"Retry-After", "46"}, {"x-request-id", "req_of_the_gateway"}}});
  auto a = app();
  auto refused = testing::call(*a.router, chat_call(hello_body()));
  EXPECT_EQ(refused.status(), 429);
  EXPECT_EQ(refused.headers().get("Retry-After"), "46");
  // Read after the call, because the id is made by the connector and the test can learn it from
  // the record alone.
  const std::string sealed_id = testing::last_exchange(a)["request_id"];
  EXPECT_EQ(refused.headers().get("x-request-id"), sealed_id)
      << "the connector's call, not the gateway's";

  // An empty script goes back to the relay's normal answer, so the refusal does not carry over
  // into the calls below.
  relay.set_script({});
  for (const bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "streamed" : "whole");
    json body = hello_body();
    body["stream"] = stream;
    auto r = testing::call(*a.router, chat_call(body));
    ASSERT_EQ(r.status(), 200);
    const std::string id = testing::last_exchange(a)["request_id"];
    // The streamed response is never run in this test. Its id must therefore already be in the
    // headers, and the record in the log, by the time the call returns.
    EXPECT_EQ(r.headers().get("x-request-id"), id);
    EXPECT_NE(id, sealed_id);
  }
}

TEST_F(ManagedRoad, SignOutBetweenReadinessAndSendingLeavesTheCallSending) {
  ConnectorApp a = app();
  // The hook runs inside the call, at the fetch of the public key. Readiness has been checked by
  // then and the target has not been used yet, so dropping the key leaves the call without
  // anywhere to go: the settings hold no portal session to fall back on.
  transport->before = [&](const platform::HttpCall& call) {
    if (call.url.ends_with("/v1/public-key")) {
      a.runtime->update_settings([](ConnectorSettings& s) { s.distributor_api_key.reset(); });
    }
  };
  auto r = testing::call(*a.router, chat_call(hello_body()));
  EXPECT_EQ(r.status(), 503);
  EXPECT_EQ(testing::detail_of(r), kNoTargetDetail);
  // The record was made before the missing target was noticed and keeps its first status. A reader
  // of the log must expect such entries, which neither succeeded nor carry an error status.
  EXPECT_EQ(testing::last_exchange(a)["status"], "sending");
  EXPECT_TRUE(relay.opened().empty());
}

// ---- Streamed answers ------------------------------------------------------------

TEST_F(ManagedRoad, StreamsOneEventPerOpenedChunk) {
  // The text has 17 characters but 21 bytes. The four data chunks counted below show that pieces
  // are measured in characters: 5, 5, 5 and 2, where bytes would have made five pieces. The
  // leading comment line must give the tool no event of its own.
  relay.set_script(
      {.answer_text = "chunks of five 你好", .piece_size = 5, .leading_comment = true});
  auto a = app();
  auto r = testing::call(*a.router, chat_call(hello_body(true), {{"X-Tessaron-Tool", "channel"}}));
  ASSERT_EQ(r.status(), 200);
  // These headers let events through as they are written: the content type marks an event stream,
  // `no-cache` keeps caches from reusing it, and the last one tells nginx not to buffer the
  // response.
  EXPECT_EQ(r.headers().get("Content-Type"), "text/event-stream");
  EXPECT_EQ(r.headers().get("Cache-Control"), "no-cache");
  EXPECT_EQ(r.headers().get("X-Accel-Buffering"), "no");
  auto w = run_stream(r);
  EXPECT_FALSE(w.aborted);
  auto events = w.events();
  ASSERT_EQ(events.size(), 5u) << w.text();
  EXPECT_EQ(w.content(), "chunks of five 你好");
  auto o = relay.opened().back();
  // The payload's own flag follows the tool's wish, unlike the flag inside the seal, which is true
  // for unstreamed calls as well.
  EXPECT_TRUE(o.payload_stream);
  // The bound leaves out the last event, which is the stop event and has a finish reason; it is
  // checked separately after the loop.
  for (std::size_t i = 0; i + 1 < events.size(); ++i) {
    EXPECT_EQ(events[i]["id"], o.request.request_id);
    EXPECT_EQ(events[i]["object"], "chat.completion.chunk");
    EXPECT_EQ(events[i]["model"], "secure-deepseek-v4-flash");
    EXPECT_TRUE(events[i]["choices"][0]["finish_reason"].is_null());
  }
  EXPECT_EQ(events.back()["choices"][0]["delta"], json::object());
  EXPECT_EQ(events.back()["choices"][0]["finish_reason"], "stop");
  EXPECT_TRUE(w.ends_with_done());
  // Twelve characters take in `data: {"id":`, which pins the event prefix and the first key in the
  // raw text, where parsing cannot hide a changed order.
  EXPECT_EQ(w.pieces[0].substr(0, 12), "data: {\"id\":");
  // The first delta alone names the role, ahead of its content.
  EXPECT_EQ(events[0]["choices"][0]["delta"], (json{{"role", "assistant"}, {"content", "chunk"}}));
  // The comparison above is between parsed objects and is blind to key order, so the raw text is
  // searched to show that the role stands ahead of the content.
  EXPECT_NE(w.pieces[0].find(R"("delta":{"role":"assistant","content":"chunk"})"),
            std::string::npos);
  for (std::size_t i = 1; i < events.size(); ++i)
    EXPECT_FALSE(events[i]["choices"][0]["delta"].contains("role")) << i;

  auto record = testing::last_exchange(a);
  EXPECT_EQ(record["status"], "decrypted");
  // The value of the `X-Tessaron-Tool` header ends up in the record, and it decides which counter
  // the call is added to, `channel_requests` here.
  EXPECT_EQ(record["tool"], "channel");
  EXPECT_EQ(record["response"]["format"], "secure-chunk-v1");
  EXPECT_EQ(record["response"]["chunk_count"], 5) << "four chunk lines and the stop line";
  EXPECT_EQ(testing::metrics(a)["channel_requests"], 1);
}

// The counts the relay billed reach the tool whole and, when asked for, as
// the usage chunk that closes a stream; a relay that names none gives the
// tool no number at all.
TEST_F(ManagedRoad, TheRelaysBilledCountsReachTheTool) {
  struct Case {
    const char* name;
    // No value means that the relay names no counts. The tool must then get no usage at all, not
    // even zeros, which a client could take for a measured result.
    std::optional<protocol::TokenUsage> billed;
    bool include_usage;
    std::optional<json> expected;  // the usage the tool gets, whole and as the stream's last chunk
  };
  const json counted = {{"prompt_tokens", 12}, {"completion_tokens", 36}, {"total_tokens", 48}};
  const Case cases[] = {
      {"a relay that names its counts", protocol::TokenUsage{12, 36, 48}, true, counted},
      {"the same without include_usage", protocol::TokenUsage{12, 36, 48}, false, std::nullopt},
      {"an older relay", std::nullopt, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    relay.set_script({.answer_text = "counted answer", .piece_size = 4, .usage = c.billed});
    auto a = app();
    auto whole = testing::body_json(testing::call(*a.router, chat_call(hello_body())));
    EXPECT_EQ(whole["choices"][0]["message"]["content"], "counted answer");
    if (c.billed) {
      EXPECT_EQ(whole["usage"], counted);
      // A second call fetches the text itself, because the parsed answer sorts its keys and would
      // put `completion_tokens` first. The text has to keep the order prompt, completion, total.
      auto raw = testing::call(*a.router, chat_call(hello_body())).body();
      EXPECT_NE(
          raw.find(R"("usage":{"prompt_tokens":12,"completion_tokens":36,"total_tokens":48})"),
          std::string::npos)
          << raw;
    } else {
      EXPECT_FALSE(whole.contains("usage")) << whole.dump();
    }

    auto body = hello_body(true);
    // The option concerns streamed answers: the whole answer above carried its counts without
    // being asked. The row for the older relay sets it to true and still has to end without a
    // usage chunk.
    body["stream_options"] = {{"include_usage", c.include_usage}};
    auto r = testing::call(*a.router, chat_call(body));
    auto w = run_stream(r);
    EXPECT_EQ(w.content(), "counted answer");
    EXPECT_TRUE(w.ends_with_done());
    auto events = w.events();
    ASSERT_GE(events.size(), 2u);
    if (c.expected) {
      // The counts come after the stop event in an event of their own, with an empty list of
      // choices and the same id as the rest. Code that reads `choices[0]` from the last event
      // would fail on it.
      const auto& last = events.back();
      EXPECT_EQ(last["choices"], json::array());
      EXPECT_EQ(last["usage"], *c.expected);
      EXPECT_EQ(last["id"], events.front()["id"]);
      EXPECT_EQ(events[events.size() - 2]["choices"][0]["finish_reason"], "stop");
    } else {
      EXPECT_EQ(events.back()["choices"][0]["finish_reason"], "stop");
      for (const auto& e : events) EXPECT_FALSE(e.contains("usage")) << e.dump();
    }
  }
}

// What the tool asked of the answer that the relay never sees: the token
// limit newer clients send, and stop sequences applied to the opened text,
// whole and across streamed pieces.
TEST_F(ManagedRoad, TheTokenLimitAndStopSequencesOfNewerClients) {
  // Pieces of 3 split the 15 characters into "alp", "ha ", "STO", "P b" and "eta". The stop word
  // therefore spans two chunks, and the connector has to hold back "STO" until the next chunk
  // shows whether the word is complete.
  relay.set_script({.answer_text = "alpha STOP beta", .piece_size = 3});
  auto a = app();
  auto body = hello_body();
  // Both limits are set to different values so that the sealed request shows which one counts:
  // 200, the newer field's, is what the relay receives.
  body["max_tokens"] = 300;
  body["max_completion_tokens"] = 200;
  body["stop"] = json::array({"STOP", "never"});
  auto whole = testing::body_json(testing::call(*a.router, chat_call(body)));
  EXPECT_EQ(relay.opened().back().request.max_tokens, 200);
  EXPECT_EQ(whole["choices"][0]["message"]["content"], "alpha ");
  EXPECT_EQ(whole["choices"][0]["finish_reason"], "stop");

  body["stream"] = true;
  // The first call passed a list and this one passes a bare string, so both forms of the field are
  // covered.
  body["stop"] = "STOP";
  auto r = testing::call(*a.router, chat_call(body));
  auto w = run_stream(r);
  EXPECT_EQ(w.content(), "alpha ");
  EXPECT_EQ(w.events().back()["choices"][0]["finish_reason"], "stop");
  // The role still has to come with the first text event, even though the stop filter decides when
  // text may leave.
  EXPECT_EQ(w.events().front()["choices"][0]["delta"]["role"], "assistant");
  EXPECT_TRUE(w.ends_with_done());
  EXPECT_EQ(w.text().find("STO"), std::string::npos) << "a held start never goes out";
  auto record = testing::last_exchange(a);
  EXPECT_EQ(record["status"], "decrypted");
  EXPECT_EQ(record["response"]["chunk_count"], 6)
      << "all five chunk lines and the stop line: the rest is still read to its end";
}

// A request whose correct answer this road cannot give is refused by name
// before anything is sealed; tools the model may leave alone still pass.
TEST_F(ManagedRoad, ParametersItCannotHonourAreRefusedByName) {
  struct Case {
    const char* name;
    // Merged into the base body at the top level, so a key given here is added or replaces the one
    // there. Nested objects are not merged field by field.
    json extra;
    std::optional<std::string> param;  // none: the call goes through
  };
  const json tools = json::array({{{"type", "function"}, {"function", {{"name", "lookup"}}}}});
  // Rows come in opposing pairs: `n` as 2 is refused but 1 passes, a JSON answer is refused but
  // plain text passes, and tools are refused when the model must call one but pass with `auto`.
  // The refusal thus depends on the value and not on the field being present.
  const Case cases[] = {
      {"two choices", {{"n", 2}}, "n"},
      {"a JSON answer", {{"response_format", {{"type", "json_object"}}}}, "response_format"},
      {"a required tool", {{"tools", tools}, {"tool_choice", "required"}}, "tool_choice"},
      {"a named function",
       {{"tools", tools},
        {"tool_choice", {{"type", "function"}, {"function", {{"name", "lookup"}}}}}},
       "tool_choice"},
      {"a stop list too long", {{"stop", {"a", "b", "c", "d", "e"}}}, "stop"},
      {"tools the model may leave alone",
       {{"tools", tools}, {"tool_choice", "auto"}},
       std::nullopt},
      {"one choice in plain text",
       {{"n", 1}, {"response_format", {{"type", "text"}}}},
       std::nullopt},
  };
  relay.set_script({.answer_text = "plain"});
  auto a = app();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool stream : {false, true}) {
      auto body = hello_body(stream);
      body.update(c.extra);
      // Taken anew before each call because the relay's list grows over all the rows and both
      // modes. The difference afterwards shows whether this one call was sent.
      const auto sent = relay.opened().size();
      testing::CollectingWriter w;
      // The writer is used in both modes, but a refusal has to be found in the returned response,
      // also when a stream was asked for. It must therefore be decided before any part of a stream
      // is started.
      auto r = testing::streamed_call(*a.router, chat_call(body), w);
      if (!c.param) {
        EXPECT_EQ(r.status(), 200) << r.body();
        EXPECT_EQ(relay.opened().size(), sent + 1);
        continue;
      }
      EXPECT_EQ(r.status(), 400);
      auto answer = testing::body_json(r);
      EXPECT_EQ(answer["error"]["param"], *c.param) << r.body();
      EXPECT_EQ(answer["error"]["type"], "invalid_request_error");
      // The same text appears under two keys: `detail` at the top level and `message` inside the
      // error object that OpenAI clients read. They must not drift apart.
      EXPECT_EQ(answer["detail"], answer["error"]["message"]);
      EXPECT_EQ(relay.opened().size(), sent) << "nothing was sealed or sent";
    }
  }
}

TEST_F(ManagedRoad, EachOpenedChunkReachesTheToolBeforeTheNextOneIsSent) {
  constexpr std::size_t kChunks = 6;
  testing::CollectingWriter w;
  // Atomic because the relay's hook changes it while this thread is busy running the stream. A
  // late chunk is counted rather than asserted inside the hook, and the test judges the total once
  // the stream has ended.
  std::atomic<std::size_t> late{0};
  // The 24 characters in pieces of 4 give six chunks. Before chunk 3, for example, the hook waits
  // until the writer holds three pieces, which are the events for chunks 0, 1 and 2. Nothing is
  // due before chunk 0, so it goes out without waiting.
  relay.set_script({.answer_text = std::string(kChunks * 4, 'p'),
                    .piece_size = 4,
                    .on_chunk = [&](std::size_t index) {
                      // A connector that gathered the answer first would
                      // never write event `index - 1` while the relay holds
                      // back chunk `index`: the wait would run out.
                      if (index > 0 && !w.wait_for_pieces(index, std::chrono::seconds(20))) ++late;
                    }});
  auto a = app();
  auto r = testing::call(*a.router, chat_call(hello_body(true)));
  ASSERT_EQ(r.status(), 200);
  // The stream has to be run into the same writer that the hook is watching, since a separate one
  // would leave the relay waiting for pieces that never come.
  run_stream(r, w);
  EXPECT_EQ(late, 0u);
  EXPECT_EQ(w.content(), std::string(kChunks * 4, 'p'));
  EXPECT_EQ(w.events().size(), kChunks + 1) << "one event per chunk and the stop event";
}

TEST_F(ManagedRoad, LatencyIsMeasuredOnTheRuntimesClock) {
  // Time moves when the test advances it and not otherwise, so the latencies can be compared as
  // exact numbers and the test does not sleep.
  testing::ManualClock clock;
  // The channel "takes" 400 ms before its answer starts.
  transport->before = [&](const platform::HttpCall& call) {
    // Limited to the chat call so that the 400 ms are added once per call. The fetch of the public
    // key goes through the same hook and must cost nothing here, or the expected figures would
    // double.
    if (call.url.ends_with("/chat/completions")) clock.advance(std::chrono::milliseconds(400));
  };
  auto a = testing::make_app(
      {.settings = settings(), .transport = transport, .monotonic_now = clock.seam()});

  ASSERT_EQ(testing::call(*a.router, chat_call(hello_body())).status(), 200);
  EXPECT_EQ(testing::last_exchange(a)["status"], "decrypted");
  EXPECT_EQ(testing::last_exchange(a)["latency_ms"], 400);

  auto r = testing::call(*a.router, chat_call(hello_body(true)));
  testing::CollectingWriter w;
  // Taking the first event costs the tool 25 ms; the rest is instant.
  w.on_write = [&](std::string_view) {
    // True while the writer holds exactly one piece, so the clock moves on once and not for every
    // event that follows.
    if (w.pieces.size() == 1) clock.advance(std::chrono::milliseconds(25));
  };
  run_stream(r, w);
  EXPECT_EQ(testing::last_exchange(a)["status"], "decrypted");
  // The 400 ms before the answer and the 25 ms at the tool add up to 425. The latency of a
  // streamed call thus runs to the end of the stream and includes a slow reader's time.
  EXPECT_EQ(testing::last_exchange(a)["latency_ms"], 425);

  // A failed call is timed as well, and the last assertion shows that the metric follows the most
  // recent call: 400, no longer the 425 of the stream.
  relay.set_script({.status = 500, .error_body = "{}"});
  testing::call(*a.router, chat_call(hello_body()));
  EXPECT_EQ(testing::last_exchange(a)["status"], "distribution_error");
  EXPECT_EQ(testing::last_exchange(a)["latency_ms"], 400);
  EXPECT_EQ(testing::metrics(a)["last_latency_ms"], 400);
}

TEST_F(ManagedRoad, StreamEndingWithoutDoneStillEndsCleanly) {
  // Two chunks of five characters and the stop event make the three lines counted below. The stop
  // event is still sent, and it alone is enough to call the answer whole; the failure table covers
  // a stream that lacks both endings.
  relay.set_script({.answer_text = "0123456789", .piece_size = 5, .omit_done = true});
  auto a = app();
  auto r = testing::call(*a.router, chat_call(hello_body(true)));
  auto w = run_stream(r);
  EXPECT_EQ(w.content(), "0123456789");
  // The closing marker the tool sees is the connector's own, since the relay sent none to pass on.
  EXPECT_TRUE(w.ends_with_done());
  auto record = testing::last_exchange(a);
  EXPECT_EQ(record["status"], "decrypted");
  EXPECT_EQ(record["response"]["chunk_count"], 3);
}

// A failure before any answer text reaches the tool as what it is: the
// status and the error object an OpenAI client raises on; only one after
// text went out is reported inside the stream.
TEST_F(ManagedRoad, StreamFailureTable) {
  struct Case {
    const char* name;
    FakeSealedRelay::Script script;
    std::function<void(ConnectorSettings&)> edit;
    int refused_status;          // 0: the stream began; its last event is the error
    std::string detail;          // of the refusal
    std::string passed_content;  // delivered before the failure event
    std::string record_status;
    std::string category;
    std::string stage;
    // Headers of a refusal that must reach the tool unchanged. The names are written in a
    // different case than in the script for one of them, because header names do not depend on
    // case.
    std::vector<platform::Header> kept_headers = {};
  };
  // Rows with a refused status fail before any text has gone out, and rows with 0 fail after at
  // least one chunk. The sequence error appears in both groups: at index 0 it becomes a 502, at
  // index 1 it follows the delivered "aaaaa".
  const std::vector<Case> cases = {
      {"no credit",
       {.status = 402, .error_body = R"({"detail":"insufficient unified credit"})"},
       nullptr,
       402,
       "distribution error HTTP 402: insufficient unified credit",
       "",
       "distribution_error",
       "http_status_error",
       "distribution_response"},
      {"the relay's rate limit, with its wait",
       {.status = 429,
        .error_body = R"({"detail":"account chat rate limit exceeded"})",
        .headers = {{"Retry-After", "17"}, {"X-RateLimit-Remaining-Requests", "0"}}},
       nullptr,
       429,
       "distribution error HTTP 429: account chat rate limit exceeded",
       "",
       "distribution_error",
       "http_status_error",
       "distribution_response",
       {{"Retry-After", "17"}, {"x-ratelimit-remaining-requests", "0"}}},
      {"the provider's failure passed on by the relay",
       {.status = 500, .error_body = R"({"detail":"upstream request failed"})"},
       nullptr,
       500,
       "distribution error HTTP 500: upstream request failed",
       "",
       "distribution_error",
       "http_status_error",
       "distribution_response"},
      {"a model the relay has no route for",
       {.status = 404, .error_body = R"({"detail":"secure model route is not configured"})"},
       nullptr,
       404,
       "distribution error HTTP 404: secure model route is not configured",
       "",
       "distribution_error",
       "http_status_error",
       "distribution_response"},
      {"status 401 with the account token detail",
       {.status = 401,
        .error_body =
            R"({"error":{"code":"invalid account token","message":"invalid account token"}})"},
       nullptr,
       401,
       "distribution error HTTP 401: invalid account "
       "token。诊断：用户访问令牌失效或与账号 ID "
       "不匹配；请在 Tessaron Client "
       "右上角点击“重新登录”重新获取用户身份令牌，或在云端工作台轮换用户令牌。更换 "
       "NewAPI/OneAPI/渠道 Key 不会修复此错误。",
       "",
       "distribution_error",
       "http_status_error",
       "distribution_response"},
      {"a redirect",
       {.status = 302,
        .error_body = "<html>moved</html>",
        .headers = {{"Location", "http://elsewhere.test/"}}},
       nullptr,
       502,
       "distribution request failed: HTTP 302",
       "",
       "distribution_error",
       "http_status_error",
       "distribution_response"},
      {"a status HTTP does not define",
       {.status = 999, .error_body = "{}"},
       nullptr,
       502,
       "distribution request failed: HTTP 999",
       "",
       "distribution_error",
       "http_status_error",
       "distribution_response"},
      {"gateway unreachable",
       {},
       [](ConnectorSettings& s) { s.distributor_base_url = "http://127.0.0.1:1/v1"; },
       502,
       std::string(kUnreachableDetail),
       "",
       "connector_error",
       "network_error",
       "stream_connect"},
      {"an event stream whose line is not JSON",
       {.raw_body = "not events at all", .raw_content_type = "text/event-stream"},
       nullptr,
       502,
       std::string(protocol::kStreamChunkMalformedDetail),
       "",
       "connector_error",
       "ciphertext_parse_error",
       "stream_chunk_parse"},
      // Read as lines, a whole answer would pass for a stream that opened
      // into nothing and be recorded as decrypted.
      {"a whole JSON answer to a streamed call",
       {.framing = FakeSealedRelay::Framing::kJson},
       nullptr,
       502,
       "distribution did not return text/event-stream",
       "",
       "connector_error",
       "invalid_stream_response",
       "distribution_response"},
      {"an answer that is no event stream",
       {.raw_body = "not events at all"},
       nullptr,
       502,
       "distribution did not return text/event-stream",
       "",
       "connector_error",
       "invalid_stream_response",
       "distribution_response"},
      {"a line past the cap",
       {.raw_body = "data: " + std::string(2 * 1024 * 1024, 'x') + "\n\n",
        .raw_content_type = "text/event-stream"},
       nullptr,
       502,
       std::string(kNotJsonDetail),
       "",
       "connector_error",
       "invalid_response",
       "stream_iteration"},
      {"a first chunk that does not open",
       {.answer_text = "aaaaabbbbb", .piece_size = 5, .wrong_seq_at = 0},
       nullptr,
       502,
       std::string(kLocalDecryptDetail),
       "",
       "connector_error",
       "decryption_error",
       "stream_local_decrypt"},
      {"a plain text chunk after text",
       {.answer_text = "aaaaabbbbb", .piece_size = 5, .plain_text_at = 1},
       nullptr,
       0,
       "",
       "aaaaa",
       "connector_error",
       "ciphertext_parse_error",
       "stream_chunk_parse"},
      {"a chunk under the wrong seq after text",
       {.answer_text = "aaaaabbbbb", .piece_size = 5, .wrong_seq_at = 1},
       nullptr,
       0,
       "",
       "aaaaa",
       "connector_error",
       "decryption_error",
       "stream_local_decrypt"},
      // Each chunk after the gap is sealed for its own seq and would open:
      // only its place in the stream gives the loss away.
      {"a chunk that never arrives",
       {.answer_text = "aaaaabbbbbccccc", .piece_size = 5, .drop_chunk_at = 1},
       nullptr,
       0,
       "",
       "aaaaa",
       "connector_error",
       "decryption_error",
       "stream_local_decrypt"},
      {"a stream cut mid-way",
       {.answer_text = "aaaaabbbbbccccc", .piece_size = 5, .cut_after = 2},
       nullptr,
       0,
       "",
       "aaaaabbbbb",
       "connector_error",
       "network_error",
       "stream_iteration"},
      // Ended cleanly, but neither by the relay's stop event nor by [DONE]:
      // nothing says the answer is whole.
      {"a stream that ends without the relay's end",
       {.answer_text = "aaaaabbbbb", .piece_size = 5, .omit_done = true, .omit_stop = true},
       nullptr,
       0,
       "",
       "aaaaabbbbb",
       "connector_error",
       "network_error",
       "stream_iteration"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    relay.set_script(c.script);
    auto a = app(c.edit);
    testing::CollectingWriter w;
    // Runs the call with the writer at hand, because here the outcome depends on the stream
    // itself: the first chunk may have to be opened before the status is settled.
    auto r = testing::streamed_call(*a.router, chat_call(hello_body(true)), w);
    auto record = testing::last_exchange(a);
    EXPECT_EQ(record["status"], c.record_status);
    EXPECT_EQ(record["error_category"], c.category);
    EXPECT_EQ(record["error_stage"], c.stage);
    if (c.refused_status != 0) {
      // Once the head of a response is out, its status can no longer change. A proper error status
      // is possible here only because nothing had been written when the failure was found.
      EXPECT_FALSE(w.head_sent()) << w.text();
      EXPECT_EQ(r.status(), c.refused_status) << r.body();
      EXPECT_EQ(r.headers().get("Content-Type"), "application/json");
      auto body = testing::body_json(r);
      EXPECT_EQ(body["detail"], c.detail);
      EXPECT_EQ(body["error"]["type"], platform::openai_error_class(c.refused_status).type);
      // The refusal carries the id of its own record, so a failure reported by the tool can be
      // found in the log.
      EXPECT_EQ(r.headers().get("x-request-id"), record["request_id"].get<std::string>());
      for (const auto& h : c.kept_headers) EXPECT_EQ(r.headers().get(h.name), h.value) << h.name;
      continue;
    }
    ASSERT_EQ(r.status(), 200) << r.body();
    EXPECT_FALSE(w.aborted);
    auto events = w.events();
    // Fatal because the lines below take the first event and compute `events.size()` ranges from a
    // list that must not be empty.
    ASSERT_FALSE(events.empty());
    // After answer text, the failure is an error event OpenAI's clients
    // raise on, and no [DONE] follows it to pass the text off as complete.
    EXPECT_EQ(w.pieces.back(),
              R"(data: {"error":{"message":"请求失败：本地连接器未能完成安全响应处理",)"
              R"("type":"server_error","code":null}})"
              "\n\n");
    EXPECT_FALSE(w.ends_with_done());
    EXPECT_EQ(events.front()["choices"][0]["delta"]["role"], "assistant");
    std::string before;
    // The last event is the error object and has no choices, so the loop stops before it. For the
    // stream cut after two chunks it gathers "aaaaa" and "bbbbb", which shows that text already
    // opened is delivered and not withdrawn.
    for (std::size_t i = 0; i + 1 < events.size(); ++i)
      before += events[i]["choices"][0]["delta"]["content"];
    EXPECT_EQ(before, c.passed_content);
  }
}

TEST_F(ManagedRoad, StreamReaderToleratesFraming) {
  struct Case {
    const char* name;
    // Takes the relay's whole answer body and returns the blocks in which the connector shall read
    // it. The cases thus change where reads break, how lines end or how the body finishes, while
    // the sealed chunks stay the same.
    std::function<std::vector<std::string>(const std::string&)> reframe;
  };
  // The harshest split: each read brings a single byte, so no line, prefix or multi-byte character
  // ever arrives in one piece.
  auto one_byte_blocks = [](const std::string& body) {
    std::vector<std::string> out;
    for (char ch : body) out.emplace_back(1, ch);
    return out;
  };
  // The empty line that ends an event turns into two carriage returns in a row, so the reader has
  // to accept a lone CR as a full line end.
  auto cr_only = [](const std::string& body) {
    std::string text = body;
    std::replace(text.begin(), text.end(), '\n', '\r');
    return std::vector<std::string>{text};
  };
  // The text is cut every seven bytes without regard to line ends, so a CR can close one block and
  // its LF open the next. The reader must remember the CR and not take the pair for two line ends.
  auto crlf_split_between = [](const std::string& body) {
    std::string text;
    for (char ch : body) text += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
    std::vector<std::string> out;
    for (std::size_t at = 0; at < text.size(); at += 7) out.push_back(text.substr(at, 7));
    return out;
  };
  // Leaves the stop event as the last line, without any line end and without `[DONE]` after it.
  // The reader has to process what is left in its buffer when the body ends, or it would miss the
  // stop event and report the answer as broken off.
  auto last_line_unterminated = [](const std::string& body) {
    // Drop "[DONE]" and the terminator of the stop event.
    auto text = body.substr(0, body.rfind("data: [DONE]"));
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return std::vector<std::string>{text};
  };
  const Case cases[] = {
      {"a line split across reads", one_byte_blocks},
      {"CR-only line ends", cr_only},
      {"CR LF split between reads", crlf_split_between},
      {"a last line without newline", last_line_unterminated},
  };
  relay.set_script({.answer_text = "framing does not matter", .piece_size = 4});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The hook must be limited to the chat call, as the fetch of the public key uses the same
    // transport and its answer is not an event stream.
    transport->reframe_when = [](const platform::HttpCall& call) { return call.method == "POST"; };
    transport->reframe = c.reframe;
    auto a = app();
    auto r = testing::call(*a.router, chat_call(hello_body(true)));
    auto w = run_stream(r);
    EXPECT_EQ(w.content(), "framing does not matter");
    EXPECT_EQ(testing::last_exchange(a)["status"], "decrypted");
    // The 23 characters in pieces of 4 make six chunks, the last one with three characters, and
    // the stop event is the seventh. The count must not depend on how the bytes were cut.
    EXPECT_EQ(testing::last_exchange(a)["response"]["chunk_count"], 7);
  }
}

// ---- Answers that never end ------------------------------------------------------

// An event answer that goes on as long as it is read: `line` again and again,
// up to a hard stop far past any cap, counting the bytes taken.
class EndlessEvents final : public platform::HttpStream {
 public:
  // The byte count is kept by reference because the connector owns this stream and may destroy it
  // before the test reads the number. The object behind the reference has to outlive the stream.
  EndlessEvents(std::string line, std::size_t hard_stop, std::size_t& served)
      : line_(std::move(line)), hard_stop_(hard_stop), served_(served) {
    headers_.add("Content-Type", "text/event-stream");
  }
  int status() const override { return 200; }
  const platform::Headers& headers() const override { return headers_; }
  // Serves the same line until it is closed or the hard stop is reached. The hard stop ends the
  // test even when the reader has no working cap; since it is checked before a line is handed out,
  // the total may pass it by up to one line.
  std::optional<std::string> next_block() override {
    if (closed_ || served_ >= hard_stop_) return std::nullopt;
    served_ += line_.size();
    return line_;
  }
  void close() override { closed_ = true; }

 private:
  std::string line_;
  std::size_t hard_stop_;
  std::size_t& served_;
  platform::Headers headers_;
  bool closed_ = false;
};

// The public key from the relay, then an endless answer to the chat call.
class EndlessAnswerTransport final : public platform::HttpTransport {
 public:
  EndlessAnswerTransport(std::string line, std::size_t hard_stop)
      : line_(std::move(line)), hard_stop_(hard_stop) {}
  // Everything but the POST goes over the real transport to the fake relay, so the call gets a
  // true public key and is sealed as usual. The POST itself never leaves the process.
  std::unique_ptr<platform::HttpStream> open(const platform::HttpCall& call) override {
    if (call.method != "POST") return real_.open(call);
    return std::make_unique<EndlessEvents>(line_, hard_stop_, served);
  }
  // Public so that the test can read it after the call; the streams opened here add to it through
  // their reference.
  std::size_t served = 0;

 private:
  std::string line_;
  std::size_t hard_stop_;
  platform::CurlTransport real_;
};

TEST_F(ManagedRoad, AnEventAnswerToAWholeCallIsCappedLikeAJsonAnswer) {
  // Read from the default of `HttpCall`, so the test follows the limit when it is changed.
  const std::size_t cap = platform::HttpCall{}.max_body_bytes;
  // It has the shape of a chunk, with a number for `seq` and three strings in the envelope, so it
  // is refused for the total size and not for its form. The long ciphertext brings the cap within
  // fewer lines.
  const json big_chunk = {
      {"seq", 1},
      {"envelope", {{"enc", "e"}, {"nonce", "n"}, {"ciphertext", std::string(60'000, 'c')}}}};
  struct Case {
    const char* name;
    std::string line;
  };
  // The two rows separate what a cap may count. Chunks would also be caught by a limit on gathered
  // data, but comments add nothing to the answer, so only a limit on the bytes read can end the
  // second one.
  const Case cases[] = {
      // A gateway can make chunks that parse: the response key is in the clear.
      {"chunk after chunk", chunk_line(big_chunk) + "\n"},
      {"comments only, so no data ever arrives", ": " + std::string(60'000, 'k') + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Four times the cap leaves ample room between stopping in time and running into the hard
    // stop, so the two outcomes cannot be confused.
    auto endless = std::make_shared<EndlessAnswerTransport>(c.line, 4 * cap);
    auto a = testing::make_app({.settings = settings(), .transport = endless});
    auto r = testing::call(*a.router, chat_call(hello_body(false)));
    EXPECT_EQ(r.status(), 502) << r.body();
    EXPECT_EQ(testing::detail_of(r), kNotJsonDetail) << "reached, but not readable";
    // One line of slack is allowed because a block is counted once it has been taken: the line
    // that crosses the cap has already been served when the reader gives up.
    EXPECT_LE(endless->served, cap + c.line.size()) << "read on past the cap";
    auto record = testing::last_exchange(a);
    EXPECT_EQ(record["status"], "connector_error");
    EXPECT_EQ(record["error"], "distribution response is too large");
    EXPECT_EQ(record["error_category"], "invalid_response");
    EXPECT_EQ(record["error_stage"], "response_json");
    EXPECT_EQ(record["distribution_status_code"], 200);
  }
}

TEST_F(ManagedRoad, AStreamedRecordHashesEveryChunkAsItCame) {
  struct Case {
    const char* name;
    FakeSealedRelay::Script script;
    std::size_t hashed_chunks;  // the ones read before the stream ended or failed
    std::string status;
  };
  // The 15 characters make three chunks. A whole stream hashes these three, without the stop event
  // that `chunk_count` does include. In the failing row the second chunk is part of the hash
  // although it does not open, so the hash covers two.
  const Case cases[] = {
      {"a whole stream", {.answer_text = "aaaaabbbbbccccc", .piece_size = 5}, 3, "decrypted"},
      {"a stream that fails at its second chunk",
       {.answer_text = "aaaaabbbbbccccc", .piece_size = 5, .wrong_seq_at = 1},
       2,
       "connector_error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    relay.set_script(c.script);
    std::string sent;
    transport->reframe_when = [](const platform::HttpCall& call) { return call.method == "POST"; };
    // Keeps a copy of the body and hands it on unchanged in one block, so the test sees the very
    // bytes the connector reads. It is set again for each case because it refers to `sent`, which
    // lives for one round of the loop.
    transport->reframe = [&](const std::string& body) {
      sent = body;
      return std::vector<std::string>{body};
    };
    auto a = app();
    auto r = testing::call(*a.router, chat_call(hello_body(true)));
    run_stream(r);
    std::vector<protocol::EncryptedChunk> chunks;
    std::istringstream lines(sent);
    // Stops as soon as the expected number of chunks is gathered. In the failing row the body
    // still holds the third chunk, which the connector never took into its hash.
    for (std::string line; std::getline(lines, line) && chunks.size() < c.hashed_chunks;) {
      // Blank lines between events yield no chunk and are passed over, so the vector holds the
      // chunks alone, in the order in which they came.
      if (auto chunk =
              protocol::secure_chunk_from_stream_line(line, protocol::SealedAnswerReading::kStrict))
        chunks.push_back(*chunk);
    }
    ASSERT_EQ(chunks.size(), c.hashed_chunks);
    auto record = testing::last_exchange(a);
    EXPECT_EQ(record["status"], c.status);
    // Worked out again from the captured bytes, so the running hash kept while streaming has to
    // equal the one taken over the whole list at once.
    EXPECT_EQ(record["response"]["encrypted_response_hash"],
              protocol::encrypted_response_hash(chunks).encrypted_response_hash);
  }
}

}  // namespace
}  // namespace tessaron::connector
