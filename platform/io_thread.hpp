#pragma once

// The threads that run an event loop (the HTTP server's I/O threads, the
// HTTP client's loop) mark themselves for their life, so that code which
// may block (a write lock, a disk sync) can assert it is not on one: a
// blocked loop thread stalls every connection or transfer it serves.

namespace tessaron::platform {

// Marks the calling thread as a loop thread until the mark is destroyed.
class IoThreadMark {
 public:
  IoThreadMark() noexcept;
  ~IoThreadMark();
  IoThreadMark(const IoThreadMark&) = delete;
  IoThreadMark& operator=(const IoThreadMark&) = delete;

 private:
  bool outer_;
};

// Whether the calling thread runs an event loop.
bool on_io_thread() noexcept;

}  // namespace tessaron::platform
