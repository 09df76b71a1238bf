/*
 * Computes HMAC-SHA256 and HMAC-SHA1 through one shared helper and compares secret text without
 * stopping at the first difference.
 */
#include "protocol/mac.hpp"

#include <openssl/crypto.h>

#include "protocol/crypto_internal.hpp"

namespace tessaron::protocol {
namespace {

Bytes hmac(detail::HmacDigest digest, ByteView key, ByteView data) {
  // Room for the longest digest, then cut to the length written: 32 bytes for SHA-256, 20 for
  // SHA-1.
  Bytes out(EVP_MAX_MD_SIZE);
  out.resize(detail::hmac(digest, key, {data}, out));
  return out;
}

}  // namespace

Bytes hmac_sha256(ByteView key, ByteView data) {
  return hmac(detail::HmacDigest::sha256, key, data);
}

Bytes hmac_sha1(ByteView key, ByteView data) { return hmac(detail::HmacDigest::sha1, key, data); }

bool constant_time_equals(std::string_view a, std::string_view b) {
  // Equal sizes must be established first, because CRYPTO_memcmp reads a.size() bytes from both
  // sides.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace tessaron::protocol
