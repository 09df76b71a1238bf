#include "connector/chat_routes.hpp"

#include <nlohmann/json.hpp>

#include "connector/chat_call.hpp"
#include "connector/local_auth.hpp"
#include "connector/managed_road.hpp"
#include "connector/own_provider_road.hpp"
#include "protocol/json_text.hpp"

namespace tessaron::connector {
namespace {

// A sealed request of a long chat is several times its text; leave room.
constexpr std::size_t kMaxChatBodyBytes = 16 * 1024 * 1024;

platform::Response chat_completions(const std::shared_ptr<ConnectorRuntime>& runtime,
                                    const platform::Request& request) {
  // Parsed keeping the tool's key order: the own provider gets the body back
  // as the tool wrote it.
  auto body = protocol::parse_ordered_json_text(request.body());
  if (!body.is_object()) throw platform::HttpError(400, std::string(kRequestPayloadDetail));
  auto settings = runtime->settings();
  if (auto problem = connector_readiness_problem(*settings))
    throw platform::HttpError(503, *problem);
  auto identity = call_tool_identity(request);
  if (is_local_byok(*settings)) return own_provider_chat_completion(runtime, body, identity);
  return managed_chat_completion(runtime, nlohmann::json(body), identity);
}

}  // namespace

void register_chat_routes(platform::Router& router,
                          const std::shared_ptr<ConnectorRuntime>& runtime) {
  router.post(
      kChatCompletionsPath,
      guarded(runtime, AuthLevel::kTool,
              [runtime](platform::Request& request) { return chat_completions(runtime, request); }),
      // A whole answer can keep its handler waiting on the upstream for the
      // call's whole time-out; health and the pages must not queue behind it.
      {.max_body_bytes = kMaxChatBodyBytes, .long_running = true});
}

}  // namespace tessaron::connector
