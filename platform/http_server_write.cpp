// The wire text of answers, and writing whole answers and a producer's
// buffers to the socket.

#include <cstdio>

#include "platform/http_server_internal.hpp"

namespace tessaron::platform::beast_server {
namespace {

std::string reason_phrase(int status) {
  auto text = bhttp::obsolete_reason(bhttp::int_to_status(static_cast<unsigned>(status)));
  return text.empty() ? std::string("Unknown") : std::string(text);
}

bool status_has_body(int status) { return status >= 200 && status != 204 && status != 304; }
}  // namespace

std::string head_text(const Response& r, int version, std::optional<std::size_t> content_length,
                      bool chunked, bool keep_alive) {
  std::string out;
  out.reserve(256);
  out += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  out += std::to_string(r.status());
  out += ' ';
  out += reason_phrase(r.status());
  out += "\r\n";
  for (const auto& h : r.headers().items()) {
    if (iequals(h.name, "Content-Length") || iequals(h.name, "Transfer-Encoding") ||
        iequals(h.name, "Connection")) {
      continue;
    }
    out += h.name;
    out += ": ";
    out += h.value;
    out += "\r\n";
  }
  if (content_length) out += "Content-Length: " + std::to_string(*content_length) + "\r\n";
  if (chunked) out += "Transfer-Encoding: chunked\r\n";
  if (!keep_alive) {
    out += "Connection: close\r\n";
  } else if (version == 10) {
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
  return out;
}

// Head and body in one buffer, so that one write carries the whole answer
// and a peer that reads once gets all of it.
std::string whole_answer(const Response& r, bool head_only, int version, bool keep_alive) {
  bool body = status_has_body(r.status());
  std::string out = head_text(r, version, body ? std::optional(r.body().size()) : std::nullopt,
                              false, keep_alive);
  if (body && !head_only) out += r.body();
  return out;
}

// The head of a streamed answer: its announced length when it has one,
// else chunks (HTTP/1.1) or the end of the connection (HTTP/1.0).
std::string stream_head(const Response& r, int version, bool keep_alive) {
  std::optional<std::size_t> length;
  if (r.stream_length()) length = static_cast<std::size_t>(*r.stream_length());
  return head_text(r, version, length, !length && version == 11, keep_alive);
}

// One piece of a streamed body as it goes on the wire: a chunk, or the bare
// bytes of an answer that ends with its connection.
void append_piece(std::string& wire, std::string_view piece, bool chunked) {
  if (!chunked) {
    wire.append(piece);
    return;
  }
  char size[20];
  int n = std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
  wire.append(size, static_cast<std::size_t>(n));
  wire.append(piece);
  wire.append("\r\n");
}

// Called from a producer thread: hands one buffer to the socket and waits
// until it is written, which is what keeps a producer from running ahead
// of a slow client. False when the client is gone.
bool Connection::write_blocking(std::string wire) {
  auto waiter = std::make_shared<WriteWaiter>();
  {
    std::lock_guard lock(write_mu_);
    if (writes_cancelled_) return false;
    waiter_ = waiter;
  }
  auto buffer = std::make_shared<const std::string>(std::move(wire));
  asio::post(sock_.get_executor(), [self = shared_from_this(), buffer, waiter]() mutable {
    if (self->closed_) return waiter->finish(false);
    self->write_out(std::move(buffer), 0, [self, waiter](beast::error_code ec) {
      if (ec) {
        self->hung_up_ = true;
        self->close();
      }
      waiter->finish(!ec);
    });
  });
  bool ok = waiter->wait();
  std::lock_guard lock(write_mu_);
  waiter_.reset();
  return ok;
}

void Connection::write_whole(std::shared_ptr<const std::string> wire, bool keep_alive) {
  end_handling_watch();
  if (closed_) return srv_.busy_end();
  const bool large = wire->size() >= kLargeAnswerBytes;
  write_out(std::move(wire), 0,
            [self = shared_from_this(), keep_alive, large](beast::error_code ec) {
              if (large) self->srv_.return_memory_of_large_answer();
              self->srv_.busy_end();
              if (ec) return self->close();
              if (!keep_alive) return self->linger_close();
              self->read_next();
            });
}

}  // namespace tessaron::platform::beast_server
