// Runs one shell command line and hands back its standard output.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace inspect {

struct CommandResult {
  // True when the command ran and ended with exit status 0.
  bool ok = false;
  // Standard output when ok; the output of a failed command is dropped.
  std::string output;
  // The error's text when not ok ("exit status 127", "signal: killed", ...).
  std::string error;
};

// Joins `command` with single spaces and runs it with `/bin/bash -c`, words
// unquoted, so the shell splits and expands the line. Standard input is empty
// and standard error is discarded. Blocks until the shell ends. Runs through
// common::runProcess, so tests fake it there.
// The command and all it started are killed after kCommandLimit, or once their
// output passes 16 MiB; either counts as a failed command.
CommandResult runCommand(const std::vector<std::string>& command);
inline constexpr std::chrono::seconds kCommandLimit{60};

}  // namespace inspect
