// A real connector on a loopback port in front of the sealed fake relay (or
// the fake provider with "own-provider"), for clients written in other
// languages: prints "PORT <n>" once serving and stops when its standard
// input closes.

#include <iostream>
#include <string>

#include "connector/connector_app.hpp"
#include "platform/http_client.hpp"
#include "platform/http_server.hpp"
#include "platform/key_store.hpp"
#include "test_support/fake_provider.hpp"
#include "test_support/fake_sealed_relay.hpp"

int main(int argc, char** argv) {
  using namespace tessaron;
  platform::init_http_client();
  const bool own_provider = argc > 1 && std::string(argv[1]) == "own-provider";
  testing::FakeSealedRelay relay;
  relay.set_script(
      {.answer_text = "Sealed hello from the fake relay, 你好！ " + std::string(120, '.'),
       .piece_size = 16});
  testing::FakeProvider provider;
  std::vector<std::string> blocks;
  for (const char* piece : {"Straight ", "from ", "the ", "provider"})
    blocks.push_back(testing::FakeProvider::delta_event(piece));
  blocks.push_back("data: [DONE]\n\n");
  if (own_provider) {
    provider.set_script(
        {.content_type = "text/event-stream",
         .body =
             R"({"id":"chatcmpl-node","object":"chat.completion","created":1700000000,"model":"deepseek-chat",)"
             R"("choices":[{"index":0,"message":{"role":"assistant","content":"Whole from the provider"},)"
             R"("finish_reason":"stop"}],"usage":{"prompt_tokens":3,"completion_tokens":4,"total_tokens":7}})",
         .stream_blocks = blocks,
         .follow_payload = true});
  }

  connector::ConnectorSettings s;
  s.gateway_base_url = relay.base_url();
  s.distributor_base_url = relay.distribution_base_url();
  s.distributor_api_key = "sch_node_client_channel_key_0000000000000000";
  s.account_id = "acct_node";
  s.account_access_token = "sat_node_client_account_token_000000000000";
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
