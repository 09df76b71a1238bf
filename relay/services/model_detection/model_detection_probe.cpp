/*
 * Probes an OpenAI-compatible target with at most two HTTP calls and turns what happens into one
 * ModelDetectionResult. The model name and base URL are checked first, and a bad one gives a
 * result without any network traffic. ProbeRun then lists the models, looks for the requested one,
 * opens a streaming chat call and reads it to a verdict, in that order. The steps share one
 * growing result, whose dimensions are appended in a fixed sequence, so a step cannot be moved or
 * called twice. Cancellation alone leaves as ModelDetectionCancelled.
 */
#include "relay/services/model_detection/model_detection_probe.hpp"

#include "platform/url.hpp"
#include "protocol/ascii_text.hpp"
#include "relay/services/common/errors.hpp"
#include "relay/services/upstream/upstream_url_policy.hpp"

namespace tessaron::relay::services {
namespace {

// Written out instead of using the locale-dependent character functions, so bytes of non-ASCII
// text do not pass under any locale.
bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

bool is_valid_model_identifier(std::string_view model) {
  // The empty check has to come first, since the last condition reads the first character. "gpt-4"
  // passes, while "-gpt" fails on its start.
  if (model.empty() || model.size() > kMaxModelIdentifierLength || !is_ascii_alnum(model[0])) {
    return false;
  }
  for (char c : model.substr(1)) {
    if (!is_ascii_alnum(c) && std::string_view("._:/+-").find(c) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

std::optional<DetectionTargetUrls> detection_target_urls(std::string_view base_url) {
  try {
    // Called only for the exception it throws on a URL the upstream rule refuses; the endpoints
    // are built from the split parts below.
    normalize_chat_url(base_url);
  } catch (const UpstreamCallError&) {
    return std::nullopt;
  }
  auto parts = platform::split_url(protocol::ascii_trim(base_url));
  // Userinfo, query and fragment are refused here, not dropped, because the rebuilt URL would
  // otherwise differ silently from what was entered.
  if (!parts || parts->scheme != "https" || parts->host.empty() || !parts->user.empty() ||
      !parts->password.empty() || parts->query || parts->fragment ||
      (parts->port && (*parts->port < 0 || *parts->port > 65535))) {
    return std::nullopt;
  }
  std::string origin = parts->scheme + "://";
  // A colon in the host means an IPv6 literal, which needs brackets or its groups would run into
  // the port.
  if (parts->host.find(':') != std::string::npos) {
    origin += "[" + parts->host + "]";
  } else {
    origin += parts->host;
  }
  if (parts->port) origin += ":" + std::to_string(*parts->port);
  // Trailing slashes are cut so that the suffixes do not produce a double slash: path "/v1/" leads
  // to "/v1/models" and "/v1/chat/completions".
  std::string_view path = parts->path;
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  origin += path;
  return DetectionTargetUrls{origin + "/models", origin + "/chat/completions"};
}

}  // namespace tessaron::relay::services

// --- the probe ---

#include <nlohmann/json.hpp>

#include "protocol/json_text.hpp"
#include "relay/services/common/iso_time.hpp"
#include "relay/services/model_detection/model_detection_stream.hpp"

namespace tessaron::relay::services {
namespace {

using Kind = platform::HttpClientError::Kind;

constexpr const char* kNotRunSummary = "A prerequisite check failed.";
// Allows four bytes for each character of the largest event, the most UTF-8 needs, plus a little
// room for the rest of the line.
constexpr std::size_t kMaxLineBytes = 4 * kMaxDetectionEventChars + 16;
constexpr std::size_t kMaxModelsBodyBytes = 8 * 1024 * 1024;

DetectionDimension dim(const char* category, const char* status, const char* code,
                       std::string summary) {
  return {category, status, code, std::move(summary)};
}

DetectionDimension not_run(const char* category) {
  return dim(category, "not_run", "dependency_failed", kNotRunSummary);
}

// Closes a result by deriving its status from the dimensions, so the two cannot disagree. A
// "not_run" dimension is not a failure: connectivity failed with three not run gives the single
// failure category "connectivity". The check time is stamped here, at the end of the probe, in
// whole seconds.
ModelDetectionResult finish(ModelDetectionResult r, const platform::Clock& clock) {
  r.failure_categories.clear();
  for (const auto& d : r.dimensions) {
    if (d.status == "failed") r.failure_categories.push_back(d.category);
  }
  r.status = r.failure_categories.empty() ? "passed" : "failed";
  r.checked_at = format_utc_iso(clock.unix_millis() / 1000);
  return r;
}

ModelDetectionResult invalid_configuration(std::string requested, const platform::Clock& clock) {
  ModelDetectionResult r;
  r.requested_model = std::move(requested);
  // Even a probe that never started lists all four dimensions, because
  // parse_model_detection_result rejects any other count.
  r.dimensions = {dim("connectivity", "failed", "invalid_configuration",
                      "The target detection configuration is invalid or incomplete."),
                  not_run("model_identity"), not_run("true_streaming"), not_run("usage_reporting")};
  return finish(std::move(r), clock);
}

std::int64_t elapsed_ms(const platform::MonotonicClock& monotonic,
                        std::chrono::steady_clock::time_point start) {
  auto ms = std::chrono::duration<double, std::milli>(monotonic() - start).count();
  // Adding one half before the cast rounds to the nearest millisecond: 12.4 gives 12 and 12.6
  // gives 13.
  return ms <= 0 ? 0 : static_cast<std::int64_t>(ms + 0.5);
}

// Each handler around a transport call runs this first; otherwise a cancelled call would be
// recorded as a network failure of the target.
void rethrow_if_cancelled(const platform::HttpClientError& e) {
  if (e.kind() == Kind::kCancelled) throw ModelDetectionCancelled();
}

// The listing call. The key goes only over TLS, to an address the policy
// takes at the time of the call (a name can resolve elsewhere than when it
// was saved).
platform::HttpCall models_call(const DetectionTargetUrls& urls, std::string_view api_key,
                               std::chrono::milliseconds timeout,
                               const platform::AddressPolicy& policy, std::stop_token stop) {
  platform::HttpCall call;
  call.url = urls.models_url;
  // The order matters: streaming_call replaces the value at index 1, which has to be the Accept
  // header.
  call.headers = {{"Authorization", "Bearer " + std::string(api_key)},
                  {"Accept", "application/json"},
                  {"Content-Type", "application/json"}};
  call.connect_timeout = timeout;
  call.idle_timeout = timeout;
  call.protocols = platform::AllowedProtocols::kHttpsOnly;
  call.address_policy = policy;
  call.stop = std::move(stop);
  return call;
}

// The listing call turned into the one small streaming chat call.
platform::HttpCall streaming_call(platform::HttpCall call, const std::string& chat_url,
                                  const std::string& model) {
  // The call arrives by value and keeps the key header, timeouts, protocol limit, address policy
  // and stop token of the listing call, so both calls run under the same restrictions.
  nlohmann::ordered_json chat;
  chat["model"] = model;
  // The extra level of braces makes this an array holding one message object; with one level less
  // it would become a bare object.
  chat["messages"] = {{{"role", "user"}, {"content", "Reply with exactly OK."}}};
  chat["max_tokens"] = 8;
  chat["temperature"] = 0;
  chat["stream"] = true;
  // OpenAI-compatible servers send token usage in a stream only on request, and the usage
  // dimension is judged from it.
  chat["stream_options"] = {{"include_usage", true}};
  call.method = "POST";
  call.url = chat_url;
  call.headers[1].value = "text/event-stream";
  call.body = protocol::compact_json_text(chat);
  return call;
}

// One probe of a valid configuration, step by step. Each step adds its
// dimensions; a step that ends the probe returns the finished result, with
// the dimensions it could not reach marked "not_run".
class ProbeRun {
 public:
  // The transport and the clock are held by reference and must outlive the run.
  ProbeRun(std::string requested, platform::HttpTransport& transport, const platform::Clock& clock,
           platform::MonotonicClock monotonic, std::stop_token stop)
      : requested_(std::move(requested)),
        transport_(transport),
        clock_(clock),
        monotonic_(std::move(monotonic)),
        stop_(std::move(stop)) {
    r_.requested_model = requested_;
  }

  // Connectivity: the models endpoint answers 2xx; its body is kept.
  std::optional<ModelDetectionResult> list_models(const platform::HttpCall& call) {
    // Checked before each call is opened, so a stop requested between steps does not start another
    // one.
    if (stop_.stop_requested()) throw ModelDetectionCancelled();
    int status = 0;
    try {
      auto answer = transport_.open(call);
      status = answer->status();
      if (status >= 200 && status <= 299) {
        try {
          listing_ = answer->read_all(kMaxModelsBodyBytes);
        } catch (const platform::HttpClientError& e) {
          // An oversized list reads as not JSON: the model is simply not listed.
          if (e.kind() != Kind::kTooLarge) throw;
        }
      }
      answer->close();
    } catch (const platform::HttpClientError& e) {
      rethrow_if_cancelled(e);
      // A refused call counts as a bad configuration, not as an unreachable target. The result is
      // built anew, with nothing carried over from this run.
      if (e.kind() == Kind::kRefused) return invalid_configuration(requested_, clock_);
      const bool timed_out = e.kind() == Kind::kTimeout;
      return unreachable(timed_out ? "timeout" : "network_error",
                         timed_out ? "The target models endpoint timed out."
                                   : "The target models endpoint could not be reached.");
    }
    if (status < 200 || status > 299) {
      return unreachable("http_status", "The target models endpoint returned HTTP " +
                                            std::to_string(status) + ".");
    }
    r_.dimensions.push_back(dim("connectivity", "passed", "models_endpoint_reachable",
                                "The target models endpoint returned a successful response."));
    return std::nullopt;
  }

  // Model identity, first look: the requested model is in the listing.
  std::optional<ModelDetectionResult> find_model() {
    bool listed = false;
    // The listing is empty after an oversized answer. Any body without a "data" array ends as
    // "model_not_listed", with connectivity still passed.
    auto body = protocol::parse_json_text(listing_);
    if (body.is_object() && body.contains("data") && body["data"].is_array()) {
      for (const auto& item : body["data"]) {
        // Types are tested before the text is read, since the target controls this JSON and
        // get_ref throws on a mismatch. The name must match exactly, including case.
        if (item.is_object() && item.contains("id") && item["id"].is_string() &&
            is_valid_model_identifier(item["id"].get_ref<const std::string&>()) &&
            item["id"].get_ref<const std::string&>() == requested_) {
          listed = true;
        }
      }
    }
    if (!listed) {
      r_.dimensions.push_back(
          dim("model_identity", "failed", "model_not_listed",
              "The requested model was not present in the target models response."));
      r_.dimensions.push_back(not_run("true_streaming"));
      r_.dimensions.push_back(not_run("usage_reporting"));
      return finished();
    }
    r_.listed_model = requested_;
    r_.dimensions.push_back(
        dim("model_identity", "passed", "model_listed",
            "The requested model identity was present in the target models response."));
    return std::nullopt;
  }

  // The streaming call answers 2xx as an event stream.
  std::optional<ModelDetectionResult> open_stream(const platform::HttpCall& call) {
    if (stop_.stop_requested()) throw ModelDetectionCancelled();
    // Taken before the call is opened, so the latencies include connecting and waiting for the
    // response headers.
    start_ = monotonic_();
    try {
      stream_ = transport_.open(call);
    } catch (const platform::HttpClientError& e) {
      rethrow_if_cancelled(e);
      // This also discards the connectivity and identity verdicts already reached; the new result
      // has connectivity failed.
      if (e.kind() == Kind::kRefused) return invalid_configuration(requested_, clock_);
      if (e.kind() == Kind::kTimeout) {
        return streaming_failed("timeout", "The target streaming endpoint timed out.");
      }
      return streaming_failed("network_error",
                              "The target streaming endpoint could not be reached.");
    }
    if (stream_->status() < 200 || stream_->status() > 299) {
      return streaming_failed("http_status", "The target streaming endpoint returned HTTP " +
                                                 std::to_string(stream_->status()) + ".");
    }
    const auto content_type =
        protocol::ascii_lower(stream_->headers().get("content-type").value_or(""));
    // A substring search on the lowered text accepts parameters, as in "text/event-stream;
    // charset=utf-8".
    if (content_type.find("text/event-stream") == std::string::npos) {
      return streaming_failed("non_sse_response", "The target did not return an SSE response.");
    }
    return std::nullopt;
  }

  // True streaming, the streamed model identity and usage reporting, read
  // from the stream to its end.
  ModelDetectionResult judge_stream() {
    DetectionStreamObserver observer([this] { return elapsed_ms(monotonic_, start_); });
    bool oversized_line = false;
    try {
      bool stopped = false;
      while (auto line = stream_->next_line(kMaxLineBytes)) {
        // The observer can end the reading early. Its finish() is then left out, as that is called
        // only when the stream itself has ended.
        if (!observer.add_line(*line)) {
          stopped = true;
          break;
        }
      }
      if (!stopped) observer.finish();
    } catch (const platform::HttpClientError& e) {
      rethrow_if_cancelled(e);
      // An overlong line is a fault in the format, so judging goes on with what was seen. Other
      // transport errors end the probe, and the figures are copied first so that the partial
      // observation is kept.
      if (e.kind() != Kind::kLineTooLong) {
        take_observation(observer);
        return streaming_failed("stream_interrupted", "The target SSE response was interrupted.");
      }
      oversized_line = true;
    }
    stream_->close();
    take_observation(observer);
    const bool malformed = oversized_line || observer.malformed();
    // All three are needed: valid events, at least one incremental chunk, and the end marker. A
    // stream that breaks off without the marker fails even if its chunks were good.
    if (!malformed && r_.stream.incremental_chunk_count > 0 && r_.stream.done_received) {
      r_.dimensions.push_back(
          dim("true_streaming", "passed", "native_sse_observed",
              "Incremental OpenAI-compatible SSE chunks were observed from the target."));
    } else {
      r_.dimensions.push_back(dim(
          "true_streaming", "failed", malformed ? "invalid_sse_stream" : "no_incremental_stream",
          "The target did not provide a complete OpenAI-compatible incremental SSE stream."));
    }
    // A stream that names no model differs from the requested name too and fails here.
    if (r_.returned_model != requested_) {
      // Index 1 is the identity verdict that find_model appended after connectivity. It is
      // replaced, not added to, so the count stays at four.
      r_.dimensions[1] =
          dim("model_identity", "failed", "response_model_mismatch",
              "The streaming response model identity did not match the requested model.");
    }
    r_.dimensions.push_back(
        r_.usage.complete
            ? dim("usage_reporting", "passed", "usage_complete",
                  "The target reported complete input and output token usage.")
            : dim("usage_reporting", "failed", "usage_incomplete",
                  "The target did not report complete input and output token usage."));
    return finished();
  }

 private:
  // Moves the gathered result out, so the run must not be used after a step has returned a result.
  ModelDetectionResult finished() { return finish(std::move(r_), clock_); }

  ModelDetectionResult unreachable(const char* code, std::string summary) {
    // Assigns the whole list instead of appending, which is right only because connectivity is the
    // first dimension.
    r_.dimensions = {dim("connectivity", "failed", code, std::move(summary)),
                     not_run("model_identity"), not_run("true_streaming"),
                     not_run("usage_reporting")};
    return finished();
  }

  // Expects connectivity and model identity to be in place already; these two entries complete the
  // four.
  ModelDetectionResult streaming_failed(const char* code, std::string summary) {
    r_.dimensions.push_back(dim("true_streaming", "failed", code, std::move(summary)));
    r_.dimensions.push_back(not_run("usage_reporting"));
    return finished();
  }

  void take_observation(const DetectionStreamObserver& observer) {
    r_.stream = observer.stream();
    // Set after the copy above, which would overwrite it. It covers the time up to this point,
    // even for an interrupted stream.
    r_.stream.total_latency_ms = elapsed_ms(monotonic_, start_);
    r_.usage = observer.usage();
    r_.returned_model = observer.returned_model();
  }

  std::string requested_;
  platform::HttpTransport& transport_;
  const platform::Clock& clock_;
  platform::MonotonicClock monotonic_;
  std::stop_token stop_;
  ModelDetectionResult r_;
  std::string listing_;
  std::unique_ptr<platform::HttpStream> stream_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace

ModelDetectionResult detect_openai_compatible_model(
    std::string_view base_url, std::string_view api_key, std::string_view model,
    std::chrono::milliseconds timeout, platform::HttpTransport& transport,
    const platform::AddressPolicy& policy, const platform::Clock& clock,
    platform::MonotonicClock monotonic, std::stop_token stop) {
  const bool model_ok = is_valid_model_identifier(model);
  auto urls = detection_target_urls(base_url);
  if (!model_ok || !urls || api_key.empty()) {
    // A name that failed the check is replaced by "invalid", so unchecked input does not get into
    // the stored result.
    return invalid_configuration(model_ok ? std::string(model) : "invalid", clock);
  }
  const std::string requested(model);
  // The token goes both to the run, which looks at it before each call, and to the call, which
  // takes it into the transport.
  ProbeRun run(requested, transport, clock, std::move(monotonic), stop);
  platform::HttpCall call = models_call(*urls, api_key, timeout, policy, stop);
  if (auto ended = run.list_models(call)) return std::move(*ended);
  if (auto ended = run.find_model()) return std::move(*ended);
  // The listing call is used up here; its fields move into the chat call.
  if (auto ended = run.open_stream(streaming_call(std::move(call), urls->chat_url, requested))) {
    return std::move(*ended);
  }
  return run.judge_stream();
}

}  // namespace tessaron::relay::services
