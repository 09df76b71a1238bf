// The libcurl transport against a real TLS server: every certificate a
// client must refuse is refused, and the test authority, given to the
// transport's constructor, is what lets the good one through.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/http_client.hpp"
#include "test_support/tls_server.hpp"

namespace tessaron::platform::http_client_tls_test {
namespace {

using namespace std::chrono_literals;
using Kind = HttpClientError::Kind;
using testing::LeafCertificate;
using testing::TestCertificateAuthority;
using testing::TlsServer;

// Echoes what the server saw, so a test can tell the request arrived whole.
TlsServer::Answer echo(const TlsServer::Request& request) {
  TlsServer::Answer answer;
  answer.headers.add("Content-Type", "text/plain");
  answer.body = request.method + "|" + request.target + "|" +
                std::string(request.headers.get("Host").value_or("")) + "|" + request.body;
  return answer;
}

// Names the good leaf carries: the loopback spellings and one name no DNS
// knows, reachable only through an address policy's pinning.
LeafCertificate good_leaf() {
  LeafCertificate leaf;
  leaf.dns_names = {"localhost", "upstream.test"};
  leaf.ip_addresses = {"127.0.0.1"};
  return leaf;
}

// The outcome of one call: the body, or the kind it failed with.
struct Outcome {
  std::optional<std::string> body;
  std::optional<Kind> failure;
};

Outcome call(HttpTransport& transport, const std::string& url,
             std::optional<AddressPolicy> policy = {}) {
  HttpCall c;
  c.method = "POST";
  c.url = url;
  c.body = "sealed";
  c.connect_timeout = 5s;
  c.address_policy = std::move(policy);
  try {
    auto answer = transport.send(c);
    EXPECT_EQ(answer.status, 200);
    return {answer.body, std::nullopt};
  } catch (const HttpClientError& e) {
    return {std::nullopt, e.kind()};
  }
}

std::string url_of(const std::string& host, const TlsServer& server,
                   const std::string& path = "/v1/x") {
  return "https://" + host + ":" + std::to_string(server.port()) + path;
}

class TlsClientTest : public ::testing::Test {
 protected:
  TestCertificateAuthority authority_;
  CurlTransport trusting_{CurlTransportOptions{.trusted_ca_pem = authority_.certificate_pem()}};
};

TEST_F(TlsClientTest, TheTestAuthorityLetsTheGoodCertificateThrough) {
  TlsServer server(authority_.issue(good_leaf()), echo);
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    auto outcome = call(trusting_, url_of(host, server));
    EXPECT_EQ(outcome.failure, std::nullopt);
    EXPECT_EQ(outcome.body.value_or(""),
              "POST|/v1/x|" + host + ":" + std::to_string(server.port()) + "|sealed");
  }
  EXPECT_EQ(server.requests(), 2);
}

TEST_F(TlsClientTest, CallsToOnePeerShareOneVerifiedConnection) {
  TlsServer server(authority_.issue(good_leaf()), echo, TlsServer::Connections::kKeptAlive);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(call(trusting_, url_of("localhost", server)).failure, std::nullopt);
  }
  EXPECT_EQ(server.requests(), 5);
  EXPECT_EQ(server.connections(), 1);

  // The same socket under another name is another peer, whose certificate
  // is checked on a connection of its own: a name the certificate does not
  // carry is refused although a verified connection to the address is open.
  auto to_loopback = [](const std::string&) { return std::vector<std::string>{"127.0.0.1"}; };
  auto nothing_blocked = [](std::string_view) { return false; };
  EXPECT_EQ(call(trusting_, url_of("127.0.0.1", server)).failure, std::nullopt);
  EXPECT_EQ(
      call(trusting_, url_of("other.test", server), AddressPolicy{nothing_blocked, to_loopback})
          .failure,
      Kind::kUntrustedPeer);
  EXPECT_EQ(server.connections(), 3);
  EXPECT_EQ(server.requests(), 6);
}

