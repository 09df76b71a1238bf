#pragma once

// An OpenAI-compatible upstream provider on 127.0.0.1 and an ephemeral port,
// on the platform's own HTTP server. POST .../chat/completions plays a queue
// of scripted replies (whole JSON, event streams, JSON lines, errors, cuts,
// delays, hangs, bodies and lines too large for any cap), each optionally
// with a receipt signed by the fake's own Ed25519 key; GET .../models answers
// a scripted body. Every request is recorded.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http.hpp"
#include "test_support/fake_relay.hpp"

namespace tessaron::testing {

class FakeUpstream {
 public:
  // How a reply answers the claim in X-Relay-Receipt-Claim.
  enum class Receipt {
    kNone,          // no receipt headers
    kSigned,        // the claim, signed
    kPayloadOnly,   // the claim without its signature
    kTampered,      // the claim with another upstream_url_hash, signed
    kExtended,      // the claim and one more member, signed
    kBadSignature,  // the claim with a signature over something else
  };

  struct Reply {
    int status = 200;
    std::string content_type = "application/json";
    std::string body = completion_body("fake upstream answer");
    // When set, the body is these blocks, each written and flushed on its
    // own (an event stream or JSON lines) instead of `body`.
    std::optional<std::vector<std::string>> blocks = {};
    // The transfer breaks off after this many blocks.
    std::optional<std::size_t> cut_after = {};
    std::chrono::milliseconds block_delay{0};
    // Holds the answer before its head until release() (or the fake's end).
    bool hang = false;
    // Holds the stream after this many blocks until release(), the fake's
    // end or its reader's leaving, then goes on.
    std::optional<std::size_t> hold_after = {};
    // Instead of `body` or `blocks`: a JSON body of about this many bytes,
    // or one event line of this many bytes, written in 64 KiB pieces so the
    // fake itself never holds them.
    std::size_t huge_body_bytes = 0;
    std::size_t huge_line_bytes = 0;
    Receipt receipt = Receipt::kNone;
    std::vector<platform::Header> headers = {};
  };

  FakeUpstream();
  // A fake that gives up on a reader that takes nothing for `write_timeout`.
  explicit FakeUpstream(std::chrono::milliseconds write_timeout);
  ~FakeUpstream();
  FakeUpstream(const FakeUpstream&) = delete;
  FakeUpstream& operator=(const FakeUpstream&) = delete;

  std::uint16_t port() const;
  std::string base_url() const;  // "http://127.0.0.1:<port>/v1"

  // Replies are played in order; with none left a chat call gets Reply{}.
  void push(Reply reply);
  void set_models(std::string body, int status = 200);
  // Lets every hanging reply go on (it then answers as scripted).
  void release();

  std::vector<FakeRelay::Received> received() const;
  // Streams whose reader went away before the fake had written them all.
  int streams_closed_by_reader() const;
  // Blocks of streams handed to the writer so far, over every stream.
  std::size_t blocks_written() const;

  // base64url Ed25519 public key the receipts are signed with.
  const std::string& receipt_public_key() const;
  static constexpr std::string_view kReceiptKeyId = "fake-upstream-signer";

  // A whole chat completion; `usage_json` is the usage object's JSON text.
  static std::string completion_body(std::string_view text,
                                     std::optional<std::string> usage_json = std::nullopt);
  // "data: " + a delta event + "\n\n".
  static std::string sse_delta(std::string_view text);
  // "data: " + the event that ends an answer: an empty delta and this
  // finish reason + "\n\n".
  static std::string sse_finish(std::string_view reason = "stop");
  // "data: " + an OpenAI error event with this code (and a message no
  // caller may ever see) + "\n\n".
  static std::string sse_error(std::string_view code);
  // "data: " + an event with no choices and this usage object + "\n\n".
  static std::string sse_usage(std::string_view usage_json);
  static constexpr std::string_view kSseDone = "data: [DONE]\n\n";
  // A delta event as one JSON line.
  static std::string ndjson_delta(std::string_view text);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tessaron::testing
