// A real connector on a loopback port in front of the sealed fake relay (or
// the fake provider), for clients written in other languages: prints
// "PORT <n>" once serving and stops when its standard input closes.
//
// Usage: connector_chat_fixture [scenario]
//   (none)             signed in with a channel key; the relay answers
//   portal             signed in with a portal session only
//   own-provider       own-provider mode; the provider answers
//   local-key          a local API key is set ("slc_node_fixture_local_key_0000")
//   signed-out         no account: the connector is not configured
//   relay-down         the relay's address has nothing listening
//   relay-refuses      the relay refuses the model (404, its detail)
//   relay-no-credit    the relay refuses for want of credit (402)
//   relay-limits       the relay's chat rate limit (429, a Retry-After of 17)
//   older-relay        a relay that names no token counts
//   provider-refuses   own-provider mode; the provider refuses the key (401)
//   provider-limits    own-provider mode; the provider's rate limit (429, a
//                      Retry-After of 20 and its rate-limit headers)
//   provider-fails     own-provider mode; the provider's own failure (500)
//   relay-cuts         the relay's stream breaks off after two chunk events
//   provider-cuts      own-provider mode; the provider's stream breaks off
//                      after two events
//   provider-cuts-first-line
//                      own-provider mode; it breaks off inside its first line
//   provider-no-done   own-provider mode; the stream ends without [DONE]

#include <iostream>
#include <string>

#include "connector/connector_app.hpp"
#include "platform/http_client.hpp"
#include "platform/http_server.hpp"
#include "platform/key_store.hpp"
#include "test_support/fake_provider.hpp"
#include "test_support/fake_sealed_relay.hpp"
#include "test_support/program_runner.hpp"

int main(int argc, char** argv) {
  using namespace tessaron;
  platform::init_http_client();
  const std::string scenario = argc > 1 ? argv[1] : "";
  const bool own_provider = scenario == "own-provider" || scenario == "provider-refuses" ||
                            scenario == "provider-limits" || scenario == "provider-fails" ||
                            scenario == "provider-cuts" || scenario == "provider-cuts-first-line" ||
                            scenario == "provider-no-done";
  testing::FakeSealedRelay relay;
  testing::FakeSealedRelay::Script relay_script{
      .answer_text = "Sealed hello from the fake relay, 你好！ " + std::string(120, '.'),
      .piece_size = 16};
  // What the relay billed the call, as it names it.
  if (scenario != "older-relay") relay_script.usage = protocol::TokenUsage{12, 36, 48};
  if (scenario == "relay-refuses") {
    relay_script.status = 404;
    relay_script.error_body = R"({"detail":"secure model route is not configured"})";
  } else if (scenario == "relay-no-credit") {
    relay_script.status = 402;
    relay_script.error_body = R"({"detail":"insufficient unified credit"})";
  } else if (scenario == "relay-limits") {
    relay_script.status = 429;
    relay_script.error_body = R"({"detail":"account chat rate limit exceeded"})";
    relay_script.headers = {{"Retry-After", "17"}};
  } else if (scenario == "relay-cuts") {
    relay_script.cut_after = 2;
  }
  relay.set_script(relay_script);
  testing::FakeProvider provider;
  std::vector<std::string> blocks;
  for (const char* piece : {"Straight ", "from ", "the ", "provider"})
    blocks.push_back(testing::FakeProvider::delta_event(piece));
  blocks.push_back("data: [DONE]\n\n");
  if (scenario == "own-provider") {
    provider.set_script(
        {.content_type = "text/event-stream",
         .body =
             R"({"id":"chatcmpl-node","object":"chat.completion","created":1700000000,"model":"deepseek-chat",)"
             R"("choices":[{"index":0,"message":{"role":"assistant","content":"Whole from the provider"},)"
             R"("finish_reason":"stop"}],"usage":{"prompt_tokens":3,"completion_tokens":4,"total_tokens":7}})",
         .stream_blocks = blocks,
         .follow_payload = true});
  } else if (scenario == "provider-cuts") {
    provider.set_script({.content_type = "text/event-stream",
                         .stream_blocks = blocks,
                         .cut_after = std::size_t{2}});
  } else if (scenario == "provider-cuts-first-line") {
    provider.set_script({.content_type = "text/event-stream",
                         .stream_blocks = std::vector<std::string>{"da", blocks[0].substr(2)},
                         .cut_after = std::size_t{1}});
  } else if (scenario == "provider-no-done") {
    provider.set_script(
        {.content_type = "text/event-stream",
         .stream_blocks = std::vector<std::string>(blocks.begin(), blocks.end() - 1)});
  } else if (scenario == "provider-limits") {
    provider.set_script(
        {.status = 429,
         .body = R"({"error":{"message":"Rate limit reached for requests","type":"requests",)"
                 R"("code":"rate_limit_exceeded"}})",
         .headers = {{"Retry-After", "20"}, {"x-ratelimit-remaining-requests", "0"}}});
  } else if (scenario == "provider-fails") {
    provider.set_script({.status = 500,
                         .body = R"({"error":{"message":"The server had an error",)"
                                 R"("type":"server_error","code":null}})"});
  } else if (scenario == "provider-refuses") {
    provider.set_script(
        {.status = 401,
         .body =
             R"({"error":{"message":"Incorrect API key provided","type":"invalid_request_error",)"
             R"("code":"invalid_api_key"}})"});
  }

  connector::ConnectorSettings s;
  s.gateway_base_url = scenario == "relay-down"
                           ? "http://127.0.0.1:" + std::to_string(testing::unused_loopback_port())
                           : relay.base_url();
  s.distributor_base_url = relay.distribution_base_url();
  if (scenario == "portal") {
    s.portal_session_token = "node_fixture_portal_session_0000000000000000";
  } else {
    s.distributor_api_key = "sch_node_client_channel_key_0000000000000000";
  }
  if (scenario != "signed-out") {
    s.account_id = "acct_node";
    s.account_access_token = "sat_node_client_account_token_000000000000";
  }
  if (scenario == "local-key") s.local_api_key = "slc_node_fixture_local_key_0000";
  s.timeout_seconds = 10;
  if (own_provider) {
    s.access_mode = "local_byok";
    s.provider_base_url = provider.base_url();
    s.provider_api_key = "sk-node-client-provider-key-000000";
  }
  connector::ConnectorAppOptions options;
  options.settings = s;
  options.open_password_store = [] {
    return std::shared_ptr<platform::PasswordStore>(
        std::make_shared<platform::MemoryPasswordStore>());
  };
  auto app = connector::create_connector_app(std::move(options));
  platform::ServerOptions server_options;
  server_options.port = 0;
  platform::HttpServer server(*app.router, server_options);
  server.start();
  std::cout << "PORT " << server.port() << std::endl;
  std::string ignored;
  while (std::getline(std::cin, ignored)) {
  }
  server.stop();
  return 0;
}
