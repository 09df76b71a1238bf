// A connection's keep-alive, time-outs and closing: the deadlines the sweep
// enforces, the reads that watch for a client that left, and the ways a
// connection ends.

#include <sys/socket.h>

#include <array>
#include <cerrno>

#include "platform/http_server_internal.hpp"

namespace tessaron::platform::beast_server {

Connection::Connection(ServerCore& server, tcp::socket socket, std::uint64_t id)
    : srv_(server), sock_(std::move(socket)), id_(id) {
  beast::error_code ec;
  sock_.set_option(tcp::no_delay(true), ec);
  auto ep = sock_.remote_endpoint(ec);
  if (!ec) {
    peer_ = ep.address().to_string();
    peer_port_ = ep.port();
  }
  auto own = sock_.local_endpoint(ec);
  if (!ec) {
    local_ = own.address().to_string();
    local_port_ = own.port();
  }
}

Connection::~Connection() {
  release_slot();
  srv_.remove(id_);
}

// Takes its place under the caps; false when there is none.
bool Connection::claim_slot() {
  slot_ = srv_.claim_connection(peer_);
  reserve_ = slot_ == Slot::kReserve;
  return slot_ != Slot::kNone;
}

void Connection::begin() {
  asio::dispatch(sock_.get_executor(), [self = shared_from_this()] { self->read_next(); });
}

void Connection::close_if_idle() {
  asio::post(sock_.get_executor(), [self = shared_from_this()] {
    if (self->idle_) self->close();
  });
}

void Connection::force_close() {
  asio::post(sock_.get_executor(), [self = shared_from_this()] { self->close(); });
}

// From stop() once the I/O threads have ended, so nothing else touches
// the socket; a producer still running only ever sees its writes fail.
void Connection::close_after_stop() {
  cancel_writes();
  close();
}

// From stop() once its grace period is over: a producer waiting on a write
// wakes with a failure, and every later write fails at once, even when the
// I/O threads have already ended.
void Connection::cancel_writes() {
  {
    std::lock_guard lock(write_mu_);
    writes_cancelled_ = true;
    if (waiter_) waiter_->finish(false);
  }
  tell_sink_closed();
}

// Time-outs are deadlines that one server-wide sweep enforces: arming a
// timer per read and write would cost system calls on every request.
// Every read or write that moves bytes arms them again, so they measure
// silence, never the length of a transfer.
void Connection::arm(std::chrono::milliseconds after) {
  deadline_ns_.store((Clock::now() + after).time_since_epoch().count(), std::memory_order_relaxed);
}

// A read waits at most the idle time-out, and never past the deadline of
// the head it is reading, which no byte moves.
void Connection::arm_read() {
  auto due = (Clock::now() + srv_.options.idle_timeout).time_since_epoch().count();
  if (head_due_ns_ != 0 && !header_done_) due = std::min(due, head_due_ns_);
  deadline_ns_.store(due, std::memory_order_relaxed);
}

void Connection::head_begins() {
  if (head_due_ns_ == 0)
    head_due_ns_ = (Clock::now() + srv_.options.head_timeout).time_since_epoch().count();
}

// From the sweep: closes the connection when its deadline has passed.
void Connection::expire_if_due(std::int64_t now_ns) {
  auto due = deadline_ns_.load(std::memory_order_relaxed);
  if (due == 0 || due > now_ns) return;
  asio::post(sock_.get_executor(), [self = shared_from_this()] {
    auto due = self->deadline_ns_.load(std::memory_order_relaxed);
    if (due != 0 && due <= Clock::now().time_since_epoch().count()) self->close();
  });
}

void Connection::close() {
  if (closed_) return;
  closed_ = true;
  beast::error_code ec;
  disarm();
  sock_.shutdown(tcp::socket::shutdown_both, ec);
  sock_.close(ec);
  release_slot();
  tell_sink_closed();
}

void Connection::release_slot() {
  if (slot_ == Slot::kNone) return;
  srv_.release_connection(slot_, peer_);
  slot_ = Slot::kNone;
}

// Closing right after an answer with unread request bytes pending would
// reset the connection and could destroy the answer in flight; send FIN and
// drain briefly instead.
void Connection::linger_close() {
  if (closed_) return;
  beast::error_code ec;
  sock_.shutdown(tcp::socket::shutdown_send, ec);
  lingering_ = true;
  arm(std::min(srv_.options.idle_timeout, std::chrono::milliseconds(2000)));
  if (!reading_) drain();
}

void Connection::drain() {
  auto scratch = std::make_shared<std::array<char, 4096>>();
  sock_.async_read_some(asio::buffer(*scratch),
                        [self = shared_from_this(), scratch](beast::error_code ec, std::size_t) {
                          if (ec) return self->close();
                          self->drain();
                        });
}

void Connection::watch_read() {
  if (closed_) return;
  reading_ = true;
  auto scratch = std::make_shared<std::array<char, 1024>>();
  sock_.async_read_some(asio::buffer(*scratch),
                        [self = shared_from_this(), scratch](beast::error_code ec, std::size_t) {
                          // A client that closed only its sending side
                          // still reads the rest of the answer.
                          if (ec == asio::error::eof && !self->lingering_) {
                            self->reading_ = false;
                            return;
                          }
                          if (ec) {
                            if (ec != asio::error::eof) self->hung_up_ = true;
                            if (self->gone_) self->gone_->store(true, std::memory_order_relaxed);
                            return self->close();
                          }
                          self->watch_read();
                        });
}

// While a handler runs nothing reads the socket either. Waiting for it to
// turn readable and peeking tells a client that left (end of stream or a
// reset) from one that sent its next request, whose bytes stay unread.
void Connection::watch_while_handling() {
  handling_ = true;
  sock_.async_wait(
      tcp::socket::wait_read, [self = shared_from_this(), gone = gone_](beast::error_code ec) {
        if (ec || !self->handling_ || gone != self->gone_) return;
        char byte;
        auto n = ::recv(self->sock_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n > 0) return;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
          return self->watch_while_handling();
        }
        gone->store(true, std::memory_order_relaxed);
      });
}

void Connection::end_handling_watch() {
  if (!handling_) return;
  handling_ = false;
  beast::error_code ec;
  sock_.cancel(ec);  // nothing but the watch is pending while a handler runs
}

}  // namespace tessaron::platform::beast_server
