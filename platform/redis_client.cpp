/*
 * Parses a Redis URL strictly, opens hiredis connections from it and runs blocking commands over a
 * small pool of them. RedisClient::connect parses the URL, opens one connection and proves it with
 * PING before a client exists. After that a command leases a context, sends its arguments, gives
 * the context back and only then turns the raw reply into a RedisReply. Error replies become
 * exceptions in that last step, so they cost no connection, while a failed send destroys the
 * context instead of pooling it. The mutex covers the idle list alone; the URL and options are set
 * before the client is handed out.
 */
#include "platform/redis_client.hpp"

#include <hiredis/hiredis.h>
#include <openssl/evp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/time.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>

#include "platform/http.hpp"
#include "protocol/ascii_text.hpp"

namespace tessaron::platform {
namespace {

using Kind = RedisError::Kind;

// These texts are fixed so that a refused URL is never quoted back, whatever part of it was wrong.
constexpr std::string_view kUrlScheme = "Redis URL must start with redis:// or unix://";
constexpr std::string_view kUrlCharacter = "Redis URL holds a space or control character";
constexpr std::string_view kUrlFragment = "Redis URL has a fragment";
constexpr std::string_view kUrlEscape = "Redis URL has an invalid percent-escape";
constexpr std::string_view kUrlHost = "Redis URL has no valid host";
constexpr std::string_view kUrlPort = "Redis URL has an invalid port";
constexpr std::string_view kUrlDatabase = "Redis URL has an invalid database number";
constexpr std::string_view kUrlQuery = "Redis URL has an unsupported query";
constexpr std::string_view kUrlSocketPath = "Redis URL has no valid socket path";

[[noreturn]] void invalid_url(std::string_view why) {
  throw RedisError(Kind::kInvalidUrl, std::string(why));
}

bool hex_digit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Strict where the HTTP layer is lenient: a stray "%" is refused, not kept.
std::string decode_component(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    // An escape needs two characters after the percent sign: in "%4" i + 2 equals the size and is
    // refused, while "%41" passes. Checking the whole text first means percent_decode sees only
    // well-formed escapes.
    if (s[i] == '%' && (i + 2 >= s.size() || !hex_digit(s[i + 1]) || !hex_digit(s[i + 2]))) {
      invalid_url(kUrlEscape);
    }
  }
  return percent_decode(s);
}

// Whole decimal digits only: no sign, no blanks, no empty text.
std::optional<long long> decimal(std::string_view s, long long max) {
  // Eighteen digits always fit a long long, so no accepted length can overflow. Leading zeros are
  // fine: "007" reads as 7.
  if (s.empty() || s.size() > 18) return std::nullopt;
  long long value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // from_chars stops at the first non-digit, so comparing the end pointer refuses "63x". It does
  // take a minus sign, and as only the upper bound is tested below, "-5" has to be refused here.
  if (ec != std::errc() || end != s.data() + s.size() || s.front() == '-' || s.front() == '+') {
    return std::nullopt;
  }
  if (value > max) return std::nullopt;
  return value;
}

int database_number(std::string_view s) {
  // The limit is the largest 32-bit int, which keeps the narrowing cast below from changing the
  // value.
  auto n = decimal(s, 0x7fffffff);
  if (!n) invalid_url(kUrlDatabase);
  return static_cast<int>(*n);
}

bool host_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-' || c == '_';
}

// Fills the host and, when one is written, the port; without a port the default in RedisUrl stays.
// "[::1]:6380" gives host "::1" and port 6380.
void parse_host_port(std::string_view host_port, RedisUrl& out) {
  std::string_view port_text;
  bool has_port = false;
  if (!host_port.empty() && host_port.front() == '[') {
    auto close = host_port.find(']');
    // A close index of 1 is the empty address "[]".
    if (close == std::string_view::npos || close == 1) invalid_url(kUrlHost);
    auto address = host_port.substr(1, close - 1);
    for (char c : address) {
      if (!hex_digit(c) && c != ':' && c != '.') invalid_url(kUrlHost);
    }
    out.host = std::string(address);
    auto rest = host_port.substr(close + 1);
    if (!rest.empty()) {
      // After the bracket only a port may follow, so "[::1]x" is refused as a bad host.
      if (rest.front() != ':') invalid_url(kUrlHost);
      has_port = true;
      port_text = rest.substr(1);
    }
  } else {
    // The first colon splits name from port, so an IPv6 address without brackets does not get
    // through: "::1" has an empty name.
    auto colon = host_port.find(':');
    auto name = host_port.substr(0, colon);
    if (name.empty()) invalid_url(kUrlHost);
    for (char c : name) {
      if (!host_character(c)) invalid_url(kUrlHost);
    }
    out.host = std::string(name);
    if (colon != std::string_view::npos) {
      // Kept apart from the text so that "host:" with nothing after the colon is refused as a bad
      // port rather than given the default.
      has_port = true;
      port_text = host_port.substr(colon + 1);
    }
  }
  if (has_port) {
    auto port = decimal(port_text, 65535);
    if (!port || *port == 0) invalid_url(kUrlPort);
    out.port = static_cast<std::uint16_t>(*port);
  }
}

