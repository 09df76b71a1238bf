#pragma once

// TLS on loopback for the tests: a certificate authority made at run time
// (nothing is committed, no command-line tool is run) that issues leaf
// certificates of any names and validity, and a small HTTPS server that
// answers each request through a handler. Clients are checked against real
// certificates, so a client that stops verifying its peers fails the tests.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/http.hpp"

namespace tessaron::testing {

// A certificate chain and its private key, both PEM text.
struct TlsIdentity {
  std::string certificate_pem;
  std::string private_key_pem;
};

struct LeafCertificate {
  std::vector<std::string> dns_names;     // subjectAltName DNS entries
  std::vector<std::string> ip_addresses;  // subjectAltName IP entries, numeric text
  // Validity is read by the peer's TLS library on the real clock, so it is
  // given in real time.
  std::chrono::system_clock::time_point not_before =
      std::chrono::system_clock::now() - std::chrono::hours(1);
  std::chrono::system_clock::time_point not_after =
      std::chrono::system_clock::now() + std::chrono::hours(24);
};

class TestCertificateAuthority {
 public:
  explicit TestCertificateAuthority(std::string common_name = "Tessaron Test CA");
  ~TestCertificateAuthority();
  TestCertificateAuthority(const TestCertificateAuthority&) = delete;
  TestCertificateAuthority& operator=(const TestCertificateAuthority&) = delete;

  // The authority's own certificate, what a client is told to trust.
  const std::string& certificate_pem() const;
  // A server certificate signed by this authority (the chain is the leaf
  // alone: the authority is the trust anchor).
  TlsIdentity issue(const LeafCertificate& leaf) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// An HTTPS/1.1 server on 127.0.0.1 with an ephemeral port and one thread.
// Every connection carries one request and is closed after its answer, or,
// kept alive, serves requests until the client closes it (an error answer
// still closes it).
class TlsServer {
 public:
  enum class Connections { kOnePerRequest, kKeptAlive };
  struct Request {
    std::string method;
    std::string target;
    platform::Headers headers;
    std::string body;  // by Content-Length
  };
  struct Answer {
    int status = 200;
    platform::Headers headers;  // Content-Length and Connection are added
    std::string body;
  };
  using Handler = std::function<Answer(const Request&)>;

  TlsServer(TlsIdentity identity, Handler handler,
            Connections connections = Connections::kOnePerRequest);
  ~TlsServer();
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  std::uint16_t port() const;
  // TCP connections accepted so far, whether or not TLS then succeeded.
  int connections() const;
  // Requests that arrived over a completed handshake and were answered.
  int requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tessaron::testing
