/*
 * Keeps a bounded list of chat call records, a map from request id to client tool, and running
 * counters, all in one Impl behind its mutex. A commit stores the record, settles its place in the
 * list, forgets the tool once the call is past "sending" and feeds the counters, under a single
 * lock. Readers get JSON copies built under the same lock, so nothing they hold refers back to the
 * stored state. The counters still include records that have dropped out of the list, until the
 * session reset clears everything together.
 */
#include "connector/exchange_log.hpp"

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string_view>
#include <utility>
#include <vector>

#include "connector/connector_runtime.hpp"

namespace tessaron::connector {
namespace {

using nlohmann::ordered_json;

struct Metrics {
  std::int64_t total_requests = 0;
  std::int64_t user_requests = 0;
  std::int64_t channel_requests = 0;
  std::int64_t encrypted_outbound_count = 0;
  std::int64_t decrypted_inbound_count = 0;
  std::int64_t error_count = 0;
  std::int64_t connector_errors = 0;
  std::int64_t distribution_errors = 0;
  std::int64_t provider_errors = 0;
  std::int64_t local_byok_requests = 0;
  std::int64_t native_stream_count = 0;
  std::optional<std::int64_t> last_latency_ms;
  std::string last_status = "idle";

  ordered_json to_json() const {
    ordered_json m = ordered_json::object();
    m["total_requests"] = total_requests;
    m["user_requests"] = user_requests;
    m["channel_requests"] = channel_requests;
    m["encrypted_outbound_count"] = encrypted_outbound_count;
    m["decrypted_inbound_count"] = decrypted_inbound_count;
    m["error_count"] = error_count;
    m["connector_errors"] = connector_errors;
    m["distribution_errors"] = distribution_errors;
    m["provider_errors"] = provider_errors;
    m["local_byok_requests"] = local_byok_requests;
    m["native_stream_count"] = native_stream_count;
    m["last_latency_ms"] = last_latency_ms ? ordered_json(*last_latency_ms) : ordered_json(nullptr);
    m["last_status"] = last_status;
    return m;
  }
};

// The view points into the object's own string, so it must not outlive the object. A missing key,
// a value that is not a string and a non-object all give an empty view.
std::string_view text_at(const ordered_json& object, const char* key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? std::string_view(it->get_ref<const std::string&>())
                                               : std::string_view();
}

const ordered_json* object_at(const ordered_json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it != object.end() && it->is_object() ? &*it : nullptr;
}

// update_connector_metrics: the counter table, one record at a time.
void update_connector_metrics(Metrics& m, const ordered_json& record) {
  // No lock is taken here: the caller already holds the mutex that guards the metrics. A request
  // is counted once, on its "sending" record, and its outcome on a later one.
  const std::string_view status = text_at(record, "status");
  if (status == "sending") {
    ++m.total_requests;
    if (text_at(record, "tool") == "channel") {
      ++m.channel_requests;
    } else {
      ++m.user_requests;
    }
    // The literal has to stay equal to kOutboundSealedFormat, which the record builder writes. A
    // local call's record carries another format and is not counted as encrypted.
    if (const auto* outbound = object_at(record, "outbound");
        outbound && text_at(*outbound, "format") == "secure-envelope-v1") {
      ++m.encrypted_outbound_count;
    }
    if (text_at(record, "connector_distribution_mode") == "local_byok") ++m.local_byok_requests;
  } else if (status == "decrypted") {
    ++m.decrypted_inbound_count;
  } else if (status == "completed") {
    const auto* response = object_at(record, "response");
    if (response) {
      auto it = response->find("native_streaming");
      if (it != response->end() && it->is_boolean() && it->get<bool>()) ++m.native_stream_count;
    }
  }
  if (status == "provider_error" || status == "connector_error" || status == "distribution_error") {
    ++m.error_count;
  }
  if (status == "connector_error") ++m.connector_errors;
  if (status == "distribution_error") ++m.distribution_errors;
  if (status == "provider_error") ++m.provider_errors;
  if (record.is_object()) {
    auto it = record.find("latency_ms");
    // A null latency is not an integer, so a record without one leaves the previous value
    // standing.
    if (it != record.end() && it->is_number_integer()) m.last_latency_ms = it->get<std::int64_t>();
  }
  m.last_status = std::string(status);
}

}  // namespace

// The last exchange is also the log's newest entry, or the entry it
// replaced: one record, held twice.
using SharedRecord = std::shared_ptr<const ordered_json>;

struct ExchangeLog::Impl {
  mutable std::mutex mu;
  SharedRecord last_exchange;
  std::deque<SharedRecord> log;
  std::vector<std::pair<std::string, std::string>> client_tools;  // insertion order
  Metrics metrics;
};

ExchangeLog::ExchangeLog() : impl_(std::make_unique<Impl>()) {}
// Defined where Impl is complete, because unique_ptr cannot delete an incomplete type.
ExchangeLog::~ExchangeLog() = default;

void commit_connector_exchange(ConnectorRuntime& runtime, const ordered_json& record,
                               std::string_view request_id) {
  auto& impl = runtime.exchanges().impl_;
  // The deep copy is made before the lock is taken, which keeps the locked section short. The log
  // and last_exchange then share this one const record.
  auto shared = std::make_shared<const ordered_json>(record);
  std::lock_guard lock(impl->mu);
  impl->last_exchange = shared;
  bool sending = text_at(record, "status") == "sending";
  bool replaced = false;
  // Walks back to the newest entry of this request id, and that entry alone decides. With the log
  // [A sending, B sending], a "decrypted" record for A takes over position 0; a further record for
  // A finds "decrypted" there and is appended.
  if (!sending) {
    for (auto it = impl->log.rbegin(); it != impl->log.rend(); ++it) {
      if (text_at(**it, "request_id") != request_id) continue;
      if (text_at(**it, "status") == "sending") {
        *it = shared;
        replaced = true;
      }
      break;
    }
  }
  if (!replaced) impl->log.push_back(std::move(shared));
  if (!sending) {
    // The tool name is needed only while the call is open, so the first record past "sending"
    // drops it.
    std::erase_if(impl->client_tools, [&](const auto& entry) { return entry.first == request_id; });
  }
  while (impl->log.size() > kExchangeLogLimit) impl->log.pop_front();
  update_connector_metrics(impl->metrics, record);
}

void ExchangeLog::remember_client_tool(const std::string& request_id, const std::string& tool) {
  std::lock_guard lock(impl_->mu);
  // A known id is updated in place and keeps its age, so setting it again does not protect it from
  // eviction.
  for (auto& entry : impl_->client_tools) {
    if (entry.first == request_id) {
      entry.second = tool;
      return;
    }
  }
  impl_->client_tools.emplace_back(request_id, tool);
  while (impl_->client_tools.size() > kClientToolMapLimit)
    impl_->client_tools.erase(impl_->client_tools.begin());
}

std::optional<std::string> ExchangeLog::client_tool(std::string_view request_id) const {
  std::lock_guard lock(impl_->mu);
  for (const auto& entry : impl_->client_tools) {
    if (entry.first == request_id) return entry.second;
  }
  return std::nullopt;
}

std::size_t ExchangeLog::client_tool_count() const {
  std::lock_guard lock(impl_->mu);
  return impl_->client_tools.size();
}

void reset_connector_session_audit(ConnectorRuntime& runtime) {
  auto& impl = runtime.exchanges().impl_;
  std::lock_guard lock(impl->mu);
  impl->last_exchange.reset();
  impl->log.clear();
  impl->client_tools.clear();
  // Puts last_status back to "idle" and the latency back to null along with the zeroed counts.
  impl->metrics = Metrics{};
}

ordered_json ExchangeLog::snapshot() const {
  std::lock_guard lock(impl_->mu);
  ordered_json out = ordered_json::object();
  out["last_exchange"] = impl_->last_exchange ? *impl_->last_exchange : ordered_json(nullptr);
  ordered_json log = ordered_json::array();
  for (const auto& r : impl_->log) log.push_back(*r);
  out["exchange_log"] = std::move(log);
  out["metrics"] = impl_->metrics.to_json();
  return out;
}

ordered_json ExchangeLog::metrics() const {
  std::lock_guard lock(impl_->mu);
  return impl_->metrics.to_json();
}

}  // namespace tessaron::connector
