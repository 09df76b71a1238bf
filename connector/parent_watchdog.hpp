#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tessaron::connector {

inline constexpr std::string_view kParentPidVariable = "SECURE_CONNECTOR_PARENT_PID";

// With a whole number, starts a detached thread that ends the process at
// once (status 0, no clean-up) as soon as the parent process id differs from
// it, checking every second. Anything else: no watchdog, no message.
// Returns at once; true when the thread was started.
bool start_parent_watchdog(const std::optional<std::string>& expected_parent_pid);

}  // namespace tessaron::connector
