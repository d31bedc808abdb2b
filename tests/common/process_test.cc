#include "common/process.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <string>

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

}  // namespace
