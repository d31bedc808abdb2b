#include "common/process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/support.h"

namespace {

using common::ProcessRequest;
using common::Stream;

TEST(Process, CapturesBothStreamsAndInput) {
  ProcessRequest request;
  request.argv = {"/bin/sh", "-c", "cat; echo err >&2; exit 3"};
  request.input = "piped\n";
  auto r = common::runProcess(request);
  EXPECT_TRUE(r.started);
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_EQ(r.out, "piped\n");
  EXPECT_EQ(r.err, "err\n");
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.errorText(), "exit status 3");
}

TEST(Process, LargeOutputDoesNotDeadlock) {
  ProcessRequest request;
  request.argv = {"/bin/sh", "-c", "head -c 1000000 /dev/zero; head -c 300000 /dev/zero >&2"};
  auto r = common::runProcess(request);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.out.size(), 1000000u);
  EXPECT_EQ(r.err.size(), 300000u);
}

TEST(Process, MissingProgramAndSignal) {
  ProcessRequest missing;
  missing.argv = {"no-such-program-here"};
  auto r = common::runProcess(missing);
  EXPECT_FALSE(r.started);
  EXPECT_FALSE(r.errorText().empty());

  ProcessRequest killed;
  killed.argv = {"/bin/sh", "-c", "kill -9 $$"};
  auto k = common::runProcess(killed);
  EXPECT_FALSE(k.ok());
  EXPECT_EQ(k.errorText(), "signal: killed");
}

TEST(Process, TimeoutKillsTheChild) {
  ProcessRequest request;
  request.argv = {"/bin/sh", "-c", "exec sleep 30"};
  request.timeout = std::chrono::milliseconds(200);
  auto r = common::runProcess(request);
  EXPECT_TRUE(r.timedOut);
  EXPECT_FALSE(r.ok());
}

// A shell whose child hangs (nvidia-smi on a wedged driver): the limit ends the
// whole group, so the grandchild holding the output pipe does not outlive it.
TEST(Process, TimeoutKillsWhatTheChildStarted) {
  test_support::TempDir dir;
  const std::string pidFile = dir / "pid";
  ProcessRequest request;
  request.argv = {"/bin/bash", "-c", "sleep 300 & echo $! > " + pidFile + "; wait"};
  request.timeout = std::chrono::milliseconds(300);
  auto r = common::runProcess(request);
  EXPECT_TRUE(r.timedOut);
  EXPECT_EQ(r.errorText(), "signal: killed");
  std::ifstream in(pidFile);
  pid_t grandchild = 0;
  ASSERT_TRUE(in >> grandchild);
  // Killed, then reaped by whoever adopted it: wait for it to be gone.
  for (int i = 0; i < 500 && ::kill(grandchild, 0) == 0; ++i) ::usleep(10000);
  EXPECT_NE(::kill(grandchild, 0), 0) << "the grandchild survived";
}

// Output without end is cut at the cap and the child ended, as by the limit.
TEST(Process, OutputPastTheCapEndsTheChild) {
  for (Stream stream : {Stream::kCapture, Stream::kNull}) {
    ProcessRequest request;
    request.argv = {"/bin/sh", "-c", stream == Stream::kCapture ? "exec yes" : "exec yes >&2"};
    request.err = Stream::kCapture;
    request.outputCap = 1u << 20;
    auto r = common::runProcess(request);
    EXPECT_TRUE(r.outputCapped);
    EXPECT_EQ(r.out.size() + r.err.size(), 1u << 20);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.errorText(), "output over its limit: killed");
  }
}

