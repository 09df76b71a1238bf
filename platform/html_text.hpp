#pragma once

#include <string>
#include <string_view>

namespace tessaron::platform {

// Text for an HTML element's content or a quoted attribute value: &, <, >,
// " and ' become character references, so text from outside can neither
// close the element nor end the attribute it is placed in.
std::string html_escape(std::string_view text);

}  // namespace tessaron::platform
