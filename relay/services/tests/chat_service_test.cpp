#include "relay/services/chat/chat_service.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "platform/http.hpp"
#include "protocol/encoding.hpp"
#include "relay/services/common/errors.hpp"
#include "relay/services/tests/chat_fixture.hpp"
#include "relay/services/upstream/tessaron_key.hpp"
#include "relay/store/audit.hpp"
#include "relay/store/billing.hpp"
#include "relay/store/credit.hpp"
#include "relay/store/portal.hpp"
#include "relay/store/teams.hpp"

namespace tessaron::relay::services::chat_service_test {
namespace {

using nlohmann::json;
using Reply = testing::FakeUpstream::Reply;

constexpr std::string_view kOtherAccount = "acct_other";

protocol::ByteView bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::set<std::string> keys_of(const json& doc) {
  std::set<std::string> out;
  for (const auto& [k, v] : doc.items()) out.insert(k);
  return out;
}

std::set<std::string> expected_keys(
    std::initializer_list<std::span<const std::string_view>> lists) {
  std::set<std::string> out;
  for (auto list : lists) {
    for (auto name : list) out.insert(std::string(name));
  }
  return out;
}

std::string error_name(const std::function<void()>& call) {
  try {
    call();
    return "passed";
  } catch (const BusinessError& e) {
    return std::string(e.type_name());
  }
}

Reply usage_reply(std::string_view usage_json) {
  Reply r;
  r.body = testing::FakeUpstream::completion_body("answer", std::string(usage_json));
  return r;
}

class ChatServiceTest : public ::testing::Test, public ChatFixture {
 protected:
  std::size_t upstream_calls() {
    std::size_t n = 0;
    for (const auto& r : fake().received()) {
      if (r.target.ends_with("/chat/completions")) ++n;
    }
    return n;
  }
  // A whole call through the loopback fake upstream, recorded.
  std::string complete(ChatCall c) {
    auto done = service().complete_chat(c);
    return service().finalize_audit(done.pending_audit, std::string(64, 'a'),
                                    {.encrypted_response_bytes = 10,
                                     .chunk_count = 1,
                                     .response_format = "secure-response-v1"});
  }
};

TEST_F(ChatServiceTest, OrderTableRefusesAtTheFirstFailingStep) {
  settings().fake_upstream = false;
  using Breaker = std::function<void(ChatFixture&, ChatCall&)>;
  struct Step {
    const char* step;
    std::string want;
    Breaker breaker;
  };
  const Step steps[] = {
      {"1", "UpstreamCredentialsMismatch",
       [](auto&, ChatCall& c) {
         c.payload.upstream_base_url = "https://api.provider.test/v1";
         c.payload.upstream_api_key = "";
       }},
      {"2", "MissingAccountToken",
       [](auto&, ChatCall& c) {
         c.payload.vendor_token.reset();
         c.request.vendor_token.clear();
       }},
      {"3", "InvalidAccountToken",
       [](auto&, ChatCall& c) { c.payload.vendor_token = "sat_wrong"; }},
      {"4", "AccountDisabled",
       [](ChatFixture& f, ChatCall&) {
         f.store().update_tenant_policy(kChatAccount, {.status = "disabled"});
       }},
      {"5", "MaxTokensExceeded",
       [](auto&, ChatCall& c) { c.request.max_tokens = kChatMaxTokensLimit + 1; }},
      {"6", "DailyTokenBudgetExceeded",
       [](ChatFixture& f, ChatCall&) {
         f.store().update_tenant_policy(kChatAccount, {.daily_token_budget = 50});
       }},
      {"7", "TeamTokenBudgetExceeded",
       [](ChatFixture& f, ChatCall&) {
         const auto owner = f.store().create_portal_account(
             "user", "owner@example.com", "password-owner", "", std::nullopt, kChatAccount);
         f.store().create_team_workspace(owner.id, kChatAccount, "team", 50);
       }},
      {"8", "DeviceKeyConflict",
       [](ChatFixture& f, ChatCall& c) {
         f.store().upsert_device_key(kChatAccount, c.request.key_id, "another-device-key");
       }},
      {"12", "InsufficientCredit",
       [](ChatFixture& f, ChatCall&) {
         f.store().apply_admin_credit_action(kChatAccount, "deduct", kChatCredit,
                                             protocol::DEFAULT_CURRENCY, "drain", "test");
       }},
      {"13", "NonceAlreadyUsed",
       [](ChatFixture& f, ChatCall& c) {
         f.store().reserve_nonce(kChatAccount, c.request.nonce, "req-earlier");
       }},
      {"13a", "NonceAlreadyUsed",
       [](ChatFixture& f, ChatCall& c) {
         f.store().reserve_nonce(CHAT_REQUEST_ID_NONCE_SCOPE, c.request.request_id, "req-earlier");
       }},
  };
  const std::size_t n = std::size(steps);
  for (std::size_t k = 0; k < n; ++k) {
    SCOPED_TRACE(std::string("step ") + steps[k].step);
    ChatFixture f;  // a fresh store for each row
    f.settings().fake_upstream = false;
    ChatCall c = f.call("req-order", "nonce-order");
    for (std::size_t later = n; later-- > k;) steps[later].breaker(f, c);
    EXPECT_EQ(error_name([&] { f.service().complete_chat(c); }), steps[k].want);

    const std::string step = steps[k].step;
    const auto hold = f.hold("req-order");
    if (step == "13" || step == "13a") {
      ASSERT_TRUE(hold);
      EXPECT_EQ(hold->status, "released");
      EXPECT_EQ(hold->release_reason, "nonce_already_used");
    } else {
      EXPECT_FALSE(hold);
    }
    const bool bound = step == "12" || step == "13" || step == "13a";
    EXPECT_EQ(f.store().get_device_key(kChatAccount, c.request.key_id) == "device-public-key",
              bound);
    EXPECT_EQ(f.audit_rows(), 0);
    for (const auto& r : f.fake().received()) {
      EXPECT_FALSE(r.target.ends_with("/chat/completions"));
    }
  }
}

TEST_F(ChatServiceTest, RefusesAStoredRequestIdAndReleasesItsHold) {
  // The record half of the request-id check: an id already audited.
  store().insert_audit_event("req-audited", kChatAccount, json{{"request_id", "req-audited"}});
  EXPECT_THROW(service().prepare_chat_request(call("req-audited", "nonce-fresh")),
               NonceAlreadyUsed);
  EXPECT_EQ(hold("req-audited")->status, "released");
}

TEST_F(ChatServiceTest, BilledReplayKeepsTheFirstHoldActive) {
  // The first call is still in flight.
  const auto first = service().prepare_chat_request(call("req-1", "nonce-1"));
  EXPECT_THROW(service().prepare_chat_request(call("req-1", "nonce-1")), NonceAlreadyUsed);
  EXPECT_EQ(hold("req-1")->status, "active");
  // A fresh request id with the reused nonce: stopped at the nonce, its own
  // hold released.
  EXPECT_THROW(service().prepare_chat_request(call("req-2", "nonce-1")), NonceAlreadyUsed);
  EXPECT_EQ(hold("req-1")->status, "active");
  EXPECT_EQ(hold("req-2")->status, "released");
  EXPECT_EQ(audit_rows(), 0);
}

TEST_F(ChatServiceTest, ReusedRequestIdOfAnUnbilledCallNeverReachesTheUpstream) {
  settings().fake_upstream = false;
  store().bootstrap_tenant(kOtherAccount, "sat_other", kChatModel);
  store().bind_channel_account(kChatChannel, kOtherAccount);
  ChatCall first = call("req-shared", "nonce-1");
  first.channel_id = std::string(kChatChannel);
  complete(first);

  ChatCall second = call("req-shared", "nonce-2");
  second.channel_id = std::string(kChatChannel);
  second.request.tenant_id = std::string(kOtherAccount);
  second.payload.vendor_token = "sat_other";
  EXPECT_THROW(service().complete_chat(second), NonceAlreadyUsed);
  EXPECT_EQ(upstream_calls(), 1u);
  EXPECT_EQ(store().get_audit_event("req-shared")->tenant_id, kChatAccount);
}

TEST_F(ChatServiceTest, PolicyEdges) {
  // max_tokens at the limit passes; one more is refused.
  ChatCall at_limit = call("req-limit", "nonce-limit");
  at_limit.request.max_tokens = kChatMaxTokensLimit;
  EXPECT_NO_THROW(service().prepare_chat_request(at_limit));
  ChatCall over = call("req-over", "nonce-over");
  over.request.max_tokens = kChatMaxTokensLimit + 1;
  EXPECT_THROW(service().prepare_chat_request(over), MaxTokensExceeded);

  // A client URL with an empty key is refused before the token is read.
  ChatCall half = call("req-half", "nonce-half");
  half.payload.upstream_base_url = "https://api.provider.test/v1";
  half.payload.vendor_token = "sat_wrong";
  EXPECT_THROW(service().prepare_chat_request(half), UpstreamCredentialsMismatch);

  // The token falls back to the outer request's.
  ChatCall outer = call("req-outer", "nonce-outer");
  outer.payload.vendor_token.reset();
  outer.request.vendor_token = std::string(kChatToken);
  EXPECT_NO_THROW(service().prepare_chat_request(outer));
}

TEST_F(ChatServiceTest, ProjectBudgetIsCheckedAfterTheTeamBudget) {
  const auto owner = store().create_portal_account("user", "owner@example.com", "password-owner",
                                                   "", std::nullopt, kChatAccount);
  const auto team = store().create_team_workspace(owner.id, kChatAccount, "team", 1'000'000);
  store().create_team_project(team.team_id, owner.id, "project", 150);
  const auto project = store().team_projects(team.team_id, owner.id).at(0).project_id;
  std::string member;
  for (const auto& m : team.members) {
    if (m.is_current_user) member = m.member_id;
  }
  store().assign_team_project_member(team.team_id, project, member, owner.id);

  ChatCall fits = call("req-fits", "nonce-fits");
  fits.request.max_tokens = 150;
  EXPECT_NO_THROW(service().prepare_chat_request(fits));
  ChatCall over = call("req-over", "nonce-over");
  over.request.max_tokens = 151;
  EXPECT_THROW(service().prepare_chat_request(over), TeamProjectTokenBudgetExceeded);
}

TEST_F(ChatServiceTest, DailyBudgetCountsRecordedUsage) {
  settings().fake_upstream = false;
  fake().push(usage_reply(R"({"prompt_tokens":850,"completion_tokens":50,"total_tokens":900})"));
  complete(call("req-used", "nonce-used"));
  ASSERT_EQ(stored_event("req-used")["token_usage"], 900);
  store().update_tenant_policy(kChatAccount, {.daily_token_budget = 1000});

  ChatCall fits = call("req-fits", "nonce-fits");
  fits.request.max_tokens = 100;
  EXPECT_NO_THROW(service().prepare_chat_request(fits));
  ChatCall over = call("req-over", "nonce-over");
  over.request.max_tokens = 101;
  EXPECT_THROW(service().prepare_chat_request(over), DailyTokenBudgetExceeded);
}

TEST_F(ChatServiceTest, HoldCoversBytesPerMessageAllowanceAndMaxTokens) {
  ChatCall c = call("req-hold", "nonce-hold");
  c.payload.messages = {{"system", std::string(30, 's')}, {"user", std::string(70, 'u')}};
  c.request.max_tokens = 100;
  const auto prepared = service().prepare_chat_request(c);
  // One micro a token each way: 1252 input tokens plus 100 output tokens.
  EXPECT_EQ(hold("req-hold")->reserved_micros, 1252 + 100);
  const auto& doc = prepared.pending_audit_event.get();
  EXPECT_EQ(doc["credit_reserved_micros"], 1352);
  EXPECT_EQ(doc["credit_preauthorization_status"], "active");
  EXPECT_EQ(doc["credit_price_version_id"], kChatPrice);
  EXPECT_EQ(doc["upstream_credential_mode"], "gateway_token_broker");
}

TEST_F(ChatServiceTest, SizeMetricsReachTheDocument) {
  ChatCall c = call("req-size", "nonce-size");
  c.payload.messages = {{"user", "h\xc3\xa9llo"}, {"", ""}};
  const auto prepared = service().prepare_chat_request(c);
  const auto& doc = prepared.pending_audit_event.get();
  EXPECT_EQ(doc["request_message_count"], 2);
  EXPECT_EQ(doc["request_content_chars"], 5);
  EXPECT_EQ(doc["request_content_bytes"], 6);
  EXPECT_EQ(doc["request_max_message_chars"], 5);
  EXPECT_EQ(doc["request_estimated_prompt_tokens"], 2);
  EXPECT_EQ(json(doc["request_role_counts"]), (json{{"unknown", 1}, {"user", 1}}));
}

// Whoever's key serves the call pays for it: a channel's call is held like a
// direct one until the channel brings a key of its own.
TEST_F(ChatServiceTest, OnlyCallsOnAKeyTheCallerOrTheChannelSuppliedAreNotHeld) {
  ChatCall platform = call("req-channel-platform", "nonce-channel-platform");
  platform.channel_id = std::string(kChatChannel);
  const auto held = service().prepare_chat_request(platform);
  EXPECT_EQ(held.pending_audit_event.get()["upstream_credential_mode"], "gateway_token_broker");
  EXPECT_EQ(held.pending_audit_event.get()["credit_preauthorization_status"], "active");
  ASSERT_TRUE(hold("req-channel-platform"));
  EXPECT_EQ(hold("req-channel-platform")->status, "active");

  const auto box = protocol::encrypt_secretbox(key(), "sk-channel-own",
                                               channel_upstream_credential_aad(kChatChannel));
  store::ChannelUpstreamCredentialFields own;
  own.upstream_base_url = "https://api.provider.test/v1/chat/completions";
  own.upstream_base_url_hash = "url-hash";
  own.api_key_ciphertext = box.ciphertext;
  own.api_key_nonce = box.nonce;
  own.api_key_hash = "key-hash";
  store().upsert_channel_upstream_credential(kChatChannel, own);
  ChatCall channel = call("req-channel", "nonce-channel");
  channel.channel_id = std::string(kChatChannel);
  ChatCall client = call("req-client", "nonce-client");
  // Hashed exactly as sent, trailing slash and all.
  client.payload.upstream_base_url = "https://api.provider.test/v1/";
  client.payload.upstream_api_key = "sk-client";
  for (const auto* c : {&channel, &client}) {
    SCOPED_TRACE(c->request.request_id);
    const auto prepared = service().prepare_chat_request(*c);
    const auto& doc = prepared.pending_audit_event.get();
    EXPECT_EQ(doc["credit_preauthorization_status"], "not_required");
    EXPECT_EQ(doc["credit_reserved_micros"], 0);
    EXPECT_TRUE(doc["credit_price_version_id"].is_null());
    EXPECT_FALSE(hold(c->request.request_id));
    if (c == &channel) {
      EXPECT_EQ(doc["upstream_credential_mode"], "channel_gateway_token_broker");
    }
  }
  const auto prepared = service().prepare_chat_request(call("req-client2", "nonce-client2"));
  EXPECT_FALSE(prepared.client_upstream_hash);
  ChatCall again = client;
  again.request.request_id = "req-client3";
  again.request.nonce = "nonce-client3";
  const auto with_client = service().prepare_chat_request(again);
  EXPECT_EQ(with_client.client_upstream_hash,
            protocol::sha256_b64url(bytes_of("https://api.provider.test/v1/")));
  EXPECT_EQ(with_client.pending_audit_event.get()["client_upstream_hash"],
            *with_client.client_upstream_hash);
  EXPECT_EQ(with_client.pending_audit_event.get()["upstream_credential_mode"],
            "browser_encrypted_byok_for_test");
}

TEST_F(ChatServiceTest, TessaronKeyLabelsBothModesAndRecordsItsHashes) {
  ChatCall c = call("req-tnk", "nonce-tnk");
  c.channel_id = std::string(kChatChannel);
  RuntimeUpstreamCredential credential;
  credential.channel_id = std::string(kChatChannel);
  credential.upstream_base_url = "https://api.provider.test/v1";
  credential.upstream_api_key = "sk-tnk";
  credential.upstream_base_url_hash = "url-hash";
  credential.upstream_api_key_hash = "key-hash";
  credential.key_custody_mode = "tessaron_key";
  c.tessaron_credential = credential;
  const auto prepared = service().prepare_chat_request(c);
  const auto& doc = prepared.pending_audit_event.get();
  EXPECT_EQ(doc["upstream_credential_mode"], "tessaron_key");
  EXPECT_EQ(doc["upstream_key_custody_mode"], "tessaron_key");
  EXPECT_EQ(doc["upstream_base_url_hash"], "url-hash");
  EXPECT_EQ(doc["upstream_api_key_hash"], "key-hash");
  EXPECT_EQ(doc["channel_hash"], protocol::sha256_b64url(bytes_of(kChatChannel)));
}

TEST_F(ChatServiceTest, TessaronKeyCallGoesToTheKeysOwnProvider) {
  settings().fake_upstream = false;
  const auto token =
      encode_tessaron_key(key(), json{{"version", "tessaron-key-v1"},
                                      {"channel_id", kChatChannel},
                                      {"upstream_base_url", "https://api.provider.test/v1"},
                                      {"upstream_api_key", "sk-tnk"},
                                      {"expires_at", clock().unix_seconds() + 600}});
  ChatCall c = call("req-tnk-call", "nonce-tnk-call");
  c.channel_id = std::string(kChatChannel);
  c.tessaron_credential = decode_tessaron_key(key(), token, clock());
  complete(c);
  const auto received = fake().received();
  ASSERT_EQ(upstream_calls(), 1u);
  EXPECT_EQ(received.back().headers.get("authorization"), "Bearer sk-tnk");
  const json doc = stored_event("req-tnk-call");
  EXPECT_EQ(doc["upstream_api_key_hash"], protocol::sha256_hex(bytes_of("sk-tnk")));
  EXPECT_EQ(doc["credit_preauthorization_status"], "not_required");
}

TEST_F(ChatServiceTest, WholeCallStoresTheFullRecordSealedAndSettled) {
  ChatCall c = call("req-e2e", "nonce-e2e");
  const auto done = service().complete_chat(c);
  EXPECT_FALSE(done.text.empty());
  clock().advance_seconds(2);
  const std::string hash = service().finalize_audit(
      done.pending_audit, std::string(64, 'b'),
      {.encrypted_response_bytes = -5, .chunk_count = 1, .response_format = "secure-response-v1"});

  const auto row = store().get_audit_event("req-e2e");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->event_hash, hash);
  EXPECT_TRUE(row->merkle_batch_id);
  {
    auto lease = store().connect();
    const auto text =
        lease->query_one("SELECT event_json FROM audit_events WHERE request_id = ?1", {"req-e2e"})
            ->text("event_json");
    EXPECT_EQ(hash, protocol::sha256_hex(bytes_of(text)));
  }
  const json doc = stored_event("req-e2e");
  EXPECT_EQ(keys_of(doc), expected_keys({AUDIT_PREPARATION_MEMBERS, AUDIT_OUTCOME_MEMBERS,
                                         AUDIT_RESPONSE_MEMBERS}));
  EXPECT_EQ(doc.size(), 44u);
  EXPECT_EQ(doc["streaming_requested"], false);
  EXPECT_EQ(doc["streaming_mode"], "fake_upstream_completion");
  EXPECT_EQ(doc["timestamp"], c.received_at);
  EXPECT_EQ(doc["request_started_at"], c.received_at);
  EXPECT_EQ(doc["latency_ms"], 2000);
  EXPECT_EQ(doc["encrypted_response_bytes"], 0);
  EXPECT_EQ(doc["response_stage"], "completed_encrypted_response");
  EXPECT_EQ(doc["policy_version"], "keelwire-ai-relay-v1");
  EXPECT_EQ(doc["tenant_hash"], protocol::sha256_b64url(bytes_of(kChatAccount)));
  EXPECT_TRUE(doc["channel_hash"].is_null());
  EXPECT_EQ(doc["request_ciphertext_hash"], protocol::sha256_b64url(c.request_ciphertext));
  EXPECT_EQ(doc["request_ciphertext_bytes"], 5);
  EXPECT_EQ(usage_debits(), 1);
  EXPECT_EQ(hold("req-e2e")->status, "settled");
}

TEST_F(ChatServiceTest, TimeOutIsRecordedAndRaisedAgain) {
  settings().fake_upstream = false;
  Reply hang;
  hang.hang = true;
  fake().push(hang);
  ChatCall c = call("req-timeout", "nonce-timeout");
  try {
    service().complete_chat(c);
    ADD_FAILURE() << "no error";
  } catch (const UpstreamTimeout& e) {
    EXPECT_EQ(business_error_answer(e).status, 504);
    EXPECT_EQ(business_error_answer(e).detail, UPSTREAM_TIMEOUT_DETAIL);
  }
  fake().release();
  const json doc = stored_event("req-timeout");
  EXPECT_EQ(keys_of(doc), expected_keys({AUDIT_PREPARATION_MEMBERS, AUDIT_FAILURE_MEMBERS}));
  EXPECT_EQ(doc.size(), 45u);
  EXPECT_EQ(doc["failure_code"], "upstream_timeout");
  EXPECT_EQ(doc["failure_stage"], "upstream_request");
  EXPECT_EQ(doc["failure_status_code"], 504);
  EXPECT_EQ(doc["failure_message"], "Upstream request timed out.");
  EXPECT_EQ(doc["response_stage"], "failed_before_encrypted_response");
  EXPECT_EQ(doc["upstream_receipt_status"], "incomplete");
  EXPECT_TRUE(doc["streaming_mode"].is_null());
  EXPECT_TRUE(doc["encrypted_response_hash"].is_null());
  EXPECT_EQ(doc["response_chunk_count"], 0);
  EXPECT_EQ(hold("req-timeout")->status, "released");
  EXPECT_TRUE(store().get_audit_event("req-timeout")->merkle_batch_id);
}

class ChatStreamTest : public ChatServiceTest {
 protected:
  void SetUp() override {
    settings().fake_upstream = false;
    Reply r;
    r.content_type = "text/event-stream";
    r.blocks = std::vector<std::string>{};
    for (const char* piece : {"ab", "cd", "ef", "gh", "ij", "kl"}) {
      r.blocks->push_back(testing::FakeUpstream::sse_delta(piece));
    }
    r.blocks->push_back(std::string(testing::FakeUpstream::kSseDone));
    reply_ = r;
  }
  Reply reply_;
};

TEST_F(ChatStreamTest, CutStreamRecordsItsChunks) {
  reply_.cut_after = 3;
  fake().push(reply_);
  ChatCall c = call("req-cut", "nonce-cut");
  const auto prepared = service().prepare_chat_request(c);
  auto stream = upstream().open_chat_stream(ChatService::upstream_request(c, prepared));
  std::int64_t chunks = 0;
  try {
    while (stream.next()) ++chunks;
    ADD_FAILURE() << "the stream ended cleanly";
  } catch (const std::exception& error) {
    const auto& state = stream.state();
    const auto record =
        service().record_failure_audit(c, prepared, error,
                                       {.default_stage = FAILURE_STAGE_UPSTREAM_STREAM,
                                        .streaming_requested = true,
                                        .chunk_count = chunks,
                                        .response_format = "secure-chunk-v1",
                                        .streaming_mode = state.streaming_mode,
                                        .token_usage = state.token_usage});
    EXPECT_EQ(record.failure.code, "upstream_stream_network_error");
  }
  EXPECT_EQ(chunks, 3);
  const json doc = stored_event("req-cut");
  EXPECT_EQ(doc.size(), 45u);
  EXPECT_EQ(doc["response_chunk_count"], 3);
  EXPECT_EQ(doc["response_stage"], "failed_during_encrypted_stream");
  EXPECT_EQ(doc["streaming_requested"], true);
  EXPECT_EQ(doc["response_format"], "secure-chunk-v1");
}

// A caller that leaves is named as such, not as an upstream failure, and
// its tokens count toward the budget either way; it pays only once answer
// text has reached it.
TEST_F(ChatStreamTest, AbandonedStreamIsRecordedAndCountsTowardTheBudget) {
  struct Case {
    const char* id;
    std::int64_t chunks_delivered;
    const char* hold_status;
  };
  const Case cases[] = {{"req-left-before-text", 0, "released"},
                        {"req-left-after-text", 2, "settled"}};
  std::int64_t counted = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    fake().push(reply_);
    ChatCall chat = call(c.id, std::string("nonce-") + c.id);
    const auto prepared = service().prepare_chat_request(chat);
    auto stream = upstream().open_chat_stream(ChatService::upstream_request(chat, prepared));
    ASSERT_TRUE(stream.next());
    ASSERT_TRUE(stream.next());
    stream.close();  // the client went away after two pieces
    const auto& state = stream.state();
    ASSERT_GT(state.token_usage, 0);  // the estimate over what was read
    const auto record =
        service().record_failure_audit(chat, prepared, CallerLeftStream(),
                                       {.default_stage = FAILURE_STAGE_UPSTREAM_STREAM,
                                        .streaming_requested = true,
                                        .chunk_count = c.chunks_delivered,
                                        .response_format = "secure-chunk-v1",
                                        .streaming_mode = state.streaming_mode,
                                        .token_usage = state.token_usage,
                                        .token_usage_prompt = state.token_usage_prompt,
                                        .token_usage_completion = state.token_usage_completion,
                                        .token_usage_cached = state.token_usage_cached});
    EXPECT_EQ(record.failure.code, "client_disconnected");
    EXPECT_EQ(record.failure.stage, "client_stream");
    EXPECT_FALSE(record.failure.status_code);

    const json doc = stored_event(c.id);
    EXPECT_EQ(doc.size(), 45u);
    EXPECT_EQ(doc["response_chunk_count"], c.chunks_delivered);
    EXPECT_EQ(doc["token_usage_total"], state.token_usage);
    EXPECT_TRUE(doc["failure_status_code"].is_null());
    EXPECT_EQ(hold(c.id)->status, c.hold_status);
    counted += state.token_usage;
    const std::int64_t left = kChatDailyBudget - counted;
    EXPECT_TRUE(store().has_daily_token_budget(kChatAccount, left));
    EXPECT_FALSE(store().has_daily_token_budget(kChatAccount, left + 1));
  }
  EXPECT_EQ(usage_debits(), 1);
}

