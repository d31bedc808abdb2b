#include "inspect/command.h"

#include "common/process.h"

namespace inspect {

CommandResult runCommand(const std::vector<std::string>& command) {
  std::string line;
  for (size_t i = 0; i < command.size(); ++i) {
    if (i > 0) line += ' ';
    line += command[i];
  }
  common::ProcessRequest request;
  request.argv = {"/bin/bash", "-c", line};
  // A wedged driver leaves nvidia-smi waiting forever: each query has a limit.
  request.timeout = kCommandLimit;
  request.out = common::Stream::kCapture;
  request.err = common::Stream::kNull;
  common::ProcessResult r = common::runProcess(request);
  if (r.ok()) return {true, std::move(r.out), ""};
  return {false, "", r.errorText()};
}

}  // namespace inspect
