#include "protocol/mac.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "protocol/errors.hpp"

namespace tessaron::protocol {
namespace {

Bytes hmac(const EVP_MD* md, ByteView key, ByteView data) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  // An empty key is legal for HMAC, but OpenSSL wants a non-null pointer.
  static const std::uint8_t kEmpty = 0;
  if (HMAC(md, key.empty() ? &kEmpty : key.data(), static_cast<int>(key.size()), data.data(),
           data.size(), out.data(), &length) == nullptr) {
    throw ValueError("HMAC computation failed");
  }
  out.resize(length);
  return out;
}

}  // namespace

Bytes hmac_sha256(ByteView key, ByteView data) { return hmac(EVP_sha256(), key, data); }

Bytes hmac_sha1(ByteView key, ByteView data) { return hmac(EVP_sha1(), key, data); }

bool constant_time_equals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace tessaron::protocol