TEST_F(ChatStreamTest, StreamEndBuildsTheSuccessRecord) {
  fake().push(reply_);
  ChatCall c = call("req-stream", "nonce-stream");
  const auto prepared = service().prepare_chat_request(c);
  auto stream = upstream().open_chat_stream(ChatService::upstream_request(c, prepared));
  std::int64_t chunks = 0;
  while (stream.next()) ++chunks;
  const auto pending =
      service().pending_audit_from_stream(c, prepared, stream_outcome(stream.state()));
  service().finalize_audit(pending, std::string(64, 'c'),
                           {.chunk_count = chunks, .response_format = "secure-chunk-v1"});
  const json doc = stored_event("req-stream");
  EXPECT_EQ(doc.size(), 44u);
  EXPECT_EQ(doc["streaming_requested"], true);
  EXPECT_EQ(doc["response_chunk_count"], 6);
  EXPECT_EQ(doc["token_usage"], doc["token_usage_total"]);
}

// Counts past what the call could produce are held at its bounds, which
// are what its hold covers: the answer and the record stay, and the debit
// is the whole hold, nothing of it left uncollected.
TEST_F(ChatServiceTest, UsagePastTheHoldIsChargedAtTheHoldAndKeepsTheAnswerAndTheRecord) {
  settings().fake_upstream = false;
  fake().push(
      usage_reply(R"({"prompt_tokens":50000,"completion_tokens":50000,"total_tokens":100000})"));
  ChatCall c = call("req-big", "nonce-big");
  const auto done = service().complete_chat(c);
  EXPECT_EQ(done.text, "answer");
  service().finalize_audit(done.pending_audit, std::string(64, 'd'));
  const auto stored = store().get_audit_event("req-big");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored_event("req-big")["upstream_usage_out_of_range"], true);
  EXPECT_EQ(usage_debits(), 1);
  const auto h = hold("req-big");
  EXPECT_EQ(h->status, "settled");
  auto lease = store().connect();
  const auto debit = lease->query_one(
      "SELECT delta_available_micros, metadata_json FROM credit_ledger WHERE request_id = ?1 "
      "AND entry_type = 'usage_debit'",
      {"req-big"});
  ASSERT_TRUE(debit);
  EXPECT_EQ(debit->integer("delta_available_micros"), -h->reserved_micros);
  EXPECT_EQ(json::parse(debit->text("metadata_json")).value("uncollected_micros", 0), 0);
  EXPECT_TRUE(log_records().empty());
}

