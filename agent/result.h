// The run's outcome as a small JSON file (agent-result.json by default), for
// whoever enrols many nodes and reads how each run ended without its console.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace agent {

// How a run ended (or that it goes on), each with its name in the result file.
// The installer's ends are also the run's word in state.json.
enum class RunEnd {
  kRunning,  // the run goes on
  kComplete,
  kInterrupted,
  kUnsupportedOs,
  kOsReleaseUnreadable,
  kInstallerFileError,
  kInstallerFailed,
  kPortCheckFailed,
  kLinkFailed,
  kInputError,
  kEngineKept,  // AGENT_ENGINE_CONTENTS=keep and the engine was not empty
};

struct RunEndName {
  RunEnd end;
  std::string_view name;
};
inline constexpr RunEndName kRunEnds[] = {
    {RunEnd::kRunning, "running"},
    {RunEnd::kComplete, "complete"},
    {RunEnd::kInterrupted, "interrupted"},
    {RunEnd::kUnsupportedOs, "unsupported_os"},
    {RunEnd::kOsReleaseUnreadable, "os_release_unreadable"},
    {RunEnd::kInstallerFileError, "installer_file_error"},
    {RunEnd::kInstallerFailed, "installer_failed"},
    {RunEnd::kPortCheckFailed, "port_check_failed"},
    {RunEnd::kLinkFailed, "link_failed"},
    {RunEnd::kInputError, "input_error"},
    {RunEnd::kEngineKept, "engine_kept"},
};

constexpr std::string_view jsonName(RunEnd end) {
  for (const auto& row : kRunEnds)
    if (row.end == end) return row.name;
  return "";
}

// A step of the installer that failed (the installer went on).
struct StepFailure {
  std::string command;
  int status = 0;
  int line = 0;  // in install-system.sh
};

struct RunRecord {
  RunEnd outcome = RunEnd::kRunning;
  int exitStatus = 0;
  std::string message;  // the line the run ended with (fatal or orderly); "" when complete
  std::string tokenWorker;
  std::string ipAddress;
  std::string osFamily;  // "" until detected
  int verifyType = 2;
  int computeType = 0;  // 0: not chosen
  std::vector<std::string> acknowledged;  // message kinds the server acknowledged, in order
  std::string logFile;                    // the installer's log; "" when none
  // What the installer did to an engine that was there: the containers and
  // images it deleted, whether it replaced daemon.json and the keys lost with it.
  std::vector<std::string> deletedContainers;
  std::vector<std::string> deletedImages;
  bool daemonJsonReplaced = false;
  std::vector<std::string> daemonJsonLostKeys;
  std::string cudaProbe;                  // why the CUDA probe gave no report; "" when none
  // What the run could not write on the host (engine TLS material, state.json,
  // the uninstaller).
  std::vector<std::string> hostStateErrors;
  std::vector<StepFailure> installerFailures;
  std::string portCheckError;  // why the engine port check failed; "" when it did not
  // For an interrupted run: the phase it was in and the signal ("SIGINT").
  std::string interruptedPhase;
  std::string signal;
  bool terminalLost = false;  // the terminal hung up during the run
  std::time_t startedAt = 0;
  std::time_t endedAt = 0;
  std::vector<std::pair<std::string, double>> phaseSeconds;  // in the order they ran
};

std::string resultJson(const RunRecord& record);

}  // namespace agent