void parse_tcp(std::string_view rest, RedisUrl& out) {
  out.transport = RedisUrl::Transport::kTcp;
  // Looks at everything after the scheme, user part included, so a question mark in a password has
  // to be written as %3F.
  if (rest.find('?') != std::string_view::npos) invalid_url(kUrlQuery);
  // The first slash ends the authority before the user part is looked for; a slash in a password
  // therefore has to be written as %2F.
  auto slash = rest.find('/');
  auto authority = rest.substr(0, slash);
  auto path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  // The last "@" ends the user part, so a password may hold an unescaped "@".
  auto at = authority.rfind('@');
  if (at != std::string_view::npos) {
    auto user_info = authority.substr(0, at);
    // Split before decoding, at the first colon: "app:a:b" is user "app" with password "a:b", and
    // a colon inside the user name must be escaped.
    auto colon = user_info.find(':');
    auto user = decode_component(user_info.substr(0, colon));
    // An empty user or password stays unset. ":pw@host" therefore authenticates with the password
    // alone, and open() sends no AUTH at all when there is no password.
    if (!user.empty()) out.user = std::move(user);
    if (colon != std::string_view::npos) {
      auto password = decode_component(user_info.substr(colon + 1));
      if (!password.empty()) out.password = std::move(password);
    }
    authority.remove_prefix(at + 1);
  }
  parse_host_port(authority, out);
  // Both "host" and "host/" leave the path empty and keep database 0.
  if (!path.empty()) out.db = database_number(path);
}