TEST_F(ChatServiceTest, SettlementFailureIsLoggedWithoutLosingTheRecord) {
  store::NewPriceVersion usd;
  usd.price_version_id = "price_usd";
  usd.model_alias = "usd-model";
  usd.currency = "USD";
  usd.input_price_micros_per_million = 1'000'000;
  usd.output_price_micros_per_million = 1'000'000;
  usd.source = "test";
  usd.effective_at = clock().unix_seconds() - 60;
  store().add_price_version(usd);
  ChatCall c = call("req-usd", "nonce-usd");
  c.request.model_alias = "usd-model";
  const auto done = service().complete_chat(c);
  EXPECT_FALSE(done.text.empty());
  const std::string hash = service().finalize_audit(done.pending_audit, std::string(64, 'e'));
  EXPECT_EQ(store().get_audit_event("req-usd")->event_hash, hash);
  EXPECT_EQ(usage_debits(), 0);
  const auto records = log_records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].event, AUDIT_SETTLEMENT_FAILED_EVENT);
  EXPECT_EQ(records[0].channel, platform::kServerLogChannel);
  const std::string line = platform::format_log_line(records[0]);
  EXPECT_NE(line.find("req-usd"), std::string::npos);
  EXPECT_NE(line.find(store::kCreditAccountCurrencyMismatch), std::string::npos);
}

