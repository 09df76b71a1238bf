#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "protocol/bytes.hpp"

namespace tessaron::protocol {

// URL-safe base64 with the trailing "=" removed; the text form of every
// binary value on the wire and in storage.
std::string b64url_encode(ByteView data);

// Standard-alphabet base64 with "=" padding, for peers that sign with it
// (the Aliyun SMS API). Never used for our own wire values.
std::string b64_encode(ByteView data);

// Strict inverse of b64url_encode. Accepts the URL-safe alphabet only, with
// or without the correct trailing padding; refuses whitespace, "+", "/",
// non-ASCII, impossible lengths and non-zero unused bits with ValueError, so
// that every value has exactly one accepted text besides its padded form.
Bytes b64url_decode(std::string_view text);

// Lower-case hex, two digits a byte: the text form peers give MACs.
std::string hex_encode(ByteView data);

// SHA-256 digest as base64url (43 characters) and as 64 lower-case hex digits.
std::string sha256_b64url(ByteView data);
std::string sha256_hex(ByteView data);

// SHA-256 over data that arrives in pieces (a file read block by block), so
// the whole never has to sit in memory. hex_digest ends the stream; update
// after it throws std::logic_error.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(Sha256Stream&&) noexcept;
  Sha256Stream& operator=(Sha256Stream&&) noexcept;

  void update(ByteView data);
  void update(std::string_view data) { update(as_byte_view(data)); }
  std::string hex_digest();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The first 16 hex digits of sha256_hex of the UTF-8 text: a short, stable
// tag for an identifier that must not be sent or logged as it is.
std::string short_hash(std::string_view text);

}  // namespace tessaron::protocol
