#pragma once

// Structured logging for the programs' own records. A record is one event
// name plus the fields its caller lists: nothing is taken from a request, a
// header or a body unless the caller names it as a field, so what reaches a
// log is always visible at the call site. Secret types have no conversion to
// a field at all.
//
// Each record becomes one line, a compact JSON object written by the
// project's one JSON writer, in this order:
//   {"ts":"2024-05-01T12:00:00.123Z","level":"info","channel":"server",
//    "event":"http_unhandled_error",<the caller's fields in their order>}
// A field whose key repeats one written before it gets "_" appended until it
// is unique, so no field can overwrite the level or another field.
//
// Composition: a program builds one Logger (its sink, its clock) and hands
// it to what logs: Router::set_logger() for the HTTP layer. A Logger built
// without arguments writes to standard error.

#include <concepts>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tessaron::platform {

enum class LogLevel : std::uint8_t { debug, info, warning, error };

// The demangled type name of an exception ("unknown" for a non-standard
// one): what reports name a failure by, never its message.
std::string exception_kind(std::exception_ptr error);
std::string_view log_level_name(LogLevel level);

// The channels the programs share: one for what the server itself reports
// (failures, stops) and one line per answered request.
inline constexpr std::string_view kServerLogChannel = "server";
inline constexpr std::string_view kAccessLogChannel = "access";

struct LogField {
  using Value = std::variant<std::string, std::int64_t, std::uint64_t, double, bool>;

  LogField(std::string key, std::string_view text)
      : key(std::move(key)), value(std::string(text)) {}
  LogField(std::string key, const char* text) : key(std::move(key)), value(std::string(text)) {}
  LogField(std::string key, std::string text) : key(std::move(key)), value(std::move(text)) {}
  LogField(std::string key, bool flag) : key(std::move(key)), value(flag) {}
  LogField(std::string key, double number) : key(std::move(key)), value(number) {}
  template <std::signed_integral I>
  LogField(std::string key, I number)
      : key(std::move(key)), value(static_cast<std::int64_t>(number)) {}
  template <std::unsigned_integral U>
  requires(!std::same_as<U, bool>) LogField(std::string key, U number)
      : key(std::move(key)), value(static_cast<std::uint64_t>(number)) {}

  std::string key;
  Value value;
};

using LogFields = std::vector<LogField>;

struct LogRecord {
  std::int64_t unix_ms = 0;
  LogLevel level = LogLevel::info;
  std::string channel;
  std::string event;
  LogFields fields;
};

// The record's line, without a line end. Never throws for odd input: bytes
// that are not UTF-8 become U+FFFD and a non-finite number becomes null.
std::string format_log_line(const LogRecord& record);
// "2024-05-01T12:00:00.123Z"
std::string format_log_time(std::int64_t unix_ms);

// Where records go. write() is called from any thread at once.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void write(const LogRecord& record) = 0;
};

// Writes each record as its line plus "\n"; lines from many threads never
// interleave. One caller at a time writes: lines that others log meanwhile
// gather in a buffer, and that caller writes them too, in one write(2) per
// batch, before it returns. A busy server thus pays one system call for
// many lines, and only one thread waits on a slow destination; past a
// megabyte waiting, callers wait for the writer. The descriptor is not
// owned.
class FdLogSink final : public LogSink {
 public:
  explicit FdLogSink(int fd) : fd_(fd) {}
  void write(const LogRecord& record) override;

 private:
  int fd_;
  std::mutex mu_;
  std::condition_variable taken_;
  std::string pending_;   // guarded by mu_
  bool writing_ = false;  // guarded by mu_
};

// The one sink for standard error, shared by every logger of the process so
// that their lines do not interleave either.
std::shared_ptr<LogSink> stderr_log_sink();

// Keeps every record, for tests and for a program that shows recent ones.
class MemoryLogSink final : public LogSink {
 public:
  void write(const LogRecord& record) override;
  std::vector<LogRecord> records() const;

 private:
  mutable std::mutex mu_;
  std::vector<LogRecord> records_;
};

// Milliseconds since the Unix epoch.
using UnixMillisClock = std::function<std::int64_t()>;
std::int64_t system_unix_millis();

class LogChannel;

// Cheap to copy: copies share the sink. Logging never throws; a sink that
// fails loses that record only.
class Logger {
 public:
  Logger();  // standard error, the system clock, info and above
  explicit Logger(std::shared_ptr<LogSink> sink, UnixMillisClock clock = &system_unix_millis,
                  LogLevel min_level = LogLevel::info);

  bool enabled(LogLevel level) const;
  void log(LogLevel level, std::string_view channel, std::string_view event,
           LogFields fields = {}) const noexcept;
  LogChannel channel(std::string name) const;

 private:
  struct State;
  std::shared_ptr<const State> state_;
};

// A logger bound to one channel name.
class LogChannel {
 public:
  LogChannel(Logger logger, std::string name)
      : logger_(std::move(logger)), name_(std::move(name)) {}

  const std::string& name() const { return name_; }
  bool enabled(LogLevel level) const { return logger_.enabled(level); }
  void log(LogLevel level, std::string_view event, LogFields fields = {}) const noexcept {
    logger_.log(level, name_, event, std::move(fields));
  }
  void debug(std::string_view event, LogFields fields = {}) const noexcept {
    log(LogLevel::debug, event, std::move(fields));
  }
  void info(std::string_view event, LogFields fields = {}) const noexcept {
    log(LogLevel::info, event, std::move(fields));
  }
  void warning(std::string_view event, LogFields fields = {}) const noexcept {
    log(LogLevel::warning, event, std::move(fields));
  }
  void error(std::string_view event, LogFields fields = {}) const noexcept {
    log(LogLevel::error, event, std::move(fields));
  }

 private:
  Logger logger_;
  std::string name_;
};

}  // namespace tessaron::platform
