// The run's answer to the terminal's signals. SIGHUP (the terminal went away):
// the run goes on to its end, as under nohup, and output to the lost terminal
// is dropped. SIGINT and SIGTERM: the running installer gets the signal too;
// otherwise the run ends at once through `onInterrupt`.
#pragma once

#include <csignal>
#include <functional>
#include <string>

namespace agent {

struct SignalHandlers {
  // After a hangup, once the terminal's descriptors lead to the null device.
  std::function<void()> onHangup;
  // SIGINT or SIGTERM outside the installer. Must end the process.
  std::function<void(int signal)> onInterrupt;
};

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread and in every thread
// it starts later, and starts the thread that takes them. Call it before any
// other thread exists. Children start with default dispositions and no mask.
void watchSignals(SignalHandlers handlers);

// The signal that arrived while the installer ran (0: none). The driver ends
// the run once the installer is over.
int signalDuringInstaller();

// "SIGINT", "SIGTERM", "SIGHUP", or "signal N".
std::string signalName(int signal);

}  // namespace agent
