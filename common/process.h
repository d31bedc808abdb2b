// Runs one child process and waits for it: argv (no shell unless asked for),
// optional standard input, standard output and error captured, discarded or
// inherited, an optional time limit. Error texts read like Go's os/exec
// ("exit status 1", "signal: killed", `exec: "x": executable file not found in $PATH`).
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace common {

// kJoinOut (standard error only): the same pipe as standard output, as 2>&1,
// so the two keep the order the child wrote them in.
enum class Stream { kCapture, kNull, kInherit, kJoinOut };

struct ProcessRequest {
  // argv[0] is looked up on PATH unless it contains a '/'.
  std::vector<std::string> argv;
  // Standard input: the given bytes followed by end of input, or the null device.
  std::optional<std::string> input;
  Stream out = Stream::kCapture;
  Stream err = Stream::kCapture;
  // Zero means no limit. A child with a limit runs in a process group of its
  // own, and on expiry the whole group is killed (SIGKILL): a shell's children
  // go with it.
  std::chrono::milliseconds timeout{0};
  // Captured output (standard output and error together, not what goes to
  // onOutput) past this many bytes ends the child as the time limit does.
  size_t outputCap = kDefaultOutputCap;
  static constexpr size_t kDefaultOutputCap = 16u << 20;
  // The child starts a session of its own (and leads its process group): a
  // hangup of our terminal does not reach it. `onStart` gets its process ID.
  bool ownSession = false;
  std::function<void(int pid)> onStart;
  // A descriptor of ours that the child gets as descriptor 3 (/dev/fd/3); -1: none.
  int passAs3 = -1;
  // When set, each piece of captured standard output is handed here as it
  // arrives instead of being kept in ProcessResult::out.
  std::function<void(std::string_view)> onOutput;
  // When set, called about every `tickInterval` while the child runs.
  std::function<void()> onTick;
  std::chrono::milliseconds tickInterval{1000};
};

struct ProcessResult {
  bool started = false;
  bool exited = false;  // ended through exit(), so exitCode is valid
  int exitCode = -1;
  int signal = 0;
  bool timedOut = false;
  bool outputCapped = false;  // ended for writing more than ProcessRequest::outputCap
  std::string startError;  // set when !started
  std::string out;
  std::string err;

  bool ok() const { return started && exited && exitCode == 0; }
  // "" when ok(); otherwise the Go-style error text.
  std::string errorText() const;
};

ProcessResult runProcess(const ProcessRequest& request);

// Finds an executable on PATH like a shell would; empty when none.
std::string lookPath(const std::string& name);

// What a process running as root keeps of its environment for its children
// (the installer, the probe, curl, docker), given as NAME=value entries:
// PATH without its empty and relative entries (the working directory's
// programs would run as root), and nothing that makes bash, Python, Perl or
// the dynamic loader run other code: BASH_ENV, ENV, exported bash functions
// (BASH_FUNC_*), SHELLOPTS, BASHOPTS, PS4, CDPATH, GLOBIGNORE, PYTHON*,
// PERL5LIB, PERL5OPT, PERLLIB and LD_* are dropped. Everything else (the
// proxies, the locale, HOME, TMPDIR, ...) stays as it is.
std::vector<std::string> rootChildEnvironment(const std::vector<std::string>& env);

// Applies rootChildEnvironment to this process's own environment when it runs
// as root (effective uid 0); does nothing otherwise.
void cleanEnvironmentForRoot();

// Tests replace how children are run; an empty function restores the real one.
using ProcessRunner = std::function<ProcessResult(const ProcessRequest&)>;
void setProcessRunnerForTesting(ProcessRunner runner);

}  // namespace common
