// What the agent keeps on the host about its installer runs, in a directory
// only root reads: the runs (state.json), the node's first-run originals (kept
// by the installer under backup/first), and what an uninstall needs.
#pragma once

#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "common/status.h"

namespace install {

inline constexpr const char* kStateDir = "/var/lib/gpu-node-agent";
inline constexpr const char* kUninstallerPath = "/usr/local/sbin/gpu-node-agent-uninstall";

struct RunEntry {
  std::time_t at = 0;
  std::string worker;
  std::string outcome;
  std::string scriptSha256;  // "" when unknown
};

// Runs `script` as root through `sudo -n` (never a password question), with
// `args` as $1... and `input` on its standard input; `out` gets its standard
// output. The error is "WHAT: sudo: " and sudo's or the script's last line of
// standard error, else its exit status.
common::Status sudoShell(const std::string& what, const char* script,
                         const std::vector<std::string>& args, std::string input = "",
                         std::string* out = nullptr);

// The text of the regular file `path`, read as root through sudoShell; "" when
// it does not exist. Anything else at the name (a link, a device, a FIFO) is
// refused, never read.
common::Status readThroughSudo(const std::string& path, std::string* text);

// The uninstall steps, as kUninstallerPath holds them.
std::string_view uninstallScript();

// Makes kStateDir (0700) and writes kUninstallerPath (0700) afresh.
common::Status writeUninstaller();

// Appends `entry` (and the agent's version) to state.json, kept 0600.
common::Status recordRun(const RunEntry& entry);

// Notes that the agent made the engine's TLS directory `dir`, for an uninstall,
// and `top`, the outermost directory it made for it (`dir` itself, or one of
// its parents).
common::Status noteEngineTlsDirMade(const std::string& dir, const std::string& top);

}  // namespace install
