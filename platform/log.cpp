#include "platform/log.hpp"

#include <cxxabi.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <nlohmann/json.hpp>
#include <typeinfo>

#include "protocol/json_text.hpp"
#include "protocol/utf8.hpp"

namespace tessaron::platform {
namespace {

using nlohmann::ordered_json;

std::string demangled_kind(const std::type_info& type) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

// The writer refuses text that is not UTF-8; a log line must still be
// written, so the bad bytes are replaced rather than the line lost.
std::string utf8_or_replaced(std::string_view text) {
  if (protocol::is_valid_utf8(text)) return std::string(text);
  return protocol::decode_utf8_lossy(text);
}

ordered_json field_value(const LogField::Value& value) {
  return std::visit(
      [](const auto& v) -> ordered_json {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::string>) {
          return utf8_or_replaced(v);
        } else if constexpr (std::is_same_v<V, double>) {
          return std::isfinite(v) ? ordered_json(v) : ordered_json(nullptr);
        } else {
          return v;
        }
      },
      value);
}

}  // namespace

std::string exception_kind(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return demangled_kind(typeid(e));
  } catch (...) {
    return "unknown";
  }
}

std::string_view log_level_name(LogLevel level) {
  switch (level) {
    case LogLevel::debug:
      return "debug";
    case LogLevel::info:
      return "info";
    case LogLevel::warning:
      return "warning";
    case LogLevel::error:
      return "error";
  }
  return "unknown";
}

std::string format_log_time(std::int64_t unix_ms) {
  // Floor division, so a time before the epoch still has 0..999 milliseconds.
  std::int64_t seconds = unix_ms / 1000;
  std::int64_t millis = unix_ms % 1000;
  if (millis < 0) {
    millis += 1000;
    --seconds;
  }
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  if (::gmtime_r(&t, &tm) == nullptr) return "invalid-time";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(millis));
  return buf;
}

std::string format_log_line(const LogRecord& record) {
  ordered_json line = ordered_json::object();
  line["ts"] = format_log_time(record.unix_ms);
  line["level"] = std::string(log_level_name(record.level));
  line["channel"] = utf8_or_replaced(record.channel);
  line["event"] = utf8_or_replaced(record.event);
  for (const auto& field : record.fields) {
    std::string key = utf8_or_replaced(field.key);
    while (line.contains(key)) key += '_';
    line[key] = field_value(field.value);
  }
  return protocol::compact_json_text(line);
}

namespace {

constexpr std::size_t kMaxPendingLogBytes = 1024 * 1024;

void write_all(int fd, std::string_view rest) {
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

void FdLogSink::write(const LogRecord& record) {
  std::string line = format_log_line(record);
  line += '\n';
  std::unique_lock lock(mu_);
  taken_.wait(lock, [&] { return !writing_ || pending_.size() < kMaxPendingLogBytes; });
  pending_ += line;
  if (writing_) return;  // the writer under way takes it with its next batch
  writing_ = true;
  std::string batch;
  while (!pending_.empty()) {
    batch.clear();
    batch.swap(pending_);
    taken_.notify_all();
    lock.unlock();
    write_all(fd_, batch);
    lock.lock();
  }
  writing_ = false;
  taken_.notify_all();
}

std::shared_ptr<LogSink> stderr_log_sink() {
  static const std::shared_ptr<LogSink> sink = std::make_shared<FdLogSink>(STDERR_FILENO);
  return sink;
}

void MemoryLogSink::write(const LogRecord& record) {
  std::lock_guard lock(mu_);
  records_.push_back(record);
}

std::vector<LogRecord> MemoryLogSink::records() const {
  std::lock_guard lock(mu_);
  return records_;
}

std::int64_t system_unix_millis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

struct Logger::State {
  std::shared_ptr<LogSink> sink;
  UnixMillisClock clock;
  LogLevel min_level;
};

Logger::Logger() : Logger(stderr_log_sink()) {}

Logger::Logger(std::shared_ptr<LogSink> sink, UnixMillisClock clock, LogLevel min_level)
    : state_(std::make_shared<const State>(
          State{sink ? std::move(sink) : stderr_log_sink(),
                clock ? std::move(clock) : UnixMillisClock(&system_unix_millis), min_level})) {}

bool Logger::enabled(LogLevel level) const { return level >= state_->min_level; }

void Logger::log(LogLevel level, std::string_view channel, std::string_view event,
                 LogFields fields) const noexcept {
  if (!enabled(level)) return;
  try {
    LogRecord record{state_->clock(), level, std::string(channel), std::string(event),
                     std::move(fields)};
    state_->sink->write(record);
  } catch (...) {
    // Logging is never the reason a request or a stop fails.
  }
}

LogChannel Logger::channel(std::string name) const { return LogChannel(*this, std::move(name)); }

}  // namespace tessaron::platform
