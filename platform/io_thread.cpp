#include "platform/io_thread.hpp"

namespace tessaron::platform {
namespace {

// Per thread, so it needs no lock; only the marks touch it.
thread_local bool io_thread = false;

}  // namespace

IoThreadMark::IoThreadMark() noexcept : outer_(!io_thread) { io_thread = true; }

IoThreadMark::~IoThreadMark() {
  if (outer_) io_thread = false;
}

bool on_io_thread() noexcept { return io_thread; }

}  // namespace tessaron::platform
