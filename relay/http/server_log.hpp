#pragma once

// The relay's two logs, both channels of the platform logger: access records
// as JSON lines on standard output, and the server log on standard error,
// which takes the HTTP layer's own reports, the start-up warnings and one
// formatted line per request.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/log.hpp"

namespace tessaron::relay::http {

// What one answered (or failed) request leaves in the logs. No raw client
// address, query, header or body, and for a matched route its template
// rather than the path with its identifiers.
struct AccessRecord {
  std::string method;
  std::string path;
  int status_code = 0;
  std::int64_t duration_ms = 0;
  std::string source_hash;
};

// "http_request method=%s path=%s status_code=%s duration_ms=%s source_hash=%s"
std::string access_line(const AccessRecord& record);

// RELAY_LOG_LEVEL read leniently: "debug", "info", "warning" (or "warn"),
// "error" (or "critical"), in any letter case; anything else is info.
platform::LogLevel relay_log_level(std::string_view setting);

struct RelayLogSinks {
  // Null: standard output for access records, standard error for the rest.
  std::shared_ptr<platform::LogSink> access;
  std::shared_ptr<platform::LogSink> server;
};

// Cheap to copy; copies share the sinks.
class RelayLog {
 public:
  RelayLog();  // standard output and error, info and above, the system clock
  RelayLog(RelayLogSinks sinks, platform::LogLevel min_level,
           platform::UnixMillisClock clock = &platform::system_unix_millis);

  // The record on the access channel and its line on the server log, both
  // at information level.
  void access(const AccessRecord& record) const;
  // A start-up warning on the server log.
  void warning(std::string_view message) const;
  // For the router's own reports.
  const platform::Logger& server_logger() const { return server_; }

 private:
  platform::Logger access_;
  platform::Logger server_;
};

}  // namespace tessaron::relay::http
