// Every text of the agent run that reaches the operator, in one place: the
// console's questions, echoes and plain results, the driver's leveled-log and
// fatal lines, and the lines shown only on a terminal. The settings' texts (each
// setting's errors, usage lines and how --check shows it) are its row of the
// table of settings, settingsTable() in agent/settings.cc.
#pragma once

#include <string>
#include <string_view>

namespace agent::texts {

// Identity, on the leveled log.
inline constexpr std::string_view kNoTokenInFileName = "Filename does not contain expected token format";
inline constexpr std::string_view kTokenWorkerPrefix = "token_worker ";  // the "line" form
inline constexpr std::string_view kIpAddressPrefix = "ip_address: ";
inline constexpr std::string_view kTokenWorkerColonPrefix = "tokenWorker: ";
// Ends of the run before anything is connected (exit status 2), on standard error.
inline constexpr std::string_view kNoTokenWorker = "please input tokenWorker";
inline constexpr std::string_view kNoExecutablePathPrefix = "cannot determine the executable's path: ";

// The console questions, their echoes and the answers' errors.
inline constexpr std::string_view kResetQuestion = "\nDo you want to reset your data? (yes/no): ";
inline constexpr std::string_view kResetChosen = "The user has chosen to reset data.\n";
inline constexpr std::string_view kResetDeclined = "The user has chosen not to reset data.\n";
inline constexpr std::string_view kComputeQuestion =
    "\nPlease select a compute type (1: model-training, 2: storage, 3: labeling-tool): ";
inline constexpr std::string_view kComputeEchoes[] = {
    "You have selected model-training.\n",
    "You have selected storage.\n",
    "You have selected labeling-tool.\n",
};
inline constexpr std::string_view kInvalidSelection = "Invalid selection. Please enter 1, 2, or 3.\n";
// Fatal line when the input ended or failed; the read error follows it.
inline constexpr std::string_view kReadFailedPrefix = "Error reading input: ";

// Registration phase.
inline std::string verifyTypeLine(int verifyType) {
  return "verify type: " + std::to_string(verifyType) + "\n";
}
inline std::string selectedComputeTypeLine(int computeType) {
  return "Selected compute type: " + std::to_string(computeType) + "\n";
}

// Fatal lines of the links; the error's text follows each prefix.
inline constexpr std::string_view kClientInitFailedPrefix = "Error initializing Centrifugo client: ";
inline constexpr std::string_view kSubscriptionFailedPrefix = "Error creating subscription: ";
inline constexpr std::string_view kIpAddressPublishFailedPrefix =
    "Failed to publish IP_ADDRESS message: ";
inline constexpr std::string_view kUnsubscribeFailedPrefix = "Failed to unsubscribe: ";
inline constexpr std::string_view kDisconnectFailedPrefix = "Failed to disconnect Centrifugo client: ";
// Info line for a report whose outcome does not stop the run.
inline std::string publishFailedLine(std::string_view kind, std::string_view error) {
  return "Failed to publish " + std::string(kind) + " message: " + std::string(error);
}

// Report phase, on the leveled log.
inline constexpr std::string_view kNodeAddressPrefix = "IP address: ";
inline constexpr std::string_view kDockerLine = "\nDOCKER";
inline constexpr std::string_view kInstalledForTraining = "Environment installed successfully!";
inline constexpr std::string_view kInstallingApp = "Installing app - please wait ...";
inline constexpr std::string_view kInstalledVisitWebsite =
    "Environment installed successfully, please visit the website and follow the next steps";

// Side files of the run, on the leveled log: the error's text follows each prefix.
inline constexpr std::string_view kResultFilePrefix = "result file: ";
// On a terminal, at the end of a run whose installer had failed steps.
inline std::string installerStepsFailedLine(size_t count) {
  return std::to_string(count) + (count == 1 ? " installer step failed" : " installer steps failed") +
         ": see install-system.log\n";
}
inline constexpr std::string_view kEngineTlsMaterialPrefix = "engine TLS material: ";
inline constexpr std::string_view kHostStatePrefix = "host state: ";
inline constexpr std::string_view kUninstallerPrefix = "uninstaller: ";
inline constexpr std::string_view kInstallerOutputPrefix = "installer output: ";

// Shown only on a terminal.
inline std::string emptyEngineWarning(size_t containers, size_t images) {
  return "WARNING: the installer deletes this node's " + std::to_string(containers) +
         " containers and " + std::to_string(images) + " images. Press Ctrl-C within 10 s to stop.\n";
}
inline constexpr std::string_view kWaitForAnswer = "waiting for the platform's answer";
inline constexpr std::string_view kWaitToReport = "waiting to report";
inline constexpr std::string_view kWaitToFinish = "finishing";
inline constexpr std::string_view kWaitForCtrlC = "Ctrl-C stops the run";
// "... <what>: <shown> s of <total> s"
inline std::string waitStatus(std::string_view what, long shown, long total) {
  return "... " + std::string(what) + ": " + std::to_string(shown) + " s of " +
         std::to_string(total) + " s";
}
// "... installing docker: <seconds> s", then " | " and the installer's last line.
inline std::string installerStatus(long seconds, std::string_view lastLine) {
  std::string status = "... installing docker: " + std::to_string(seconds) + " s";
  if (!lastLine.empty()) status += " | " + std::string(lastLine);
  return status;
}

}  // namespace agent::texts
