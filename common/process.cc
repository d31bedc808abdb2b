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

// The regular-file test is needed because directories usually pass the X_OK check too.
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

// Setting -1 makes a second call harmless and marks the end as closed; the poll loop relies on
// that mark.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// A started child and our ends of its pipes (-1: none).
struct Child {
  pid_t pid = -1;
  bool ownGroup = false;  // leads a process group of its own
  int in = -1, out = -1, err = -1;
};

// The executable argv[0] names, or "" with r.startError set.
std::string executablePath(const ProcessRequest& request, ProcessResult& r) {
  if (request.argv.empty()) {
    r.startError = "exec: no command";
    return "";
  }
  std::string path = request.argv[0];
  if (path.find('/') != std::string::npos) return path;
  path = lookPath(path);
  if (path.empty()) r.startError = "exec: \"" + request.argv[0] + "\": executable file not found in $PATH";
  return path;
}

// The child's descriptors 0 to 3, from the pipes' child ends. Returns false when
// the descriptor to pass cannot be copied; `passCopy` is ours to close.
bool wireDescriptors(const ProcessRequest& request, const int inPipe[2], const int outPipe[2],
                     const int errPipe[2], posix_spawn_file_actions_t& fa, int& passCopy) {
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
  if (request.passAs3 >= 0) {
    int from = request.passAs3;
    if (from == 3) {
      passCopy = ::fcntl(3, F_DUPFD_CLOEXEC, 10);
      if (passCopy < 0) return false;
      from = passCopy;
    }
    posix_spawn_file_actions_adddup2(&fa, from, 3);
  }
  return true;
}

// The child starts with default signal dispositions and an empty mask. A
// limited child leads a group of its own, so the limit ends all it started.
// Others stay in ours: Ctrl-C on the terminal reaches them as it reaches us.
void setAttributes(const ProcessRequest& request, bool ownGroup, posix_spawnattr_t& attr) {
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (request.ownSession) {
    flags |= POSIX_SPAWN_SETSID;
  } else if (ownGroup) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);
}

