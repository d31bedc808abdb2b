// The one way a run ends at once: the line on the plain log, then exit status 1
// with no clean-up (open links are not closed; the server sees the drop).
#pragma once

#include <string_view>

namespace agent {

[[noreturn]] void fatal(std::string_view message);

}  // namespace agent
