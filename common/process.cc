#include "common/process.h"

#include "common/file_io.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

extern char** environ;

namespace common {
namespace {

std::mutex runnerMutex;
ProcessRunner runnerOverride;

bool isExecutableFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

const char* signalName(int sig) {
  switch (sig) {
    case SIGKILL:
      return "killed";
    case SIGTERM:
      return "terminated";
    case SIGINT:
      return "interrupt";
    case SIGSEGV:
      return "segmentation fault";
    case SIGABRT:
      return "aborted";
    case SIGPIPE:
      return "broken pipe";
    case SIGHUP:
      return "hangup";
    case SIGQUIT:
      return "quit";
    case SIGBUS:
      return "bus error";
    case SIGFPE:
      return "floating point exception";
    case SIGILL:
      return "illegal instruction";
    default:
      return nullptr;
  }
}

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

ProcessResult spawnAndWait(const ProcessRequest& request) {
  ProcessResult r;
  if (request.argv.empty()) {
    r.startError = "exec: no command";
    return r;
  }
  std::string path = request.argv[0];
  if (path.find('/') == std::string::npos) {
    path = lookPath(path);
    if (path.empty()) {
      r.startError = "exec: \"" + request.argv[0] + "\": executable file not found in $PATH";
      return r;
    }
  }

  int inPipe[2] = {-1, -1}, outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1};
  auto fail = [&](const char* what) {
    r.startError = std::string(what) + ": " + errnoText(errno);
    for (int* p : {inPipe, outPipe, errPipe}) {
      closeFd(p[0]);
      closeFd(p[1]);
    }
    return r;
  };
  if (request.input && ::pipe2(inPipe, O_CLOEXEC) != 0) return fail("pipe");
  if (request.out == Stream::kCapture && ::pipe2(outPipe, O_CLOEXEC) != 0) return fail("pipe");
  if (request.err == Stream::kCapture && ::pipe2(errPipe, O_CLOEXEC) != 0) return fail("pipe");

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (request.input)
    posix_spawn_file_actions_adddup2(&fa, inPipe[0], 0);
  else
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  auto wire = [&](Stream s, int pipeWrite, int fd) {
    if (s == Stream::kCapture)
      posix_spawn_file_actions_adddup2(&fa, pipeWrite, fd);
    else if (s == Stream::kNull)
      posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", O_WRONLY, 0);
  };
  wire(request.out, outPipe[1], 1);
  if (request.err == Stream::kJoinOut)
    posix_spawn_file_actions_adddup2(&fa, request.out == Stream::kCapture ? outPipe[1] : 1, 2);
  else
    wire(request.err, errPipe[1], 2);
  // Last, so no pipe end that lands on 3 in the child is overwritten before
  // it is moved to 0, 1 or 2.
  // dup2 onto itself would leave close-on-exec set: go through a copy then.
  int passCopy = -1;
  if (request.passAs3 >= 0) {
    int from = request.passAs3;
    if (from == 3) {
      passCopy = ::fcntl(3, F_DUPFD_CLOEXEC, 10);
      if (passCopy < 0) {
        posix_spawn_file_actions_destroy(&fa);
        return fail("dup");
      }
      from = passCopy;
    }
    posix_spawn_file_actions_adddup2(&fa, from, 3);
  }

  // The child starts with default signal dispositions and an empty mask.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  // A limited child leads a group of its own, so the limit ends all it started.
  // Others stay in ours: Ctrl-C on the terminal reaches them as it reaches us.
  const bool ownGroup = request.timeout.count() > 0 || request.ownSession;
  if (request.ownSession) {
    flags |= POSIX_SPAWN_SETSID;
  } else if (ownGroup) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);