// Starts the child with its pipes. Returns false with r.startError set, every
// descriptor closed.
bool spawn(const ProcessRequest& request, Child& child, ProcessResult& r) {
  const std::string path = executablePath(request, r);
  if (path.empty()) return false;
  int inPipe[2] = {-1, -1}, outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1};
  auto fail = [&](const char* what) {
    r.startError = std::string(what) + ": " + errnoText(errno);
    for (int* p : {inPipe, outPipe, errPipe}) {
      closeFd(p[0]);
      closeFd(p[1]);
    }
    return false;
  };
  if (request.input && ::pipe2(inPipe, O_CLOEXEC) != 0) return fail("pipe");
  if (request.out == Stream::kCapture && ::pipe2(outPipe, O_CLOEXEC) != 0) return fail("pipe");
  if (request.err == Stream::kCapture && ::pipe2(errPipe, O_CLOEXEC) != 0) return fail("pipe");

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  int passCopy = -1;
  if (!wireDescriptors(request, inPipe, outPipe, errPipe, fa, passCopy)) {
    posix_spawn_file_actions_destroy(&fa);
    return fail("dup");
  }
  child.ownGroup = request.timeout.count() > 0 || request.ownSession;
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  setAttributes(request, child.ownGroup, attr);

  std::vector<char*> args;
  for (const auto& a : request.argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int rc = ::posix_spawn(&child.pid, path.c_str(), &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  closeFd(passCopy);
  closeFd(inPipe[0]);
  closeFd(outPipe[1]);
  closeFd(errPipe[1]);
  child.in = inPipe[1];
  child.out = outPipe[0];
  child.err = errPipe[0];
  if (rc != 0) {
    errno = rc;
    r.startError = "fork/exec " + path + ": " + errnoText(rc);
    closeFd(child.in);
    closeFd(child.out);
    closeFd(child.err);
    return false;
  }
  r.started = true;
  return true;
}

// Feeds the child its input and takes its output until both pipes are done,
// the time limit or the output cap ends it, or (watched) the child has ended.
class Pump {
 public:
  Pump(const ProcessRequest& request, Child& child, ProcessResult& r)
      : request_(request), child_(child), r_(r) {
    pending_ = request.input ? std::string_view(*request.input) : std::string_view();
    if (child_.in >= 0) {
      ::fcntl(child_.in, F_SETFL, O_NONBLOCK);
      if (pending_.empty()) closeFd(child_.in);
    }
    deadline_ = std::chrono::steady_clock::now() + request.timeout;
    nextTick_ = std::chrono::steady_clock::now();  // the first tick at once
  }

  void run() {
    while (child_.in >= 0 || child_.out >= 0 || child_.err >= 0) {
      pollfd fds[3];
      int n = 0;
      if (child_.in >= 0) fds[n++] = {child_.in, POLLOUT, 0};
      if (child_.out >= 0) fds[n++] = {child_.out, POLLIN, 0};
      if (child_.err >= 0) fds[n++] = {child_.err, POLLIN, 0};
      int waitMs = -1;
      if (!beforeLimit(waitMs)) break;
      tick(waitMs);
      int pr = ::poll(fds, static_cast<nfds_t>(n), waitMs);
      if (pr < 0) {
        if (errno == EINTR) continue;
        break;
      }
      for (int k = 0; k < n && !r_.outputCapped; ++k)
        if (fds[k].revents) serve(fds[k].fd);
      if (r_.outputCapped) break;
      if (request_.onTick && childEnded()) break;
    }
    closeFd(child_.in);
    closeFd(child_.out);
    closeFd(child_.err);
  }

  bool killed = false;  // by the time limit
  bool reaped = false;  // waited for already, `status` set
  int status = 0;

 private:
  void killAll() {
    if (child_.ownGroup) ::kill(-child_.pid, SIGKILL);
    ::kill(child_.pid, SIGKILL);
  }

  // False once the time limit is over (the child then killed); else sets
  // `waitMs` to the time left.
  bool beforeLimit(int& waitMs) {
    if (request_.timeout.count() <= 0) return true;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline_ - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      killAll();
      killed = true;
      return false;
    }
    waitMs = static_cast<int>(left.count()) + 1;
    return true;
  }

  // Calls onTick when due; `waitMs` shortens to the next tick.
  void tick(int& waitMs) {
    if (!request_.onTick) return;
    auto now = std::chrono::steady_clock::now();
    if (now >= nextTick_) {
      request_.onTick();
      nextTick_ = now + request_.tickInterval;
    }
    int tickMs = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(nextTick_ - now).count()) + 1;
    if (waitMs < 0 || tickMs < waitMs) waitMs = tickMs;
  }

  // One descriptor poll found ready.
  void serve(int fd) {
    if (fd == child_.in) {
      ssize_t w = ::write(fd, pending_.data(), pending_.size());
      if (w > 0) pending_.remove_prefix(static_cast<size_t>(w));
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || pending_.empty()) closeFd(child_.in);
      return;
    }
    char buf[16384];
    ssize_t got = ::read(fd, buf, sizeof buf);
    if (got > 0)
      deliver(fd, buf, static_cast<size_t>(got));
    else if (got == 0 || (errno != EAGAIN && errno != EINTR))
      closeFd(fd == child_.out ? child_.out : child_.err);
  }

  void deliver(int fd, const char* data, size_t size) {
    if (fd == child_.out && request_.onOutput) {
      request_.onOutput(std::string_view(data, size));
      return;
    }
    std::string& into = fd == child_.out ? r_.out : r_.err;
    size_t room = request_.outputCap - std::min(request_.outputCap, r_.out.size() + r_.err.size());
    into.append(data, std::min(size, room));
    if (size > room && !r_.outputCapped) {
      r_.outputCapped = true;
      killAll();
    }
  }

  // A watched child may leave a daemon holding its output open: once the
  // child itself has ended, take what is already written and stop reading.
  bool childEnded() {
    if (::waitpid(child_.pid, &status, WNOHANG) != child_.pid) return false;
    reaped = true;
    for (int fd : {child_.out, child_.err}) {
      if (fd < 0) continue;
      ::fcntl(fd, F_SETFL, O_NONBLOCK);
      char buf[16384];
      ssize_t got;
      while ((got = ::read(fd, buf, sizeof buf)) > 0) deliver(fd, buf, static_cast<size_t>(got));
    }
    return true;
  }

  const ProcessRequest& request_;
  Child& child_;
  ProcessResult& r_;
  std::string_view pending_;  // input not yet written
  std::chrono::steady_clock::time_point deadline_;
  std::chrono::steady_clock::time_point nextTick_;
};

// Waits for the child unless the pump did, and says how it ended.
void reap(const Child& child, const Pump& pump, ProcessResult& r) {
  int status = pump.status;
  while (!pump.reaped) {
    pid_t w = ::waitpid(child.pid, &status, 0);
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
  r.timedOut = pump.killed;
}

ProcessResult spawnAndWait(const ProcessRequest& request) {
  ProcessResult r;
  Child child;
  if (!spawn(request, child, r)) return r;
  if (request.onStart) request.onStart(child.pid);
  Pump pump(request, child, r);
  pump.run();
  reap(child, pump, r);
  return r;
}

}  // namespace

std::string ProcessResult::errorText() const {
  if (!started) return startError;
  // Tested before the exit state, since that kill would otherwise read "signal: killed", as a
  // timed-out child's does.
  if (outputCapped) return "output over its limit: killed";
  if (exited) return exitCode == 0 ? "" : "exit status " + std::to_string(exitCode);
  const char* name = signalName(signal);
  // A signal without a name falls back to its number: 10 gives "signal: signal 10".
  return "signal: " + (name ? std::string(name) : "signal " + std::to_string(signal));
}

std::string lookPath(const std::string& name) {
  const char* env = std::getenv("PATH");
  std::string pathVar = env ? env : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  // `<=` lets a trailing colon count: for "/bin:" the second round starts at 5, the length, and
  // finds an empty entry, which means the current directory.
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
    // Only the copy is made under the lock, so a long-running runner holds up nobody and may
    // itself call runProcess().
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
