#pragma once

// A stand-in relay and distribution gateway that speak the sealed protocol
// for real: it holds an X25519 key, serves /v1/public-key, opens every
// envelope it receives with the protocol core (checking the device
// signature and the associated data on the way), and answers sealed to the
// caller's response key: whole, as server-sent events, or with a scripted
// fault. Both targets of the connector land here: the gateway's
// /v1/chat/completions and the portal relay route.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/http.hpp"
#include "protocol/chat_wire.hpp"
#include "protocol/secure_chat_models.hpp"
#include "test_support/fake_relay.hpp"

namespace tessaron::testing {

class FakeSealedRelay {
 public:
  enum class Framing {
    kFollowPayload,  // JSON unless the payload's `stream` is true
    kJson,
    kEvents,  // server-sent events whatever the payload asks (the portal relay's own-key answers)
  };
  struct Script {
    std::string answer_text = "sealed answer";
    Framing framing = Framing::kFollowPayload;
    std::size_t piece_size = 80;  // code points per streamed piece
    // Any other status: an answer of it with `error_body` instead of a
    // sealed one.
    int status = 200;
    std::string error_body = {};
    // A body sent as it is (e.g. not JSON), with its content type.
    std::optional<std::string> raw_body = {};
    std::string raw_content_type = "application/json";
    // Events: the piece at this index goes out as plain text.
    std::optional<std::size_t> plain_text_at = {};
    // This chunk (index) is labelled with the next seq number.
    std::optional<std::size_t> wrong_seq_at = {};
    // This chunk (index) is sealed but never sent: the ones after it arrive
    // out of place, each still sealed for its own seq.
    std::optional<std::size_t> drop_chunk_at = {};
    // Events: the transfer breaks off after this many chunk events. JSON:
    // after half the body.
    std::optional<std::size_t> cut_after = {};
    bool omit_done = false;
    // Events: the stream ends after its chunks, without the stop event.
    bool omit_stop = false;
    // Before each streamed chunk event.
    std::chrono::milliseconds chunk_delay{0};
    // A comment line before the first event.
    bool leading_comment = false;
    // Called right before chunk event `index` is written.
    std::function<void(std::size_t index)> on_chunk = {};
    // The counts the relay billed, in the whole answer's `usage` and on the
    // stop event; none answers as relays did before they named them (a
    // whole answer's bare total of 0, a stop event without counts).
    std::optional<protocol::TokenUsage> usage = {};
    // Extra headers on every chat answer, sent as given (any bytes but CR,
    // LF and NUL).
    std::vector<platform::Header> headers = {};
  };

  // What one call carried, as the relay opened it.
  struct Opened {
    std::string path;
    platform::Headers headers;
    std::string body;
    bool via_portal = false;
    bool signature_valid = false;
    bool payload_stream = false;
    protocol::SecureChatRequest request;
    protocol::PlainChatPayload plain;
  };

  FakeSealedRelay();
  ~FakeSealedRelay();
  FakeSealedRelay(const FakeSealedRelay&) = delete;
  FakeSealedRelay& operator=(const FakeSealedRelay&) = delete;

  std::string base_url() const;               // the relay: http://127.0.0.1:<port>
  std::string distribution_base_url() const;  // the gateway: base_url() + "/v1"
  std::string public_key() const;
  // A new key pair: /v1/public-key names the new key from now on, and only
  // envelopes sealed to it open.
  void rotate_key();

  void set_script(Script script);
  // The shared fake underneath, for answers the script does not cover
  // (a broken public key, say).
  FakeRelay& relay();

  std::vector<Opened> opened() const;
  // Calls whose envelope did not open or whose signature failed; they are
  // answered 400.
  std::size_t refused() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tessaron::testing
