/*
 * Turns bytes into base64 or hex text and back, and hashes them with SHA-256. Both base64 encoders
 * share one routine and differ in alphabet and padding. Decoding looks each character up in a
 * table built at compile time and throws ValueError on bad text. One-shot digests come from the
 * detail helpers, while the stream holds its own OpenSSL context, fed by update and ended by a
 * single hex_digest.
 */
#include "protocol/encoding.hpp"

#include <array>
#include <cstdint>
#include <stdexcept>

#include "protocol/crypto_internal.hpp"
#include "protocol/errors.hpp"

namespace tessaron::protocol {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::string_view kStandardAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kInvalid = 0xFF;
constexpr const char* kInvalidText = "invalid base64url text";

// Bytes outside the alphabet, "=" included, keep kInvalid, which cannot clash with a real value
// because those end at 63.
constexpr std::array<std::uint8_t, 256> make_decode_table() {
  std::array<std::uint8_t, 256> table{};
  table.fill(kInvalid);
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    table[static_cast<std::uint8_t>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return table;
}
constexpr std::array<std::uint8_t, 256> kDecodeTable = make_decode_table();

std::string encode_base64(ByteView data, std::string_view alphabet, bool padded) {
  std::string out;
  // Rounds up to whole groups of four: 4 bytes reserve 8 characters, of which unpadded output
  // fills 6.
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const std::uint32_t group = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) |
                                std::uint32_t{data[i + 2]};
    out.push_back(alphabet[(group >> 18) & 0x3F]);
    out.push_back(alphabet[(group >> 12) & 0x3F]);
    out.push_back(alphabet[(group >> 6) & 0x3F]);
    out.push_back(alphabet[group & 0x3F]);
  }
  const std::size_t rest = data.size() - i;
  if (rest > 0) {
    // One leftover byte gives two characters, two give three, with the missing low bits zero: 0xFF
    // becomes "_w", or "/w==" in the standard alphabet.
    std::uint32_t group = std::uint32_t{data[i]} << 16;
    if (rest == 2) group |= std::uint32_t{data[i + 1]} << 8;
    out.push_back(alphabet[(group >> 18) & 0x3F]);
    out.push_back(alphabet[(group >> 12) & 0x3F]);
    if (rest == 2) out.push_back(alphabet[(group >> 6) & 0x3F]);
    if (padded) out.append(3 - rest, '=');
  }
  return out;
}

}  // namespace

std::string b64url_encode(ByteView data) { return encode_base64(data, kAlphabet, false); }

std::string b64_encode(ByteView data) { return encode_base64(data, kStandardAlphabet, true); }

Bytes b64url_decode(std::string_view text) {
  std::size_t length = text.size();
  std::size_t padding = 0;
  // Strips at most two "="; a third stays in the text and is refused below.
  while (padding < 2 && length > 0 && text[length - 1] == '=') {
    --length;
    ++padding;
  }
  // Padding is optional, but when present it must be exactly what the
  // unpadded length needs.
  if (length % 4 == 1 || (padding > 0 && (length + padding) % 4 != 0)) {
    throw ValueError(kInvalidText);
  }

  Bytes out;
  out.reserve(length * 3 / 4);
  std::uint32_t accumulator = 0;
  int bits = 0;
  for (std::size_t i = 0; i < length; ++i) {
    const std::uint8_t value = kDecodeTable[static_cast<std::uint8_t>(text[i])];
    if (value == kInvalid) throw ValueError(kInvalidText);
    accumulator = (accumulator << 6) | value;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(accumulator >> bits));
      // Drops the bits just written, so the accumulator stays within 12 bits and ends as the
      // unused tail: "_w" leaves 0, while "_x" leaves 1 and is refused.
      accumulator &= (1u << bits) - 1;
    }
  }
  // Leftover bits must be zero, or two texts would decode to the same bytes.
  if (accumulator != 0) throw ValueError(kInvalidText);
  return out;
}

std::string hex_encode(ByteView data) { return detail::hex_lower(data); }

std::string sha256_b64url(ByteView data) {
  const detail::Digest digest = detail::sha256(data);
  return b64url_encode(digest);
}

std::string sha256_hex(ByteView data) {
  const detail::Digest digest = detail::sha256(data);
  return detail::hex_lower(digest);
}

struct Sha256Stream::State {
  detail::EvpMdCtxPtr ctx;
  bool finished = false;
};

Sha256Stream::Sha256Stream() : state_(std::make_unique<State>()) {
  state_->ctx = detail::owned<detail::EvpMdCtxPtr>(EVP_MD_CTX_new(), "out of memory");
  detail::check(EVP_DigestInit_ex2(state_->ctx.get(), detail::sha256_md(), nullptr),
                "SHA-256 failed");
}
// Defaulted here, where State is complete, because unique_ptr needs the full type to delete it.
Sha256Stream::~Sha256Stream() = default;
// The source is left without a state, so it may only be destroyed or assigned to afterwards.
Sha256Stream::Sha256Stream(Sha256Stream&&) noexcept = default;
Sha256Stream& Sha256Stream::operator=(Sha256Stream&&) noexcept = default;

void Sha256Stream::update(ByteView data) {
  if (state_->finished) throw std::logic_error("SHA-256 stream already finished");
  detail::check(EVP_DigestUpdate(state_->ctx.get(), data.data(), data.size()), "SHA-256 failed");
}

std::string Sha256Stream::hex_digest() {
  if (state_->finished) throw std::logic_error("SHA-256 stream already finished");
  detail::Digest out{};
  unsigned int length = 0;
  detail::check(EVP_DigestFinal_ex(state_->ctx.get(), out.data(), &length), "SHA-256 failed");
  // A finalised context takes no more data without a new init, so this flag makes later calls
  // throw before they reach OpenSSL.
  state_->finished = true;
  return hex_encode(out);
}

std::string short_hash(std::string_view text) {
  // Keeps 8 of the 32 digest bytes, so equal tags suggest equal texts but do not prove it.
  return sha256_hex(as_byte_view(text)).substr(0, 16);
}

}  // namespace tessaron::protocol
