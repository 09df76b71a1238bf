/*
 * Flattens a finished statement document into one CSV text. Label and value pairs come first, then
 * tables of calls, ledger entries and orders, each with its own header and set apart by an empty
 * row. Cells go through one of two converters, depending on whether the relay or an outside party
 * determined the text, and csv_text joins the collected rows at the end.
 */
#include "relay/http/billing_statement.hpp"

#include <nlohmann/json.hpp>

#include "relay/http/csv_text.hpp"

namespace tessaron::relay::http {
namespace {

using Json = nlohmann::ordered_json;

// A text cell of the document: its value, empty for null; numbers as JSON
// writes them.
std::string plain_cell(const Json& value) {
  if (value.is_null()) return "";
  if (value.is_string()) return value.get<std::string>();
  // For an integer this gives the bare digits, so 1500000 micros stays "1500000" with no rounding
  // or unit conversion.
  return value.dump();
}

// A cell whose text a user, a client or a peer chose.
std::string chosen_cell(const Json& value) {
  // Null is handed over as an absent value and not as an empty string, leaving csv_safe_cell to
  // decide how it is written.
  if (value.is_null()) return csv_safe_cell(std::nullopt);
  return csv_safe_cell(plain_cell(value));
}

}  // namespace

// Fields are read with at(), which throws on a missing key, so an incomplete document fails the
// whole export instead of producing a blank cell. A key that is present but null is accepted.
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
  // Columns are matched by position only: these twelve headings must stay in the order of the
  // twelve cells pushed below.
  rows.push_back({"调用时间", "Request ID", "模型", "工具", "状态", "输入 Token", "输出 Token",
                  "总 Token", "计费状态", "费用(micros)", "币种", "价格版本"});
  for (const auto& call : statement.at("calls")) {
    // Request id, model, tool and price version take the chosen_cell path because a spreadsheet
    // could read such text as a formula. A new column with outside text belongs there too.
    rows.push_back({plain_cell(call.at("requested_at")), chosen_cell(call.at("request_id")),
                    chosen_cell(call.at("model")), chosen_cell(call.at("client_tool")),
                    plain_cell(call.at("status")), plain_cell(call.at("input_tokens")),
                    plain_cell(call.at("output_tokens")), plain_cell(call.at("total_tokens")),
                    plain_cell(call.at("billing_status")), plain_cell(call.at("cost_micros")),
                    plain_cell(call.at("currency")), chosen_cell(call.at("price_version_id"))});
  }

  rows.push_back({});
  // Seven columns here and six for the orders; the rows of the text need not have equal widths.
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