// A descriptor of the caller's reaches the child as 3, whatever its number here.
TEST(Process, PassesADescriptorAsThree) {
  char path[] = "/tmp/process-test-XXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "script\n", 7), 7);
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  int three = -1;
  if (fd != 3) {
    three = ::dup2(fd, 3);
    ::fcntl(3, F_SETFD, FD_CLOEXEC);
  }
  for (int passed : {fd, 3}) {
    SCOPED_TRACE(passed);
    ProcessRequest request;
    request.argv = {"/bin/cat", "/dev/fd/3"};
    request.passAs3 = passed;
    auto r = common::runProcess(request);
    EXPECT_TRUE(r.ok()) << r.errorText() << r.err;
    EXPECT_EQ(r.out, "script\n");
  }
  if (three == 3) ::close(3);
  ::close(fd);
  ::unlink(path);
}

// The installer's way: both streams into one pipe in the order written, handed
// over as they come, ticks while it runs, and an end that does not wait for a
// daemon the child left holding the pipe.
TEST(Process, WatchedChildJoinsItsStreamsAndEndsWithoutItsDaemon) {
  ProcessRequest request;
  request.argv = {"/bin/sh", "-c",
                  "echo one; echo two >&2; echo three; (exec sleep 100000) & echo $! >&2; exit 4"};
  request.err = Stream::kJoinOut;
  std::string seen;
  int ticks = 0;
  request.onOutput = [&](std::string_view chunk) { seen += chunk; };
  request.onTick = [&] { ++ticks; };
  request.tickInterval = std::chrono::milliseconds(50);
  auto r = common::runProcess(request);
  EXPECT_EQ(r.errorText(), "exit status 4");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_GE(ticks, 1);
  ASSERT_EQ(seen.rfind("one\ntwo\nthree\n", 0), 0u) << seen;
  int daemon = std::atoi(seen.c_str() + 14);
  ASSERT_GT(daemon, 0) << seen;
  ::kill(daemon, SIGKILL);
}

// What a root run hands its children: rows of one entry each, and what is
// left of it ("" for nothing).
TEST(Process, RootChildrenGetACleanedEnvironment) {
  const struct {
    const char* entry;
    const char* kept;
  } rows[] = {
      {"PATH=:/usr/bin:/bin", "PATH=/usr/bin:/bin"},
      {"PATH=/usr/bin:.:bin::/sbin:", "PATH=/usr/bin:/sbin"},
      {"PATH=", "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"},
      {"PATH=.", "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"},
      {"BASH_ENV=/tmp/x", ""},
      {"ENV=/tmp/x", ""},
      {"BASH_FUNC_sudo%%=() {  id; }", ""},
      {"SHELLOPTS=xtrace", ""},
      {"BASHOPTS=extdebug", ""},
      {"PS4=$(id)", ""},
      {"CDPATH=/tmp", ""},
      {"GLOBIGNORE=*", ""},
      {"PYTHONPATH=/tmp/site", ""},
      {"PYTHONSTARTUP=/tmp/x.py", ""},
      {"PYTHONHOME=/tmp", ""},
      {"PERL5OPT=-Mx", ""},
      {"PERL5LIB=/tmp", ""},
      {"PERLLIB=/tmp", ""},
      {"LD_PRELOAD=/tmp/x.so", ""},
      {"LD_LIBRARY_PATH=/tmp", ""},
      {"https_proxy=http://proxy.lan:3128", "https_proxy=http://proxy.lan:3128"},
      {"NO_PROXY=localhost", "NO_PROXY=localhost"},
      {"LANG=C.UTF-8", "LANG=C.UTF-8"},
      {"LC_ALL=C", "LC_ALL=C"},
      {"TMPDIR=/var/tmp", "TMPDIR=/var/tmp"},
      {"HOME=/root", "HOME=/root"},
      {"ENVIRONMENT=prod", "ENVIRONMENT=prod"},
      {"MYPYTHONPATH=x", "MYPYTHONPATH=x"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.entry);
    auto kept = common::rootChildEnvironment({row.entry});
    EXPECT_EQ(kept, std::string(row.kept).empty() ? std::vector<std::string>{}
                                                   : std::vector<std::string>{row.kept});
  }
}

}  // namespace
