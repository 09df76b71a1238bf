// Reading a request: feeding the parser what arrives, and judging the head
// (its framing, its route's limits) before the body is read.

#include "platform/http_server_internal.hpp"

namespace tessaron::platform::beast_server {
namespace {

// The most one socket read asks for.
constexpr std::size_t kMaxReadBytes = 65536;

// Every Content-Encoding the head names is identity (or it names none).
bool identity_coded(const Message& req) {
  auto [first, end] = req.equal_range(bhttp::field::content_encoding);
  for (auto it = first; it != end; ++it) {
    std::string_view list = it->value();
    while (!list.empty()) {
      auto comma = list.find(',');
      std::string_view item = list.substr(0, comma);
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      if (!item.empty() && !iequals(item, "identity")) return false;
    }
  }
  return true;
}
}  // namespace

void Connection::read_next() {
  if (srv_.stopping || closed_) return close();
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(srv_.options.max_header_bytes));
  // The route's own limit applies once the head names the route. Until
  // then there is none, or a Content-Length above the default would end
  // the read before any answer could be given.
  parser_->body_limit(boost::none);
  header_done_ = false;
  after_line_end_ = false;
  head_due_ns_ = 0;
  // Pipelined, it has already begun; on a reserve slot the wait for it
  // counts too, so idle connections cannot hold the probes' places.
  if (buffer_.size() > 0 || reserve_) head_begins();
  idle_ = true;
  parse_buffered();
}

// Feeds what has arrived (pipelined bytes included) to the parser, then
// reads more when it needs more.
void Connection::parse_buffered() {
  while (buffer_.size() > 0) {
    beast::error_code ec;
    auto used = parser_->put(buffer_.data(), ec);
    if (!header_done_ && folds(used)) return answer_alone(400, kBadRequestDetail);
    buffer_.consume(used);
    if (ec == bhttp::error::need_more) break;
    if (ec == bhttp::error::header_limit) return answer_alone(431, kHeaderTooLargeDetail);
    if (ec == bhttp::error::body_limit) return refuse(413, body_too_large_detail_);
    // Bad line endings, lengths or chunk sizes: where the next request
    // would begin is unknown, so the connection cannot go on.
    if (ec) return answer_alone(400, kBadRequestDetail);
    if (!header_done_ && parser_->is_header_done()) {
      header_done_ = true;
      if (!on_header()) return;
    }
    if (parser_->is_done()) return dispatch();
    if (used == 0) break;
  }
  read_more();
}

// Whether the first `used` bytes of the buffer, which the parser took as
// part of the head, fold a field onto a further line (a line that begins
// with a blank). The parser joins such lines; a proxy in front may not,
// and the two would then read different headers.
bool Connection::folds(std::size_t used) {
  auto* bytes = static_cast<const char*>(buffer_.data().data());
  for (std::size_t i = 0; i < used; ++i) {
    char c = bytes[i];
    if (after_line_end_ && (c == ' ' || c == '\t')) return true;
    after_line_end_ = c == '\n';
  }
  return false;
}

// Bytes to ask the socket for. The buffer's own measure stays near 512
// bytes, since parsing empties it after every read; once a head is read,
// the rest of a body of known length is asked for at once, so a 4 KiB
// body takes one read instead of eight, each a turn through the reactor.
std::size_t Connection::next_read_size() const {
  std::size_t size = beast::read_size(buffer_, kMaxReadBytes);
  if (header_done_ && parser_) {
    if (const auto left = parser_->content_length_remaining()) {
      size =
          std::max(size, static_cast<std::size_t>(std::min<std::uint64_t>(*left, kMaxReadBytes)));
    }
  }
  return size;
}

void Connection::read_more() {
  arm_read();
  auto space = buffer_.prepare(next_read_size());
  sock_.async_read_some(space, [self = shared_from_this()](beast::error_code ec, std::size_t n) {
    self->buffer_.commit(n);
    if (ec) return self->close();  // the client left or reset: nothing to answer
    if (!self->header_done_) self->head_begins();
    self->parse_buffered();
  });
}

// The framing a head asks for that this server will not guess at: 0 when
// there is none, else the status that refuses it.
int Connection::framing_refusal(const Message& req) const {
  // Two hosts name no one host, and the checks that look at one would
  // each see a different one.
  if (req.count(bhttp::field::host) > 1) return 400;
  // HTTP/1.1 makes Host mandatory; without it the checks that look at the
  // host would judge a default instead.
  if (version_ == 11 && req.count(bhttp::field::host) == 0) return 400;
  auto [first, end] = req.equal_range(bhttp::field::transfer_encoding);
  if (first == end) return 0;
  // No HTTP/1.0 peer can send a chunked body.
  if (version_ == 10) return 400;
  // Any other coding, or chunked beneath one, leaves the body's end
  // unknown: read as it is, its bytes would become the next request.
  if (std::next(first) != end || !iequals(first->value(), "chunked")) return 501;
  return 0;
}

// False when it took the connection over (a refusal, a 100 Continue).
bool Connection::on_header() {
  idle_ = false;
  auto& req = parser_->get();
  version_ = req.version() == 10 ? 10 : 11;
  if (int status = framing_refusal(req)) {
    answer_alone(status, status == 501 ? kNotImplementedDetail : kBadRequestDetail);
    return false;
  }
  RouteOptions route = srv_.router.route_options(req.method_string(), req.target());
  if (reserve_ && !route.probe) {
    answer_alone(overloaded_answer(), false);
    return false;
  }
  lane_ = route.non_blocking   ? Lane::kInline
          : route.probe        ? Lane::kProbes
          : route.long_running ? Lane::kStreams
                               : Lane::kWorkers;
  body_too_large_detail_ = route.body_too_large_detail.empty()
                               ? std::string(kBodyTooLargeDetail)
                               : std::move(route.body_too_large_detail);
  // A coded body read as plain text would reach the route as garbage
  // (gzip parsed as JSON); no route here decodes one.
  bool has_body = parser_->chunked() || parser_->content_length().value_or(0) > 0;
  if (has_body && !identity_coded(req)) {
    refuse(415, kUnsupportedMediaTypeDetail);
    return false;
  }
  if (auto length = parser_->content_length(); length && *length > route.max_body_bytes) {
    refuse(413, body_too_large_detail_);
    return false;
  }
  parser_->body_limit(route.max_body_bytes);
  if (!parser_->is_done() && buffer_.size() == 0 &&
      iequals(req[bhttp::field::expect], "100-continue")) {
    auto line = std::make_shared<const std::string>("HTTP/1.1 100 Continue\r\n\r\n");
    write_out(std::move(line), 0, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return self->close();
      self->read_more();
    });
    return false;
  }
  return true;
}

}  // namespace tessaron::platform::beast_server
