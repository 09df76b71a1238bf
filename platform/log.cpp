#include "platform/log.hpp"

#include <cxxabi.h>
#include <unistd.h>

#include <algorithm>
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

// Text as the writer takes it: unchanged when it is UTF-8.
void write_text(protocol::CompactJsonWriter& out, std::string_view text) {
  if (protocol::is_valid_utf8(text)) {
    out.string(text);
  } else {
    out.string(protocol::decode_utf8_lossy(text));
  }
}

void write_field_value(protocol::CompactJsonWriter& out, const LogField::Value& value) {
  std::visit(
      [&out](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::string>) {
          write_text(out, v);
        } else if constexpr (std::is_same_v<V, double>) {
          if (std::isfinite(v)) {
            out.number(v);
          } else {
            out.null();
          }
        } else if constexpr (std::is_same_v<V, bool>) {
          out.boolean(v);
        } else if constexpr (std::is_same_v<V, std::int64_t>) {
          out.integer(v);
        } else {
          out.value(ordered_json(v));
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
  const int year = tm.tm_year + 1900;
  if (year < 0 || year > 9999) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", year, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(millis));
    return buf;
  }
  // Digits by hand: every log line carries one, and a formatted print costs
  // more than the rest of the line.
  std::string out = "0000-00-00T00:00:00.000Z";
  auto put = [&out](std::size_t at, int value, int width) {
    for (int i = width - 1; i >= 0; --i, value /= 10) {
      out[at + static_cast<std::size_t>(i)] = static_cast<char>('0' + value % 10);
    }
  };
  put(0, year, 4);
  put(5, tm.tm_mon + 1, 2);
  put(8, tm.tm_mday, 2);
  put(11, tm.tm_hour, 2);
  put(14, tm.tm_min, 2);
  put(17, tm.tm_sec, 2);
  put(20, static_cast<int>(millis), 3);
  return out;
}

// Written piece by piece: a line per request is written on every answer's
// path, and a JSON tree built only to be written cost more than the rest of
// the access log together.
std::string format_log_line(const LogRecord& record) {
  protocol::CompactJsonWriter out;
  std::vector<std::string> keys = {"ts", "level", "channel", "event"};
  out.punctuation('{');
  auto member = [&out](std::string_view key) {
    out.string(key);
    out.punctuation(':');
  };
  member("ts");
  out.string(format_log_time(record.unix_ms));
  out.punctuation(',');
  member("level");
  out.string(log_level_name(record.level));
  out.punctuation(',');
  member("channel");
  write_text(out, record.channel);
  out.punctuation(',');
  member("event");
  write_text(out, record.event);
  for (const auto& field : record.fields) {
    // A key met before keeps its value; this one is renamed, not lost.
    std::string key = utf8_or_replaced(field.key);
    while (std::find(keys.begin(), keys.end(), key) != keys.end()) key += '_';
    out.punctuation(',');
    member(key);
    write_field_value(out, field.value);
    keys.push_back(std::move(key));
  }
  out.punctuation('}');
  return std::move(out).take();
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
