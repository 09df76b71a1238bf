// The baseline run.sh measures the server layer against: the least an
// Asio/Beast server does to answer the same small JSON body over keep-alive
// connections, with everything on the I/O threads and nothing else (no
// routing, no worker hand-off, no deadlines, no layers). With --chat 1 it
// answers every request with one whole OpenAI-style chat completion
// instead: the fake upstream of the relay's whole-call benchmark, the same
// for the relay, a reverse proxy and direct calls.
//
//   minimal_beast_server [--port N] [--io-threads N] [--chat 1]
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
constexpr std::string_view kChatBody =
    R"({"id":"chatcmpl-bench","object":"chat.completion","created":1767225600,)"
    R"("model":"deepseek-v4-flash","choices":[{"index":0,"message":{"role":"assistant",)"
    R"("content":"fake upstream answer"},"finish_reason":"stop"}],)"
    R"("usage":{"prompt_tokens":12,"completion_tokens":8,"total_tokens":20}})";

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, std::string_view body) : socket_(std::move(socket)), body_(body) {}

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
    response_.body() = body_;
    response_.keep_alive(request_.keep_alive());
    response_.prepare_payload();
    bhttp::async_write(socket_, response_,
                       [self = shared_from_this()](boost::beast::error_code ec, std::size_t) {
                         if (ec || !self->response_.keep_alive()) return;
                         self->read();
                       });
  }

  tcp::socket socket_;
  std::string_view body_;
  boost::beast::flat_buffer buffer_;
  bhttp::request<bhttp::string_body> request_;
  bhttp::response<bhttp::string_body> response_;
};

void accept(tcp::acceptor& acceptor, asio::io_context& ioc, std::string_view body) {
  acceptor.async_accept(asio::make_strand(ioc),
                        [&acceptor, &ioc, body](boost::beast::error_code ec, tcp::socket socket) {
                          if (!ec) {
                            socket.set_option(tcp::no_delay(true), ec);
                            std::make_shared<Session>(std::move(socket), body)->read();
                          }
                          accept(acceptor, ioc, body);
                        });
}

}  // namespace

int main(int argc, char** argv) {
  unsigned short port = 0;
  int io_threads = 2;
  std::string_view body = kBody;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    long value = std::strtol(argv[i + 1], nullptr, 10);
    if (flag == "--port") {
      port = static_cast<unsigned short>(value);
    } else if (flag == "--io-threads") {
      io_threads = static_cast<int>(value);
    } else if (flag == "--chat") {
      if (value != 0) body = kChatBody;
    } else {
      std::fprintf(stderr, "unknown flag %s\n", flag.c_str());
      return 2;
    }
  }
  asio::io_context ioc(io_threads);
  tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  accept(acceptor, ioc, body);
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