  std::vector<char*> args;
  for (const auto& a : request.argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  int rc = ::posix_spawn(&pid, path.c_str(), &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  closeFd(passCopy);
  closeFd(inPipe[0]);
  closeFd(outPipe[1]);
  closeFd(errPipe[1]);
  if (rc != 0) {
    errno = rc;
    r.startError = "fork/exec " + path + ": " + errnoText(rc);
    closeFd(inPipe[1]);
    closeFd(outPipe[0]);
    closeFd(errPipe[0]);
    return r;
  }
  r.started = true;
  if (request.onStart) request.onStart(pid);

  std::string_view pending = request.input ? std::string_view(*request.input) : std::string_view();
  if (inPipe[1] >= 0) {
    ::fcntl(inPipe[1], F_SETFL, O_NONBLOCK);
    if (pending.empty()) closeFd(inPipe[1]);
  }
  const auto deadline = std::chrono::steady_clock::now() + request.timeout;
  auto nextTick = std::chrono::steady_clock::now();  // the first tick at once
  bool killed = false;
  bool reaped = false;
  int status = 0;
  auto killAll = [&] {
    if (ownGroup) ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  };
  auto deliver = [&](int fd, const char* data, size_t size) {
    if (fd == outPipe[0] && request.onOutput) {
      request.onOutput(std::string_view(data, size));
      return;
    }
    std::string& into = fd == outPipe[0] ? r.out : r.err;
    size_t room = request.outputCap - std::min(request.outputCap, r.out.size() + r.err.size());
    into.append(data, std::min(size, room));
    if (size > room && !r.outputCapped) {
      r.outputCapped = true;
      killAll();
    }
  };
  while (inPipe[1] >= 0 || outPipe[0] >= 0 || errPipe[0] >= 0) {
    pollfd fds[3];
    int n = 0;
    if (inPipe[1] >= 0) fds[n++] = {inPipe[1], POLLOUT, 0};
    if (outPipe[0] >= 0) fds[n++] = {outPipe[0], POLLIN, 0};
    if (errPipe[0] >= 0) fds[n++] = {errPipe[0], POLLIN, 0};
    int waitMs = -1;
    if (request.timeout.count() > 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        killAll();
        killed = true;
        break;
      }
      waitMs = static_cast<int>(left.count()) + 1;
    }
    if (request.onTick) {
      auto now = std::chrono::steady_clock::now();
      if (now >= nextTick) {
        request.onTick();
        nextTick = now + request.tickInterval;
      }
      int tickMs = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(nextTick - now).count()) + 1;
      if (waitMs < 0 || tickMs < waitMs) waitMs = tickMs;
    }
    int pr = ::poll(fds, static_cast<nfds_t>(n), waitMs);
    if (pr < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int k = 0; k < n; ++k) {
      if (!fds[k].revents) continue;
      int fd = fds[k].fd;
      if (fd == inPipe[1]) {
        ssize_t w = ::write(fd, pending.data(), pending.size());
        if (w > 0) pending.remove_prefix(static_cast<size_t>(w));
        if ((w < 0 && errno != EAGAIN && errno != EINTR) || pending.empty()) closeFd(inPipe[1]);
      } else {
        char buf[16384];
        ssize_t got = ::read(fd, buf, sizeof buf);
        if (got > 0) {
          deliver(fd, buf, static_cast<size_t>(got));
          if (r.outputCapped) break;
        } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
          if (fd == outPipe[0])
            closeFd(outPipe[0]);
          else
            closeFd(errPipe[0]);
        }
      }
    }
    if (r.outputCapped) break;
    // A watched child may leave a daemon holding its output open: once the
    // child itself has ended, take what is already written and stop reading.
    if (request.onTick && ::waitpid(pid, &status, WNOHANG) == pid) {
      reaped = true;
      for (int fd : {outPipe[0], errPipe[0]}) {
        if (fd < 0) continue;
        ::fcntl(fd, F_SETFL, O_NONBLOCK);
        char buf[16384];
        ssize_t got;
        while ((got = ::read(fd, buf, sizeof buf)) > 0) deliver(fd, buf, static_cast<size_t>(got));
      }
      break;
    }
  }
  closeFd(inPipe[1]);
  closeFd(outPipe[0]);
  closeFd(errPipe[0]);

  while (!reaped) {
    pid_t w = ::waitpid(pid, &status, 0);
    if (w >= 0) break;
    if (errno == EINTR) continue;
    break;
  }
  if (WIFEXITED(status)) {
    r.exited = true;
    r.exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    r.signal = WTERMSIG(status);
  }
  r.timedOut = killed;
  return r;
}

}  // namespace

