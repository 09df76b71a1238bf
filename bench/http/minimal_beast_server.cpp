// The baseline run.sh measures the server layer against: the least an
// Asio/Beast server does to answer the same small JSON body over keep-alive
// connections, with everything on the I/O threads and nothing else (no
// routing, no worker hand-off, no deadlines, no layers).
//
//   minimal_beast_server [--port N] [--io-threads N]
//
// Prints "port=N" once it accepts, then serves until SIGINT or SIGTERM.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// What the layer's /json route answers, byte for byte in its body.
constexpr std::string_view kBody = R"({"ok":true,"service":"bench","items":[1,2,3]})";

class Session : public std::enable_shared_from_this<Session> {
 public:
  explicit Session(tcp::socket socket) : socket_(std::move(socket)) {}

  void read() {
    request_ = {};
    bhttp::async_read(socket_, buffer_, request_,
                      [self = shared_from_this()](boost::beast::error_code ec, std::size_t) {
                        if (ec) return;
                        self->answer();
                      });
  }

 private:
  void answer() {
    response_ = {};
    response_.result(bhttp::status::ok);
    response_.version(request_.version());
    response_.set(bhttp::field::content_type, "application/json");
    response_.body() = kBody;
    response_.keep_alive(request_.keep_alive());
    response_.prepare_payload();
    bhttp::async_write(socket_, response_,
                       [self = shared_from_this()](boost::beast::error_code ec, std::size_t) {
                         if (ec || !self->response_.keep_alive()) return;
                         self->read();
                       });
  }

  tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
  bhttp::request<bhttp::string_body> request_;
  bhttp::response<bhttp::string_body> response_;
};

void accept(tcp::acceptor& acceptor, asio::io_context& ioc) {
  acceptor.async_accept(asio::make_strand(ioc),
                        [&acceptor, &ioc](boost::beast::error_code ec, tcp::socket socket) {
                          if (!ec) {
                            socket.set_option(tcp::no_delay(true), ec);
                            std::make_shared<Session>(std::move(socket))->read();
                          }
                          accept(acceptor, ioc);
                        });
}

}  // namespace

int main(int argc, char** argv) {
  unsigned short port = 0;
  int io_threads = 2;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    long value = std::strtol(argv[i + 1], nullptr, 10);
    if (flag == "--port") {
      port = static_cast<unsigned short>(value);
    } else if (flag == "--io-threads") {
      io_threads = static_cast<int>(value);
    } else {
      std::fprintf(stderr, "unknown flag %s\n", flag.c_str());
      return 2;
    }
  }
  asio::io_context ioc(io_threads);
  tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  accept(acceptor, ioc);
  asio::signal_set signals(ioc, SIGINT, SIGTERM);
  signals.async_wait([&ioc](boost::beast::error_code, int) { ioc.stop(); });
  std::printf("port=%u\n", acceptor.local_endpoint().port());
  std::fflush(stdout);
  std::vector<std::thread> threads;
  for (int i = 1; i < io_threads; ++i) threads.emplace_back([&ioc] { ioc.run(); });
  ioc.run();
  for (auto& t : threads) t.join();
  return 0;
}
