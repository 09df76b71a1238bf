#include "test_support/fake_upstream.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/http_server.hpp"
#include "protocol/json_text.hpp"
#include "protocol/keys.hpp"
#include "protocol/signature.hpp"

namespace tessaron::testing {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::size_t kPiece = 64 * 1024;

ordered_json delta_event(std::string_view text) {
  return {{"id", "chatcmpl-fake"},
          {"object", "chat.completion.chunk"},
          {"choices",
           ordered_json::array(
               {{{"index", 0}, {"delta", {{"content", text}}}, {"finish_reason", nullptr}}})}};
}

// Writes about `size` bytes: `head`, filler and `tail`, in pieces.
void write_padded(platform::StreamWriter& w, std::string_view head, std::size_t size,
                  std::string_view tail) {
  w.write(head);
  std::size_t left = size > head.size() + tail.size() ? size - head.size() - tail.size() : 0;
  const std::string piece(kPiece, 'x');
  while (left > 0) {
    const std::size_t n = std::min(left, piece.size());
    w.write(std::string_view(piece).substr(0, n));
    left -= n;
  }
  w.write(tail);
}

}  // namespace

struct FakeUpstream::Impl {
  mutable std::mutex mu;
  std::condition_variable cv;
  std::uint64_t release_generation = 0;
  bool stopping = false;
  std::deque<Reply> replies;
  FakeRelay::Answer models{200, R"({"object":"list","data":[]})", "application/json"};
  std::vector<FakeRelay::Received> received;
  std::atomic<int> closed_by_reader{0};
  std::atomic<std::size_t> blocks_written{0};
  std::string private_key = protocol::generate_ed25519_private_key_b64url();
  std::string public_key =
      protocol::ed25519_public_key_b64url(protocol::load_ed25519_private_key(private_key));
  platform::Router router;
  std::unique_ptr<platform::HttpServer> server;

  void record(const platform::Request& request) {
    std::lock_guard lock(mu);
    received.push_back({request.method(), request.target(), request.headers(), request.body(),
                        request.peer_port()});
  }

  Reply next_reply() {
    std::lock_guard lock(mu);
    if (replies.empty()) return Reply{};
    Reply r = std::move(replies.front());
    replies.pop_front();
    return r;
  }

  void hang() {
    std::unique_lock lock(mu);
    const auto generation = release_generation;
    cv.wait(lock, [&] { return stopping || release_generation != generation; });
  }

  std::uint64_t generation() {
    std::lock_guard lock(mu);
    return release_generation;
  }

  // As hang(), but a reader that leaves meanwhile ends the wait (and the
  // stream) at once. It waits for a release after `generation`, taken
  // when the stream began: the reader may see what came before the hold,
  // and release it, before this writer's thread is back from writing.
  void hold(platform::StreamWriter& w, std::uint64_t generation) {
    std::unique_lock lock(mu);
    while (!cv.wait_for(lock, std::chrono::milliseconds(20),
                        [&] { return stopping || release_generation != generation; })) {
      if (w.closed()) throw platform::StreamClosed();
    }
  }

  void add_receipt(platform::Response& response, Receipt mode, const platform::Request& request) {
    if (mode == Receipt::kNone) return;
    json payload = protocol::parse_json_text(request.header("X-Relay-Receipt-Claim").value_or(""));
    if (!payload.is_object()) payload = json::object();
    if (mode == Receipt::kTampered) payload["upstream_url_hash"] = "tampered";
    if (mode == Receipt::kExtended) payload["served_by"] = "fake-upstream";
    response.header("x-relay-upstream-receipt", protocol::canonical_ascii_json_text(payload));
    if (mode == Receipt::kPayloadOnly) return;
    const json signed_value = mode == Receipt::kBadSignature ? json{{"other", "value"}} : payload;
    response.header("x-relay-upstream-signature", protocol::sign_json(private_key, signed_value));
    response.header("x-relay-upstream-key-id", std::string(kReceiptKeyId));
  }

  platform::Response stream_blocks(const Reply& r) {
    auto* self = this;
    return platform::Response::stream(r.content_type, [self, r](platform::StreamWriter& w) {
      std::size_t sent = 0;
      const auto generation = self->generation();
      try {
        for (const auto& block : *r.blocks) {
          if (r.block_delay.count() > 0) std::this_thread::sleep_for(r.block_delay);
          if (w.closed()) throw platform::StreamClosed();
          // Counted as it is handed over: the reader may have it before
          // the write returns.
          ++self->blocks_written;
          w.write(block);
          ++sent;
          if (r.cut_after && sent == *r.cut_after) {
            w.abort();
            return;
          }
          if (r.hold_after && sent == *r.hold_after) self->hold(w, generation);
        }
      } catch (const platform::StreamClosed&) {
        ++self->closed_by_reader;
      }
    });
  }

