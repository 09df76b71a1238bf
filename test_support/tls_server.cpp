#include "test_support/tls_server.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <stdexcept>
#include <thread>

namespace tessaron::testing {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct OpenSslDeleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, OpenSslDeleter>;
using CertPtr = std::unique_ptr<X509, OpenSslDeleter>;
using BioPtr = std::unique_ptr<BIO, OpenSslDeleter>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

KeyPtr new_key() {
  KeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  check(key != nullptr, "key generation failed");
  return key;
}

// Every certificate of a run gets a serial of its own, so no two issued by
// one authority look alike to a peer's cache.
long next_serial() {
  static std::atomic<long> serial{1};
  return serial++;
}

void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "extension cannot be built");
  bool added = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  check(added, "extension cannot be added");
}

CertPtr new_certificate(EVP_PKEY* key, const std::string& common_name,
                        std::chrono::system_clock::time_point not_before,
                        std::chrono::system_clock::time_point not_after) {
  CertPtr cert(X509_new());
  check(cert != nullptr, "certificate cannot be created");
  check(X509_set_version(cert.get(), X509_VERSION_3) == 1, "version");
  check(ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), next_serial()) == 1, "serial");
  check(ASN1_TIME_set(X509_getm_notBefore(cert.get()),
                      std::chrono::system_clock::to_time_t(not_before)) != nullptr,
        "not before");
  check(ASN1_TIME_set(X509_getm_notAfter(cert.get()),
                      std::chrono::system_clock::to_time_t(not_after)) != nullptr,
        "not after");
  check(X509_set_pubkey(cert.get(), key) == 1, "public key");
  X509_NAME* subject = X509_get_subject_name(cert.get());
  check(X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(common_name.c_str()), -1,
                                   -1, 0) == 1,
        "subject");
  return cert;
}

std::string text_of(BIO* bio) {
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(size));
}

std::string pem_of(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  check(bio && PEM_write_bio_X509(bio.get(), cert) == 1, "certificate cannot be written");
  return text_of(bio.get());
}

std::string pem_of(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  check(bio && PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "key cannot be written");
  return text_of(bio.get());
}

}  // namespace

// ---- TestCertificateAuthority ----------------------------------------------

struct TestCertificateAuthority::Impl {
  KeyPtr key;
  CertPtr cert;
  std::string pem;
};

