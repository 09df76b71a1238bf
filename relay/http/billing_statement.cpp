#include "relay/http/billing_statement.hpp"

#include <nlohmann/json.hpp>

#include "protocol/bytes.hpp"
#include "protocol/encoding.hpp"
#include "protocol/json_text.hpp"
#include "protocol/keys.hpp"
#include "protocol/signature.hpp"
#include "relay/http/csv_text.hpp"
#include "relay/services/admin_service.hpp"
#include "relay/store/billing.hpp"

namespace tessaron::relay::http {
namespace {

using Json = nlohmann::ordered_json;

Json optional_text(const std::optional<std::string>& value) {
  return value ? Json(*value) : Json(nullptr);
}

Json call_json(const store::StatementCall& call) {
  return Json{{"requested_at", call.requested_at},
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

Json ledger_json(const store::StatementLedgerEntry& entry) {
  return Json{{"entry_id", entry.entry_id},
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

// A text cell of the document: its value, empty for null; numbers as JSON
// writes them.
std::string plain_cell(const Json& value) {
  if (value.is_null()) return "";
  if (value.is_string()) return value.get<std::string>();
  return value.dump();
}

// A cell whose text a user, a client or a peer chose.
std::string chosen_cell(const Json& value) {
  if (value.is_null()) return csv_safe_cell(std::nullopt);
  return csv_safe_cell(plain_cell(value));
}

}  // namespace

Json build_user_billing_statement(const store::BillingStatement& data, std::string_view account_id,
                                  const BillingMonthWindow& window, std::int64_t generated_at,
                                  const StatementSigner& signer) {
  Json calls = Json::array();
  for (const auto& call : data.calls) calls.push_back(call_json(call));
  Json entries = Json::array();
  for (const auto& entry : data.ledger_entries) entries.push_back(ledger_json(entry));
  Json orders = Json::array();
  for (const auto& order : data.orders) orders.push_back(protocol::to_json(order));

  const std::string account_id_hash = services::id_hash(account_id);
  Json statement{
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
  statement["redaction"] = {{"contains_phone", false},
                            {"contains_plaintext_prompts", false},
                            {"contains_plaintext_responses", false},
                            {"contains_api_keys", false},
                            {"contains_access_tokens", false},
                            {"contains_user_agent", false},
                            {"contains_internal_credential_hashes", false}};
  const std::string digest =
      protocol::sha256_hex(protocol::as_byte_view(protocol::canonical_json_text(statement)));
  const Json signed_payload{{"format", STATEMENT_FORMAT},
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

std::string build_user_billing_statement_csv(const Json& statement) {
  const Json& summary = statement.at("summary");
  const Json& integrity = statement.at("integrity");
  std::vector<std::vector<std::string>> rows;
  auto pair = [&](std::string label, const Json& value) {
    rows.push_back({std::move(label), plain_cell(value)});
  };
  pair("Tessaron 月度账单", statement.at("period").at("month"));
  pair("币种", summary.at("currency"));
  pair("期初余额(micros)", summary.at("opening_balance_micros"));
  pair("期末余额(micros)", summary.at("closing_balance_micros"));
  pair("本期入账(micros)", summary.at("credit_micros"));
  pair("本期扣减(micros)", summary.at("debit_micros"));
  pair("模型调用费用(micros)", summary.at("usage_charge_micros"));
  pair("输入 Token", summary.at("input_tokens"));
  pair("输出 Token", summary.at("output_tokens"));
  pair("账单 SHA-256", integrity.at("statement_sha256"));
  pair("签名 Key ID", integrity.at("signature_key_id"));
  pair("Ed25519 签名", integrity.at("signature"));

  rows.push_back({});
  rows.push_back({"调用时间", "Request ID", "模型", "工具", "状态", "输入 Token", "输出 Token",
                  "总 Token", "计费状态", "费用(micros)", "币种", "价格版本"});
  for (const auto& call : statement.at("calls")) {
    rows.push_back({plain_cell(call.at("requested_at")), chosen_cell(call.at("request_id")),
                    chosen_cell(call.at("model")), chosen_cell(call.at("client_tool")),
                    plain_cell(call.at("status")), plain_cell(call.at("input_tokens")),
                    plain_cell(call.at("output_tokens")), plain_cell(call.at("total_tokens")),
                    plain_cell(call.at("billing_status")), plain_cell(call.at("cost_micros")),
                    plain_cell(call.at("currency")), chosen_cell(call.at("price_version_id"))});
  }

  rows.push_back({});
  rows.push_back({"流水时间", "流水 ID", "类型", "可用额度变动(micros)", "变动后余额(micros)",
                  "Request ID", "价格版本"});
  for (const auto& entry : statement.at("ledger_entries")) {
    rows.push_back(
        {plain_cell(entry.at("created_at")), chosen_cell(entry.at("entry_id")),
         plain_cell(entry.at("entry_type")), plain_cell(entry.at("delta_available_micros")),
         plain_cell(entry.at("balance_after_micros")), chosen_cell(entry.at("request_id")),
         chosen_cell(entry.at("price_version_id"))});
  }

  rows.push_back({});
  rows.push_back({"订单时间", "订单 ID", "类型", "状态", "金额(micros)", "币种"});
  for (const auto& order : statement.at("orders")) {
    rows.push_back({plain_cell(order.at("created_at")), chosen_cell(order.at("order_id")),
                    plain_cell(order.at("order_type")), plain_cell(order.at("status")),
                    plain_cell(order.at("amount_micros")), plain_cell(order.at("currency"))});
  }
  return csv_text(rows);
}

}  // namespace tessaron::relay::http
