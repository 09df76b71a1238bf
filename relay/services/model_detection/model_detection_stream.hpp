#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "relay/services/model_detection/model_detection_records.hpp"

namespace tessaron::relay::services {

inline constexpr std::size_t kMaxDetectionEventChars = 256'000;
inline constexpr std::int64_t kMaxDetectionChunks = 10'000;

// Reads a chat stream's server-sent events line by line and keeps only
// counters, the held model identifier and the last usage object, so memory
// stays bounded by one event whatever the target sends.
class DetectionStreamObserver {
 public:
  // `elapsed_ms` gives the milliseconds since the request started.
  explicit DetectionStreamObserver(std::function<std::int64_t()> elapsed_ms);

  // One line without its terminator; false once reading must stop.
  bool add_line(std::string_view line);
  // The end of the stream: pending data lines form a last event.
  void finish();

  const StreamObservation& stream() const { return stream_; }
  const UsageObservation& usage() const { return usage_; }
  const std::optional<std::string>& returned_model() const { return returned_model_; }
  bool malformed() const { return malformed_; }

 private:
  bool end_event();
  bool add_event(const std::string& data);

  std::function<std::int64_t()> elapsed_ms_;
  StreamObservation stream_;
  UsageObservation usage_;
  std::optional<std::string> returned_model_;
  bool malformed_ = false;
  std::string data_;
  std::size_t data_chars_ = 0;
  bool has_data_ = false;
};

}  // namespace tessaron::relay::services