void parse_unix(std::string_view rest, RedisUrl& out) {
  out.transport = RedisUrl::Transport::kUnix;
  auto question = rest.find('?');
  auto path_text = rest.substr(0, question);
  if (path_text.size() < 2 || path_text.front() != '/') invalid_url(kUrlSocketPath);
  out.socket_path = decode_component(path_text);
  // An escaped NUL would end the path early once open() passes it on as a C string, and another
  // socket would be named.
  if (out.socket_path.find('\0') != std::string::npos) invalid_url(kUrlSocketPath);
  if (question == std::string_view::npos) return;
  auto query = rest.substr(question + 1);
  bool seen_db = false;
  bool seen_password = false;
  while (true) {
    auto amp = query.find('&');
    auto pair = query.substr(0, amp);
    auto eq = pair.find('=');
    // Also refuses an empty query and a trailing "&", since both yield a pair without "=".
    if (eq == std::string_view::npos) invalid_url(kUrlQuery);
    auto name = pair.substr(0, eq);
    auto value = pair.substr(eq + 1);
    // Names are compared as written, without decoding. A repeated name fails its seen flag and
    // falls through to the refusal, so no value silently overrides another.
    if (name == "db" && !seen_db) {
      seen_db = true;
      out.db = database_number(decode_component(value));
    } else if (name == "password" && !seen_password) {
      seen_password = true;
      auto password = decode_component(value);
      if (!password.empty()) out.password = std::move(password);
    } else {
      invalid_url(kUrlQuery);
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
}

// ---- hiredis ----

struct ContextFree {
  void operator()(redisContext* c) const { redisFree(c); }
};
using Context = std::unique_ptr<redisContext, ContextFree>;

struct ReplyFree {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};
using Reply = std::unique_ptr<redisReply, ReplyFree>;

timeval to_timeval(std::chrono::milliseconds ms) {
  // A zero time-out on a socket means waiting without limit, so zero and negative durations are
  // raised to 1 ms. 1500 ms becomes 1 s and 500000 us.
  auto count = std::max<long long>(ms.count(), 1);
  return timeval{static_cast<time_t>(count / 1000),
                 static_cast<suseconds_t>((count % 1000) * 1000)};
}

// hiredis writes with write(2): a server that went away must not end the
// process by SIGPIPE. The signal is blocked on this thread around a command
// and one it raised is taken back before the old mask returns.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    // Read before blocking: a SIGPIPE that was already waiting belongs to someone else and the
    // destructor must leave it there.
    was_pending_ = pending();
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~SigpipeBlock() {
    if (!was_pending_ && pending()) {
      timespec zero{0, 0};
      // The zero time-out takes the pending signal without waiting. This has to come before the
      // old mask returns, or the signal would be delivered at that moment.
      sigtimedwait(&pipe_, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  static bool pending() {
    sigset_t set;
    sigemptyset(&set);
    sigpending(&set);
    return sigismember(&set, SIGPIPE) == 1;
  }
  sigset_t pipe_;
  sigset_t old_;
  bool was_pending_ = false;
};

// Gives the first word of an error reply: "NOSCRIPT No matching script" yields "NOSCRIPT". Without
// a space the whole text is the code.
std::string server_code(std::string_view error_text) {
  return std::string(error_text.substr(0, error_text.find(' ')));
}

// Error replies can quote a command's arguments back (an unknown command
// does): only printable ASCII is kept, and only the start.
std::string printable_start(std::string_view text) {
  constexpr std::size_t kMax = 160;
  std::string out;
  for (char c : text.substr(0, kMax)) out.push_back(c >= 0x20 && c < 0x7f ? c : '?');
  if (text.size() > kMax) out += "...";
  return out;
}

RedisError error_reply(const redisReply& reply) {
  std::string_view text(reply.str, reply.len);
  return RedisError(Kind::kReply, "Redis error reply: " + printable_start(text), server_code(text));
}

// Copies a hiredis reply into a value that owns its bytes, so the raw reply can be freed
// afterwards. Arrays are converted recursively, and an error anywhere inside one throws away the
// whole result.
RedisReply convert(const redisReply& r) {
  RedisReply out;
  switch (r.type) {
    case REDIS_REPLY_NIL:
      return out;
    case REDIS_REPLY_INTEGER:
      out.type = RedisReply::Type::kInteger;
      out.integer = r.integer;
      return out;
    case REDIS_REPLY_STRING:
    case REDIS_REPLY_STATUS:
      out.type =
          r.type == REDIS_REPLY_STRING ? RedisReply::Type::kString : RedisReply::Type::kStatus;
      // Assigned by length, not as a C string, so NUL bytes in a value survive.
      out.bytes.assign(r.str, r.len);
      return out;
    case REDIS_REPLY_ARRAY:
      out.type = RedisReply::Type::kArray;
      out.elements.reserve(r.elements);
      for (std::size_t i = 0; i < r.elements; ++i) out.elements.push_back(convert(*r.element[i]));
      return out;
    case REDIS_REPLY_ERROR:
      throw error_reply(r);
    default:
      throw RedisError(Kind::kUnexpectedReply, "Redis reply of an unknown type");
  }
}

bool is_error(const redisReply& r, std::string_view code) {
  return r.type == REDIS_REPLY_ERROR && server_code(std::string_view(r.str, r.len)) == code;
}

}  // namespace

// A moved-from optional still holds its string, so the source of a move is wiped here too.
// Resizing to the capacity does not reallocate, and explicit_bzero is used because a plain memset
// just before destruction may be optimized away.
RedisUrl::~RedisUrl() {
  if (!password) return;
  // Over the whole capacity: a short password that was moved away left its
  // bytes behind in the in-place buffer.
  password->resize(password->capacity());
  explicit_bzero(password->data(), password->size());
}

RedisUrl parse_redis_url(std::string_view url) {
  // Read as unsigned so that bytes from 0x80 up are not taken for negative control characters.
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f) invalid_url(kUrlCharacter);
  }
  if (url.find('#') != std::string_view::npos) invalid_url(kUrlFragment);
  auto sep = url.find("://");
  if (sep == std::string_view::npos) invalid_url(kUrlScheme);
  auto scheme = protocol::ascii_lower(url.substr(0, sep));
  auto rest = url.substr(sep + 3);
  RedisUrl out;
  // Thrown before the rest is parsed, so a rediss URL gives this answer even when its host or port
  // is malformed.
  if (scheme == "rediss") throw RedisUnavailable();
  if (scheme == "redis") {
    parse_tcp(rest, out);
  } else if (scheme == "unix") {
    parse_unix(rest, out);
  } else {
    invalid_url(kUrlScheme);
  }
  return out;
}

long long RedisReply::as_integer() const {
  if (type != Type::kInteger)
    throw RedisError(Kind::kUnexpectedReply, "Redis reply is not an integer");
  return integer;
}

// The reference points into this reply and is good only as long as the reply lives.
const std::string& RedisReply::as_bytes() const {
  if (type != Type::kString && type != Type::kStatus) {
    throw RedisError(Kind::kUnexpectedReply, "Redis reply is not a string");
  }
  return bytes;
}

// Computes the digest that EVALSHA names the script by. SHA-1 gives 20 bytes, each written high
// half first, so 0xa9 becomes "a9". It covers the exact source bytes: a changed blank makes
// another script.
RedisScript::RedisScript(std::string source) : source_(std::move(source)) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(source_.data(), source_.size(), digest, &size, EVP_sha1(), nullptr) != 1) {
    throw std::runtime_error("SHA-1 of a Redis script failed");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned int i = 0; i < size; ++i) {
    sha1_.push_back(kHex[digest[i] >> 4]);
    sha1_.push_back(kHex[digest[i] & 0xf]);
  }
}

