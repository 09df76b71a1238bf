/*
 * Works out the UTC bounds of a calendar month and renders the store's statement data as signed
 * JSON. calendar_month_window yields the window the data is read with, and
 * build_user_billing_statement then repeats that window in the document. The builder assembles the
 * body, hashes its canonical text, signs a small payload that carries the hash, and appends the
 * result as "integrity". That order matters, because the hash covers exactly what was in the
 * document when it was taken. Date arithmetic is done on integers, without the system's time zone.
 */
#include "relay/services/billing/billing_statement.hpp"

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>

#include "protocol/bytes.hpp"
#include "protocol/encoding.hpp"
#include "protocol/json_text.hpp"
#include "protocol/keys.hpp"
#include "protocol/signature.hpp"
#include "relay/services/admin/admin_service.hpp"
#include "relay/store/billing.hpp"

namespace tessaron::relay::services {
namespace {

using OrderedJson = nlohmann::ordered_json;

constexpr std::int64_t kSecondsPerDay = 86'400;

// An absent value becomes an explicit null, so the key is present in every line and the shape of
// the hashed text does not vary.
OrderedJson optional_text(const std::optional<std::string>& value) {
  return value ? OrderedJson(*value) : OrderedJson(nullptr);
}

// Fields are listed by hand, so a member added to StatementCall stays out of the statement until
// it is named here.
OrderedJson call_json(const store::StatementCall& call) {
  return OrderedJson{{"requested_at", call.requested_at},
                     {"request_id", call.request_id},
                     {"model", call.model},
                     {"client_tool", call.client_tool},
                     {"status", call.status},
                     {"input_tokens", call.input_tokens},
                     {"output_tokens", call.output_tokens},
                     {"total_tokens", call.total_tokens},
                     {"billing_status", call.billing_status},
                     {"cost_micros", call.cost_micros},
                     {"currency", optional_text(call.currency)},
                     {"price_version_id", optional_text(call.price_version_id)}};
}

OrderedJson ledger_json(const store::StatementLedgerEntry& entry) {
  return OrderedJson{{"entry_id", entry.entry_id},
                     {"entry_type", entry.entry_type},
                     {"delta_available_micros", entry.delta_available_micros},
                     {"balance_after_micros", entry.balance_after_micros},
                     {"currency", entry.currency},
                     {"request_id", optional_text(entry.request_id)},
                     {"price_version_id", optional_text(entry.price_version_id)},
                     {"input_tokens", entry.input_tokens},
                     {"output_tokens", entry.output_tokens},
                     {"created_at", entry.created_at}};
}

// Days since 1970-01-01 of a proleptic Gregorian date (month 1..12).
std::int64_t days_from_civil(std::int64_t year, std::int64_t month, std::int64_t day) {
  // Counts years from March, so January and February belong to the year before and a leap day
  // falls at the very end.
  year -= month <= 2 ? 1 : 0;
  // Rounds down for negative years, since C++ division truncates towards zero; yoe below then
  // stays within 0 to 399.
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const std::int64_t yoe = year - era * 400;
  // Day of the March-based year. The months from March run in groups of five totalling 153 days,
  // which the fraction reproduces: 1 March gives 0 and 1 January gives (153 * 10 + 2) / 5 = 306.
  const std::int64_t doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146'097 days, and 719'468 days separate 0000-03-01 from 1970-01-01.
  // For 1970-01-01, era 4 gives 584'388 and doe is 135'080, which add up to 719'468, so the result
  // is 0.
  return era * 146'097 + doe - 719'468;
}

std::string month_text(std::int64_t year, std::int64_t month) {
  std::string out = std::to_string(year);
  // Pads the year to four digits, so year 987 and month 3 give "0987-03". The min keeps the
  // unsigned subtraction from wrapping on a longer year.
  out.insert(0, 4 - std::min<std::size_t>(4, out.size()), '0');
  out += month < 10 ? "-0" : "-";
  out += std::to_string(month);
  return out;
}

std::int64_t number_of(std::string_view digits) {
  // from_chars leaves the value alone when it finds no number or one too large, so the result is
  // 0, which the range check in calendar_month_window refuses as a year or a month.
  std::int64_t value = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), value);
  return value;
}

}  // namespace

