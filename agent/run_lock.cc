#include "agent/run_lock.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/file_io.h"
#include "common/process.h"

extern char** environ;

namespace agent {
namespace {

RunLock failed(const std::string& path, std::string error) {
  RunLock lock;
  lock.path = path;
  lock.error = std::move(error);
  return lock;
}

// The pid the holder wrote, 0 when none (yet).
long readHolder(int fd) {
  char buf[32] = {};
  ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return 0;
  char* end = nullptr;
  long pid = std::strtol(buf, &end, 10);
  return pid > 0 && end != buf ? pid : 0;
}

// Run as root through sudo with the lock file and the run's pid as $1 and $2:
// the state directory as a root run checks it, then the lock on the same file.
// Its one line: "held" (the lock then lasts until its standard input, a pipe
// from the run, reaches its end), "busy PID", or "refused: WHY".
constexpr const char* kSudoLockScript =
    "dir=${1%/*}; "
    "refuse() { echo \"refused: $*\"; exit 0; }; "
    "if [ -L \"$dir\" ] || ! mkdir -p -m 0700 -- \"$dir\" || "
    "[ -n \"$(find \"$dir\" -maxdepth 0 \\( ! -type d -o ! -user 0 -o -perm /022 \\) "
    "-print)\" ]; then "
    "refuse \"$dir is not a directory of root's that only root may write\"; fi; "
    "if [ -L \"$1\" ] || { [ -e \"$1\" ] && [ ! -f \"$1\" ]; }; then "
    "refuse \"$1 is not a regular file of this user\"; fi; "
    "command -v flock >/dev/null || exit 1; "
    "umask 077; exec 9<>\"$1\" || exit 1; "
    "if ! flock -n 9; then "
    "for _ in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20; do "
    "holder=$(head -c 16 -- \"$1\" | tr -dc 0-9); [ -z \"$holder\" ] || break; sleep 0.05; done; "
    "echo \"busy ${holder:-0}\"; exit 0; fi; "
    "printf '%s\\n' \"$2\" >\"$1\" || exit 1; "
    "echo held; exec cat >/dev/null 2>&1";

// The state directory's lock for a run that is not root, held by a root shell
// that sudo -n starts in a session of its own (Ctrl-C on the terminal does not
// end it before the run ends). nullopt when sudo cannot give root's rights
// without a question, or the shell cannot lock.
std::optional<RunLock> lockThroughSudo(const std::string& path) {
  const std::string sudo = common::lookPath("sudo");
  if (sudo.empty()) return std::nullopt;
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return std::nullopt;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return std::nullopt;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSID);
  const std::string pid = std::to_string(::getpid());
  std::vector<std::string> argv = {sudo,           "-n", "--", "/bin/sh", "-c",
                                   kSudoLockScript, "sh", path, pid};
  std::vector<char*> raw;
  for (auto& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  pid_t child;
  int rc = ::posix_spawn(&child, sudo.c_str(), &fa, &attr, raw.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(in[0]);
  ::close(out[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    return std::nullopt;
  }
  // One line; sudo never asks (-n), the shell answers at once.
  std::string line;
  bool timedOut = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (line.find('\n') == std::string::npos && line.size() < 512) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{out[0], POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      timedOut = true;
      break;
    }
    char buf[256];
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  line = line.substr(0, line.find('\n'));
  if (line == "held") {
    RunLock lock;
    lock.path = path;
    lock.fd = in[1];  // the holder's standard input: open until this process ends
    lock.state = RunLock::State::kHeld;
    return lock;
  }
  ::close(in[1]);
  // Its output ended or came in full: it has ended, or ends at once. A helper
  // that said nothing in time is not waited for.
  int status;
  ::waitpid(child, &status, timedOut ? WNOHANG : 0);
  if (line.rfind("busy ", 0) == 0) {
    RunLock lock;
    lock.path = path;
    lock.holder = std::strtol(line.c_str() + 5, nullptr, 10);
    lock.state = RunLock::State::kBusy;
    return lock;
  }
  if (line.rfind("refused: ", 0) == 0) return failed(path, line.substr(9));
  return std::nullopt;
}

}  // namespace

std::string runLockPath(const std::string& stateDir) { return stateDir + "/run.lock"; }

RunLock lockFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) return failed(path, "open " + path + ": " + common::errnoText(errno));
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(fd);
    return failed(path, path + " is not a regular file of this user");
  }
  RunLock lock;
  lock.path = path;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    if (err != EWOULDBLOCK) {
      ::close(fd);
      return failed(path, "lock " + path + ": " + common::errnoText(err));
    }
    // The holder writes its pid just after it locks: give it a moment.
    for (int i = 0; i < 20 && !(lock.holder = readHolder(fd)); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ::close(fd);
    lock.state = RunLock::State::kBusy;
    return lock;
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    int err = errno;
    ::close(fd);
    return failed(path, "write " + path + ": " + common::errnoText(err));
  }
  lock.fd = fd;
  lock.state = RunLock::State::kHeld;
  return lock;
}

RunLock acquireRunLock(const std::string& stateDir) {
  const std::string path = runLockPath(stateDir);
  if (::geteuid() != 0) {
    if (auto lock = lockThroughSudo(path)) return *lock;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    return lockFile(runtime && *runtime == '/'
                        ? std::string(runtime) + "/gpu-node-agent.lock"
                        : "/tmp/gpu-node-agent-" + std::to_string(::geteuid()) + ".lock");
  }
  if (::mkdir(stateDir.c_str(), 0700) != 0 && errno != EEXIST)
    return failed(path, "create " + stateDir + ": " + common::errnoText(errno));
  struct stat st;
  if (::lstat(stateDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0 ||
      (st.st_mode & 022) != 0)
    return failed(path, stateDir + " is not a directory of root's that only root may write");
  return lockFile(path);
}

std::string busyLine(const RunLock& lock) {
  return "another run (pid " + (lock.holder ? std::to_string(lock.holder) : std::string("unknown")) +
         ") is in progress";
}

std::optional<int> holdRunLockOrStop(const std::string& stateDir, std::ostream& err) {
  RunLock lock = acquireRunLock(stateDir);
  switch (lock.state) {
    case RunLock::State::kHeld:
      return std::nullopt;  // the descriptor stays open: the lock lasts as long as the process
    case RunLock::State::kBusy:
      err << busyLine(lock) << "\n" << std::flush;
      return 2;
    case RunLock::State::kError:
      break;
  }
  err << "cannot take the run lock: " << lock.error << "; nothing was changed\n" << std::flush;
  return 2;
}

}  // namespace agent
