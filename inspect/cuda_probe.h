// The CUDA device probe: the Python script built into the executable, run by
// python3 from a private temporary directory that is gone again when the run returns.
// Everything here runs on the caller's thread and waits for the script to end.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

namespace inspect {

struct ScriptResult {
  ScriptResult(std::string out = "", std::string err = "", std::string stop = "")
      : output(std::move(out)), error(std::move(err)), stopped(std::move(stop)) {}
  std::string output;  // the script's standard output, unchanged; empty on failure
  std::string error;   // empty on success
  // Why the agent ended the run itself (its time limit, its output cap); empty
  // when the script ended on its own or could not start.
  std::string stopped;
};

// Writes `script` as cuda_cores.py into a new 0700 directory "cuda<digits>" under
// $TMPDIR (or /tmp), runs `python3 <path>` with empty input and removes the directory.
// A directory, file or write failure gives the system error's text; a script that
// cannot start or exits non-zero gives "error: <run error>, stderr: <its stderr>".
// The script and what it started are killed after kProbeLimit (a wedged driver
// can hang it in a library call), or once their output passes 16 MiB.
ScriptResult runPythonScript(std::string_view script);
inline constexpr std::chrono::seconds kProbeLimit{300};
// The same with the built-in probe.
ScriptResult runPythonScript();

struct CudaReport {
  std::string output;   // the probe's JSON document without its indentation, when accepted
  // One log line saying why the output is refused or the run was killed; empty
  // when it is accepted and when the run failed on its own (not reported).
  std::string failure;
};

// Accepts a run's output only when it is a single JSON value, or only white space
// (which the CUDA message turns into "[]"); other output is refused with a line. A
// run that failed gives no output, and a line only when the agent killed it.
CudaReport acceptProbeOutput(const ScriptResult& run);

// runPythonScript() followed by acceptProbeOutput().
CudaReport probeCudaDevices();

}  // namespace inspect
