#pragma once

// A blocking Redis client over hiredis for the relay's short-lived state.
// hiredis contexts are not thread-safe, so the client keeps a small
// mutex-guarded pool of them: each command leases one, and a context whose
// connection broke or timed out is dropped rather than reused. Arguments and
// replies are byte strings (NUL, CR/LF and any byte round-trip).
//
// No error text of this client carries the URL, the user or the password.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tessaron::platform {

class RedisError : public std::runtime_error {
 public:
  enum class Kind {
    kInvalidUrl,       // the URL is not one this client takes
    kConnection,       // no connection, or it broke during a command
    kTimeout,          // the connect or command time-out passed
    kAuthentication,   // the server refused the credentials (or wants some)
    kReply,            // the server answered with an error reply; the client stays usable
    kUnexpectedReply,  // a reply of a type the call cannot read
  };
  RedisError(Kind kind, std::string message, std::string server_code = {})
      : std::runtime_error(std::move(message)), kind_(kind), server_code_(std::move(server_code)) {}
  Kind kind() const { return kind_; }
  // The first word of an error reply ("WRONGTYPE", "NOSCRIPT", "ERR"), else empty.
  const std::string& server_code() const { return server_code_; }

 private:
  Kind kind_;
  std::string server_code_;
};

// This build cannot speak to the server the URL names at all (TLS, rediss://),
// as opposed to a server that could not be reached.
class RedisUnavailable : public std::runtime_error {
 public:
  RedisUnavailable() : std::runtime_error("client unavailable") {}
};

// The parts of a Redis URL. Holds the password: never print it. The password
// is wiped when the value goes away.
struct RedisUrl {
  enum class Transport { kTcp, kUnix };
  Transport transport = Transport::kTcp;
  std::string host;           // TCP; an IPv6 address without its brackets
  std::uint16_t port = 6379;  // TCP
  std::string socket_path;    // Unix
  std::optional<std::string> user;
  std::optional<std::string> password;
  int db = 0;

  RedisUrl() = default;
  RedisUrl(const RedisUrl&) = default;
  RedisUrl(RedisUrl&&) = default;
  RedisUrl& operator=(const RedisUrl&) = default;
  RedisUrl& operator=(RedisUrl&&) = default;
  ~RedisUrl();
};

// Takes
//   redis://[user[:password]@]host[:port][/db]   (host may be [IPv6])
//   unix:///path/to/socket[?db=N&password=...]
// with percent-escapes in the user, password, path and query values.
// rediss:// raises RedisUnavailable; anything else not of these forms raises
// RedisError (kInvalidUrl) with a text that quotes nothing of the URL.
RedisUrl parse_redis_url(std::string_view url);

struct RedisOptions {
  std::chrono::milliseconds connect_timeout{2000};
  std::chrono::milliseconds command_timeout{2000};
  // Contexts kept open between commands; more are opened under load and
  // closed when they come back to a full pool.
  std::size_t max_idle_connections = 8;
};

// One reply. Error replies never become a value: they raise RedisError
// (kReply), also when nested in an array.
struct RedisReply {
  enum class Type { kNil, kInteger, kString, kStatus, kArray };
  Type type = Type::kNil;
  long long integer = 0;             // kInteger
  std::string bytes;                 // kString (binary-safe) and kStatus
  std::vector<RedisReply> elements;  // kArray

  bool is_nil() const { return type == Type::kNil; }
  // Checked readers: another type raises RedisError (kUnexpectedReply).
  long long as_integer() const;
  const std::string& as_bytes() const;  // a string or a status
};

// Lua run on the server by its SHA-1, so the text travels to each server once.
class RedisScript {
 public:
  explicit RedisScript(std::string source);
  const std::string& source() const { return source_; }
  const std::string& sha1() const { return sha1_; }  // 40 lower-case hex digits

 private:
  std::string source_;
  std::string sha1_;
};

// Every member may be called from any thread at the same time.
class RedisClient {
 public:
  // Parses the URL and opens the first connection: AUTH (with the user when
  // given) when there is a password, SELECT when the database is not 0, then
  // PING. Any failure raises (RedisError, RedisUnavailable).
  static std::unique_ptr<RedisClient> connect(std::string_view url,
                                              const RedisOptions& options = {});

  ~RedisClient();
  RedisClient(const RedisClient&) = delete;
  RedisClient& operator=(const RedisClient&) = delete;

  // One command, its arguments as byte strings. A broken connection or a
  // time-out raises; the next command opens a new connection. The command is
  // never sent twice, since it may have run before the connection broke.
  RedisReply command(std::span<const std::string> args);
  RedisReply command(std::initializer_list<std::string_view> args);

  void ping();
  std::optional<std::string> get(std::string_view key);
  void set(std::string_view key, std::string_view value,
           std::optional<std::chrono::seconds> expiry = std::nullopt);
  // SET NX EX: true when the key was absent and is now set.
  bool set_if_absent(std::string_view key, std::string_view value, std::chrono::seconds expiry);
  // True when the key existed.
  bool del(std::string_view key);
  // True when the key exists and now expires after `expiry`.
  bool expire(std::string_view key, std::chrono::seconds expiry);
  // EVALSHA; a server that does not know the script (new or restarted, or
  // after SCRIPT FLUSH) gets it by SCRIPT LOAD and the call is made again.
  RedisReply eval(const RedisScript& script, const std::vector<std::string>& keys,
                  const std::vector<std::string>& args);

 private:
  struct Impl;
  explicit RedisClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tessaron::platform