TEST_F(TlsClientTest, CertificatesThatMustNotBeTrustedAreRefused) {
  TestCertificateAuthority stranger("Stranger CA");
  auto now = std::chrono::system_clock::now();
  LeafCertificate expired = good_leaf();
  expired.not_before = now - 48h;
  expired.not_after = now - 24h;
  LeafCertificate not_yet = good_leaf();
  not_yet.not_before = now + 24h;
  not_yet.not_after = now + 48h;
  LeafCertificate other_host;
  other_host.dns_names = {"elsewhere.test"};
  other_host.ip_addresses = {"127.0.0.2"};

  struct Case {
    const char* name;
    const TestCertificateAuthority& issuer;
    LeafCertificate leaf;
    std::string host;
  };
  const Case cases[] = {
      {"issued by an authority the client does not trust", stranger, good_leaf(), "localhost"},
      {"expired", authority_, expired, "localhost"},
      {"not valid yet", authority_, not_yet, "localhost"},
      {"for another host name", authority_, other_host, "localhost"},
      {"for another address", authority_, other_host, "127.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TlsServer server(c.issuer.issue(c.leaf), echo);
    auto outcome = call(trusting_, url_of(c.host, server));
    EXPECT_EQ(outcome.failure, Kind::kUntrustedPeer);
    EXPECT_EQ(server.connections(), 1);
    EXPECT_EQ(server.requests(), 0) << "the request was sent to an unverified peer";
  }
}

TEST_F(TlsClientTest, WithoutTheAuthorityTheSameServerIsRefused) {
  TlsServer server(authority_.issue(good_leaf()), echo);
  CurlTransport system_store;
  // Another authority in place of the test one: the option replaces what is
  // trusted, it does not add to whatever trusted the server before.
  TestCertificateAuthority stranger("Stranger CA");
  CurlTransport other_authority(CurlTransportOptions{.trusted_ca_pem = stranger.certificate_pem()});
  for (HttpTransport* transport : {static_cast<HttpTransport*>(&system_store),
                                   static_cast<HttpTransport*>(&other_authority)}) {
    EXPECT_EQ(call(*transport, url_of("localhost", server)).failure, Kind::kUntrustedPeer);
  }
  EXPECT_EQ(server.requests(), 0);
  EXPECT_TRUE(call(trusting_, url_of("localhost", server)).body.has_value());
}

TEST_F(TlsClientTest, AddressPolicyStillPinsAndRefusesOverTls) {
  std::vector<std::string> asked;
  auto to_loopback = [&](const std::string& host) -> std::vector<std::string> {
    asked.push_back(host);
    return {"127.0.0.1"};
  };
  auto nothing_blocked = [](std::string_view) { return false; };
  auto loopback_blocked = [](std::string_view a) { return a.starts_with("127."); };

  struct Case {
    const char* name;
    std::string host;
    std::function<bool(std::string_view)> blocked;
    std::optional<Kind> failure;
    int connections;  // how many reached the server's socket
  };
  const Case cases[] = {
      // No DNS knows the name: only the pinned address reaches the server,
      // and the certificate is still checked against the name, not the address.
      {"pinned name on the certificate", "upstream.test", nothing_blocked, std::nullopt, 1},
      {"pinned name not on the certificate", "other.test", nothing_blocked, Kind::kUntrustedPeer,
       1},
      {"blocked address behind a name", "upstream.test", loopback_blocked, Kind::kBlockedAddress,
       0},
      {"blocked numeric address", "127.0.0.1", loopback_blocked, Kind::kBlockedAddress, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TlsServer server(authority_.issue(good_leaf()), echo);
    asked.clear();
    auto outcome = call(trusting_, url_of(c.host, server), AddressPolicy{c.blocked, to_loopback});
    EXPECT_EQ(outcome.failure, c.failure);
    if (!c.failure) {
      EXPECT_EQ(outcome.body.value_or(""),
                "POST|/v1/x|" + c.host + ":" + std::to_string(server.port()) + "|sealed");
    }
    EXPECT_EQ(server.connections(), c.connections);
    EXPECT_EQ(server.requests(), c.failure ? 0 : 1);
    EXPECT_EQ(asked, c.host == "127.0.0.1" ? std::vector<std::string>{}
                                           : std::vector<std::string>{c.host});
  }
}

}  // namespace
}  // namespace tessaron::platform::http_client_tls_test