std::string ProcessResult::errorText() const {
  if (!started) return startError;
  if (outputCapped) return "output over its limit: killed";
  if (exited) return exitCode == 0 ? "" : "exit status " + std::to_string(exitCode);
  const char* name = signalName(signal);
  return "signal: " + (name ? std::string(name) : "signal " + std::to_string(signal));
}

std::string lookPath(const std::string& name) {
  const char* env = std::getenv("PATH");
  std::string pathVar = env ? env : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  while (start <= pathVar.size()) {
    size_t end = pathVar.find(':', start);
    if (end == std::string::npos) end = pathVar.size();
    std::string dir = pathVar.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    if (isExecutableFile(candidate)) return candidate;
    start = end + 1;
  }
  return "";
}

namespace {

constexpr const char* kDefaultRootPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

bool droppedForRoot(std::string_view name) {
  static constexpr std::string_view kNames[] = {"BASH_ENV", "ENV",        "SHELLOPTS", "BASHOPTS", "PS4",
                                                "CDPATH",   "GLOBIGNORE", "PERL5LIB",  "PERL5OPT", "PERLLIB"};
  static constexpr std::string_view kPrefixes[] = {"BASH_FUNC_", "PYTHON", "LD_"};
  for (auto n : kNames)
    if (name == n) return true;
  for (auto p : kPrefixes)
    if (name.substr(0, p.size()) == p) return true;
  return false;
}

// PATH's absolute entries, in order; the usual system directories when none is left.
std::string absolutePath(std::string_view path) {
  std::string kept;
  while (true) {
    size_t colon = path.find(':');
    std::string_view dir = path.substr(0, colon);
    if (!dir.empty() && dir.front() == '/') kept += (kept.empty() ? "" : ":") + std::string(dir);
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
  }
  return kept.empty() ? kDefaultRootPath : kept;
}

}  // namespace

std::vector<std::string> rootChildEnvironment(const std::vector<std::string>& env) {
  std::vector<std::string> kept;
  for (const auto& entry : env) {
    std::string_view name(entry);
    name = name.substr(0, name.find('='));
    if (droppedForRoot(name)) continue;
    if (name == "PATH" && name.size() < entry.size()) {
      kept.push_back("PATH=" + absolutePath(std::string_view(entry).substr(5)));
      continue;
    }
    kept.push_back(entry);
  }
  return kept;
}

void cleanEnvironmentForRoot() {
  if (::geteuid() != 0) return;
  std::vector<std::string> before;
  for (char** e = environ; e && *e; ++e) before.emplace_back(*e);
  std::vector<std::string> after = rootChildEnvironment(before);
  for (const auto& entry : before) {
    std::string name = entry.substr(0, entry.find('='));
    if (std::find(after.begin(), after.end(), entry) == after.end()) ::unsetenv(name.c_str());
  }
  for (const auto& entry : after) {
    size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    std::string name = entry.substr(0, eq);
    const char* now = std::getenv(name.c_str());
    if (!now || entry.compare(eq + 1, std::string::npos, now) != 0) ::setenv(name.c_str(), entry.c_str() + eq + 1, 1);
  }
}

ProcessResult runProcess(const ProcessRequest& request) {
  ProcessRunner runner;
  {
    std::lock_guard lock(runnerMutex);
    runner = runnerOverride;
  }
  if (runner) return runner(request);
  return spawnAndWait(request);
}

void setProcessRunnerForTesting(ProcessRunner runner) {
  std::lock_guard lock(runnerMutex);
  runnerOverride = std::move(runner);
}

}  // namespace common