// Makes every write to `table` fail as a broken disk or a lost dependency
// would, until the returned guard drops the trigger again.
class FailingWrites {
 public:
  FailingWrites(store::RelayStore& store, std::string table) : store_(store) {
    if (table.empty()) return;
    name_ = "fail_" + table;
    store_.connect()->execute("CREATE TRIGGER " + name_ + " BEFORE INSERT ON " + table +
                              " BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END");
  }
  ~FailingWrites() {
    if (!name_.empty()) store_.connect()->execute("DROP TRIGGER " + name_);
  }
  FailingWrites(const FailingWrites&) = delete;
  FailingWrites& operator=(const FailingWrites&) = delete;

 private:
  store::RelayStore& store_;
  std::string name_;
};

// Whatever ends a held call without its audit record, the hold does not
// outlive the call: it is released as a failed request, not left to lock
// the account's credit until it expires.
TEST_F(ChatServiceTest, EveryCallEndedWithoutARecordReleasesItsHold) {
  struct Case {
    const char* name;
    const char* failing_table;  // writes there fail during the call
    bool upstream_error;        // the loopback upstream answers 500
    std::function<void(ChatService&, const ChatCall&)> run;
  };
  const Case cases[] = {
      {"the nonce store fails after the hold", "used_nonces", false,
       [](ChatService& s, const ChatCall& c) { EXPECT_ANY_THROW(s.prepare_chat_request(c)); }},
      {"a whole answer is dropped before its record", "", false,
       [](ChatService& s, const ChatCall& c) { EXPECT_FALSE(s.complete_chat(c).text.empty()); }},
      {"a whole answer's record cannot be stored", "audit_events", false,
       [](ChatService& s, const ChatCall& c) {
         const auto done = s.complete_chat(c);
         EXPECT_ANY_THROW(s.finalize_audit(done.pending_audit, std::string(64, 'a')));
       }},
      {"a failed call's record cannot be stored", "audit_events", true,
       [](ChatService& s, const ChatCall& c) { EXPECT_ANY_THROW(s.complete_chat(c)); }},
      {"an opened stream is left unread", "", false,
       [this](ChatService& s, const ChatCall& c) {
         const auto prepared = s.prepare_chat_request(c);
         auto stream = upstream().open_chat_stream(ChatService::upstream_request(c, prepared));
         EXPECT_TRUE(stream.next());
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "req-ended-" + std::to_string(++n);
    settings().fake_upstream = !c.upstream_error;
    if (c.upstream_error) {
      Reply error;
      error.status = 500;
      error.body = R"({"error":{"code":"server_error"}})";
      fake().push(error);
    }
    {
      FailingWrites failing(store(), c.failing_table);
      c.run(service(), call(id, "nonce-" + id));
    }
    const auto h = hold(id);
    ASSERT_TRUE(h) << "the call was held";
    EXPECT_EQ(h->status, "released");
    EXPECT_EQ(h->release_reason, "request_failed");
    EXPECT_FALSE(store().get_audit_event(id));
  }
}

// A failed call whose record, or whose hold's release, the store refused
// (a full disk) is not left without a record and with its credit locked:
// the upkeep keeps what could not be written and its next pass writes it,
// the record releasing the hold, once the store takes writes again.
TEST_F(ChatServiceTest, WritesAFailedCallCouldNotMakeAreKeptForTheNextPass) {
  struct Case {
    const char* name;
    std::vector<std::string> refusing;  // triggers in place during the call
    std::size_t kept;
    const char* hold_status;  // right after the call
  };
  const Case cases[] = {
      {"the failed record is refused",
       {"CREATE TRIGGER refuse_records BEFORE INSERT ON audit_events "
        "BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END"},
       1,
       "released"},
      {"the failed record and the hold's release are refused",
       {"CREATE TRIGGER refuse_records BEFORE INSERT ON audit_events "
        "BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END",
        "CREATE TRIGGER refuse_releases BEFORE UPDATE ON credit_preauthorizations "
        "BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END"},
       2,
       "active"},
  };
  settings().fake_upstream = false;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "req-kept-" + std::to_string(++n);
    Reply error;
    error.status = 500;
    error.body = R"({"error":{"code":"server_error"}})";
    fake().push(error);
    for (const auto& sql : c.refusing) store().connect()->execute(sql);
    EXPECT_ANY_THROW(service().complete_chat(call(id, "nonce-" + id)));
    EXPECT_EQ(upkeep().kept(), c.kept);
    EXPECT_EQ(hold(id)->status, c.hold_status);
    EXPECT_TRUE(upkeep().pending());
    upkeep().run_pass();
    EXPECT_EQ(upkeep().kept(), c.kept) << "the store still refuses them";
    store().connect()->execute("DROP TRIGGER IF EXISTS refuse_records");
    store().connect()->execute("DROP TRIGGER IF EXISTS refuse_releases");

    upkeep().run_pass();
    EXPECT_EQ(upkeep().kept(), 0u);
    const auto recorded = store().get_audit_event(id);
    ASSERT_TRUE(recorded);
    EXPECT_EQ(recorded->event.get().at("audit_outcome"), "failed");
    EXPECT_EQ(recorded->event.get().at("failure_code"), "upstream_http_error");
    EXPECT_TRUE(store().verify_audit_event(id).proof_valid) << "sealed in the same pass";
    EXPECT_EQ(hold(id)->status, "released");
    EXPECT_EQ(hold(id)->release_reason, "request_failed");
    EXPECT_FALSE(upkeep().pending());
    upkeep().run_pass();
    EXPECT_EQ(audit_rows(), n) << "written once";
  }
  EXPECT_EQ(usage_debits(), 0);
}

// Once the record with its settlement is committed the call has
// succeeded or failed as recorded; a seal that fails afterwards is the
// next seal's work, not the call's failure.
TEST_F(ChatServiceTest, ASealThatFailsAfterTheRecordIsLeftToTheNextCall) {
  std::string recorded;
  {
    FailingWrites failing(store(), "merkle_batches");
    recorded = complete(call("req-unsealed", "nonce-unsealed"));
    settings().fake_upstream = false;
    Reply error;
    error.status = 500;
    error.body = R"({"error":{"code":"server_error"}})";
    fake().push(error);
    try {
      service().complete_chat(call("req-failed-unsealed", "nonce-failed-unsealed"));
      ADD_FAILURE() << "the upstream failure was not raised";
    } catch (const UpstreamErrorAnswer& e) {
      EXPECT_EQ(business_error_answer(e).status, 500) << "the call's own failure, not the seal's";
    }
    settings().fake_upstream = true;
  }
  for (const char* id : {"req-unsealed", "req-failed-unsealed"}) {
    SCOPED_TRACE(id);
    const auto row = store().get_audit_event(id);
    ASSERT_TRUE(row);
    EXPECT_FALSE(row->merkle_batch_id);
    EXPECT_NE(hold(id)->status, "active") << "settled with the record";
  }
  EXPECT_EQ(store().get_audit_event("req-unsealed")->event_hash, recorded);
  bool logged = false;
  for (const auto& record : log_records()) logged |= record.event == AUDIT_SEAL_FAILED_EVENT;
  EXPECT_TRUE(logged);

  complete(call("req-next", "nonce-next"));
  for (const char* id : {"req-unsealed", "req-failed-unsealed", "req-next"}) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(store().get_audit_event(id)->merkle_batch_id);
    EXPECT_TRUE(store().verify_audit_event(id).proof_valid);
  }
}

