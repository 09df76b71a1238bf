// The baseline run.sh measures the server layer against: the least an
// Asio/Beast server does to answer the same small JSON body over keep-alive
// connections, with everything on the I/O threads and nothing else (no
// routing, no worker hand-off, no deadlines, no layers). With --chat 1 it
// answers every request with one whole OpenAI-style chat completion
// instead: the fake upstream of the relay's whole-call benchmark, the same
// for the relay, a reverse proxy and direct calls. A chat request whose body
// asks for `"stream": true` gets the same answer as a provider streams it:
// server-sent events, each in a chunk and a write of its own (the role, the
// text in three pieces, the finish, the usage, then `[DONE]`).
//
//   minimal_beast_server [--port N] [--io-threads N] [--chat 1]
//
// Prints "port=N" once it accepts, then serves until SIGINT or SIGTERM.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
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

// The streamed answer's events, in the order a provider sends them.
const std::vector<std::string>& chat_events() {
  static const std::vector<std::string> events = [] {
    const std::string head =
        R"(data: {"id":"chatcmpl-bench","object":"chat.completion.chunk","created":1767225600,)"
        R"("model":"deepseek-v4-flash",)";
    auto text = [&head](std::string_view delta) {
      return head + R"("choices":[{"index":0,"delta":)" + std::string(delta) +
             R"(,"finish_reason":null}]})" + "\n\n";
    };
    return std::vector<std::string>{
        text(R"({"role":"assistant","content":""})"),
        text(R"({"content":"fake "})"),
        text(R"({"content":"upstream "})"),
        text(R"({"content":"answer"})"),
        head + R"("choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})" + "\n\n",
        head + R"("choices":[],"usage":{"prompt_tokens":12,"completion_tokens":8,)" +
            R"("total_tokens":20}})" + "\n\n",
        "data: [DONE]\n\n"};
  }();
  return events;
}

// Whether a JSON body names `"stream": true` (at any depth: the relay's
// requests have no other member of that name).
bool asks_for_stream(std::string_view body) {
  constexpr std::string_view kMember = R"("stream")";
  for (auto at = body.find(kMember); at != std::string_view::npos;
       at = body.find(kMember, at + 1)) {
    auto rest = body.substr(at + kMember.size());
    while (!rest.empty() &&
           (std::isspace(static_cast<unsigned char>(rest.front())) != 0 || rest.front() == ':'))
      rest.remove_prefix(1);
    if (rest.starts_with("true")) return true;
  }
  return false;
}

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, std::string_view body, bool chat)
      : socket_(std::move(socket)), body_(body), chat_(chat) {}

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
    if (chat_ && asks_for_stream(request_.body())) return stream();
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

  void stream() {
    head_ = {};
    head_.result(bhttp::status::ok);
    head_.version(request_.version());
    head_.set(bhttp::field::content_type, "text/event-stream");
    head_.keep_alive(request_.keep_alive());
    head_.chunked(true);
    serializer_.emplace(head_);
    bhttp::async_write_header(
        socket_, *serializer_,
        [self = shared_from_this()](boost::beast::error_code ec, std::size_t) {
          if (!ec) self->stream_event(0);
        });
  }

  void stream_event(std::size_t index) {
    auto next = [self = shared_from_this(), index](boost::beast::error_code ec, std::size_t) {
      if (ec) return;
      if (index < chat_events().size()) return self->stream_event(index + 1);
      if (self->head_.keep_alive()) self->read();
    };
    if (index == chat_events().size()) {
      return asio::async_write(socket_, bhttp::make_chunk_last(), std::move(next));
    }
    asio::async_write(socket_, bhttp::make_chunk(asio::buffer(chat_events()[index])),
                      std::move(next));
  }

  tcp::socket socket_;
  std::string_view body_;
  bool chat_;
  bhttp::response<bhttp::empty_body> head_;
  std::optional<bhttp::response_serializer<bhttp::empty_body>> serializer_;
  boost::beast::flat_buffer buffer_;
  bhttp::request<bhttp::string_body> request_;
  bhttp::response<bhttp::string_body> response_;
};

void accept(tcp::acceptor& acceptor, asio::io_context& ioc, std::string_view body, bool chat) {
  acceptor.async_accept(
      asio::make_strand(ioc),
      [&acceptor, &ioc, body, chat](boost::beast::error_code ec, tcp::socket socket) {
        if (!ec) {
          socket.set_option(tcp::no_delay(true), ec);
          std::make_shared<Session>(std::move(socket), body, chat)->read();
        }
        accept(acceptor, ioc, body, chat);
      });
}

}  // namespace

int main(int argc, char** argv) {
  unsigned short port = 0;
  int io_threads = 2;
  std::string_view body = kBody;
  bool chat = false;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    long value = std::strtol(argv[i + 1], nullptr, 10);
    if (flag == "--port") {
      port = static_cast<unsigned short>(value);
    } else if (flag == "--io-threads") {
      io_threads = static_cast<int>(value);
    } else if (flag == "--chat") {
      chat = value != 0;
      if (chat) body = kChatBody;
    } else {
      std::fprintf(stderr, "unknown flag %s\n", flag.c_str());
      return 2;
    }
  }
  asio::io_context ioc(io_threads);
  tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  accept(acceptor, ioc, body, chat);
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
