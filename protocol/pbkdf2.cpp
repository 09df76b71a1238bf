// OpenSSL 3's own PBKDF2 re-initialises its HMAC through provider contexts
// that are duplicated (allocated and freed) twice per round, which costs
// more than the round's two SHA-256 compressions. The plain SHA-256 state
// copies as a value, so each round here starts from the keyed inner and
// outer states without allocating. That state is only reachable through the
// low-level digest functions OpenSSL 3 marks deprecated.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "protocol/pbkdf2.hpp"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <limits>

#include "protocol/errors.hpp"

namespace tessaron::protocol {
namespace {

constexpr std::size_t kBlockSize = SHA256_CBLOCK;
constexpr std::size_t kDigestSize = SHA256_DIGEST_LENGTH;
using Digest = std::array<std::uint8_t, kDigestSize>;

// HMAC-SHA256 under one key: the states after the key's inner and outer
// padded blocks, from which every MAC under that key continues.
class KeyedSha256 {
 public:
  explicit KeyedSha256(ByteView key) {
    std::array<std::uint8_t, kBlockSize> block{};
    if (key.size() > kBlockSize) {
      SHA256(key.data(), key.size(), block.data());
    } else {
      std::copy(key.begin(), key.end(), block.begin());
    }
    std::array<std::uint8_t, kBlockSize> pad;
    for (std::size_t i = 0; i < kBlockSize; ++i) pad[i] = block[i] ^ 0x36;
    SHA256_Init(&inner_);
    SHA256_Update(&inner_, pad.data(), pad.size());
    for (std::size_t i = 0; i < kBlockSize; ++i) pad[i] = block[i] ^ 0x5c;
    SHA256_Init(&outer_);
    SHA256_Update(&outer_, pad.data(), pad.size());
    OPENSSL_cleanse(block.data(), block.size());
    OPENSSL_cleanse(pad.data(), pad.size());
  }
  ~KeyedSha256() {
    OPENSSL_cleanse(&inner_, sizeof inner_);
    OPENSSL_cleanse(&outer_, sizeof outer_);
    OPENSSL_cleanse(&work_, sizeof work_);
  }
  KeyedSha256(const KeyedSha256&) = delete;
  KeyedSha256& operator=(const KeyedSha256&) = delete;

  // The MAC of `first` followed by `second`, into `out`, which may overlap
  // either.
  void mac(ByteView first, ByteView second, Digest& out) {
    work_ = inner_;
    SHA256_Update(&work_, first.data(), first.size());
    SHA256_Update(&work_, second.data(), second.size());
    SHA256_Final(out.data(), &work_);
    work_ = outer_;
    SHA256_Update(&work_, out.data(), out.size());
    SHA256_Final(out.data(), &work_);
  }

 private:
  SHA256_CTX inner_;
  SHA256_CTX outer_;
  SHA256_CTX work_;
};

}  // namespace

void pbkdf2_hmac_sha256(ByteView password, ByteView salt, int rounds, std::span<std::uint8_t> out) {
  if (rounds < 1) throw ValueError("PBKDF2 needs at least one round");
  if (out.size() / kDigestSize >= std::numeric_limits<std::uint32_t>::max()) {
    throw ValueError("PBKDF2 output too long");
  }
  KeyedSha256 prf(password);
  Digest u;
  Digest t;
  for (std::uint32_t block = 1; !out.empty(); ++block) {
    const std::array<std::uint8_t, 4> index{
        static_cast<std::uint8_t>(block >> 24), static_cast<std::uint8_t>(block >> 16),
        static_cast<std::uint8_t>(block >> 8), static_cast<std::uint8_t>(block)};
    prf.mac(salt, index, u);
    t = u;
    for (int round = 1; round < rounds; ++round) {
      prf.mac(u, {}, u);
      for (std::size_t i = 0; i < kDigestSize; ++i) t[i] ^= u[i];
    }
    const std::size_t taken = std::min(out.size(), kDigestSize);
    std::copy_n(t.begin(), taken, out.begin());
    out = out.subspan(taken);
  }
  OPENSSL_cleanse(u.data(), u.size());
  OPENSSL_cleanse(t.data(), t.size());
}

}  // namespace tessaron::protocol