// A settlement that fails when the record is stored keeps the record and
// the hold; the call is billed by a later pass of the upkeep, once, and
// shows as billed. A pass that cannot bill it yet says so once, not at
// every pass.
TEST_F(ChatServiceTest, ACallWhoseSettlementFailedOnceIsBilledOnceLater) {
  const auto back_billing_records = [&] {
    int n = 0;
    for (const auto& record : log_records()) n += record.event == BACK_BILLING_FAILED_EVENT;
    return n;
  };
  {
    FailingWrites failing(store(), "credit_ledger");
    complete(call("req-late", "nonce-late"));
    EXPECT_TRUE(upkeep().pending());
    upkeep().run_pass();
    upkeep().run_pass();
    EXPECT_EQ(back_billing_records(), 1);
  }
  EXPECT_EQ(usage_debits(), 0);
  EXPECT_EQ(hold("req-late")->status, "active") << "kept for back-billing";

  clock().advance_seconds(2 * store::CREDIT_PREAUTHORIZATION_TTL_SECONDS);
  for (const char* id : {"req-next-1", "req-next-2"}) {
    SCOPED_TRACE(id);
    complete(call(id, std::string("nonce-") + id));
    upkeep().run_pass();
    EXPECT_EQ(count_rows("SELECT COUNT(*) AS n FROM credit_ledger WHERE request_id = ?1 "
                         "AND entry_type = 'usage_debit'",
                         "req-late"),
              1);
    EXPECT_EQ(hold("req-late")->status, "settled") << "settled, not expired";
  }
  EXPECT_FALSE(upkeep().pending());
  EXPECT_EQ(back_billing_records(), 1);
  const auto statement = store().billing_statement(kChatAccount, 0, clock().unix_seconds() + 1);
  bool shown = false;
  for (const auto& line : statement.calls) {
    if (line.request_id != "req-late") continue;
    shown = true;
    EXPECT_EQ(line.billing_status, "billed");
    EXPECT_GT(line.cost_micros, 0);
  }
  EXPECT_TRUE(shown);
}

