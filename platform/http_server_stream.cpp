// Streamed answers: a producer that writes on its own thread, and an answer
// produced by events through its sink.

#include <deque>

#include "platform/http_server_internal.hpp"

namespace tessaron::platform::beast_server {
namespace {

class ConnectionStreamWriter final : public StreamWriter {
 public:
  ConnectionStreamWriter(Connection& conn, const Response& head)
      : conn_(conn),
        head_(head),
        length_(head.stream_length()),
        chunked_(!length_ && conn.version() == 11) {}

  void start() override {
    if (!head_sent_) send(head_bytes());
  }

  void write(std::string_view piece) override {
    if (closed_) throw StreamClosed();
    if (piece.empty()) return start();
    if (length_ && piece.size() > *length_ - written_) {
      throw std::length_error("stream piece goes past the announced length");
    }
    std::string wire = head_sent_ ? std::string() : head_bytes();
    append_piece(wire, piece, chunked_);
    written_ += piece.size();
    send(std::move(wire));
  }

  void abort() override {
    closed_ = true;
    aborted_ = true;
  }

  bool head_sent() const override { return head_sent_; }

  bool closed() const override { return closed_ || conn_.hung_up() || conn_.writes_cancelled(); }

  void finish() {
    if (closed_) return;
    // Ending short of the announced length leaves the answer cut.
    if (length_ && written_ != *length_) return abort();
    std::string wire = head_sent_ ? std::string() : head_bytes();
    if (chunked_) wire += "0\r\n\r\n";
    if (!wire.empty()) send(std::move(wire));
  }

 private:
  std::string head_bytes() {
    head_sent_ = true;
    return stream_head(head_, conn_.version(), false);
  }

  void send(std::string wire) {
    if (closed_) throw StreamClosed();
    if (!conn_.write_blocking(std::move(wire))) {
      closed_ = true;
      throw StreamClosed();
    }
  }

