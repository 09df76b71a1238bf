#pragma once

// The operator API for channels: their keys, bindings, upstream
// credentials, Tessaron keys and model routes, behind the operator bearer.

#include "platform/http.hpp"

namespace tessaron::relay::http {

class RuntimeSlot;

void register_admin_channel_routes(platform::Router& router, RuntimeSlot& slot);

}  // namespace tessaron::relay::http