// Usage counts come from whoever runs the upstream, the caller's own one
// included: a count is a whole number in [0, 2^53), and anything else fails
// the call as an upstream failure, whole or streamed, with its failure
// recorded. A readable count outside what the call could produce (negative,
// or past the prompt its request could make) is held at that bound, so no
// call gives budget back or spends the day's, and the record says so.
TEST_F(ChatServiceTest, UsageCountsAreBoundedWholeNumbers) {
  settings().fake_upstream = false;
  // The large counts that pass would otherwise spend the day's budget.
  store().update_tenant_policy(kChatAccount,
                               {.daily_token_budget = std::numeric_limits<std::int64_t>::max()});
  // Stands for the largest prompt the call's request could make.
  constexpr std::int64_t kAtBound = -1;
  struct Case {
    const char* prompt_tokens;
    std::optional<std::int64_t> stored;  // absent: the call fails
    bool out_of_range = false;
  };
  const Case cases[] = {
      {"12", 12},
      {"\"34\"", 34},
      {"-100000000", 0, true},
      {"1e15", kAtBound, true},
      {"9007199254740991", kAtBound, true},
      {"9007199254740992", std::nullopt},
      {"1e20", std::nullopt},
      {"18446744073709551615", std::nullopt},
      {"true", std::nullopt},
      {"[]", std::nullopt},
      {"{}", std::nullopt},
      {"\"lots\"", std::nullopt},
  };
  int n = 0;
  for (const bool streamed : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(streamed ? "streamed, " : "whole, ") + c.prompt_tokens);
      const std::string usage =
          std::string(R"({"prompt_tokens":)") + c.prompt_tokens + R"(,"completion_tokens":5})";
      const std::string id = "req-usage-" + std::to_string(++n);
      ChatCall chat = call(id, "nonce-" + id);
      // The status and detail of the call's failure.
      std::optional<std::pair<int, std::string>> failure;
      const auto answer_of = [](const BusinessError& e) {
        const auto answer = business_error_answer(e);
        return std::pair(answer.status, std::string(answer.detail));
      };
      if (!streamed) {
        fake().push(usage_reply(usage));
        try {
          complete(chat);
        } catch (const UpstreamCallError& e) {
          failure = answer_of(e);
        }
      } else {
        Reply r;
        r.content_type = "text/event-stream";
        r.blocks = std::vector<std::string>{testing::FakeUpstream::sse_delta("hi"),
                                            testing::FakeUpstream::sse_usage(usage),
                                            std::string(testing::FakeUpstream::kSseDone)};
        fake().push(r);
        const auto prepared = service().prepare_chat_request(chat);
        auto stream = upstream().open_chat_stream(ChatService::upstream_request(chat, prepared));
        try {
          while (stream.next()) {
          }
          service().finalize_audit(
              service().pending_audit_from_stream(chat, prepared, stream_outcome(stream.state())),
              std::string(64, 'u'));
        } catch (const UpstreamCallError& e) {
          failure = answer_of(e);
          service().record_failure_audit(
              chat, prepared, e,
              {.default_stage = FAILURE_STAGE_UPSTREAM_STREAM, .streaming_requested = true});
        }
      }
      const json doc = stored_event(id);
      ASSERT_TRUE(doc.is_object()) << "every call is recorded";
      if (c.stored) {
        EXPECT_FALSE(failure) << (failure ? failure->second : "");
        const std::int64_t bound = credit_input_token_bound(
            {.message_count = doc["request_message_count"].get<std::int64_t>(),
             .content_bytes = doc["request_content_bytes"].get<std::int64_t>()});
        EXPECT_EQ(doc["token_usage_prompt"], *c.stored == kAtBound ? bound : *c.stored);
        EXPECT_EQ(doc["token_usage_completion"], 5);
        EXPECT_EQ(doc.value("upstream_usage_out_of_range", false), c.out_of_range);
        continue;
      }
      ASSERT_TRUE(failure);
      EXPECT_EQ(failure->first, 502);
      EXPECT_EQ(failure->second, UPSTREAM_USAGE_UNREADABLE_DETAIL);
      EXPECT_EQ(doc["audit_outcome"], "failed");
      EXPECT_EQ(doc["failure_status_code"], 502);
      EXPECT_EQ(doc["failure_code"],
                streamed ? "upstream_stream_processing_failed" : "upstream_http_error");
    }
  }
}

