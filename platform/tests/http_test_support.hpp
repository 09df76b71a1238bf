#pragma once

// The raw-socket client and answer parser live in test support, shared with
// the connector's tests; the platform tests keep naming them from here.

#include "test_support/raw_http.hpp"

namespace tessaron::platform::testing {

using namespace ::tessaron::testing;

}  // namespace tessaron::platform::testing
