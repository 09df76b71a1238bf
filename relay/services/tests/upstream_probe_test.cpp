/*
 * Checks the test of a stored upstream credential, which asks the provider's /models endpoint and
 * sends no prompt. The address and label functions are tested alone; the rest goes through the
 * admin service, which stores a credential, probes with it and records an operator event. The host
 * name in each case decides whether the probe meets the fake upstream, a listener that stays
 * silent, a closed port or a refused address. Each outcome is then compared on three sides: the
 * returned answer, the event and the request received. The credential must be stored and active
 * before it can be tested.
 */
#include "relay/services/upstream/upstream_probe.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "protocol/encoding.hpp"
#include "relay/services/tests/admin_fixture.hpp"
#include "test_support/silent_listener.hpp"

namespace tessaron::relay::services {
namespace {

using std::chrono::milliseconds;

TEST(UpstreamMetadataProbeUrlTest, ReplacesTheChatPathAndKeepsTheNetworkLocation) {
  struct Case {
    const char* in;
    const char* want;
  };
  // A path ending in /chat/completions has that part replaced; otherwise /models is added after
  // trailing slashes are dropped. The query and fragment go, and so do parameters on the last
  // segment: "/proxy;v=2" becomes "/proxy/models", while ";params" on an earlier segment stays.
  // The scheme is lower-cased, but user, host spelling and port are kept as given.
  const Case cases[] = {
      {"https://api.deepseek.com/v1/chat/completions", "https://api.deepseek.com/v1/models"},
      {"  https://api.deepseek.com/chat/completions/  ", "https://api.deepseek.com/models"},
      {"https://gw.example.com:8443/v1/chat/completions?x=1#frag",
       "https://gw.example.com:8443/v1/models"},
      {"https://user@gw.example.com:8443/a;params/chat/completions",
       "https://user@gw.example.com:8443/a;params/models"},
      {"https://gw.example.com/proxy;v=2", "https://gw.example.com/proxy/models"},
      {"https://gw.example.com", "https://gw.example.com/models"},
      {"https://gw.example.com//", "https://gw.example.com/models"},
      {"https://gw.example.com/v1/", "https://gw.example.com/v1/models"},
      {"HTTPS://Gw.Example.com/v1/chat/completions", "https://Gw.Example.com/v1/models"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(upstream_metadata_probe_url(c.in), c.want);
  }
}

TEST(UpstreamProviderLabelTest, ReadsTheLowerCaseHost) {
  EXPECT_EQ(upstream_provider_label("https://NewAPI.example.com/v1"), "newapi");
  EXPECT_EQ(upstream_provider_label("https://api.DeepSeek.com/v1"), "deepseek");
  // When both words occur in the host, newapi wins over deepseek. In the next line the word stands
  // only in the path, which is not looked at.
  EXPECT_EQ(upstream_provider_label("https://deepseek.newapi.io/v1"), "newapi");
  EXPECT_EQ(upstream_provider_label("https://gw.example.com/deepseek/v1"), "openai-compatible");
  EXPECT_EQ(upstream_provider_label("not a url"), "openai-compatible");
}

using testing::SilentListener;

class CredentialProbeTest : public ::testing::Test, public AdminFixture {};

TEST_F(CredentialProbeTest, EveryOutcomeBecomesAStatusAndOneEvent) {
  constexpr const char* kReachableNote =
      "仅通过上游 /models 元数据端点验证授权与可达性，未发送 prompt。";
  constexpr const char* kUnavailableNote =
      "上游未开放 /models 元数据端点；为避免明文 prompt 探测，未继续调用 chat/completions。";
  constexpr const char* kOtherNote = "仅执行无 prompt 元数据探测；失败详情已脱敏。";

  // This listener stays open but sends no answer, so the probe ends only when its own time-out
  // runs out.
  SilentListener hang;
  SilentListener closed;
  // Closing it leaves a port number with no listener behind it, so the connection is refused at
  // once instead of hanging.
  closed.close();
  transport_.map("hang.provider.test", hang.port());
  transport_.map("closed.provider.test", closed.port());

  struct Case {
    const char* name;
    const char* host;
    int models_status;
    const char* status;
    std::optional<std::string> error_code;
    const char* note;
  };
  // "rejected" means the provider answered with a refusal, and "failed" means no answer came. So a
  // 408 and a hang share the code "timeout" but differ in status. A 404 or 405 says nothing about
  // the key and is only "not_verified". A blocked address is reported as a plain network_error,
  // the same as a refused connection.
  const Case cases[] = {
      {"200", "api.provider.test", 200, "reachable", std::nullopt, kReachableNote},
      {"404", "api.provider.test", 404, "not_verified", "metadata_endpoint_unavailable",
       kUnavailableNote},
      {"405", "api.provider.test", 405, "not_verified", "metadata_endpoint_unavailable",
       kUnavailableNote},
      {"401", "api.provider.test", 401, "rejected", "auth_failed", kOtherNote},
      {"403", "api.provider.test", 403, "rejected", "auth_failed", kOtherNote},
      {"408", "api.provider.test", 408, "rejected", "timeout", kOtherNote},
      {"429", "api.provider.test", 429, "rejected", "rate_limited", kOtherNote},
      {"503", "api.provider.test", 503, "rejected", "upstream_server_error", kOtherNote},
      {"418", "api.provider.test", 418, "rejected", "request_rejected", kOtherNote},
      {"a hang", "hang.provider.test", 200, "failed", "timeout", kOtherNote},
      {"refused", "closed.provider.test", 200, "failed", "network_error", kOtherNote},
      {"blocked: the name resolves to 10.0.0.9", "internal.provider.test", 200, "failed",
       "network_error", kOtherNote},
  };
  const std::string account = make_account("acct_probe");
  const std::string key = "sk-probe-secret";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same account is used throughout, so each pass replaces the credential with one for this
    // case's host.
    admin().upsert_upstream_credential(account, credential_request(provider_url(c.host), key));
    // Hosts that do not lead to the fake have 200 here, so a probe that wrongly reached it would
    // come back as reachable and fail the case.
    fake_.set_models(R"({"object":"list","data":[]})", c.models_status);
    // Both counts are taken after the credential is stored, so what that step records is not
    // mistaken for the probe's own event.
    const auto fake_requests_before = fake_.received().size();
    const auto events_before = event_count();

    // The blanks around the model must be trimmed in the answer. The limit of 300 ms keeps the
    // hanging case short.
    const auto answer = admin().test_account_upstream_credential(account, "  deepseek-v4-flash ",
                                                                 milliseconds(300));

    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.error_code, c.error_code);
    EXPECT_EQ(answer.note, c.note);
    EXPECT_EQ(answer.ok, std::string(c.status) == "reachable");
    EXPECT_EQ(answer.model, "deepseek-v4-flash");
    EXPECT_EQ(answer.account_id, account);
    EXPECT_EQ(answer.channel_id, std::nullopt);
    EXPECT_EQ(answer.probe_type, "metadata_only");
    EXPECT_FALSE(answer.plaintext_probe_sent);
    // The answer carries the key's hash in hex, while the event's account hash is in base64url;
    // the two forms are not interchangeable.
    EXPECT_EQ(answer.upstream_api_key_hash, protocol::sha256_hex(protocol::as_byte_view(key)));
    EXPECT_EQ(answer.tested_at, 1'800'000'000);

    const auto events = operator_events();
    // Stops the test on a mismatch, since the next line takes the last event and would be
    // undefined on an empty list.
    ASSERT_EQ(events.size(), events_before + 1);
    const auto& event = events.back();
    EXPECT_EQ(event.event_type, "upstream_credential.test");
    EXPECT_EQ(event.target_type, "upstream_credential");
    const auto& m = event.metadata.get();
    EXPECT_EQ(m.at("plaintext_probe_sent"), false);
    EXPECT_EQ(m.at("probe_type"), "metadata_only");
    EXPECT_EQ(m.at("status"), c.status);
    EXPECT_EQ(m.at("ok"), answer.ok);
    EXPECT_EQ(m.at("account_id_hash"), protocol::sha256_b64url(protocol::as_byte_view(account)));
    // On success the event has no error_code entry at all, not a null one.
    if (c.error_code) {
      EXPECT_EQ(m.at("error_code"), *c.error_code);
    } else {
      EXPECT_FALSE(m.contains("error_code"));
    }
    // The whole event is searched as text, so the raw key would be found under whatever name it
    // was stored.
    EXPECT_EQ(m.dump().find(key), std::string::npos);

    const bool reaches_fake = std::string(c.host) == kMappedHost;
    const auto received = fake_.received();
    // Exactly one more request for the mapped host and none for the others, so a hidden retry or a
    // second call to the chat endpoint would fail here.
    ASSERT_EQ(received.size(), fake_requests_before + (reaches_fake ? 1 : 0));
    if (reaches_fake) {
      const auto& r = received.back();
      EXPECT_EQ(r.method, "GET");
      EXPECT_EQ(r.target, "/v1/models");
      EXPECT_EQ(r.headers.get("X-Relay-Probe"), "admin-upstream-metadata-v1");
      EXPECT_EQ(r.headers.get("Authorization"), "Bearer " + key);
      EXPECT_EQ(r.headers.get("Accept"), "application/json");
      EXPECT_TRUE(r.body.empty());
    }
  }
  // Every probe went out https-only under the address policy.
  for (const auto& call : transport_.calls()) {
    EXPECT_EQ(call.protocols, platform::AllowedProtocols::kHttpsOnly);
    EXPECT_TRUE(call.policy_refuses_loopback) << call.url;
    EXPECT_TRUE(call.body.empty());
  }
}

TEST_F(CredentialProbeTest, TestsNeedAnActiveCredential) {
  const std::string account = make_account("acct_none");
  EXPECT_THROW(admin().test_account_upstream_credential(account, "m", milliseconds(300)),
               AccountUpstreamCredentialNotConfigured);
  // The same request with only its status changed: a disabled credential gives the same error as
  // one that was never stored.
  auto request = credential_request(provider_url());
  request.status = "disabled";
  admin().upsert_upstream_credential(account, request);
  EXPECT_THROW(admin().test_account_upstream_credential(account, "m", milliseconds(300)),
               AccountUpstreamCredentialNotConfigured);
  // An unknown account has its own error, so the caller can tell it from an account without a
  // credential. The channel calls below keep the same distinction.
  EXPECT_THROW(admin().test_account_upstream_credential("acct_missing", "m", milliseconds(300)),
               AccountNotFound);

  const std::string channel = make_channel("chn_probe");
  EXPECT_THROW(admin().test_channel_upstream_credential(channel, "m", milliseconds(300)),
               ChannelUpstreamCredentialNotConfigured);
  EXPECT_THROW(admin().test_channel_upstream_credential("chn_missing", "m", milliseconds(300)),
               ChannelNotFound);
  // All five calls must fail before a request is sent, including the one whose disabled credential
  // has a usable address.
  EXPECT_TRUE(fake_.received().empty());
}

}  // namespace
}  // namespace tessaron::relay::services
