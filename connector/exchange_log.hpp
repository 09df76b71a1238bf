#pragma once

// The in-memory audit of the last chat calls and the counters over them.
// Records are JSON objects in their field order (hashes, sizes, statuses,
// never prompts, answers or keys). Every member sits behind one mutex, so a
// reader always gets a consistent copy of the log and the counters.

#include <cstddef>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace tessaron::connector {

inline constexpr std::size_t kExchangeLogLimit = 20;
inline constexpr std::size_t kClientToolMapLimit = 100;

class ConnectorRuntime;

class ExchangeLog {
 public:
  ExchangeLog();
  ~ExchangeLog();
  ExchangeLog(const ExchangeLog&) = delete;
  ExchangeLog& operator=(const ExchangeLog&) = delete;

  // At most 100 entries; the oldest inserted goes first.
  void remember_client_tool(const std::string& request_id, const std::string& tool);
  std::optional<std::string> client_tool(std::string_view request_id) const;
  std::size_t client_tool_count() const;

  // One consistent copy: {"last_exchange": record or null,
  // "exchange_log": [oldest first], "metrics": {13 entries in order}}.
  nlohmann::ordered_json snapshot() const;
  nlohmann::ordered_json metrics() const;

 private:
  friend void commit_connector_exchange(ConnectorRuntime& runtime,
                                        const nlohmann::ordered_json& record,
                                        std::string_view request_id);
  friend void reset_connector_session_audit(ConnectorRuntime& runtime);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Makes the record the runtime's last exchange, replaces the call's
// "sending" entry when it is the newest entry of that request id (else
// appends), keeps the last 20 entries and updates the counters.
void commit_connector_exchange(ConnectorRuntime& runtime, const nlohmann::ordered_json& record,
                               std::string_view request_id);

// At sign-out: empties the runtime's log, tool map and last exchange, and
// sets the counters back to their initial values.
void reset_connector_session_audit(ConnectorRuntime& runtime);

}  // namespace tessaron::connector
