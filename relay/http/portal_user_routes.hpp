#pragma once

// The signed-in user's own workspace under /v1/portal/user: the overview,
// the default model, the user's own upstream key and its test, the call
// history and its tool evidence, activation events, the account's tokens
// and the user's distribution gateway.

#include <chrono>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http.hpp"
#include "protocol/api/channel_records.hpp"
#include "protocol/api/portal_records.hpp"
#include "relay/http/relay_constants.hpp"
#include "relay/services/portal/portal_service.hpp"

namespace tessaron::relay::http {

struct RelayRuntime;
class RuntimeSlot;

inline constexpr std::string_view PREVIEW_TEST_EVENT = "upstream_credential.preview_test";
inline constexpr std::string_view TOOL_EVIDENCE_FILE_NAME =
    "tessaron-user-tool-evidence.partial.json";

inline constexpr std::int64_t WORKSPACE_RECENT_REQUESTS = 20;
// An own-key test waits this long on the provider.
inline constexpr std::chrono::milliseconds OWN_KEY_TEST_TIMEOUT{15'000};

// Who a portal user route acts for: the session's portal account and the
// relay account linked to it.
struct PortalUser {
  store::PortalAccountRow portal;
  std::string account_id;
};

// A live session of role "user" (401, counted, and 403 otherwise) whose
// profile links an account (409 otherwise). The account itself may have
// gone; the routes that need it answer 404 on their own.
PortalUser require_portal_user(const RelayRuntime& runtime, const platform::Request& request);

// A base URL a user names, as the upstream URL policy normalises it; its
// host's every address must be public now (400 "upstream host is not
// allowed"), so a refused URL is never stored or probed. A name that does
// not resolve passes: each later call is checked again.
std::string user_public_chat_url(const RelayRuntime& runtime, std::string_view base_url);

// The account service's cut-off of the calls a user still sees.
std::int64_t user_call_retention_cutoff(const RelayRuntime& runtime, std::string_view account_id);

protocol::PortalUserWorkspaceResponse portal_user_workspace(const RelayRuntime& runtime,
                                                            const PortalUser& user);
protocol::PortalUserDefaultModelResponse update_portal_user_default_model(
    const RelayRuntime& runtime, const PortalUser& user, std::string_view model);
protocol::PortalUserByokModelResponse upsert_portal_user_byok_model(
    const RelayRuntime& runtime, const PortalUser& user,
    const protocol::PortalUserByokModelRequest& request, std::string_view source);
protocol::PortalUserByokModelResponse delete_portal_user_byok_model(const RelayRuntime& runtime,
                                                                    const PortalUser& user,
                                                                    std::string_view source);
// With a credential given, a probe of it; without, of the stored one.
protocol::AdminUpstreamTestResponse test_portal_user_byok_model(
    const RelayRuntime& runtime, const PortalUser& user,
    const std::optional<protocol::PortalUserByokModelRequest>& request, std::string_view source);
protocol::PortalUserCallsResponse portal_user_calls(const RelayRuntime& runtime,
                                                    const PortalUser& user, std::int64_t limit,
                                                    std::int64_t offset);
// The evidence document, in field order.
nlohmann::ordered_json portal_user_tool_evidence(const RelayRuntime& runtime,
                                                 const PortalUser& user);
// True when the event was new.
bool record_portal_user_activation_event(const RelayRuntime& runtime, const PortalUser& user,
                                         const protocol::PortalActivationEventRequest& request,
                                         std::string_view source);
protocol::UserDistributionConfigResponse portal_user_save_distribution_config(
    const RelayRuntime& runtime, const PortalUser& user,
    const protocol::UserDistributionConfigRequest& request);

void register_portal_user_routes(platform::Router& router, RuntimeSlot& slot);

}  // namespace tessaron::relay::http