  platform::Response serve_chat(platform::Request& request) {
    record(request);
    if (!request.path().ends_with("/chat/completions")) {
      throw platform::HttpError(404, std::string(platform::kNotFoundDetail));
    }
    Reply r = next_reply();
    if (r.hang) hang();
    platform::Response response;
    if (r.huge_body_bytes > 0) {
      const std::size_t size = r.huge_body_bytes;
      response = platform::Response::stream(r.content_type, [size](platform::StreamWriter& w) {
        write_padded(w, R"({"choices":[{"message":{"role":"assistant","content":")", size,
                     R"("}}]})");
      });
    } else if (r.huge_line_bytes > 0) {
      const std::size_t size = r.huge_line_bytes;
      response = platform::Response::stream(r.content_type, [size](platform::StreamWriter& w) {
        write_padded(w, "data: ", size, "\n\n");
      });
    } else if (r.blocks) {
      response = stream_blocks(r);
    } else {
      response = platform::Response::bytes(r.body, r.content_type);
    }
    response.set_status(r.status);
    for (const auto& h : r.headers) response.header(h.name, h.value);
    add_receipt(response, r.receipt, request);
    return response;
  }

  platform::Response serve_get(platform::Request& request) {
    record(request);
    if (!request.path().ends_with("/models")) {
      throw platform::HttpError(404, std::string(platform::kNotFoundDetail));
    }
    std::lock_guard lock(mu);
    return platform::Response::bytes(models.body, models.content_type, models.status);
  }
};

FakeUpstream::FakeUpstream() : FakeUpstream(std::chrono::milliseconds(60'000)) {}

FakeUpstream::FakeUpstream(std::chrono::milliseconds write_timeout)
    : impl_(std::make_unique<Impl>()) {
  auto* impl = impl_.get();
  // Chat handlers may hang: they run on the long-running lane, so a hung
  // one never holds up the next call.
  impl_->router.post(
      "/{rest:path}", [impl](platform::Request& r) { return impl->serve_chat(r); },
      platform::RouteOptions{.long_running = true});
  impl_->router.get("/{rest:path}", [impl](platform::Request& r) { return impl->serve_get(r); });
  platform::ServerOptions options;
  options.host = "127.0.0.1";
  options.port = 0;
  options.worker_threads = 2;
  // A fake never sheds load: storms aimed at the server under test must
  // not end at its peers' lane bounds instead.
  options.long_running_threads = 1024;
  options.stop_grace = std::chrono::milliseconds(200);
  options.stop_join_limit = std::chrono::milliseconds(2000);
  options.write_timeout = write_timeout;
  impl_->server = std::make_unique<platform::HttpServer>(impl_->router, options);
  impl_->server->start();
}

FakeUpstream::~FakeUpstream() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
  impl_->server->stop();
}

std::uint16_t FakeUpstream::port() const { return impl_->server->port(); }

std::string FakeUpstream::base_url() const {
  return "http://127.0.0.1:" + std::to_string(port()) + "/v1";
}

void FakeUpstream::push(Reply reply) {
  std::lock_guard lock(impl_->mu);
  impl_->replies.push_back(std::move(reply));
}

void FakeUpstream::set_models(std::string body, int status) {
  std::lock_guard lock(impl_->mu);
  impl_->models = {status, std::move(body), "application/json"};
}

void FakeUpstream::release() {
  {
    std::lock_guard lock(impl_->mu);
    ++impl_->release_generation;
  }
  impl_->cv.notify_all();
}

std::vector<FakeRelay::Received> FakeUpstream::received() const {
  std::lock_guard lock(impl_->mu);
  return impl_->received;
}

int FakeUpstream::streams_closed_by_reader() const { return impl_->closed_by_reader.load(); }

std::size_t FakeUpstream::blocks_written() const { return impl_->blocks_written.load(); }

const std::string& FakeUpstream::receipt_public_key() const { return impl_->public_key; }

std::string FakeUpstream::completion_body(std::string_view text,
                                          std::optional<std::string> usage_json) {
  ordered_json body = {
      {"id", "chatcmpl-fake"},
      {"object", "chat.completion"},
      {"choices", ordered_json::array({{{"index", 0},
                                        {"message", {{"role", "assistant"}, {"content", text}}},
                                        {"finish_reason", "stop"}}})}};
  if (usage_json) body["usage"] = ordered_json::parse(*usage_json);
  return protocol::compact_json_text(body);
}

std::string FakeUpstream::sse_delta(std::string_view text) {
  return "data: " + protocol::compact_json_text(delta_event(text)) + "\n\n";
}

std::string FakeUpstream::sse_finish(std::string_view reason) {
  auto event = delta_event("");
  event["choices"][0]["delta"] = ordered_json::object();
  event["choices"][0]["finish_reason"] = reason;
  return "data: " + protocol::compact_json_text(event) + "\n\n";
}

std::string FakeUpstream::sse_error(std::string_view code) {
  const ordered_json event = {
      {"error",
       {{"message", "the provider's own words"}, {"type", "server_error"}, {"code", code}}}};
  return "data: " + protocol::compact_json_text(event) + "\n\n";
}

std::string FakeUpstream::sse_usage(std::string_view usage_json) {
  ordered_json event = {{"id", "chatcmpl-fake"},
                        {"object", "chat.completion.chunk"},
                        {"choices", ordered_json::array()},
                        {"usage", ordered_json::parse(usage_json)}};
  return "data: " + protocol::compact_json_text(event) + "\n\n";
}

std::string FakeUpstream::ndjson_delta(std::string_view text) {
  return protocol::compact_json_text(delta_event(text)) + "\n";
}

}  // namespace tessaron::testing
