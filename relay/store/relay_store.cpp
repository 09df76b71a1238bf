#include "relay/store/relay_store.hpp"

#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "platform/unique_fd.hpp"
#include "protocol/ascii_text.hpp"
#include "relay/store/portal.hpp"
#include "relay/store/redis_keys.hpp"
#include "relay/store/schema.hpp"
#include "relay/store/startup.hpp"
#include "relay/store/write_once.hpp"

namespace tessaron::relay::store {

namespace {

// The file holds password digests and phone numbers: a new one is private
// from its first byte. SQLite gives its journal files the same mode.
void create_private_database_file(const std::filesystem::path& path) {
  platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (fd || errno == EEXIST) return;
  throw InternalError("cannot create " + path.string() + ": " + std::strerror(errno));
}

bool is_identifier(std::string_view text) {
  if (text.empty()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    if (!letter && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

// Type names, constraints and quoted literal defaults: nothing that could
// end the statement or start another.
bool is_column_definition(std::string_view text) {
  int quotes = 0;
  for (char c : text) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '_' || c == ' ' || c == '-' || c == '.' || c == '{' || c == '}';
    if (c == '\'') {
      ++quotes;
    } else if (!plain) {
      return false;
    }
  }
  return quotes % 2 == 0;
}

}  // namespace

std::string normalize_redis_key_prefix(std::string_view prefix) {
  while (!prefix.empty() && prefix.front() == ':') prefix.remove_prefix(1);
  while (!prefix.empty() && prefix.back() == ':') prefix.remove_suffix(1);
  return prefix.empty() ? std::string(DEFAULT_REDIS_KEY_PREFIX) : std::string(prefix);
}

std::string redis_key(std::string_view prefix, std::initializer_list<std::string_view> parts) {
  std::string key(prefix);
  for (std::string_view part : parts) {
    key.push_back(':');
    for (char c : part) key.push_back(c == ':' ? '_' : c);
  }
  return key;
}

std::string normalize_email(std::string_view email) {
  return protocol::ascii_lower(protocol::ascii_trim(email));
}

void ensure_column(Connection& db, std::string_view table, std::string_view column,
                   std::string_view definition) {
  if (!is_identifier(table) || !is_identifier(column) || !is_column_definition(definition)) {
    throw InternalError("ensure_column takes fixed identifiers only");
  }
  const auto existing =
      db.query_one("SELECT name FROM pragma_table_info(?1) WHERE name = ?2", {table, column});
  if (existing) return;
  const auto present = db.query_one("SELECT name FROM pragma_table_info(?1)", {table});
  if (!present) throw InternalError("no table " + std::string(table));
  db.execute("ALTER TABLE \"" + std::string(table) + "\" ADD COLUMN \"" + std::string(column) +
             "\" " + std::string(definition));
}

RelayStore::RelayStore(StoreOptions options)
    : database_path_(std::move(options.database_path)),
      redis_(std::move(options.redis)),
      redis_key_prefix_(normalize_redis_key_prefix(options.redis_key_prefix)),
      worm_dir_(std::move(options.worm_dir)),
      clock_(options.clock ? std::move(options.clock)
                           : std::make_shared<const platform::SystemClock>()),
      random_(options.random ? std::move(options.random)
                             : std::make_shared<platform::SystemRandom>()) {
  if (database_path_.empty()) throw InternalError("database path is empty");
  if (database_path_.has_parent_path()) create_private_directories(database_path_.parent_path());
  if (worm_dir_) create_private_directories(*worm_dir_);
  create_private_database_file(database_path_);
  pool_ = std::make_unique<ConnectionPool>(database_path_,
                                           ConnectionOptions{.busy_timeout = options.busy_timeout,
                                                             .writer_lock = nullptr,
                                                             .storage_faults = storage_faults_},
                                           options.connections);
  auto lease = pool_->lease();
  audit_backlog_ =
      run_startup(*lease, *random_, options.default_route_endpoint, options.start_intake_rows);
}

RelayStore::~RelayStore() = default;

// Inside a write group the thread's reads go to the group's connection:
// it holds the write lock, so its page cache stays current where another
// connection's would be thrown away after the last commit and read again,
// and the call takes no second connection from the pool.
ConnectionLease RelayStore::connect() {
  if (Connection* grouped = grouped_connection()) return ConnectionLease::borrowed(*grouped);
  return pool_->lease();
}

}  // namespace tessaron::relay::store
