// Portal accounts: who may sign in to the web portal, with their password
// digests, phones and links to a relay account or a channel.

#include <string>

#include "relay/store/portal.hpp"
#include "relay/store/portal_internal.hpp"
#include "relay/store/relay_store.hpp"
#include "relay/store/secrets.hpp"

namespace tessaron::relay::store {

namespace {

// The alias `a` must stay, because the shared column list names its columns as `a.id`, `a.role`
// and so on. The condition becomes part of the SQL text, so pass fixed text with placeholders and
// bind the values.
std::string select_accounts_where(std::string_view condition) {
  return "SELECT " + PORTAL_ACCOUNT_COLUMNS.list() + " FROM portal_accounts a WHERE " +
         std::string(condition);
}

// Built during static initialization; PORTAL_ACCOUNT_COLUMNS is defined earlier, in an included
// header, and so is ready by then.
const std::string SELECT_BY_ID = select_accounts_where("a.id = ?1");
const std::string SELECT_BY_EMAIL = select_accounts_where("a.email = ?1");
const std::string SELECT_BY_PHONE = select_accounts_where("a.phone = ?1");

std::optional<PortalAccountRow> find_account(Connection& db, std::string_view sql,
                                             const Value& key) {
  const auto row = db.query_one(sql, {key});
  if (!row) return std::nullopt;
  return portal_account_from_row(*row);
}

}  // namespace

// Takes the caller's connection, so inside a transaction it also sees rows that transaction has
// written but not yet committed.
std::optional<PortalAccountRow> find_portal_account(Connection& db, std::int64_t account_id) {
  return find_account(db, SELECT_BY_ID, account_id);
}

PortalAccountRow RelayStore::create_portal_account(
    std::string_view role, std::string_view email, std::string_view password,
    std::string_view display_name, std::optional<std::string_view> phone,
    std::optional<std::string_view> linked_account_id,
    std::optional<std::string_view> linked_channel_id) {
  const std::string normalized = normalize_email(email);
  // PBKDF2 takes tens of milliseconds: under the write lock it would stall
  // every other writer that long.
  const PasswordHash password_hash = hash_password(password, std::nullopt, *random_);
  const std::int64_t now = clock_->unix_seconds();
  try {
    return transaction(TxBegin::lazy, [&](Connection& db) {
      db.execute(
          "INSERT INTO portal_accounts (role, email, display_name, password_salt, password_hash, "
          "phone, linked_account_id, linked_channel_id, status, created_at, updated_at) "
          "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 'active', ?9, ?9)",
          {role, normalized, display_name, password_hash.salt, password_hash.digest, phone,
           linked_account_id, linked_channel_id, now});
      // Must directly follow the insert: another insert on this connection would change the last
      // row id. The dereference relies on the new row being visible in its own transaction.
      return *find_portal_account(db, db.last_insert_rowid());
    });
  } catch (const ConstraintError&) {
    // Callers tell the person the address or phone is taken; which rule
    // refused it stays here.
    throw NotFoundError(normalized);
  }
}

// Status is not checked by this or the other lookups, so an inactive account is returned too and
// the caller must look at `status`.
std::optional<PortalAccountRow> RelayStore::get_portal_account_by_email(std::string_view email) {
  auto lease = connect();
  return find_account(*lease, SELECT_BY_EMAIL, normalize_email(email));
}

std::optional<PortalAccountRow> RelayStore::get_portal_account_by_phone(std::string_view phone) {
  auto lease = connect();
  // The phone is compared exactly as given, and creation stores it as given, so callers must use
  // one format for both.
  return find_account(*lease, SELECT_BY_PHONE, phone);
}

std::optional<PortalAccountRow> RelayStore::get_portal_account(std::int64_t account_id) {
  auto lease = connect();
  return find_portal_account(*lease, account_id);
}

// The role is overwritten on every call, while an absent name or link leaves the stored value
// alone. A link therefore cannot be cleared here, and an empty link text, unlike an empty name, is
// not turned into "keep the old one".
PortalAccountRow RelayStore::update_portal_identity(
    std::int64_t account_id, std::string_view role, std::optional<std::string_view> display_name,
    std::optional<std::string_view> linked_account_id,
    std::optional<std::string_view> linked_channel_id) {
  const std::int64_t now = clock_->unix_seconds();
  // An empty name keeps the old one; each link changes only when given.
  const std::optional<std::string_view> new_name =
      display_name && !display_name->empty() ? display_name : std::nullopt;
  return transaction(TxBegin::lazy, [&](Connection& db) {
    const auto changed = db.execute(
        "UPDATE portal_accounts SET role = ?2, updated_at = ?3, "
        "display_name = COALESCE(?4, display_name), "
        "linked_account_id = COALESCE(?5, linked_account_id), "
        "linked_channel_id = COALESCE(?6, linked_channel_id) "
        "WHERE id = ?1",
        {account_id, role, now, new_name, linked_account_id, linked_channel_id});
    // The WHERE clause tests the id alone, so zero changed rows means there is no such account.
    // The check also protects the dereference below.
    if (changed == 0) throw NotFoundError(std::to_string(account_id));
    return *find_portal_account(db, account_id);
  });
}

void RelayStore::touch_portal_login(std::int64_t account_id) {
  const std::int64_t now = clock_->unix_seconds();
  transaction(TxBegin::lazy, [&](Connection& db) {
    // An unknown id changes no row and raises no error here.
    db.execute("UPDATE portal_accounts SET last_login_at = ?2, updated_at = ?2 WHERE id = ?1",
               {account_id, now});
  });
}

}  // namespace tessaron::relay::store
