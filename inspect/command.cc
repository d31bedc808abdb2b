#include "inspect/command.h"

#include "common/process.h"

namespace inspect {

CommandResult runCommand(const std::vector<std::string>& command) {
  std::string line;
  for (size_t i = 0; i < command.size(); ++i) {
    if (i > 0) line += ' ';
    line += command[i];
  }
  common::ProcessSpec spec;
  spec.argv = {"/bin/bash", "-c", line};
  spec.out = common::Stream::kCapture;
  spec.err = common::Stream::kNull;
  common::ProcessResult r = common::runProcess(spec);
  if (r.ok()) return {true, std::move(r.out)};
  return {false, r.errorText()};
}

}  // namespace inspect