// The state behind RedisClient. url and options are read without the lock, so they must not change
// once connect() has returned the client. A leased context belongs to one caller and is in no
// shared list meanwhile.
struct RedisClient::Impl {
  RedisUrl url;
  RedisOptions options;
  std::mutex mutex;
  // Used as a stack: the context given back last is leased first.
  std::vector<Context> idle;

  // hiredis builds its texts from strerror and the resolver, which should
  // never name the host, but a text that holds any part of the URL is
  // dropped all the same.
  std::string detail(const redisContext& c) const {
    std::string_view text(c.errstr);
    for (const std::string* part : {&url.host, &url.socket_path}) {
      // Empty parts are skipped because an empty string is found in any text and would drop every
      // detail. The user and password need no such test, as the parser leaves empty ones unset.
      if (!part->empty() && text.find(*part) != std::string_view::npos) return {};
    }
    for (const auto* part : {&url.user, &url.password}) {
      if (*part && text.find(**part) != std::string_view::npos) return {};
    }
    return text.empty() ? std::string() : ": " + std::string(text);
  }

  // Tells a time-out from a broken connection. The caller passes the errno it saved right after
  // the hiredis call; the context's own text is compared as well, for when errno no longer shows
  // the cause.
  RedisError io_error(const redisContext& c, int saved_errno, std::string_view what) const {
    const bool timed_out =
        c.err == REDIS_ERR_IO &&
        (saved_errno == EAGAIN || saved_errno == EWOULDBLOCK || saved_errno == ETIMEDOUT ||
         std::string_view(c.errstr) == std::strerror(EAGAIN) ||
         std::string_view(c.errstr) == std::strerror(ETIMEDOUT));
    if (timed_out) return RedisError(Kind::kTimeout, "Redis " + std::string(what) + " timed out");
    return RedisError(Kind::kConnection, "Redis " + std::string(what) + " failed" + detail(c));
  }

  // One command on one context; an error reply is returned as a reply. When
  // the context can no longer be used (hiredis set `err`) this throws, and
  // the caller's lease frees the context on the way out: a broken context
  // never reaches the pool again.
  Reply send(redisContext& c, std::span<const std::string_view> args,
             std::string_view what = "command") const {
    // The lengths travel beside the pointers, so an argument may hold NUL bytes and needs no
    // terminator. The viewed bytes must stay alive until the call returns.
    std::vector<const char*> argv;
    std::vector<std::size_t> lengths;
    argv.reserve(args.size());
    lengths.reserve(args.size());
    for (auto a : args) {
      argv.push_back(a.data());
      lengths.push_back(a.size());
    }
    void* raw = nullptr;
    int saved_errno = 0;
    {
      SigpipeBlock block;
      errno = 0;
      raw = redisCommandArgv(&c, static_cast<int>(argv.size()), argv.data(), lengths.data());
      // Saved inside the block, since the signal calls in the guard's destructor may change errno.
      saved_errno = errno;
    }
    // Owned before the check below, so a reply that arrives together with a context error is still
    // freed.
    Reply reply(static_cast<redisReply*>(raw));
    if (!reply || c.err != 0) throw io_error(c, saved_errno, what);
    return reply;
  }

