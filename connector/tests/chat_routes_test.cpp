// The chat route on a real server: whole calls that wait on their upstream
// hold none of the few worker threads that health and the pages run on.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "connector/tests/app_fixture.hpp"
#include "platform/http_server.hpp"
#include "test_support/fake_relay.hpp"
#include "test_support/raw_http.hpp"

namespace tessaron::connector {
namespace {

using namespace std::chrono_literals;

constexpr const char* kProviderAnswer =
    R"({"id":"chatcmpl-1","object":"chat.completion","choices":[{"index":0,"message":{"role":"assistant","content":"held answer"},"finish_reason":"stop"}]})";

TEST(ChatRouteServed, HealthAnswersWhileMoreWholeCallsThanWorkersWaitOnTheProvider) {
  constexpr std::size_t kWorkers = 2;
  constexpr std::size_t kCalls = kWorkers + 2;
  // The provider holds every answer until it is released. Its handler
  // returns at once and the answer waits in a producer, so the fake itself
  // takes in every call however few workers it has.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  tessaron::testing::FakeRelay provider;
  provider.set_handler("POST", "/v1/chat/completions", [released](platform::Request&) {
    return platform::Response::stream("application/json", [released](platform::StreamWriter& w) {
      if (released.wait_for(30s) == std::future_status::ready) w.write(kProviderAnswer);
    });
  });

  ConnectorSettings settings;
  settings.access_mode = "LOCAL_BYOK";
  settings.provider_base_url = provider.base_url() + "/v1";
  settings.provider_api_key = "sk-provider-key-for-tests-000000";
  settings.provider_model = "deepseek-chat";
  settings.account_id = "acct_test";
  settings.account_access_token = "sat_token";
  settings.timeout_seconds = 30;
  auto app = testing::make_app({.settings = settings});
  platform::HttpServer server(*app.router, {.worker_threads = kWorkers});
  server.start();
  auto port = server.port();

  const std::string body = R"({"model":"m","messages":[{"role":"user","content":"hi"}]})";
  const std::string chat =
      "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
      "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  std::vector<std::future<std::string>> calls;
  // Declared after the calls: a failing check below still lets them end.
  struct ReleaseAtExit {
    std::promise<void>& release;
    bool done = false;
    ~ReleaseAtExit() {
      if (!done) release.set_value();
    }
  } release_at_exit{release};
  for (std::size_t i = 0; i < kCalls; ++i) {
    calls.push_back(std::async(std::launch::async, [&] {
      tessaron::testing::RawConnection c(port);
      c.send_all(chat);
      return c.recv_all();
    }));
  }
  // Every call is inside its handler, waiting on the provider.
  auto until = std::chrono::steady_clock::now() + 10s;
  while (provider.received("/v1/chat/completions").size() < kCalls &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(provider.received("/v1/chat/completions").size(), kCalls);

  // The probe's single read (its socket gives up after five seconds).
  tessaron::testing::RawConnection probe(port);
  probe.send_all(tessaron::testing::probe_request(port));
  auto health = probe.recv_once(8192);
  EXPECT_TRUE(health.starts_with("HTTP/1.1 200")) << health.substr(0, 40);
  EXPECT_NE(health.find(R"("ok":true)"), std::string::npos);

  release.set_value();
  release_at_exit.done = true;
  for (auto& call : calls) {
    auto answer = call.get();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer.substr(0, 80);
    EXPECT_EQ(tessaron::testing::body_of(answer), kProviderAnswer);
  }
  server.stop();
}

}  // namespace
}  // namespace tessaron::connector
