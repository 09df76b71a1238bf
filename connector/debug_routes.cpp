/*
 * Serves the exchange log over two GET routes, both wrapped by guarded at AuthLevel::kControl.
 * Each handler takes one snapshot of the runtime's log and shapes its answer from that copy alone,
 * so the records and the metrics in one answer belong to the same moment. The first route gives
 * the last exchange with the newest few records, the second the whole log or one page of it.
 */
#include <nlohmann/json.hpp>

#include "connector/connector_routes.hpp"
#include "connector/local_auth.hpp"
#include "protocol/ascii_text.hpp"
#include "protocol/errors.hpp"

namespace tessaron::connector {
namespace {

using nlohmann::ordered_json;

constexpr std::size_t kRecentExchanges = 8;
constexpr std::int64_t kDefaultPageSize = 6;
constexpr std::int64_t kMaxPageSize = 20;

// A query parameter that must be a whole number; the framework's 422 when it
// is not.
std::optional<std::int64_t> query_int(const platform::Request& request, const char* name) {
  auto text = request.query(name);
  if (!text) return std::nullopt;
  auto value = protocol::parse_whole_number(*text);
  if (!value) {
    throw protocol::ValidationError(
        {{"int_parsing",
          {std::string("query"), std::string(name)},
          "Input should be a valid integer, unable to parse string as an integer"}});
  }
  return value;
}

ordered_json last_exchange_view(const ConnectorRuntime& runtime) {
  auto snap = runtime.exchanges().snapshot();
  // The snapshot holds all three keys read here, so the later lookups insert nothing and this
  // reference into snap stays valid.
  const auto& log = snap["exchange_log"];
  ordered_json out = {{"ok", true}};
  if (snap["last_exchange"].is_null()) {
    out["available"] = false;
    out["message"] = kNoExchangeMessage;
    out["metrics"] = std::move(snap["metrics"]);
    out["recent_exchanges"] = ordered_json::array();
    return out;
  }
  ordered_json recent = ordered_json::array();
  // The size is compared first because the unsigned subtraction would wrap on a shorter log. With
  // 20 records the copy starts at 12 and gives records 12 to 19, oldest first.
  std::size_t from = log.size() > kRecentExchanges ? log.size() - kRecentExchanges : 0;
  for (std::size_t i = from; i < log.size(); ++i) recent.push_back(log[i]);
  out["available"] = true;
  out["exchange"] = std::move(snap["last_exchange"]);
  out["metrics"] = std::move(snap["metrics"]);
  out["recent_exchanges"] = std::move(recent);
  return out;
}

ordered_json exchanges_view(const ConnectorRuntime& runtime, std::optional<std::int64_t> page,
                            std::int64_t page_size) {
  auto snap = runtime.exchanges().snapshot();
  auto& log = snap["exchange_log"];
  ordered_json out = {{"ok", true}};
  if (!page) {
    out["items"] = std::move(log);  // never more than the last 20, oldest first
    out["metrics"] = std::move(snap["metrics"]);
    return out;
  }
  std::int64_t size = std::clamp<std::int64_t>(page_size, 1, kMaxPageSize);
  auto total = static_cast<std::int64_t>(log.size());
  // Rounds up, and gives at least one page so that an empty log still answers page 1. With 13
  // records and size 6 this is (13 + 5) / 6 = 3; a request for page 9 is clamped to 3, where k is
  // only 12 and reads log[0].
  std::int64_t pages = std::max<std::int64_t>(1, (total + size - 1) / size);
  std::int64_t current = std::clamp<std::int64_t>(*page, 1, pages);
  ordered_json items = ordered_json::array();
  // Newest first: position 0 of the page order is the log's last entry.
  for (std::int64_t k = (current - 1) * size; k < std::min(total, current * size); ++k) {
    items.push_back(log[static_cast<std::size_t>(total - 1 - k)]);
  }
  out["items"] = std::move(items);
  out["metrics"] = std::move(snap["metrics"]);
  out["pagination"] = {{"page", current}, {"page_size", size}, {"total", total}, {"pages", pages}};
  return out;
}

}  // namespace

void register_debug_routes(platform::Router& router,
                           const std::shared_ptr<ConnectorRuntime>& runtime) {
  router.get("/debug/last-exchange",
             guarded(runtime, AuthLevel::kControl, [runtime](platform::Request&) {
               return platform::Response::json(last_exchange_view(*runtime));
             }));
  router.get("/debug/exchanges",
             guarded(runtime, AuthLevel::kControl, [runtime](platform::Request& request) {
               auto page = query_int(request, "page");
               // Parsed even when page is absent, so a malformed page_size is refused although the
               // unpaged answer does not use it.
               auto page_size = query_int(request, "page_size").value_or(kDefaultPageSize);
               return platform::Response::json(exchanges_view(*runtime, page, page_size));
             }));
}

}  // namespace tessaron::connector
