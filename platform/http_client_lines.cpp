#include <algorithm>
#include <utility>

#include "platform/http_client.hpp"

namespace tessaron::platform {

// Lines are taken from pending_ by moving read_ forward; the consumed part is
// dropped only when a block is appended, so a block of many lines costs one
// pass over it, not one move of its rest per line.
void LineSplitter::feed(std::string_view block) {
  if (block.empty()) return;
  pending_.erase(0, read_);
  scanned_ -= std::min(scanned_, read_);
  read_ = 0;
  pending_.append(block);
}

std::optional<std::string> LineSplitter::next(std::size_t max_line_bytes) {
  if (skip_lf_ && read_ < pending_.size()) {
    if (pending_[read_] == '\n') ++read_;
    skip_lf_ = false;
  }
  // The part before scanned_ holds no terminator: a long line arriving in
  // many blocks is searched once.
  auto at = pending_.find_first_of("\r\n", std::max(read_, scanned_));
  if (at != std::string::npos) {
    if (at - read_ > max_line_bytes) {
      throw HttpClientError(HttpClientError::Kind::kLineTooLong, "streamed line is too long");
    }
    std::string line = pending_.substr(read_, at - read_);
    skip_lf_ = pending_[at] == '\r';
    read_ = scanned_ = at + 1;
    return line;
  }
  scanned_ = pending_.size();
  if (pending_.size() - read_ > max_line_bytes) {
    throw HttpClientError(HttpClientError::Kind::kLineTooLong, "streamed line is too long");
  }
  return std::nullopt;
}

std::optional<std::string> LineSplitter::last(std::size_t max_line_bytes) {
  if (auto line = next(max_line_bytes)) return line;
  std::string rest = pending_.substr(read_);
  pending_.clear();
  read_ = scanned_ = 0;
  if (rest.empty()) return std::nullopt;
  return rest;
}

std::string LineSplitter::take_unread(bool& skip_lf) {
  if (skip_lf_ && read_ < pending_.size()) {
    if (pending_[read_] == '\n') ++read_;
    skip_lf_ = false;
  }
  std::string rest = pending_.substr(read_);
  skip_lf = skip_lf_;
  pending_.clear();
  read_ = scanned_ = 0;
  skip_lf_ = false;
  return rest;
}

// ---- A body read on demand, by lines or whole -------------------------------

std::optional<std::string> HttpStream::next_line(std::size_t max_line_bytes) {
  while (true) {
    if (ended_) return lines_.last(max_line_bytes);
    if (auto line = lines_.next(max_line_bytes)) return line;
    auto block = next_block();
    if (!block) {
      ended_ = true;
    } else {
      lines_.feed(*block);
    }
  }
}

std::string HttpStream::read_all(std::size_t max_bytes) {
  // The LF of a CRLF that ended the last line read belongs to that line.
  bool skip_lf = false;
  std::string body = lines_.take_unread(skip_lf);
  while (auto block = next_block()) {
    if (skip_lf && !block->empty()) {
      if (block->front() == '\n') block->erase(0, 1);
      skip_lf = false;
    }
    if (body.size() + block->size() > max_bytes) {
      close();
      throw HttpClientError(HttpClientError::Kind::kTooLarge, "answer body is too large");
    }
    body += *block;
  }
  return body;
}

LineSplitter HttpStream::take_lines() { return std::exchange(lines_, LineSplitter{}); }

std::shared_ptr<BodyReading> HttpStream::read_natively_by_events(std::string,
                                                                 std::shared_ptr<BodyEvents>) {
  return nullptr;
}

}  // namespace tessaron::platform
