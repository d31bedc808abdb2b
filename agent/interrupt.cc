#include "agent/interrupt.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>
#include <thread>

#include "install/installer.h"

namespace agent {
namespace {

std::atomic<int> duringInstaller{0};

// Output to a terminal that is gone fails or blocks: the null device takes
// each standard stream that was the terminal. A redirected stream stays.
void dropLostTerminal() {
  int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0) return;
  for (int fd = 0; fd <= 2; ++fd)
    if (::isatty(fd) == 1 || (::fcntl(fd, F_GETFL) < 0 && errno == EIO)) ::dup2(null, fd);
  ::close(null);
}

}  // namespace

std::string signalName(int signal) {
  switch (signal) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    default: return "signal " + std::to_string(signal);
  }
}

int signalDuringInstaller() { return duringInstaller.load(); }

namespace {
void startWatcher(sigset_t set, SignalHandlers handlers);
}  // namespace

void watchSignals(SignalHandlers handlers) {
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, s);
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // Where no thread can be started (a seccomp profile that refuses clone3),
  // the signals keep their default actions; the link's own threads then fail
  // with a line that names the cause.
  try {
    startWatcher(set, std::move(handlers));
  } catch (const std::system_error&) {
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  }
}

namespace {
void startWatcher(sigset_t set, SignalHandlers handlers) {
  std::thread([set, handlers = std::move(handlers)] {
    while (true) {
      int signal = 0;
      if (::sigwait(&set, &signal) != 0) continue;
      if (signal == SIGHUP) {
        dropLostTerminal();
        if (handlers.onHangup) handlers.onHangup();
        continue;
      }
      // The installer runs in a session of its own: the operator's Ctrl-C
      // reaches it through the agent. The driver ends the run after it.
      if (int group = install::installerProcessGroup(); group > 0) {
        duringInstaller.store(signal);
        ::kill(-group, signal);
        continue;
      }
      if (handlers.onInterrupt) handlers.onInterrupt(signal);
    }
  }).detach();
}
}  // namespace

}  // namespace agent
