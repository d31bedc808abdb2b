// The agent's run once settings and identity are known: the registration
// phase, then the report phase as a list of named steps. Every decision about
// how the run ends is taken here: a fatal line (exit 1, no clean-up), an
// orderly early end (a line on standard output, clean-ups, exit 0), or going on.
#pragma once

#include <ctime>

#include "agent/identity.h"
#include "agent/settings.h"

namespace agent {

struct RunStart {
  AgentSettings settings;
  Identity identity;
  std::time_t startedAt = 0;
  double identitySeconds = 0;  // how long resolving the identity took
};

// Returns the exit status of a run that stops before any link is opened (the
// engine's contents to be kept). Every other end leaves the process from
// inside: the links' threads may still be winding down, so no static
// destructor runs under them.
int runAgent(const RunStart& start);

}  // namespace agent