  // Connects and brings the connection to the state that commands expect: time-out, then
  // credentials, then database. Any throw on the way destroys the context, so a half-prepared one
  // is never returned.
  Context open() const {
    const timeval connect_tv = to_timeval(options.connect_timeout);
    errno = 0;
    Context c(url.transport == RedisUrl::Transport::kUnix
                  ? redisConnectUnixWithTimeout(url.socket_path.c_str(), connect_tv)
                  : redisConnectWithTimeout(url.host.c_str(), url.port, connect_tv));
    const int saved_errno = errno;
    // A null context means the allocation failed; other connect failures come back as a context
    // with err set.
    if (!c) throw RedisError(Kind::kConnection, "Redis connect failed: out of memory");
    if (c->err != 0) throw io_error(*c, saved_errno, "connect");
    // Set before AUTH and SELECT so that they are bounded by the command time-out too.
    if (redisSetTimeout(c.get(), to_timeval(options.command_timeout)) != REDIS_OK) {
      throw RedisError(Kind::kConnection, "Redis connect failed: cannot set the command time-out");
    }
    if (url.password) {
      std::vector<std::string_view> auth{"AUTH"};
      if (url.user) auth.push_back(*url.user);
      auth.push_back(*url.password);
      auto reply = send(*c, auth, "authentication");
      if (reply->type == REDIS_REPLY_ERROR) {
        // Carries only the server's code, not its text.
        throw RedisError(Kind::kAuthentication, "Redis refused the credentials",
                         server_code(std::string_view(reply->str, reply->len)));
      }
    }
    // A new connection starts in database 0, so that one needs no SELECT.
    if (url.db != 0) {
      const auto db = std::to_string(url.db);
      const std::string_view select[] = {"SELECT", db};
      auto reply = send(*c, select, "database selection");
      if (reply->type == REDIS_REPLY_ERROR) {
        refused_setup(*reply, "Redis refused the database number");
      }
    }
    return c;
  }

  // A server that wants a password which the URL lacks shows it only at the first command, as
  // NOAUTH. That is reported as an authentication failure and other refusals as a connection
  // failure.
  [[noreturn]] static void refused_setup(const redisReply& reply, std::string message) {
    auto code = server_code(std::string_view(reply.str, reply.len));
    if (code == "NOAUTH" || code == "WRONGPASS") {
      throw RedisError(Kind::kAuthentication, "Redis requires credentials", code);
    }
    throw RedisError(Kind::kConnection, std::move(message), code);
  }

  // An idle connection must have nothing to read: a readable socket there is
  // a server that closed it (restarted, or dropped idle clients).
  static bool still_open(const redisContext& c) {
    pollfd p{c.fd, POLLIN, 0};
    // With a zero time-out poll returns at once. End of file, stray bytes and socket errors all
    // make the result non-zero. The server may still close right after this check, in which case
    // send() throws.
    return ::poll(&p, 1, 0) == 0;
  }

  // Takes idle contexts until one passes the check, and opens a new one when none is left. Each
  // pass removes one from the list, so the loop ends.
  Context lease() {
    while (true) {
      Context c;
      {
        std::lock_guard lock(mutex);
        if (idle.empty()) break;
        c = std::move(idle.back());
        idle.pop_back();
      }
      // The check runs, and a stale context is closed, after the lock is released; open() below
      // also runs unlocked, so a slow connect does not hold up other threads.
      if (still_open(*c)) return c;
    }
    return open();
  }

  void give_back(Context c) {
    std::lock_guard lock(mutex);
    // With a full pool the context stays in the parameter and is closed when that goes away. A
    // limit of 0 closes each connection after use.
    if (idle.size() < options.max_idle_connections) idle.push_back(std::move(c));
  }

  RedisReply run(std::span<const std::string_view> args) {
    auto c = lease();
    auto reply = send(*c, args);
    // Comes before convert(), which throws on an error reply: the connection is still good then
    // and must not be lost. The reply has its own memory and does not depend on the context.
    give_back(std::move(c));
    return convert(*reply);
  }
};

RedisClient::RedisClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RedisClient::~RedisClient() = default;