TestCertificateAuthority::TestCertificateAuthority(std::string common_name)
    : impl_(std::make_unique<Impl>()) {
  auto now = std::chrono::system_clock::now();
  impl_->key = new_key();
  impl_->cert = new_certificate(impl_->key.get(), common_name, now - std::chrono::hours(24),
                                now + std::chrono::hours(24 * 30));
  X509* cert = impl_->cert.get();
  check(X509_set_issuer_name(cert, X509_get_subject_name(cert)) == 1, "issuer");
  add_extension(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
  add_extension(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  add_extension(cert, cert, NID_subject_key_identifier, "hash");
  check(X509_sign(cert, impl_->key.get(), EVP_sha256()) > 0, "authority cannot sign");
  impl_->pem = pem_of(cert);
}

TestCertificateAuthority::~TestCertificateAuthority() = default;

const std::string& TestCertificateAuthority::certificate_pem() const { return impl_->pem; }

TlsIdentity TestCertificateAuthority::issue(const LeafCertificate& leaf) const {
  KeyPtr key = new_key();
  std::string common_name = leaf.dns_names.empty() ? "leaf" : leaf.dns_names.front();
  CertPtr cert = new_certificate(key.get(), common_name, leaf.not_before, leaf.not_after);
  check(X509_set_issuer_name(cert.get(), X509_get_subject_name(impl_->cert.get())) == 1, "issuer");
  std::string names;
  for (const auto& dns : leaf.dns_names) names += (names.empty() ? "DNS:" : ",DNS:") + dns;
  for (const auto& ip : leaf.ip_addresses) names += (names.empty() ? "IP:" : ",IP:") + ip;
  add_extension(cert.get(), impl_->cert.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_extension(cert.get(), impl_->cert.get(), NID_key_usage, "critical,digitalSignature");
  add_extension(cert.get(), impl_->cert.get(), NID_ext_key_usage, "serverAuth");
  add_extension(cert.get(), impl_->cert.get(), NID_subject_key_identifier, "hash");
  add_extension(cert.get(), impl_->cert.get(), NID_authority_key_identifier, "keyid:always");
  if (!names.empty()) add_extension(cert.get(), impl_->cert.get(), NID_subject_alt_name, names);
  check(X509_sign(cert.get(), impl_->key.get(), EVP_sha256()) > 0, "leaf cannot be signed");
  return {pem_of(cert.get()), pem_of(key.get())};
}

// ---- TlsServer --------------------------------------------------------------

namespace {

constexpr std::size_t kMaxHeadBytes = 64 * 1024;
constexpr std::size_t kMaxBodyBytes = 8 * 1024 * 1024;

std::string trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return std::string(text);
}

// The request line and headers; false when they are not HTTP/1.1 as a
// client sends it.
bool parse_head(std::string_view head, TlsServer::Request& request) {
  auto line_end = head.find("\r\n");
  std::string_view line = head.substr(0, line_end);
  auto sp1 = line.find(' ');
  auto sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return false;
  request.method = std::string(line.substr(0, sp1));
  request.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  std::size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    auto eol = head.find("\r\n", pos);
    if (eol == std::string_view::npos) eol = head.size();
    std::string_view field = head.substr(pos, eol - pos);
    pos = eol + 2;
    if (field.empty()) continue;
    auto colon = field.find(':');
    if (colon == std::string_view::npos) return false;
    request.headers.add(std::string(field.substr(0, colon)), trimmed(field.substr(colon + 1)));
  }
  return true;
}

std::string reason_of(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    default:
      return "Status";
  }
}

std::string serialise(const TlsServer::Answer& answer, bool keep_alive) {
  std::string out =
      "HTTP/1.1 " + std::to_string(answer.status) + " " + reason_of(answer.status) + "\r\n";
  for (const auto& h : answer.headers.items()) out += h.name + ": " + h.value + "\r\n";
  out += "Content-Length: " + std::to_string(answer.body.size()) + "\r\n";
  if (!keep_alive) out += "Connection: close\r\n";
  return out + "\r\n" + answer.body;
}

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, asio::ssl::context& tls, const TlsServer::Handler& handler,
          std::atomic<int>& requests, TlsServer::Connections connections)
      : stream_(std::move(socket), tls),
        handler_(handler),
        requests_(requests),
        keep_alive_(connections == TlsServer::Connections::kKeptAlive) {}

  void start() {
    stream_.async_handshake(asio::ssl::stream_base::server,
                            [self = shared_from_this()](boost::system::error_code ec) {
                              if (!ec) self->read_head();
                            });
  }

 private:
  void read_head() {
    asio::async_read_until(
        stream_, asio::dynamic_buffer(buffer_, kMaxHeadBytes), "\r\n\r\n",
        [self = shared_from_this()](boost::system::error_code ec, std::size_t head_size) {
          if (!ec) self->on_head(head_size);
        });
  }

  void on_head(std::size_t head_size) {
    request_ = {};
    if (!parse_head(std::string_view(buffer_).substr(0, head_size - 2), request_)) {
      return answer({.status = 400, .headers = {}, .body = {}});
    }
    buffer_.erase(0, head_size);
    std::size_t length = 0;
    if (auto text = request_.headers.get("Content-Length")) {
      auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), length);
      if (error != std::errc() || end != text->data() + text->size() || length > kMaxBodyBytes) {
        return answer({.status = 400, .headers = {}, .body = {}});
      }
    }
    if (buffer_.size() >= length) return on_body(length);
    asio::async_read(
        stream_, asio::dynamic_buffer(buffer_), asio::transfer_exactly(length - buffer_.size()),
        [self = shared_from_this(), length](boost::system::error_code ec, std::size_t) {
          if (!ec) self->on_body(length);
        });
  }

  void on_body(std::size_t length) {
    request_.body = buffer_.substr(0, length);
    buffer_.erase(0, length);
    ++requests_;
    answer(handler_(request_));
  }

  void answer(const TlsServer::Answer& answer) {
    const bool keep_alive = keep_alive_ && answer.status < 400;
    out_ = serialise(answer, keep_alive);
    asio::async_write(
        stream_, asio::buffer(out_),
        [self = shared_from_this(), keep_alive](boost::system::error_code ec, std::size_t) {
          if (ec) return;
          if (keep_alive) return self->read_head();
          // The answer is framed by its length; the close_notify
          // is a courtesy whose reply nobody waits for.
          self->stream_.async_shutdown([self](boost::system::error_code) {});
        });
  }

  asio::ssl::stream<tcp::socket> stream_;
  const TlsServer::Handler& handler_;
  std::atomic<int>& requests_;
  bool keep_alive_;
  std::string buffer_;
  std::string out_;
  TlsServer::Request request_;
};

}  // namespace

struct TlsServer::Impl {
  Impl(TlsIdentity identity, Handler h, Connections kept)
      : tls(asio::ssl::context::tls_server), handler(std::move(h)), connections(kept) {
    tls.set_options(asio::ssl::context::no_sslv2 | asio::ssl::context::no_sslv3 |
                    asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
    tls.use_certificate_chain(asio::buffer(identity.certificate_pem));
    tls.use_private_key(asio::buffer(identity.private_key_pem), asio::ssl::context::pem);
    acceptor.open(tcp::v4());
    acceptor.bind({asio::ip::address_v4::loopback(), 0});
    acceptor.listen();
    port = acceptor.local_endpoint().port();
    accept();
    thread = std::thread([this] { io.run(); });
  }
  ~Impl() {
    io.stop();
    thread.join();
  }

  void accept() {
    acceptor.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
      if (ec) return;
      ++accepted;
      std::make_shared<Session>(std::move(socket), tls, handler, requests, connections)->start();
      accept();
    });
  }

  // Sessions refer to the TLS context, the handler and the counters, so those
  // outlive the I/O context, whose destruction drops the sessions.
  asio::ssl::context tls;
  Handler handler;
  Connections connections;
  std::atomic<int> accepted{0};
  std::atomic<int> requests{0};
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::uint16_t port = 0;
  std::thread thread;
};

TlsServer::TlsServer(TlsIdentity identity, Handler handler, Connections connections)
    : impl_(std::make_unique<Impl>(std::move(identity), std::move(handler), connections)) {}

TlsServer::~TlsServer() = default;

std::uint16_t TlsServer::port() const { return impl_->port; }
int TlsServer::connections() const { return impl_->accepted.load(); }
int TlsServer::requests() const { return impl_->requests.load(); }

}  // namespace tessaron::testing
