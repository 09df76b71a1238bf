#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/bytes.hpp"

namespace tessaron::protocol {

// The symmetric key of secret boxes. Wiped on destruction; no text form.
class SecretBoxKey {
 public:
  static constexpr std::size_t kSize = 32;

  // Raises ValueError unless `key` is exactly 32 bytes.
  explicit SecretBoxKey(ByteView key);
  SecretBoxKey(const SecretBoxKey&) = default;
  SecretBoxKey& operator=(const SecretBoxKey&) = default;
  ~SecretBoxKey();

  ByteView bytes() const noexcept { return key_; }

 private:
  std::array<std::uint8_t, kSize> key_{};
};

// A text sealed under a SecretBoxKey; both fields base64url. Stored rows keep
// them in two columns.
struct SecretBox {
  std::string nonce;
  std::string ciphertext;

  friend bool operator==(const SecretBox&, const SecretBox&) = default;
};

// HKDF-SHA256 over the given secret material (the relay feeds it the raw
// bytes of its X25519 private key). Derive once and pass the key around.
SecretBoxKey derive_secretbox_key(ByteView secret_material);

// Each box names its purpose and owner in its associated data; a box opened
// with other associated data, another key or a changed byte raises
// ValueError, as does a plaintext that is not valid UTF-8.
SecretBox encrypt_secretbox(const SecretBoxKey& key, std::string_view plaintext,
                            ByteView associated_data = {});
std::string decrypt_secretbox(const SecretBoxKey& key, const SecretBox& box,
                              ByteView associated_data = {});

}  // namespace tessaron::protocol
