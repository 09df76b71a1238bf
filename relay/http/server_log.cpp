/*
 * Writes each request record to two log channels and start-up warnings to one of them. A record
 * goes to the access sink as separate fields and to the server sink as one text line, under the
 * same event name. Both loggers share the minimum level and the clock, and a sink left null falls
 * back to the process's standard streams.
 */
#include "relay/http/server_log.hpp"

#include <unistd.h>

#include "protocol/ascii_text.hpp"
#include "relay/http/relay_constants.hpp"

namespace tessaron::relay::http {
namespace {

constexpr std::string_view kAccessEvent = "http_request";
constexpr std::string_view kWarningEvent = "startup_warning";

// The static is created on first use and kept for the whole process, so logs built without an
// access sink of their own share this one object.
std::shared_ptr<platform::LogSink> stdout_log_sink() {
  static const auto sink = std::make_shared<platform::FdLogSink>(STDOUT_FILENO);
  return sink;
}

}  // namespace

std::string access_line(const AccessRecord& record) {
  return std::string(kAccessEvent) + " method=" + record.method + " path=" + record.path +
         " status_code=" + std::to_string(record.status_code) +
         " duration_ms=" + std::to_string(record.duration_ms) +
         " source_hash=" + record.source_hash;
}

// Trimming and lowering come first, so " WARN " gives warning. An empty setting matches no name
// and falls through to info.
platform::LogLevel relay_log_level(std::string_view setting) {
  const std::string level = protocol::ascii_lower(protocol::ascii_trim(setting));
  if (level == "debug") return platform::LogLevel::debug;
  if (level == "warning" || level == "warn") return platform::LogLevel::warning;
  if (level == "error" || level == "critical") return platform::LogLevel::error;
  return platform::LogLevel::info;
}

RelayLog::RelayLog() : RelayLog(RelayLogSinks{}, platform::LogLevel::info) {}

RelayLog::RelayLog(RelayLogSinks sinks, platform::LogLevel min_level,
                   platform::UnixMillisClock clock)
    : access_(sinks.access ? sinks.access : stdout_log_sink(), clock, min_level),
      server_(sinks.server ? sinks.server : platform::stderr_log_sink(), clock, min_level) {}

void RelayLog::access(const AccessRecord& record) const {
  // Both loggers were built with the same minimum level, so this one test stands for both. Leaving
  // early saves building the fields and the line; with a minimum of warning, requests appear in
  // neither log.
  if (!access_.enabled(platform::LogLevel::info)) return;
  access_.log(platform::LogLevel::info, ACCESS_LOGGER_NAME, kAccessEvent,
              {{"method", record.method},
               {"path", record.path},
               {"status_code", record.status_code},
               {"duration_ms", record.duration_ms},
               {"source_hash", record.source_hash}});
  server_.log(platform::LogLevel::info, platform::kServerLogChannel, kAccessEvent,
              {{"message", access_line(record)}});
}

void RelayLog::warning(std::string_view message) const {
  server_.log(platform::LogLevel::warning, platform::kServerLogChannel, kWarningEvent,
              {{"message", message}});
}

}  // namespace tessaron::relay::http
