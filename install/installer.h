// Installer choice, file and run: the script for the host's family, with the
// engine's TLS paths filled in, goes to install-system.sh in the working
// directory and runs with /bin/bash, without a console, until it ends.
// Called on the driver's thread; nothing here prints or exits.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "install/engine_tls.h"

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

enum class InstallOutcome {
  kInstalled,     // the script ended with status 0
  kOrderlyEnd,    // `error` goes on standard output; the run ends with status 0
  kScriptFailed,  // fatal line kInstallerFailedPrefix + `error`
};

struct InstallResult {
  InstallOutcome outcome = InstallOutcome::kOrderlyEnd;
  std::string error;
  // Open when the file was opened, whatever happened afterwards.
  InstallerFile file;
};

// The embedded script for an OsFamily word ("ubuntu", "debian": apt; "centos",
// "fedora": yum/dnf), TLS placeholders not yet filled in; nullopt for any other word.
std::optional<std::string_view> installerScriptFor(std::string_view osFamily);

// Replaces every @ENGINE_TLS_CA_CERT@, @ENGINE_TLS_SERVER_CERT@ and
// @ENGINE_TLS_SERVER_KEY@ with the engine's paths.
std::string fillEngineTlsPaths(std::string_view script, const EngineTlsFiles& files);

// Picks and fills the script, then writeAndRunInstaller. An unknown family or an
// unusable TLS path is an orderly end with nothing written.
InstallResult installEnvironment(std::string_view osFamily, const EngineTlsFiles& files);

// Opens install-system.sh without following a symbolic link, refuses anything but
// a regular file with a single link, empties it, writes `script` whole, logs
// kInstallingDocker and runs it. Open and write failures are orderly ends.
InstallResult writeAndRunInstaller(std::string_view script);

// Runs `/bin/bash install-system.sh` in the working directory with the agent's
// environment and standard streams on the null device; waits without a limit.
// "" on exit status 0, otherwise the error's text ("exit status 3", "signal: killed", ...).
std::string runInstallSystemScript();

}  // namespace install
