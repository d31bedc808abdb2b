// One run at a time on a node: a run holds an exclusive flock on a file in the
// state directory from before anything is connected until the process ends.
// A second run finds it held and stops with exit status 2, naming the holder.
#pragma once

#include <optional>
#include <ostream>
#include <string>

namespace agent {

struct RunLock {
  enum class State { kHeld, kBusy, kError };
  State state = State::kError;
  int fd = -1;         // kHeld: open (close-on-exec) for the rest of the process
  long holder = 0;     // kBusy: the pid the lock file names; 0 when it names none
  std::string path;    // the file locked, or tried
  std::string error;   // kError: what failed
};

// The state directory's lock file.
std::string runLockPath(const std::string& stateDir);

// Takes the lock on `path` without waiting: the file is made (0600) when
// missing, never followed through a link, and must be a regular file owned by
// this process's user. Once held it holds this process's pid.
RunLock lockFile(const std::string& path);

// The run's lock. As root: the state directory is made (0700) when missing and
// must be root's directory; its lock file is taken. Not root: the same file
// and checks through `sudo -n` (a root shell holds the lock until this process
// ends); where sudo cannot give root's rights without a question, the file
// gpu-node-agent.lock in $XDG_RUNTIME_DIR (or /tmp/gpu-node-agent-<uid>.lock),
// which keeps only this user's runs apart.
RunLock acquireRunLock(const std::string& stateDir);

// "another run (pid N) is in progress"
std::string busyLine(const RunLock& lock);

// The run's lock, held until the process ends. When it cannot be had, one line
// on `err` ("another run (pid N) is in progress", or why the lock file is
// unusable) and the exit status 2; nullopt when the run goes on.
std::optional<int> holdRunLockOrStop(const std::string& stateDir, std::ostream& err);

}  // namespace agent
