// Handing a read request to its lane, or answering it without one: the
// server's own refusals and the 503 of a full lane.

#include "platform/http_server_internal.hpp"

namespace tessaron::platform::beast_server {
namespace {

Response detail_answer(int status, std::string_view detail) {
  return Response::error_json(status, HttpError(status, std::string(detail)).detail_json());
}

RequestInit request_init(const Message& message) {
  RequestInit init;
  init.method = std::string(message.method_string());
  init.target = std::string(message.target());
  for (const auto& field : message) {
    init.headers.add(std::string(field.name_string()), std::string(field.value()));
  }
  return init;
}
}  // namespace

// The server's own answer to a head it cannot read on (malformed, too
// large, an unknown transfer coding). No layer runs: none could trust
// this head, and a check in one (of the host, of the peer) must not stand
// in for the real reason. The connection ends after it.
void Connection::answer_alone(int status, std::string_view detail) {
  answer_alone(detail_answer(status, detail), false);
}

void Connection::answer_alone(const Response& answer, bool head_only) {
  idle_ = false;
  parser_.reset();
  srv_.busy_begin();
  write_whole(std::make_shared<const std::string>(whole_answer(answer, head_only, version_, false)),
              false);
}

Response Connection::overloaded_answer() {
  Response answer = detail_answer(503, kServiceUnavailableDetail);
  answer.header("Retry-After", "1");
  return answer;
}

// 503 without running anything, when the request's lane is full or the
// server stops before its turn came. Busy since its dispatch.
void Connection::shed(bool head_only, bool keep_alive) {
  keep_alive = keep_alive && !srv_.stopping;
  write_whole(std::make_shared<const std::string>(
                  whole_answer(overloaded_answer(), head_only, version_, keep_alive)),
              keep_alive);
}

// A refusal the connection decides before any handler runs, once the
// head is known; the request cannot be read on, so the connection ends
// after it. The middleware still sees it, on a worker like any other
// answer.
void Connection::refuse(int status, std::string_view detail) {
  idle_ = false;
  RequestInit init = request_init(parser_->get());
  init.peer_address = peer_;
  init.peer_port = peer_port_;
  init.local_address = local_;
  init.local_port = local_port_;
  init.http_version = version_;
  init.connection_memo = memo_;
  parser_.reset();
  srv_.busy_begin();
  bool taken =
      srv_.offer(Lane::kWorkers, [self = shared_from_this(), init = std::move(init), status,
                                  detail = std::string(detail)](Turn turn) mutable {
        if (turn == Turn::kDropped) {
          return asio::post(self->sock_.get_executor(), [self] { self->shed(false, false); });
        }
        Request request(std::move(init));
        Response answer = self->srv_.router.refuse(request, status, detail);
        auto wire =
            std::make_shared<const std::string>(whole_answer(answer, false, self->version_, false));
        asio::post(self->sock_.get_executor(), [self, wire] { self->write_whole(wire, false); });
      });
  if (!taken) shed(false, false);
}

void Connection::dispatch() {
  disarm();
  Message message = parser_->release();
  parser_.reset();
  RequestInit init = request_init(message);
  init.body = std::move(message.body());
  init.peer_address = peer_;
  init.peer_port = peer_port_;
  init.local_address = local_;
  init.local_port = local_port_;
  init.http_version = version_;
  gone_ = std::make_shared<std::atomic<bool>>(false);
  init.client_gone = gone_;
  init.connection_memo = memo_;
  keep_alive_ = message.keep_alive() && !reserve_;
  bool head_only = init.method == "HEAD";
  srv_.busy_begin();
  if (lane_ == Lane::kInline) return work(std::move(init), head_only);
  watch_while_handling();
  bool taken = srv_.offer(
      lane_, [self = shared_from_this(), init = std::move(init), head_only](Turn turn) mutable {
        self->take_turn(turn, std::move(init), head_only);
      });
  if (!taken) shed(head_only, keep_alive_);
}

// Runs on a pool thread, or on the one that stops the server.
void Connection::take_turn(Turn turn, RequestInit init, bool head_only) {
  auto self = shared_from_this();
  if (turn == Turn::kDropped) {
    return asio::post(sock_.get_executor(), [self, head_only] { self->shed(head_only, false); });
  }
  // Work for a client that left while it waited helps no one; a client
  // that finds a thread free is served, and its handler can look itself.
  if (turn == Turn::kAfterWait && client_gone()) {
    return asio::post(sock_.get_executor(), [self] {
      self->end_handling_watch();
      self->close();
      self->srv_.busy_end();
    });
  }
  work(std::move(init), head_only);
}

void Connection::work(RequestInit init, bool head_only) {
  auto request = std::make_shared<Request>(std::move(init));
  Response response = srv_.router.handle(*request);
  std::shared_ptr<const std::string> wire;
  if (response.is_stream() && head_only) {
    // The head a GET would get, without running the producer.
    response.take_producer();
    response.take_start();
    wire = std::make_shared<const std::string>(stream_head(response, version_, keep_alive_));
  } else if (response.is_evented_stream()) {
    return start_evented(std::move(request), std::move(response));
  } else if (response.is_stream() && lane_ == Lane::kStreams) {
    // Already on the long-running lane: produced here, so a streamed call
    // holds one thread of it, not two.
    StreamProducer producer = response.take_producer();
    run_stream(*request, response, producer);
    producer = nullptr;  // its captures release their resources now
    end_stream(false);
    return;
  } else if (response.is_stream()) {
    auto producer = std::make_shared<StreamProducer>(response.take_producer());
    auto head = std::make_shared<Response>(std::move(response));
    srv_.run_producer([self = shared_from_this(), request, head, producer] {
      self->run_stream(*request, *head, *producer);
      *producer = nullptr;  // the producer's captures release their resources now
      self->end_stream(false);
    });
    return;
  } else {
    wire = std::make_shared<const std::string>(
        whole_answer(response, head_only, version_, keep_alive_));
  }
  if (lane_ == Lane::kInline) return write_whole(std::move(wire), keep_alive_);
  asio::post(sock_.get_executor(), [self = shared_from_this(), wire, keep = keep_alive_] {
    self->write_whole(wire, keep);
  });
}

}  // namespace tessaron::platform::beast_server
