#pragma once

// Sealed chat calls against a test relay, made the way a connector and a
// gateway make them: a device identity, sealed requests, channels with
// their keys, the signature headers of a signing gateway (signed here with
// OpenSSL directly, not with the relay's own code), and OpenAI chat bodies
// that carry a sealed request.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/http_client.hpp"
#include "protocol/api/channel_records.hpp"
#include "protocol/chat_wire.hpp"
#include "protocol/encoding.hpp"
#include "protocol/record.hpp"
#include "protocol/secure_client.hpp"
#include "relay/http/relay_runtime.hpp"
#include "relay/http/tests/auth_fixture.hpp"
#include "relay/http/tests/relay_test_app.hpp"
#include "relay/services/admin/admin_service.hpp"
#include "relay/store/audit.hpp"
#include "test_support/eventually.hpp"
#include "test_support/fake_upstream.hpp"

namespace tessaron::relay::http::testing {

inline constexpr std::string_view kSecureModel = "secure-deepseek-v4-flash";
inline constexpr std::string_view kFakeAnswerOpening =
    "[fake:deepseek-v4-flash] 已完成安全调用。输入长度=";

struct TestChannel {
  std::string id;
  std::string key;
};

inline std::string hex_of(const unsigned char* bytes, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < size; ++i) {
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 15]);
  }
  return out;
}

// The headers a signing gateway adds: the body's SHA-256 (base64url) and an
// HMAC-SHA256 (hex), keyed with the channel key, over the canonical JSON of
// the signed members, written out by hand.
inline std::vector<platform::Header> signed_channel_headers(const TestChannel& channel,
                                                            std::string_view body,
                                                            std::int64_t timestamp,
                                                            const std::string& nonce) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_size = 0;
  EVP_Digest(body.data(), body.size(), digest, &digest_size, EVP_sha256(), nullptr);
  const auto body_sha256 = protocol::b64url_encode(protocol::ByteView(digest, digest_size));
  const std::string signed_text = "{\"alg\":\"hmac-sha256-v1\",\"body_sha256\":\"" + body_sha256 +
                                  "\",\"channel_id\":\"" + channel.id + "\",\"nonce\":\"" + nonce +
                                  "\",\"timestamp\":" + std::to_string(timestamp) + "}";
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_size = 0;
  HMAC(EVP_sha256(), channel.key.data(), static_cast<int>(channel.key.size()),
       reinterpret_cast<const unsigned char*>(signed_text.data()), signed_text.size(), mac,
       &mac_size);
  return {{"X-Relay-Channel-Id", channel.id},
          {"X-Relay-Channel-Timestamp", std::to_string(timestamp)},
          {"X-Relay-Channel-Nonce", nonce},
          {"X-Relay-Body-SHA256", body_sha256},
          {"X-Relay-Channel-Signature", hex_of(mac, mac_size)}};
}

// An OpenAI chat body whose one message carries the sealed request.
inline std::string openai_chat_body(const protocol::SecureChatRequest& request,
                                    std::string_view model,
                                    std::optional<nlohmann::json> stream = std::nullopt) {
  nlohmann::json body{
      {"model", model},
      {"messages", {{{"role", "user"}, {"content", protocol::secure_envelope_content(request)}}}}};
  if (stream) body["stream"] = *stream;
  return body.dump();
}

// The environment and transport that send the relay's upstream calls to
// `fake` instead of answering them in process.
inline RelayTestAppOptions through_fake_upstream(const tessaron::testing::FakeUpstream& fake,
                                                 RelayTestAppOptions options = {}) {
  options.env["RELAY_FAKE_UPSTREAM"] = "false";
  options.env["RELAY_UPSTREAM_BASE_URL"] = fake.base_url();
  options.env["RELAY_UPSTREAM_API_KEY"] = "sk-test-upstream";
  options.transport = std::make_shared<platform::CurlTransport>();
  return options;
}

// An upstream event stream of these text pieces, then its end.
inline tessaron::testing::FakeUpstream::Reply upstream_pieces(
    const std::vector<std::string>& pieces) {
  tessaron::testing::FakeUpstream::Reply reply;
  reply.content_type = "text/event-stream";
  std::vector<std::string> blocks;
  for (const auto& piece : pieces)
    blocks.push_back(tessaron::testing::FakeUpstream::sse_delta(piece));
  blocks.emplace_back(tessaron::testing::FakeUpstream::kSseDone);
  reply.blocks = std::move(blocks);
  return reply;
}

class SealedChatTest : public ::testing::Test {
 protected:
  explicit SealedChatTest(RelayTestAppOptions options = {})
      : app_(std::move(options)), identity_(protocol::generate_client_identity()) {}

  const std::string& tenant() const { return app_.settings().bootstrap_tenant_id; }

  protocol::SecureChatRequestOptions options() {
    protocol::SecureChatRequestOptions out;
    out.relay_public_key = app_.runtime().server_public_key;
    out.tenant_id = tenant();
    out.vendor_token = std::string(TEST_BOOTSTRAP_TOKEN);
    out.messages = {protocol::ChatMessage{"user", "请概括这段文字"}};
    out.model_alias = "deepseek-v4-flash";
    out.max_tokens = 256;
    out.now = [this] { return app_.clock().unix_seconds(); };
    return out;
  }
  protocol::SecureRequestBundle build(const protocol::SecureChatRequestOptions& given) {
    return protocol::build_secure_chat_request(given, identity_);
  }
  protocol::SecureRequestBundle build() { return build(options()); }

  TestChannel make_channel(std::string status = "active") {
    protocol::AdminChannelCreateRequest request;
    request.status = std::move(status);
    const auto created = app_.runtime().admin->create_channel(request);
    return {created.channel_id, created.channel_key};
  }

  std::vector<platform::Header> signed_headers(const TestChannel& channel, std::string_view body) {
    return signed_channel_headers(channel, body, app_.clock().unix_seconds(),
                                  "nonce-" + std::to_string(++signature_nonces_));
  }

  // Failed authentications counted so far in the bucket for `subject`,
  // read without counting one more.
  std::int64_t counted_failures(std::string_view bucket, std::string_view subject) {
    std::int64_t count = 0;
    while (app_.store().rate_limit_exhausted(bucket, subject, count + 1, 60)) ++count;
    return count;
  }
  // Those of this test's own source (every call comes from loopback).
  std::int64_t source_failures() { return counted_failures("auth-failure-source", "127.0.0.1"); }

  std::int64_t audit_events() { return app_.store().admin_audit_events(tenant()).total; }

  // The stored event of a request; a stream's producer may still be storing
  // it when the client has seen the answer end, so this waits a bounded
  // while for it to appear.
  std::optional<store::AuditEventRow> stored_event(const std::string& request_id) {
    std::optional<store::AuditEventRow> event;
    tessaron::testing::eventually(
        [&] { return (event = app_.store().get_audit_event(request_id)).has_value(); },
        std::chrono::seconds(10));
    return event;
  }

  // The stored event once it is sealed; sealing follows the record, so
  // this waits a bounded while for it.
  std::optional<store::AuditEventRow> sealed_event(const std::string& request_id) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    auto event = stored_event(request_id);
    while (event && !event->merkle_batch_id && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      event = stored_event(request_id);
    }
    if (event && !event->merkle_batch_id) return std::nullopt;
    return event;
  }

  RelayTestApp app_;
  protocol::ClientIdentity identity_;
  int signature_nonces_ = 0;
};

}  // namespace tessaron::relay::http::testing
