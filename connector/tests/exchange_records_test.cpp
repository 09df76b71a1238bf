// The records the chat roads commit: key order, the hashes and the leak
// check, and the own-provider record's counts.

#include "connector/exchange_records.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "connector/tests/app_fixture.hpp"
#include "protocol/chat_wire.hpp"
#include "protocol/encoding.hpp"
#include "protocol/secure_client.hpp"

namespace tessaron::connector {
namespace {

using nlohmann::ordered_json;

// Returns the keys in stored order, which ordered_json keeps as insertion order, so comparing the
// vectors checks the sequence as well as the set of keys.
std::vector<std::string> keys_of(const ordered_json& object) {
  std::vector<std::string> out;
  for (const auto& [k, v] : object.items()) out.push_back(k);
  return out;
}

// The check must ignore the envelope text, where a short message can turn up by chance, and still
// search everything else in the payload.
TEST(PlaintextLeak, SearchesOnlyTheClearParts) {
  struct Case {
    const char* name;
    ordered_json payload;
    std::string message;
    bool leaked;
  };
  // Builds a payload whose message content is the envelope prefix followed by the given text. Keys
  // in extra land at the top level, outside the envelope, where they count as clear text.
  auto sealed = [](std::string content, ordered_json extra = ordered_json::object()) {
    ordered_json p = {
        {"model", "secure-x"},
        {"messages", {{{"role", "user"}, {"content", "secure-envelope-v1:" + content}}}}};
    for (auto& [k, v] : extra.items()) p[k] = v;
    return p;
  };
  // In the first row "abc" occurs twice in the envelope text and is still no leak. In the quotes
  // row the payload's JSON holds the quotes with backslashes, so a search for the raw message
  // alone would miss it. The fourth row has no envelope prefix, so its content is searched like
  // any clear field. An empty message has to be ruled out explicitly, since an empty string is
  // found in any text.
  const Case cases[] = {
      {"a short text inside the ciphertext is no leak", sealed("eyJabcXYZabc"), "abc", false},
      {"the text in a clear field is", sealed("eyJ", {{"note", "tell me a secret"}}),
       "tell me a secret", true},
      {"a text with quotes is found in its escaped form", sealed("eyJ", {{"note", "say \"hi\""}}),
       "say \"hi\"", true},
      {"a message in the clear instead of the envelope",
       {{"model", "m"}, {"messages", {{{"role", "user"}, {"content", "plain question"}}}}},
       "plain question",
       true},
      {"an empty message is never a leak", sealed("eyJ"), "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(plaintext_leak_detected(c.payload, {{"user", c.message}}), c.leaked);
  }
}

TEST(ExchangeRecords, ManagedRecordShapeAndHashes) {
  auto app = testing::make_app();
  // A fresh key pair for each run. Only the public half goes into the request, because nothing
  // here decrypts it.
  auto relay_key = protocol::generate_x25519_private_key_b64url();
  protocol::SecureChatRequestOptions options;
  options.relay_public_key =
      protocol::x25519_public_key_b64url(protocol::load_x25519_private_key(relay_key));
  options.tenant_id = "acct_1";
  // Deliberately just two characters, so that it could plausibly occur in the base64url
  // ciphertext; the leak check further down must still report false.
  options.messages = {{"user", "ab"}};
  options.model_alias = "deepseek-v4-flash";
  options.max_tokens = 10;
  auto bundle = protocol::build_secure_chat_request(options, app.runtime->identity());
  ordered_json payload = {
      {"model", "secure-deepseek-v4-flash"},
      {"messages",
       {{{"role", "user"}, {"content", protocol::secure_envelope_content(bundle.request)}}}},
      {"max_tokens", 10},
      {"temperature", 0.2},
      {"stream", false}};
  // Has to come before the records are built: they find the client tool by request id, and the id
  // exists only once the bundle has been made.
  app.runtime->exchanges().remember_client_tool(bundle.request.request_id, "WorkBuddy");
  std::vector<protocol::ChatMessage> messages = {{"user", "ab"}};
  auto sending = record_connector_exchange(*app.runtime, bundle.request, payload,
                                           {.status = kStatusSending, .messages = &messages});
  // The full list in order, so adding, dropping or moving a field fails here. Fields without a
  // value, such as the response hash, are present as null rather than left out.
  EXPECT_EQ(keys_of(sending),
            (std::vector<std::string>{"recorded_at", "tool", "client_tool", "status", "request_id",
                                      "model_alias", "gateway_base_url", "distributor_chat_url",
                                      "connector_distribution_mode", "connector_transport_url",
                                      "distribution_status_code", "distribution_trace",
                                      "distribution_response_headers", "outbound", "response",
                                      "latency_ms", "secrets_redacted"}));
  EXPECT_EQ(sending["client_tool"], "WorkBuddy");
  EXPECT_EQ(sending["recorded_at"], testing::kTestNow);
  EXPECT_EQ(sending["distributor_chat_url"], "http://127.0.0.1:8097/v1/chat/completions");
  const auto& outbound = sending["outbound"];
  EXPECT_EQ(outbound["format"], "secure-envelope-v1");
  // The preview is the first 38 characters of the message content plus three dots, 41 in all, so
  // the log never holds the whole envelope.
  EXPECT_EQ(outbound["content_preview"].get<std::string>(),
            payload["messages"][0]["content"].get<std::string>().substr(0, 38) + "...");
  // The hash covers the decoded ciphertext bytes, not their base64url text; hashing the text would
  // give a different value.
  EXPECT_EQ(outbound["request_ciphertext_hash"],
            protocol::sha256_b64url(protocol::b64url_decode(bundle.request.envelope.ciphertext)));
  EXPECT_FALSE(outbound["plaintext_leak_detected"])
      << "\"ab\" may well sit inside the base64url by chance";
  // Null here means that no response exists yet. The failure record below has an empty string and
  // 0 in the same two fields, so a reader can tell "pending" from "ended without a response".
  EXPECT_TRUE(sending["response"]["encrypted_response_hash"].is_null());
  EXPECT_TRUE(sending["response"]["chunk_count"].is_null());

  // Reuses the request of the "sending" record, whose commit kept the client tool entry. The
  // decryption_error category goes into error_category, while the status becomes the broader
  // connector_error.
  auto failed = record_connector_failure(*app.runtime, bundle.request, payload, kDecryptionError,
                                         "local_decrypt", 12, kToolChannel);
  EXPECT_EQ(failed["status"], "connector_error");
  EXPECT_EQ(failed["client_tool"], "WorkBuddy") << "looked up before the commit drops the entry";
  EXPECT_EQ(failed["tool"], "channel");
  EXPECT_EQ(failed["latency_ms"], 12);
  EXPECT_EQ(failed["error_category"], "decryption_error");
  EXPECT_EQ(failed["error_stage"], "local_decrypt");
  EXPECT_EQ(failed["response"]["encrypted_response_hash"], "");
  EXPECT_EQ(failed["response"]["chunk_count"], 0);
  // Shows that building the failure record also commits it: the outcome has removed the remembered
  // tool.
  EXPECT_EQ(app.runtime->exchanges().client_tool_count(), 0u);
}

TEST(ExchangeRecords, OwnProviderRecordCounts) {
  ConnectorSettings s;
  s.access_mode = "local_byok";
  // The trailing slash is deliberate: the transport URL checked below must join base and path with
  // a single slash.
  s.provider_base_url = "http://127.0.0.1:9/v1/";
  s.provider_model = "deepseek-chat";
  auto app = testing::make_app({.settings = s});
  // Three shapes of message: plain string content, a list of parts of which one has no text, and
  // an entry that is not an object at all. None of them may make the counting throw.
  ordered_json payload = {
      {"model", "deepseek-chat"},
      {"messages",
       {{{"role", "user"}, {"content", "你好ab"}},
        {{"role", "user"},
         {"content", {{{"type", "text"}, {"text", "xyz"}}, {{"type", "image_url"}}}}},
        "not a message"}},
      {"stream", true}};
  // Passed by pointer below, so it has to stay alive through the call; the record must hold an
  // equal value.
  ordered_json usage = {{"total_tokens", 7}};
  auto record = record_local_byok_exchange(*app.runtime, payload,
                                           {.request_id = "req_local_0123",
                                            .client_tool = "Cherry Studio",
                                            .status = kStatusCompleted,
                                            .provider_status = 200,
                                            .response_format = std::string(kFormatOpenAiSse),
                                            .native_streaming = true,
                                            .data_event_count = 4,
                                            .first_chunk_ms = 3,
                                            .usage = &usage,
                                            .latency_ms = 9});
  EXPECT_EQ(record["model_alias"], "deepseek-chat");
  EXPECT_TRUE(record["gateway_base_url"].is_null());
  EXPECT_EQ(record["connector_distribution_mode"], "local_byok");
  EXPECT_EQ(record["connector_transport_url"], "http://127.0.0.1:9/v1/chat/completions");
  EXPECT_EQ(record["distribution_trace"], ordered_json::object());
  // Counts the entries of the array, including the one that is not a message.
  EXPECT_EQ(record["outbound"]["message_count"], 3);
  // Characters are counted, not bytes: the first text has 4 characters but takes 8 bytes in UTF-8.
  // The image part and the bare string add nothing, so the sum is 4 + 3 = 7.
  EXPECT_EQ(record["outbound"]["content_chars"], 7) << "4 characters, then 3 of a text part";
  EXPECT_TRUE(record["outbound"]["plaintext_sent_to_final_provider"]);
  EXPECT_EQ(keys_of(record["response"]),
            (std::vector<std::string>{"format", "encrypted_response_hash", "chunk_count",
                                      "decrypted_locally", "native_streaming", "first_chunk_ms",
                                      "usage"}));
  EXPECT_EQ(record["response"]["usage"], usage);
  EXPECT_EQ(keys_of(record["secrets_redacted"]),
            (std::vector<std::string>{"provider_api_key", "local_api_key", "prompt", "response"}));
  // A successful record leaves the error keys out altogether instead of setting them to null.
  EXPECT_FALSE(record.contains("error_stage"));
  auto m = app.runtime->exchanges().metrics();
  // The call has committed the record as well: "completed" together with native_streaming true
  // raises this counter.
  EXPECT_EQ(m["native_stream_count"], 1);
}

}  // namespace
}  // namespace tessaron::connector