  Connection& conn_;
  const Response& head_;
  std::optional<std::uint64_t> length_;
  bool chunked_;
  std::uint64_t written_ = 0;
  bool head_sent_ = false;
  bool closed_ = false;
  bool aborted_ = false;
};
}  // namespace

// While a stream runs nothing else reads the socket; this read notices a
// client that went away even while the producer is waiting for its source.
void Connection::watch_for_hangup() {
  asio::post(sock_.get_executor(), [self = shared_from_this()] {
    self->end_handling_watch();
    self->watch_read();
  });
}

void Connection::end_stream(bool hard) {
  asio::post(sock_.get_executor(), [self = shared_from_this(), hard] {
    if (hard) {
      self->close();
    } else {
      self->linger_close();
    }
    self->srv_.busy_end();
  });
}

void Connection::run_stream(Request& request, Response& head, StreamProducer& producer) {
  watch_for_hangup();
  ConnectionStreamWriter writer(*this, head);
  try {
    producer(writer);
    writer.finish();
  } catch (const StreamClosed&) {
    // The client went away or the producer aborted; nothing more can be sent.
  } catch (...) {
    // Cut once the head is out: the reader sees an incomplete transfer.
    // Past a stop that gave up waiting the router may be gone.
    if (writer.head_sent() || writes_cancelled()) return;
    Response error = srv_.router.error_response(std::current_exception(), request);
    for (const auto& h : head.headers().items()) {
      if (!iequals(h.name, "Content-Type")) error.headers().set_default(h.name, h.value);
    }
    write_blocking(whole_answer(error, false, version_, false));
  }
}

// The sink of an answer produced by events. Writes queue here and go to the
// socket one at a time on the connection's I/O thread; each write's
// callback runs there once it is done. Its state is guarded by mu_, since
// producers call from any thread.
class ConnectionSink final : public StreamSink,
                             public std::enable_shared_from_this<ConnectionSink> {
 public:
  ConnectionSink(std::shared_ptr<Connection> conn, std::shared_ptr<Request> request,
                 std::shared_ptr<Response> head)
      : conn_(std::move(conn)),
        request_(std::move(request)),
        head_(std::move(head)),
        chunked_(conn_->version() == 11) {}

  ~ConnectionSink() override {
    // A producer that let its last handle go without ending the answer
    // leaves it cut.
    if (!settled_) conn_->end_stream(false);
  }

  void start() override {
    std::lock_guard lock(mu_);
    if (head_sent_ || ended_ || closed_) return;
    queue_.push_back({head_bytes_locked(), {}});
    kick_locked();
  }

  void write(std::vector<std::string> pieces, std::function<void(bool)> written) override {
    std::unique_lock lock(mu_);
    if (ended_ || closed_) {
      lock.unlock();
      if (written) post([written = std::move(written)] { written(false); });
      return;
    }
    std::string wire = head_sent_ ? std::string() : head_bytes_locked();
    for (const auto& piece : pieces) {
      if (!piece.empty()) append_piece(wire, piece, chunked_);
    }
    queue_.push_back({std::move(wire), std::move(written)});
    kick_locked();
  }

  // Each end lets the closed hook go (outside the lock): what it holds may
  // hold this sink.
  void finish() override {
    std::function<void()> hook;
    std::unique_lock lock(mu_);
    if (ended_) return;
    ended_ = true;
    hook = std::move(closed_hook_);
    if (!closed_) {
      std::string wire = head_sent_ ? std::string() : head_bytes_locked();
      if (chunked_) wire += "0\r\n\r\n";
      if (!wire.empty()) queue_.push_back({std::move(wire), {}});
      kick_locked();
    }
    settle_if_drained(lock);
  }

  void abort() override {
    std::function<void()> hook;
    std::unique_lock lock(mu_);
    if (ended_) return;
    ended_ = true;
    hook = std::move(closed_hook_);
    settle_if_drained(lock);
  }

  void fail(std::exception_ptr error) override {
    std::function<void()> hook;
    std::unique_lock lock(mu_);
    if (ended_) return;
    hook = std::move(closed_hook_);
    if (head_sent_ || closed_) {
      ended_ = true;
      return settle_if_drained(lock);
    }
    ended_ = true;
    answering_error_ = true;
    lock.unlock();
    // The layers the error answer passes may block (a log write).
    run_blocking([self = shared_from_this(), error] { self->answer_error(error); });
  }

  bool head_sent() const override {
    std::lock_guard lock(mu_);
    return head_sent_;
  }

  void on_closed(std::function<void()> hook) override {
    std::unique_lock lock(mu_);
    if (ended_) return;
    if (!closed_) {
      closed_hook_ = std::move(hook);
      return;
    }
    lock.unlock();
    post(std::move(hook));
  }

  void run_blocking(std::function<void()> task) override {
    conn_->srv_.run_producer(std::move(task));
  }

  // From the connection once it closed (its I/O thread, or the stop).
  void connection_closed() {
    std::deque<Item> dropped;
    std::function<void()> hook;
    {
      std::unique_lock lock(mu_);
      if (closed_) return;
      closed_ = true;
      dropped.swap(queue_);
      if (!ended_) hook = std::move(closed_hook_);
      closed_hook_ = nullptr;
    }
    for (auto& item : dropped) {
      if (item.written) item.written(false);
    }
    if (hook) hook();
    std::unique_lock lock(mu_);
    settle_if_drained(lock);
  }

 private:
  struct Item {
    std::string wire;
    std::function<void(bool)> written;
  };

  std::string head_bytes_locked() {
    head_sent_ = true;
    return stream_head(*head_, conn_->version(), false);
  }

  void post(std::function<void()> task) {
    asio::post(conn_->sock_.get_executor(), std::move(task));
  }

  void kick_locked() {
    if (writing_ || queue_.empty() || closed_) return;
    writing_ = true;
    post([self = shared_from_this()] { self->write_next(); });
  }

  // On the I/O thread.
  void write_next() {
    Item item;
    {
      std::unique_lock lock(mu_);
      if (queue_.empty() || closed_) {
        writing_ = false;
        return settle_if_drained(lock);
      }
      item = std::move(queue_.front());
      queue_.pop_front();
    }
    in_flight_ = std::move(item.written);
    if (conn_->closed_) return written_out(asio::error::operation_aborted);
    conn_->write_out(std::make_shared<const std::string>(std::move(item.wire)), 0,
                     [self = shared_from_this()](beast::error_code ec) { self->written_out(ec); });
  }

  // On the I/O thread, once a write is done.
  void written_out(beast::error_code ec) {
    if (ec) {
      conn_->hung_up_ = true;
      conn_->close();
    }
    auto written = std::move(in_flight_);
    in_flight_ = nullptr;
    bool next = false;
    {
      std::unique_lock lock(mu_);
      writing_ = false;
      if (!queue_.empty() && !closed_) {
        writing_ = true;
        next = true;
      }
    }
    if (written) written(!ec);
    if (next) return write_next();
    std::unique_lock lock(mu_);
    settle_if_drained(lock);
  }

  // On a lane thread: the error answer of a producer that failed before its
  // head, passed through the layers as a producer's throw would be.
  void answer_error(std::exception_ptr error) {
    std::string wire;
    // Past a stop that gave up waiting the router may be gone.
    if (!conn_->writes_cancelled()) {
      Response answer = conn_->srv_.router.error_response(error, *request_);
      for (const auto& h : head_->headers().items()) {
        if (!iequals(h.name, "Content-Type")) answer.headers().set_default(h.name, h.value);
      }
      wire = whole_answer(answer, false, conn_->version(), false);
    }
    std::unique_lock lock(mu_);
    answering_error_ = false;
    if (!wire.empty() && !closed_) {
      head_sent_ = true;
      queue_.push_back({std::move(wire), {}});
      kick_locked();
    }
    settle_if_drained(lock);
  }

  // Once the producer has ended and every write is out (or never will be),
  // the connection ends and the answer stops counting as under way. Called
  // with mu_ held; releases it.
  void settle_if_drained(std::unique_lock<std::mutex>& lock) {
    if (settled_ || !ended_ || writing_ || answering_error_ || (!queue_.empty() && !closed_)) {
      return;
    }
    settled_ = true;
    const bool hard = closed_;
    lock.unlock();
    conn_->end_stream(hard);
  }

  std::shared_ptr<Connection> conn_;
  std::shared_ptr<Request> request_;
  std::shared_ptr<Response> head_;
  const bool chunked_;
  std::function<void(bool)> in_flight_;  // the I/O thread's alone

  mutable std::mutex mu_;
  std::deque<Item> queue_;
  std::function<void()> closed_hook_;
  bool head_sent_ = false;
  bool writing_ = false;  // a write is posted or on the socket
  bool ended_ = false;    // the producer ended the answer
  bool answering_error_ = false;
  bool closed_ = false;  // the connection closed under the answer
  bool settled_ = false;
};

void Connection::tell_sink_closed() {
  std::shared_ptr<ConnectionSink> sink;
  {
    std::lock_guard lock(write_mu_);
    sink = sink_.lock();
  }
  if (sink) sink->connection_closed();
}

void Connection::begin_evented(const std::shared_ptr<ConnectionSink>& sink) {
  bool cancelled;
  {
    std::lock_guard lock(write_mu_);
    sink_ = sink;
    cancelled = writes_cancelled_;
  }
  if (cancelled) return sink->connection_closed();
  asio::post(sock_.get_executor(), [self = shared_from_this(), sink] {
    self->end_handling_watch();
    if (self->closed_) return sink->connection_closed();
    self->watch_read();
  });
}

void Connection::start_evented(std::shared_ptr<Request> request, Response response) {
  StreamStart start = response.take_start();
  auto sink = std::make_shared<ConnectionSink>(shared_from_this(), std::move(request),
                                               std::make_shared<Response>(std::move(response)));
  begin_evented(sink);
  try {
    start(sink);
  } catch (...) {
    sink->fail(std::current_exception());
  }
}
}  // namespace tessaron::platform::beast_server