std::unique_ptr<RedisClient> RedisClient::connect(std::string_view url,
                                                  const RedisOptions& options) {
  auto impl = std::make_unique<Impl>();
  impl->url = parse_redis_url(url);
  impl->options = options;
  auto c = impl->open();
  const std::string_view ping[] = {"PING"};
  auto reply = impl->send(*c, ping, "PING");
  // With no password and database 0, this is the first command the server sees, so missing
  // credentials surface here.
  if (reply->type == REDIS_REPLY_ERROR) Impl::refused_setup(*reply, "Redis refused PING");
  if (reply->type != REDIS_REPLY_STATUS || std::string_view(reply->str, reply->len) != "PONG") {
    throw RedisError(Kind::kUnexpectedReply, "Redis answered PING without PONG");
  }
  impl->give_back(std::move(c));
  // The constructor is private, which rules out make_unique.
  return std::unique_ptr<RedisClient>(new RedisClient(std::move(impl)));
}

RedisReply RedisClient::command(std::span<const std::string> args) {
  std::vector<std::string_view> views(args.begin(), args.end());
  return impl_->run(views);
}

RedisReply RedisClient::command(std::initializer_list<std::string_view> args) {
  return impl_->run(std::span<const std::string_view>(args.begin(), args.size()));
}

void RedisClient::ping() {
  auto reply = command({"PING"});
  if (reply.type != RedisReply::Type::kStatus || reply.bytes != "PONG") {
    throw RedisError(Kind::kUnexpectedReply, "Redis answered PING without PONG");
  }
}

std::optional<std::string> RedisClient::get(std::string_view key) {
  auto reply = command({"GET", key});
  // Nil means no such key; a key holding an empty string returns an empty string instead.
  if (reply.is_nil()) return std::nullopt;
  if (reply.type != RedisReply::Type::kString) {
    throw RedisError(Kind::kUnexpectedReply, "Redis GET answered no string");
  }
  return std::move(reply.bytes);
}

void RedisClient::set(std::string_view key, std::string_view value,
                      std::optional<std::chrono::seconds> expiry) {
  // The temporary from to_string lives until the end of the full expression, so its view stays
  // valid through the call. Without EX, Redis also removes an expiry the key had before.
  auto reply = expiry ? command({"SET", key, value, "EX", std::to_string(expiry->count())})
                      : command({"SET", key, value});
  if (reply.type != RedisReply::Type::kStatus || reply.bytes != "OK") {
    throw RedisError(Kind::kUnexpectedReply, "Redis SET answered without OK");
  }
}

bool RedisClient::set_if_absent(std::string_view key, std::string_view value,
                                std::chrono::seconds expiry) {
  auto reply = command({"SET", key, value, "NX", "EX", std::to_string(expiry.count())});
  // Nil is the answer when the key exists; its value and expiry are left as they were. The server
  // tests and sets in one step, so of several callers racing for a key only one gets true.
  if (reply.is_nil()) return false;
  if (reply.type != RedisReply::Type::kStatus || reply.bytes != "OK") {
    throw RedisError(Kind::kUnexpectedReply, "Redis SET NX answered neither OK nor nil");
  }
  return true;
}

bool RedisClient::del(std::string_view key) { return command({"DEL", key}).as_integer() > 0; }

bool RedisClient::expire(std::string_view key, std::chrono::seconds expiry) {
  return command({"EXPIRE", key, std::to_string(expiry.count())}).as_integer() == 1;
}

RedisReply RedisClient::eval(const RedisScript& script, const std::vector<std::string>& keys,
                             const std::vector<std::string>& args) {
  // Named rather than a temporary because the call list holds a view of it and may be sent twice.
  // Two keys and one argument go out as EVALSHA, digest, "2", key, key, argument.
  const auto key_count = std::to_string(keys.size());
  std::vector<std::string_view> call{"EVALSHA", script.sha1(), key_count};
  call.insert(call.end(), keys.begin(), keys.end());
  call.insert(call.end(), args.begin(), args.end());
  auto c = impl_->lease();
  auto reply = impl_->send(*c, call);
  // NOSCRIPT means that nothing ran, so sending the call again cannot run the script twice. Load
  // and second call use the same connection and so reach the same server.
  if (is_error(*reply, "NOSCRIPT")) {
    const std::string_view load[] = {"SCRIPT", "LOAD", script.source()};
    auto loaded = impl_->send(*c, load);
    if (loaded->type == REDIS_REPLY_ERROR) {
      // A refused load leaves the connection usable, so it is pooled before the throw.
      impl_->give_back(std::move(c));
      throw error_reply(*loaded);
    }
    reply = impl_->send(*c, call);
  }
  impl_->give_back(std::move(c));
  // The call is repeated once only; an error in the second answer, NOSCRIPT included, is thrown
  // from here.
  return convert(*reply);
}

}  // namespace tessaron::platform
