// The two console questions of the registration phase. Both write only to
// `out` (flushed after every write, so a question is visible before its
// answer is read) and read only from `in`. Each fails with the fatal line to
// end the run with when the input ended or failed.
#pragma once

#include <optional>
#include <ostream>
#include <string>

#include "agent/line_reader.h"
#include "common/status.h"
#include "messaging/run_flags.h"

namespace agent {

struct Console {
  LineReader& in;
  std::ostream& out;
  // Answers given in advance. The question is still written, then the answer is
  // taken as if it had been typed, so the output is that of a piped run.
  std::optional<std::string> resetAnswer;
  std::optional<std::string> computeAnswer;
};

// Asks whether to reset the node's data and echoes the decision. The answer
// changes nothing else.
common::Status promptUserConfirmation(Console& console);

// Asks for the compute type until the answer is 1, 2 or 3, then sets
// `flags.computeType` and echoes the choice.
common::Status promptComputeType(Console& console, messaging::RunFlags& flags);

}  // namespace agent
