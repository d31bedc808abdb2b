// The one way a run ends at once: the line on the plain log, then exit status 1
// with no clean-up (open links are not closed; the server sees the drop).
#pragma once

#include <functional>
#include <string_view>

#include "agent/result.h"

namespace agent {

// `end` says which of the run's ends this line is, for the result file.
[[noreturn]] void fatal(RunEnd end, std::string_view message);

// Called with the end and the fatal line after it is written, just before the
// process ends (the driver records the run's outcome there). Set once, at start.
void setFatalHook(std::function<void(RunEnd end, std::string_view message)> hook);

}  // namespace agent
