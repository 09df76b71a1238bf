#include "test_support/fake_sealed_relay.hpp"

#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "protocol/answer_sealer.hpp"
#include "protocol/chat_wire.hpp"
#include "protocol/envelope.hpp"
#include "protocol/json_text.hpp"
#include "protocol/keys.hpp"
#include "protocol/record.hpp"
#include "protocol/secure_chat.hpp"

namespace tessaron::testing {
namespace {

using nlohmann::json;
constexpr std::string_view kAuditHash = "fake-audit-event-hash";
constexpr std::int64_t kCreated = 1700000000;

platform::Response refuse(std::string detail) {
  json body = {{"detail", std::move(detail)}};
  return platform::Response::json_text(protocol::compact_json_text(body), 400);
}

}  // namespace

struct FakeSealedRelay::Impl {
  std::string private_key = protocol::generate_x25519_private_key_b64url();
  // The key and its text change with rotate_key, under mu.
  protocol::X25519PrivateKey key = protocol::load_x25519_private_key(private_key);
  std::string public_key = protocol::x25519_public_key_b64url(key);
  mutable std::mutex mu;
  Script script;
  std::vector<Opened> opened;
  std::size_t refused = 0;
  // Last, so its server stops before the members its handlers use go away.
  FakeRelay relay;

  protocol::X25519PrivateKey current_key() const {
    std::lock_guard lock(mu);
    return key;
  }

  platform::Response serve(platform::Request& r, bool via_portal) {
    auto response = answer(r, via_portal);
    std::vector<platform::Header> extra;
    {
      std::lock_guard lock(mu);
      extra = script.headers;
    }
    for (auto& h : extra) response.header(h.name, std::move(h.value));
    return response;
  }

  platform::Response answer(platform::Request& r, bool via_portal) {
    Opened call;
    call.path = r.path();
    call.headers = r.headers();
    call.body = r.body();
    call.via_portal = via_portal;
    json payload;
    try {
      auto body = json::parse(r.body());
      payload = via_portal ? body.at("payload") : body;
      call.payload_stream = payload.value("stream", false);
      call.request = protocol::parse_secure_envelope_content(
          payload.at("messages").at(0).at("content").get<std::string>());
      call.signature_valid = protocol::verify_request_signature(call.request);
      const auto aad = protocol::canonical_json_bytes(protocol::request_aad(call.request));
      const auto opener = current_key();
      auto plain = protocol::decrypt_from_envelope(
          opener, protocol::to_envelope(call.request.envelope), aad);
      call.plain =
          protocol::parse_record_text<protocol::PlainChatPayload>(protocol::to_string(plain));
    } catch (const std::exception&) {
      std::lock_guard lock(mu);
      ++refused;
      return refuse("envelope did not open");
    }
    Script s;
    {
      std::lock_guard lock(mu);
      opened.push_back(call);
      if (!call.signature_valid) ++refused;
      s = script;
    }
    if (!call.signature_valid) return refuse("invalid request signature");
    if (s.status != 200)
      return platform::Response::bytes(s.error_body, "application/json", s.status);
    if (s.raw_body) return platform::Response::bytes(*s.raw_body, s.raw_content_type);

    const std::string model = payload.value("model", "");
    const bool events = s.framing == Framing::kEvents ||
                        (s.framing == Framing::kFollowPayload && call.payload_stream);
    auto request = std::make_shared<protocol::SecureChatRequest>(call.request);
    if (!events) {
      auto chunks = protocol::AnswerSealer(*request).seal_text(s.answer_text);
      if (s.wrong_seq_at && *s.wrong_seq_at < chunks.size()) chunks[*s.wrong_seq_at].seq += 1;
      if (s.drop_chunk_at && *s.drop_chunk_at < chunks.size()) {
        chunks.erase(chunks.begin() + static_cast<std::ptrdiff_t>(*s.drop_chunk_at));
      }
      auto body = protocol::openai_encrypted_response(request->request_id, model, kCreated,
                                                      kAuditHash, chunks, s.usage);
      if (!s.cut_after) return platform::Response::json_text(std::move(body));
      return platform::Response::stream("application/json", [body](platform::StreamWriter& w) {
        w.write(std::string_view(body).substr(0, body.size() / 2));
        w.abort();
      });
    }
    return platform::Response::stream("text/event-stream", [request, s,
                                                            model](platform::StreamWriter& w) {
      const auto& rid = request->request_id;
      if (s.leading_comment) w.write(": keep-alive\n\n");
      protocol::AnswerSealer sealer(*request);
      auto pieces = protocol::chunk_text(s.answer_text, s.piece_size);
      for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (s.chunk_delay.count() > 0) std::this_thread::sleep_for(s.chunk_delay);
        if (s.on_chunk) s.on_chunk(i);
        std::string content;
        if (s.plain_text_at == i) {
          content = pieces[i];
        } else {
          auto chunk = sealer.seal_next(pieces[i]);
          if (s.drop_chunk_at == i) continue;
          if (s.wrong_seq_at == i) chunk.seq += 1;
          content = protocol::secure_chunk_content(rid, chunk);
        }
        w.write(protocol::sse_event(protocol::stream_chunk_event(rid, model, kCreated, content)));
        if (s.cut_after && *s.cut_after == i + 1) {
          w.abort();
          return;
        }
      }
      if (!s.omit_stop) {
        w.write(protocol::sse_event(
            protocol::stream_stop_event(rid, model, kCreated, kAuditHash, s.usage)));
      }
      if (!s.omit_done) w.write(protocol::kSseDone);
    });
  }
};

FakeSealedRelay::FakeSealedRelay() : impl_(std::make_unique<Impl>()) {
  impl_->relay.set_public_key(impl_->public_key);
  auto* impl = impl_.get();
  impl_->relay.set_handler("POST", "/v1/chat/completions",
                           [impl](platform::Request& r) { return impl->serve(r, false); });
  impl_->relay.set_handler("POST", "/v1/portal/user/distribution-relay-chat/completions",
                           [impl](platform::Request& r) { return impl->serve(r, true); });
}

FakeSealedRelay::~FakeSealedRelay() = default;

std::string FakeSealedRelay::base_url() const { return impl_->relay.base_url(); }
std::string FakeSealedRelay::distribution_base_url() const {
  return impl_->relay.base_url() + "/v1";
}
std::string FakeSealedRelay::public_key() const {
  std::lock_guard lock(impl_->mu);
  return impl_->public_key;
}

void FakeSealedRelay::rotate_key() {
  auto key = protocol::load_x25519_private_key(protocol::generate_x25519_private_key_b64url());
  auto public_key = protocol::x25519_public_key_b64url(key);
  {
    std::lock_guard lock(impl_->mu);
    impl_->key = std::move(key);
    impl_->public_key = public_key;
  }
  impl_->relay.set_public_key(public_key);
}

void FakeSealedRelay::set_script(Script script) {
  std::lock_guard lock(impl_->mu);
  impl_->script = std::move(script);
}

FakeRelay& FakeSealedRelay::relay() { return impl_->relay; }

std::vector<FakeSealedRelay::Opened> FakeSealedRelay::opened() const {
  std::lock_guard lock(impl_->mu);
  return impl_->opened;
}

std::size_t FakeSealedRelay::refused() const {
  std::lock_guard lock(impl_->mu);
  return impl_->refused;
}

}  // namespace tessaron::testing