std::optional<BillingMonthWindow> calendar_month_window(std::optional<std::string_view> month,
                                                        std::int64_t now) {
  std::int64_t year = 0;
  std::int64_t number = 0;
  if (!month) {
    // The civil date of `now`, by the inverse of days_from_civil.
    const std::int64_t days = (now >= 0 ? now : now - (kSecondsPerDay - 1)) / kSecondsPerDay;
    // Moves the origin to 0000-03-01. Day 59 (1 March 1970) becomes 719'527, which is era 4 and
    // day 135'139 of that era.
    const std::int64_t z = days + 719'468;
    const std::int64_t era = (z >= 0 ? z : z - 146'096) / 146'097;
    const std::int64_t doe = z - era * 146'097;
    // Takes out the leap days passed so far, so that dividing by 365 gives the year. For day
    // 135'139 this is (135'139 - 92 + 3 - 0) / 365 = 370.
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    // mp counts from March as 0, so 10 and 11 are January and February, whose year is one more
    // than the March-based one. Day 59 ends with mp 0, month 3 and year 1600 + 370 = 1970.
    number = mp < 10 ? mp + 3 : mp - 9;
    year = yoe + era * 400 + (number <= 2 ? 1 : 0);
  } else {
    const std::size_t dash = month->find('-');
    year = number_of(month->substr(0, dash));
    number = number_of(month->substr(dash + 1));
  }
  const std::int64_t next_year = number == 12 ? year + 1 : year;
  const std::int64_t next_month = number == 12 ? 1 : number + 1;
  // December 9999 is refused as well, because its window would end in year 10000. The check has to
  // precede days_from_civil, which needs a month from 1 to 12.
  if (year < 1 || number < 1 || number > 12 || next_year > 9999) return std::nullopt;
  // ends_at is the first second of the next month, not the last of this one: "2024-02" gives
  // 1706745600 and 1709251200, which are 29 days apart.
  return BillingMonthWindow{.month = month_text(year, number),
                            .starts_at = days_from_civil(year, number, 1) * kSecondsPerDay,
                            .ends_at = days_from_civil(next_year, next_month, 1) * kSecondsPerDay};
}

OrderedJson build_user_billing_statement(const store::BillingStatement& data,
                                         std::string_view account_id,
                                         const BillingMonthWindow& window,
                                         std::int64_t generated_at, const ReportSigner& signer) {
  OrderedJson calls = OrderedJson::array();
  for (const auto& call : data.calls) calls.push_back(call_json(call));
  OrderedJson entries = OrderedJson::array();
  for (const auto& entry : data.ledger_entries) entries.push_back(ledger_json(entry));
  OrderedJson orders = OrderedJson::array();
  for (const auto& order : data.orders) orders.push_back(protocol::to_json(order));

  // Computed once and used in both the body and the signed payload, so the two name the account
  // identically.
  const std::string account_id_hash = services::id_hash(account_id);
  OrderedJson statement{
      {"format", STATEMENT_FORMAT},
      {"generated_at", generated_at},
      {"account_id_hash", account_id_hash},
      {"period",
       {{"month", window.month},
        {"starts_at", window.starts_at},
        {"ends_at", window.ends_at},
        {"timezone", "UTC"}}},
      {"summary",
       {{"currency", data.currency},
        {"opening_balance_micros", data.opening_balance_micros},
        {"closing_balance_micros", data.closing_balance_micros},
        {"credit_micros", data.credit_micros},
        {"debit_micros", data.debit_micros},
        {"usage_charge_micros", data.usage_charge_micros},
        {"request_count", data.request_count},
        {"failed_request_count", data.failed_request_count},
        {"input_tokens", data.input_tokens},
        {"output_tokens", data.output_tokens},
        {"calls_included", data.calls_included},
        {"calls_truncated", data.calls_truncated},
        {"ledger_entries_included", data.ledger_entries_included},
        {"ledger_entries_truncated", data.ledger_entries_truncated}}},
  };
  // Moved in after the initialiser list, whose elements nlohmann copies:
  // the lists hold thousands of lines.
  statement["calls"] = std::move(calls);
  statement["ledger_entries"] = std::move(entries);
  statement["orders"] = std::move(orders);
  // These flags are fixed statements about the document, not results of scanning it. Anyone adding
  // a field to the calls, ledger entries or orders has to make sure they still hold.
  statement["redaction"] = {{"contains_phone", false},
                            {"contains_plaintext_prompts", false},
                            {"contains_plaintext_responses", false},
                            {"contains_api_keys", false},
                            {"contains_access_tokens", false},
                            {"contains_user_agent", false},
                            {"contains_internal_credential_hashes", false}};
  // Taken after the lists and the redaction flags are in and before "integrity" is added, since
  // that block contains the digest itself. To check it, remove "integrity" and hash the canonical
  // text of the rest. A field added below this point would not be covered.
  const std::string digest =
      protocol::sha256_hex(protocol::as_byte_view(protocol::canonical_json_text(statement)));
  // The signature covers this short payload and reaches the full statement only through the
  // digest, so a verifier has to check both.
  const OrderedJson signed_payload{{"format", STATEMENT_FORMAT},
                                   {"generated_at", generated_at},
                                   {"account_id_hash", account_id_hash},
                                   {"period_month", window.month},
                                   {"statement_sha256", digest}};
  statement["integrity"] = {
      {"statement_sha256", digest},
      {"signature_algorithm", "ed25519"},
      {"signature_key_id", signer.key_id},
      {"signature_public_key", signer.public_key},
      {"signature", protocol::sign_json(signer.private_key, signed_payload)},
      {"signed_payload", signed_payload},
      {"trust_anchor_url", STATEMENT_TRUST_ANCHOR_URL},
      {"trust_status", signer.persistent ? "persistent_key_configured" : "runtime_signed_unpinned"},
  };
  return statement;
}

}  // namespace tessaron::relay::services
