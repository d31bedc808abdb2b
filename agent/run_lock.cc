#include "agent/run_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "common/file_io.h"

namespace agent {
namespace {

PrivilegedLocker& privilegedLocker() {
  static PrivilegedLocker locker;
  return locker;
}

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

void setPrivilegedLocker(PrivilegedLocker locker) { privilegedLocker() = std::move(locker); }

RunLock acquireRunLock(const std::string& stateDir) {
  const std::string path = runLockPath(stateDir);
  if (::geteuid() != 0) {
    if (privilegedLocker()) return privilegedLocker()(path);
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
