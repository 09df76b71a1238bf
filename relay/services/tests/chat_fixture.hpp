#pragma once

// A chat service over a temporary store (tables or a real redis-server)
// seeded through store operations: one account with a token and credit, a
// development price for its model, and a channel with its key box, bound
// to the account. The upstream is the fake mode by default; the loopback
// fake upstream stands behind the relay's configured URL and, as
// https://api.provider.test, behind the host-mapping transport.

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "platform/log.hpp"
#include "protocol/secretbox.hpp"
#include "relay/services/chat/channel_auth.hpp"
#include "relay/services/chat/chat_service.hpp"
#include "relay/services/tests/upstream_fixture.hpp"
#include "relay/services/upstream/token_broker.hpp"
#include "relay/services/upstream/upstream_url_policy.hpp"
#include "relay/settings/relay_settings.hpp"
#include "relay/store/tests/store_fixture.hpp"
#include "test_support/fake_upstream.hpp"
#include "test_support/host_map_transport.hpp"

namespace tessaron::relay::services {

inline constexpr std::string_view kChatAccount = "acct_chat";
inline constexpr std::string_view kChatToken = "sat_chat-token";
inline constexpr std::string_view kChatChannel = "chn_chat";
inline constexpr std::string_view kChatChannelKey = "sch_chat-channel-key";
inline constexpr std::string_view kChatModel = "deepseek-v4-flash";
inline constexpr std::string_view kChatPrice = "price_chat";
inline constexpr std::int64_t kChatMaxTokensLimit = 4096;
inline constexpr std::int64_t kChatDailyBudget = 200'000;
inline constexpr std::int64_t kChatCredit = 10'000'000;

class ChatFixture : public store::StoreFixture {
 public:
  explicit ChatFixture(store::Backend backend = store::Backend::tables)
      : store_(open_store(backend)),
        key_(protocol::derive_secretbox_key(protocol::Bytes(32, 0x42))),
        log_(std::make_shared<platform::MemoryLogSink>()) {
    settings_.fake_upstream = true;
    settings_.upstream_base_url = fake_.base_url();
    settings_.upstream_api_key = "sk-server";
    transport_.map(std::string(kProviderHost), fake_.port());
    broker_ = std::make_unique<TokenBroker>(settings_, *store_, key_);
    upstream_ = std::make_unique<UpstreamClient>(settings_, *broker_, transport_,
                                                 public_address_policy(), clock(), test_limits());
    upkeep_ = std::make_unique<AuditUpkeep>(*store_, platform::Logger(log_));
    service_ = std::make_unique<ChatService>(*store_, settings_, *upstream_, key_, clock(),
                                             platform::Logger(log_),
                                             &std::chrono::steady_clock::now, upkeep_.get());

    store_->bootstrap_tenant(kChatAccount, kChatToken, kChatModel, kChatMaxTokensLimit,
                             kChatDailyBudget);
    const auto box =
        protocol::encrypt_secretbox(key_, kChatChannelKey, channel_key_aad(kChatChannel));
    store_->create_channel(kChatChannel, kChatChannelKey, box.ciphertext, box.nonce, std::nullopt);
    store_->bind_channel_account(kChatChannel, kChatAccount);
    store::NewPriceVersion price;
    price.price_version_id = std::string(kChatPrice);
    price.model_alias = std::string(kChatModel);
    price.input_price_micros_per_million = 1'000'000;  // one micro a token
    price.output_price_micros_per_million = 1'000'000;
    price.source = "test";
    price.effective_at = clock().unix_seconds() - 60;
    store_->add_price_version(price);
    store_->grant_credit(kChatAccount, kChatCredit, protocol::DEFAULT_CURRENCY, "seed", "seed");
  }

  store::RelayStore& store() { return *store_; }
  ChatService& service() { return *service_; }
  // The service's upkeep: what it kept, and its pass run by hand.
  AuditUpkeep& upkeep() { return *upkeep_; }
  UpstreamClient& upstream() { return *upstream_; }
  settings::Settings& settings() { return settings_; }
  testing::FakeUpstream& fake() { return fake_; }
  const protocol::SecretBoxKey& key() const { return key_; }
  std::vector<platform::LogRecord> log_records() const { return log_->records(); }

  // A direct, billed call of the seeded account.
  ChatCall call(std::string request_id = "req-1", std::string nonce = "nonce-1") {
    ChatCall c;
    c.request.tenant_id = std::string(kChatAccount);
    c.request.user_public_key = "device-public-key";
    c.request.key_id = "device-key-1";
    c.request.request_id = std::move(request_id);
    c.request.nonce = std::move(nonce);
    c.request.model_alias = std::string(kChatModel);
    c.request.max_tokens = 100;
    c.payload.messages = {{"system", "be brief"}, {"user", "hello"}};
    c.payload.vendor_token = std::string(kChatToken);
    c.payload.client_tool = "Codex";
    c.request_ciphertext = protocol::Bytes{1, 2, 3, 4, 5};
    c.gateway_key_id = "relay-key-1";
    c.received_at = clock().unix_seconds();
    return c;
  }

  std::optional<store::CreditHoldRow> hold(std::string_view request_id) {
    auto lease = store_->connect();
    const auto row = lease->query_one(
        "SELECT status, reserved_micros, release_reason FROM credit_preauthorizations "
        "WHERE request_id = ?1",
        {request_id});
    if (!row) return std::nullopt;
    store::CreditHoldRow h;
    h.request_id = std::string(request_id);
    h.status = row->text("status");
    h.reserved_micros = row->integer("reserved_micros");
    if (!row->is_null("release_reason")) h.release_reason = row->text("release_reason");
    return h;
  }

  std::int64_t count_rows(std::string_view sql, std::string_view arg) {
    auto lease = store_->connect();
    return lease->query_one(sql, {arg})->integer("n");
  }
  std::int64_t audit_rows() {
    return count_rows("SELECT COUNT(*) AS n FROM audit_events WHERE tenant_id = ?1", kChatAccount);
  }
  std::int64_t usage_debits() {
    return count_rows(
        "SELECT COUNT(*) AS n FROM credit_ledger WHERE tenant_id = ?1 AND entry_type = "
        "'usage_debit'",
        kChatAccount);
  }

  // The stored document as parsed from its stored text.
  nlohmann::json stored_event(std::string_view request_id) {
    auto lease = store_->connect();
    const auto row =
        lease->query_one("SELECT event_json FROM audit_events WHERE request_id = ?1", {request_id});
    if (!row) return nullptr;
    return nlohmann::json::parse(row->text("event_json"));
  }

 private:
  std::unique_ptr<store::RelayStore> store_;
  protocol::SecretBoxKey key_;
  std::shared_ptr<platform::MemoryLogSink> log_;
  settings::Settings settings_;
  testing::FakeUpstream fake_;
  testing::HostMapTransport transport_;
  std::unique_ptr<TokenBroker> broker_;
  std::unique_ptr<UpstreamClient> upstream_;
  std::unique_ptr<AuditUpkeep> upkeep_;
  std::unique_ptr<ChatService> service_;
};

}  // namespace tessaron::relay::services
