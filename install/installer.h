// Installer choice, file and run: the script for the host's family, with the
// engine's TLS paths filled in, goes to install-system.sh in the working
// directory and runs with /bin/bash, without a console, until it ends.
// Called on the driver's thread; nothing here prints or exits.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "install/engine_tls.h"

#include "common/outcome.h"
namespace install {

// The open installer file. The driver holds it until the run ends; closing is
// idempotent and also happens on destruction.
class InstallerFile {
 public:
  InstallerFile() = default;
  explicit InstallerFile(int fd) : fd_(fd) {}
  InstallerFile(InstallerFile&& other) noexcept;
  InstallerFile& operator=(InstallerFile&& other) noexcept;
  InstallerFile(const InstallerFile&) = delete;
  InstallerFile& operator=(const InstallerFile&) = delete;
  ~InstallerFile();

  bool isOpen() const { return fd_ >= 0; }
  void close();

 private:
  int fd_ = -1;
};

// A step of the installer that ended with a non-zero status, as the script
// names it on its output: "install-system: step failed with status S (line L): COMMAND".
struct InstallerFailure {
  std::string command;
  int status = 0;
  int line = 0;
};

// The failure a line of the installer's output names, if it is such a line.
std::optional<InstallerFailure> parseFailedStep(std::string_view line);

struct InstallResult {
  // kGoOn: the script ended with status 0. kOrderlyEnd: `error` goes on
  // standard output. kFatal: the fatal line texts::kInstallerFailedPrefix + `error`.
  common::Outcome outcome = common::Outcome::kOrderlyEnd;
  std::string error;
  // Open when the file was opened, whatever happened afterwards.
  InstallerFile file;
  // Absolute path of install-system.log when the script ran with it.
  std::string logFile;
  // sha256 of the bytes written to the file, which bash reads through the
  // agent's own descriptor; "" when nothing was written.
  std::string scriptSha256;
  // The steps that failed, in order (the script went on after each).
  std::vector<InstallerFailure> failures;
};

// Watches a running installer: called about twice a second with the seconds
// since it started and its last line of output so far.
using InstallerWatch = std::function<void(double seconds, std::string_view lastLine)>;

// Where the installer takes its packages from. The base addresses go into the
// script unquoted: http:// or https:// and letters, digits and . _ - + / : only.
struct RepositorySettings {
  std::string dockerBaseUrl = "https://download.docker.com";
  std::string nvidiaBaseUrl = "https://nvidia.github.io";
  bool skipSetup = false;  // the repositories already configured on the node are used
};

// The families the agent installs on, one row each in installer.cc: a new
// family is a row there, its script and its line in CMakeLists.txt.

// The embedded script for an OsFamily word ("ubuntu", "debian": apt; "centos",
// "fedora": yum/dnf), TLS placeholders not yet filled in; nullopt for any other word.
std::optional<std::string_view> installerScriptFor(std::string_view osFamily);

// The first address each repository the family's installer sets up is read
// from, under the base addresses of `repos` (the preflight reads them); none
// for any other word.
std::vector<std::string> repositoryProbeUrls(std::string_view osFamily,
                                             const RepositorySettings& repos);

// The installer as written to install-system.sh: the shared steps in place of
// the line that sources them, and every @ENGINE_TLS_CA_CERT@,
// @ENGINE_TLS_SERVER_CERT@, @ENGINE_TLS_SERVER_KEY@, @DOCKER_REPO_URL@,
// @NVIDIA_REPO_URL@ and @SKIP_REPO_SETUP@ replaced.
std::string fillInstaller(std::string_view script, const EngineTlsFiles& files,
                          const RepositorySettings& repos = {});

// Called once the installer's file is written whole, just before it runs: what
// the run does only when the installer will run (nothing, after an orderly end).
using BeforeInstallerRuns = std::function<void()>;

// Picks and fills the script, then writeAndRunInstaller. An unknown family or an
// unusable TLS path is an orderly end with nothing written.
InstallResult installEnvironment(std::string_view osFamily, const EngineTlsFiles& files,
                                 const InstallerWatch& watch = {},
                                 const RepositorySettings& repos = {},
                                 const BeforeInstallerRuns& beforeRun = {});

// A leftover regular file of the name that this user may not write is an
// orderly end ("open install-system.sh: permission denied"), nothing run.
// Otherwise removes whatever holds the name install-system.sh, creates the file afresh
// (exclusively, never through a link, mode 0700), writes `script` whole, logs
// `beforeRun`, logs texts::kInstallingDocker and runs it. Remove, open and write
// failures are orderly ends. `osFamily` goes into the log's header.
InstallResult writeAndRunInstaller(std::string_view script, std::string_view osFamily = "",
                                   const InstallerWatch& watch = {},
                                   const BeforeInstallerRuns& beforeRun = {});

// Runs the script held open as `scriptFd` with bash (`/bin/bash /dev/fd/3`: the
// file it was written to, whatever its name points at by then) in the working
// directory with the agent's environment, standard input on the null device, and standard output and error
// into install-system.log (made afresh, 0600, never through a link: see
// kInstallerLogName), each line with the seconds elapsed, between a header and a
// footer (the header names the script's sha256, `scriptSha256`). Without the
// log the output goes to the null device. Waits without a limit. Returns "" on
// exit status 0, otherwise the error's text ("exit status 3", "signal: killed",
// ...); `logFile` gets the log's absolute path, or "".
std::string runInstallSystemScript(int scriptFd, std::string_view osFamily = "",
                                   const InstallerWatch& watch = {},
                                   std::string* logFile = nullptr,
                                   const std::string& scriptSha256 = "",
                                   std::vector<InstallerFailure>* failures = nullptr);

// The running installer's process group (it leads a session of its own, so a
// hangup of the agent's terminal does not reach it); 0 when none runs. Safe to
// read from any thread.
int installerProcessGroup();

// Appends `text` to this run's install-system.log, the file this process made
// (never through a link, never to a FIFO, a device or another file put at the
// name since); nothing when there is none.
void appendToInstallerLog(std::string_view text);

// The log's body, pure: splits `chunk` into lines (an unfinished one waits in
// `pending`) and stamps each with `seconds`.
std::string stampLines(std::string& pending, std::string_view chunk, double seconds);

}  // namespace install
