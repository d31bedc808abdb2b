// Where a step of the run leaves it. Every step the driver decides on (identity,
// settings, operating-system detection, installation) reports one of these.
#pragma once

namespace common {

enum class Outcome {
  kGoOn,        // the run goes on
  kOrderlyEnd,  // a line on standard output, the clean-ups, exit status 0
  kFatal,       // the fatal line, no clean-up, exit status 1
  kStop,        // a line on standard error before anything is connected, exit status 2
};

// The process's exit status for a run that ends with `outcome` (0 for kGoOn).
constexpr int exitStatus(Outcome outcome) {
  switch (outcome) {
    case Outcome::kFatal:
      return 1;
    case Outcome::kStop:
      return 2;
    default:
      return 0;
  }
}

}  // namespace common