// A negative count in a stored record (written before counts were
// bounded) gives no budget back.
TEST_F(ChatServiceTest, NoRecordMakesTheDailyUsageGoDown) {
  complete(call("req-used", "nonce-used"));
  const json used = stored_event("req-used");
  const std::int64_t left = kChatDailyBudget - used["token_usage"].get<std::int64_t>();
  ASSERT_TRUE(store().has_daily_token_budget(kChatAccount, left));
  ASSERT_FALSE(store().has_daily_token_budget(kChatAccount, left + 1));
  store().insert_audit_event("req-negative", kChatAccount,
                             json{{"request_id", "req-negative"},
                                  {"token_usage", -100'000'000},
                                  {"token_usage_total", -100'000'000}});
  EXPECT_TRUE(store().has_daily_token_budget(kChatAccount, left));
  EXPECT_FALSE(store().has_daily_token_budget(kChatAccount, left + 1));
}

TEST_F(ChatServiceTest, FirstDeviceKeyWinsARace) {
  std::mutex mu;
  std::set<std::string> winners;
  std::atomic<int> conflicts{0};
  const int bound = store::count_successes(8, 1, [&](int t) {
    const std::string key = "device-key-" + std::to_string(t);
    try {
      service().bind_device_key(kChatAccount, "key-raced", key);
      std::lock_guard lock(mu);
      winners.insert(key);
      return true;
    } catch (const DeviceKeyConflict&) {
      ++conflicts;
      return false;
    }
  });
  EXPECT_EQ(bound, 1);
  EXPECT_EQ(conflicts.load(), 7);
  ASSERT_EQ(winners.size(), 1u);
  EXPECT_EQ(store().get_device_key(kChatAccount, "key-raced"), *winners.begin());
  ChatCall c = call("req-winner", "nonce-winner");
  c.request.key_id = "key-raced";
  c.request.user_public_key = *winners.begin();
  EXPECT_NO_THROW(service().prepare_chat_request(c));
  c.request.user_public_key = "device-key-loser";
  c.request.request_id = "req-loser";
  c.request.nonce = "nonce-loser";
  EXPECT_THROW(service().prepare_chat_request(c), DeviceKeyConflict);
}

