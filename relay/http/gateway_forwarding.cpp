#include "relay/http/gateway_forwarding.hpp"

#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>

#include "protocol/ascii_text.hpp"
#include "protocol/json_text.hpp"
#include "protocol/json_truth.hpp"
#include "relay/http/refusals.hpp"
#include "relay/http/relay_runtime.hpp"
#include "relay/http/user_gateway_config.hpp"
#include "relay/services/upstream/gateway_client.hpp"

namespace tessaron::relay::http {
namespace {

using platform::HttpClientError;
using services::distribution_proxy_error_detail;
using services::distribution_stream_error;
using services::gateway_retry_after;

constexpr std::string_view kDefaultWholeMediaType = "application/json";
constexpr std::string_view kDefaultStreamMediaType = "text/event-stream";

std::string media_type_or(const platform::Headers& headers, std::string_view fallback) {
  const auto value = headers.get("content-type");
  if (!value || protocol::ascii_trim(*value).empty()) return std::string(fallback);
  return std::string(*value);
}

platform::Response gateway_error_answer(platform::HttpStream& stream, std::string_view model) {
  const int status = stream.status();
  auto wait = gateway_retry_after(stream);
  const auto text = distribution_stream_error(stream);
  auto answer = platform::Response::json(
      nlohmann::ordered_json{{"detail", distribution_proxy_error_detail(status, model, text)}},
      status);
  if (wait) answer.header("Retry-After", std::move(*wait));
  return answer;
}

// One gateway stream on its way to its client. Body events come on the
// transport's loop; the client's writes complete and its leaving is heard
// on the server's I/O threads: mu_ guards what they share. The reading is
// kept only once read_by_events() returns, which may be after its first
// events, so a resume or close that comes before waits for it.
class GatewayPiping final : public platform::BodyEvents,
                            public std::enable_shared_from_this<GatewayPiping> {
 public:
  GatewayPiping(std::shared_ptr<platform::StreamSink> sink, GatewayPipe pipe)
      : sink_(std::move(sink)), pipe_(std::move(pipe)) {}

  void begin(std::unique_ptr<platform::HttpStream> stream) {
    sink_->start();
    auto self = shared_from_this();
    sink_->on_closed([self] { self->stop(); });
    auto reading = platform::read_by_events(std::move(stream), self);
    bool resume = false;
    bool close = false;
    {
      std::lock_guard lock(mu_);
      reading_ = reading;
      resume = std::exchange(resume_waiting_, false);
      close = over_;
    }
    if (close) return reading->close();
    if (resume) reading->resume();
  }

  bool on_block(std::string_view block) override {
    {
      std::lock_guard lock(mu_);
      if (over_) return true;
      // Left untaken until the client took the last write: the transport
      // holds it (and the gateway) back and gives it again on resume.
      if (writing_) return false;
    }
    std::vector<std::string> pieces;
    try {
      pieces = pipe_.form(block);
    } catch (...) {
      end(std::current_exception(), true);
      return true;
    }
    if (pieces.empty()) return true;
    {
      std::lock_guard lock(mu_);
      writing_ = true;
    }
    sink_->write(std::move(pieces), [self = shared_from_this()](bool written) {
      if (!written) return self->stop();
      self->taken();
    });
    return true;
  }

  void on_end(std::exception_ptr failure) override { end(std::move(failure), false); }

 private:
  // The body ended, cleanly or not (`failure`), or stops being read here
  // (`let_go`). A failed end the pipe has no words for is a cut: the
  // client must never take a short answer for a complete one.
  void end(std::exception_ptr failure, bool let_go) {
    std::shared_ptr<platform::BodyReading> reading;
    {
      std::lock_guard lock(mu_);
      if (over_) return;
      over_ = true;
      if (let_go) reading = reading_;
    }
    if (reading) reading->close();
    std::vector<std::string> pieces;
    try {
      pieces = pipe_.last(failure);
    } catch (...) {
      return sink_->abort();
    }
    if (failure && pieces.empty()) return sink_->abort();
    if (!pieces.empty()) sink_->write(std::move(pieces));
    sink_->finish();
  }

  // The client took the last write: a block held back meanwhile comes
  // again (a resume with none held is harmless).
  void taken() {
    std::shared_ptr<platform::BodyReading> reading;
    {
      std::lock_guard lock(mu_);
      writing_ = false;
      if (over_) return;
      if (!reading_) {
        resume_waiting_ = true;
        return;
      }
      reading = reading_;
    }
    reading->resume();
  }

  // The client left or could not take a write, or a block did not form.
  void stop() {
    std::shared_ptr<platform::BodyReading> reading;
    {
      std::lock_guard lock(mu_);
      if (over_) return;
      over_ = true;
      reading = reading_;
    }
    if (reading) reading->close();
    sink_->abort();
  }

  std::shared_ptr<platform::StreamSink> sink_;
  GatewayPipe pipe_;

  std::mutex mu_;
  std::shared_ptr<platform::BodyReading> reading_;
  bool resume_waiting_ = false;
  bool writing_ = false;
  bool over_ = false;
};

}  // namespace

platform::StreamStart gateway_stream_start(std::unique_ptr<platform::HttpStream> stream,
                                           std::function<GatewayPipe()> make_pipe) {
  // A start is copyable; the stream it hands on is not.
  auto held = std::make_shared<std::unique_ptr<platform::HttpStream>>(std::move(stream));
  return [held, make_pipe = std::move(make_pipe)](std::shared_ptr<platform::StreamSink> sink) {
    std::make_shared<GatewayPiping>(std::move(sink), make_pipe())->begin(std::move(*held));
  };
}

void raise_gateway_call_error(const HttpClientError& error, std::string_view blocked_detail) {
  switch (error.kind()) {
    case HttpClientError::Kind::kTimeout:
      refuse(Refusal::DistributionRequestTimeout);
    case HttpClientError::Kind::kBlockedAddress:
      throw platform::HttpError(400, std::string(blocked_detail));
    default:
      refuse(Refusal::DistributionRequestFailed);
  }
}

std::unique_ptr<platform::HttpStream> open_gateway_call(const RelayRuntime& runtime,
                                                        const platform::HttpCall& call,
                                                        std::string_view blocked_detail) {
  try {
    return runtime.gateway->open(call);
  } catch (const HttpClientError& error) {
    raise_gateway_call_error(error, blocked_detail);
  }
}

std::string read_gateway_body(platform::HttpStream& stream, std::string_view blocked_detail) {
  try {
    return services::GatewayClient::read_whole(stream);
  } catch (const HttpClientError& error) {
    raise_gateway_call_error(error, blocked_detail);
  }
}

void refuse_as_gateway(platform::HttpStream& stream) {
  const int status = stream.status();
  auto wait = gateway_retry_after(stream);
  platform::HttpError refusal(status, distribution_stream_error(stream));
  if (wait) refusal.with_header("Retry-After", std::move(*wait));
  throw refusal;
}

platform::Response relay_distribution_payload(const RelayRuntime& runtime, std::string chat_url,
                                              std::string_view gateway_key,
                                              const nlohmann::ordered_json& payload,
                                              std::chrono::milliseconds timeout,
                                              std::string_view model) {
  const auto stream_flag = payload.find("stream");
  if (stream_flag != payload.end() && protocol::is_truthy(*stream_flag)) {
    return stream_distribution_payload(runtime, std::move(chat_url), gateway_key, payload, timeout,
                                       model);
  }
  const auto call = runtime.gateway->call(std::move(chat_url), gateway_key,
                                          protocol::compact_json_text(payload), timeout, false);
  auto stream = open_gateway_call(runtime, call, DISTRIBUTION_URL_HOST_GUIDANCE);
  if (stream->status() >= 400) return gateway_error_answer(*stream, model);
  auto body = read_gateway_body(*stream, DISTRIBUTION_URL_HOST_GUIDANCE);
  return platform::Response::bytes(
      std::move(body), media_type_or(stream->headers(), kDefaultWholeMediaType), stream->status());
}

platform::Response stream_distribution_payload(const RelayRuntime& runtime, std::string chat_url,
                                               std::string_view gateway_key,
                                               const nlohmann::ordered_json& payload,
                                               std::chrono::milliseconds timeout,
                                               std::string_view model) {
  const auto call = runtime.gateway->call(std::move(chat_url), gateway_key,
                                          protocol::compact_json_text(payload), timeout, true);
  auto stream = open_gateway_call(runtime, call, DISTRIBUTION_URL_HOST_GUIDANCE);
  if (stream->status() >= 400) return gateway_error_answer(*stream, model);

  const int status = stream->status();
  auto media_type = media_type_or(stream->headers(), kDefaultStreamMediaType);
  auto response = platform::Response::evented_stream(
      std::move(media_type),
      gateway_stream_start(
          std::move(stream),
          [] {
            return GatewayPipe{
                .form =
                    [](std::string_view block) {
                      // An empty piece would be read as the answer's end.
                      if (block.empty()) return std::vector<std::string>{};
                      return std::vector<std::string>{std::string(block)};
                    },
                .last = [](std::exception_ptr) { return std::vector<std::string>{}; }};
          }),
      status);
  response.unbuffered();
  return response;
}

}  // namespace tessaron::relay::http
