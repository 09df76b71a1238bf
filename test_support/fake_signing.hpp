#pragma once

// Internal to test support: what the signature-checking fakes share. They
// sign with OpenSSL directly, never through the code they stand against.

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <memory>
#include <string>
#include <string_view>

#include "platform/http_server.hpp"

namespace tessaron::testing::fake_signing {

inline std::string hex_of(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

// The raw MAC.
inline std::string hmac(const EVP_MD* md, std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  static const char kEmpty = 0;
  HMAC(md, key.empty() ? &kEmpty : key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &length);
  return std::string(reinterpret_cast<const char*>(out), length);
}

inline std::string sha256_hex(std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), out, &length, EVP_sha256(), nullptr);
  return hex_of(std::string_view(reinterpret_cast<const char*>(out), length));
}

// Serves `router` on 127.0.0.1 and an ephemeral port, with a short grace
// period so a test's fake stops quickly.
inline std::unique_ptr<platform::HttpServer> start_loopback_server(const platform::Router& router) {
  platform::ServerOptions options;
  options.host = "127.0.0.1";
  options.port = 0;
  options.worker_threads = 2;
  options.stop_grace = std::chrono::milliseconds(200);
  auto server = std::make_unique<platform::HttpServer>(router, options);
  server->start();
  return server;
}

}  // namespace tessaron::testing::fake_signing