TEST_F(ChatServiceTest, AccountChatLimit) {
  settings().account_chat_limit_per_minute = 2;
  service().reserve_account_chat(kChatAccount);
  service().reserve_account_chat(kChatAccount);
  EXPECT_THROW(service().reserve_account_chat(kChatAccount), AccountChatRateLimited);
  clock().advance_seconds(61);
  EXPECT_NO_THROW(service().reserve_account_chat(kChatAccount));
  settings().account_chat_limit_per_minute = 0;
  for (int i = 0; i < 5; ++i) EXPECT_NO_THROW(service().reserve_account_chat(kChatAccount));
}

class ChatRaceTest : public ::testing::TestWithParam<store::Backend>, public ChatFixture {
 public:
  ChatRaceTest() : ChatFixture(GetParam()) {}
};

TEST_P(ChatRaceTest, OneOfSixteenCallsWithOneNoncePasses) {
  std::atomic<int> refused{0};
  // The call that passes stays in flight.
  std::mutex mu;
  std::vector<PreparedChatRequest> in_flight;
  const int passed = store::count_successes(16, 1, [&](int t) {
    try {
      auto prepared =
          service().prepare_chat_request(call("req-race-" + std::to_string(t), "nonce-race"));
      std::lock_guard lock(mu);
      in_flight.push_back(std::move(prepared));
      return true;
    } catch (const NonceAlreadyUsed&) {
      ++refused;
      return false;
    }
  });
  EXPECT_EQ(passed, 1);
  EXPECT_EQ(refused.load(), 15);
  int active = 0;
  for (int t = 0; t < 16; ++t) {
    const auto h = hold("req-race-" + std::to_string(t));
    ASSERT_TRUE(h);
    if (h->status == "active") {
      ++active;
    } else {
      EXPECT_EQ(h->status, "released");
      EXPECT_EQ(h->release_reason, "nonce_already_used");
    }
  }
  EXPECT_EQ(active, 1);
}

TEST_P(ChatRaceTest, SecondNonceUseKeepsTheFirstHoldAndAddsNoRecord) {
  const auto first = service().prepare_chat_request(call("req-a", "nonce-same"));
  EXPECT_THROW(service().prepare_chat_request(call("req-b", "nonce-same")), NonceAlreadyUsed);
  EXPECT_EQ(hold("req-a")->status, "active");
  EXPECT_EQ(audit_rows(), 0);
}

INSTANTIATE_TEST_SUITE_P(Backends, ChatRaceTest, store::both_backends(), store::backend_name);

}  // namespace
}  // namespace tessaron::relay::services::chat_service_test
