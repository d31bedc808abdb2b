// runPythonScript: the private directory, the run and its error texts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>

#include "cuda_cores_py.h"
#include "inspect/cuda_probe.h"
#include "probe_sandbox.h"

namespace fs = std::filesystem;

namespace {

using probe_test::ScopedEnv;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// Each test runs with TMPDIR pointing at its own empty scratch directory, so anything a run leaves
// behind shows up as an entry there.
class RunPythonScript : public ::testing::Test {
 protected:
  void SetUp() override { env_.set("TMPDIR", tmpdir_); }

  bool tmpdirEmpty() const { return fs::is_empty(tmpdir_); }

  test_support::TempDir dir_;
  // Must stay declared after dir_: members initialise in declaration order, and this one reads
  // dir_.path().
  const std::string tmpdir_ = dir_.path();
  ScopedEnv env_;
};

// The script reports where it runs and how it was started.
constexpr const char* kReporter = R"(import os, stat, sys
here = os.path.dirname(os.path.abspath(__file__))
print(here)
print(oct(stat.S_IMODE(os.stat(here).st_mode)))
print(oct(stat.S_IMODE(os.stat(__file__).st_mode)))
print(os.path.basename(__file__), len(sys.argv), repr(sys.stdin.read()))
sys.stdout.write("  kept as printed \n\n")
)";

// Blank lines are kept, but a final newline adds no extra element: "a\n\n" gives {"a", ""}. Text
// without a final newline still yields its last piece.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

TEST_F(RunPythonScript, RunsFromAFreshPrivateDirectoryThatIsGoneAfterwards) {
  // Pins the umask so the script's file mode is predictable: 0666 & ~022 = 0644. It is put back
  // before the first ASSERT, which could leave the test early.
  mode_t oldMask = ::umask(022);
  inspect::ScriptResult run = inspect::runPythonScript(kReporter);
  ::umask(oldMask);

  ASSERT_EQ(run.error, "");
  auto lines = splitLines(run.output);
  // Four print lines, the "kept as printed" line and the blank line after it.
  ASSERT_EQ(lines.size(), 6u) << run.output;
  EXPECT_THAT(lines[0], MatchesRegex(tmpdir_ + "/cuda[0-9]+"));
  EXPECT_EQ(lines[1], "0o700");
  EXPECT_EQ(lines[2], "0o644");  // 0666 less the umask
  // An argv length of 1 is the script path alone, and '' means stdin was at end of file at once
  // instead of blocking the read.
  EXPECT_EQ(lines[3], "cuda_cores.py 1 ''");
  EXPECT_THAT(run.output, ::testing::EndsWith("\n  kept as printed \n\n"));
  EXPECT_FALSE(fs::exists(lines[0]));
  EXPECT_TRUE(tmpdirEmpty());
}

TEST_F(RunPythonScript, DirectoryIsPrivateWhateverTheUmask) {
  // A zero umask clears no bits, so 0700 here has to come from the mode the directory is given,
  // not from the caller's mask.
  mode_t oldMask = ::umask(0);
  inspect::ScriptResult run = inspect::runPythonScript(kReporter);
  ::umask(oldMask);
  ASSERT_EQ(run.error, "");
  EXPECT_EQ(splitLines(run.output)[1], "0o700");
}

TEST_F(RunPythonScript, NonZeroExitGivesStatusAndWholeStderr) {
  // The directory's name isn't known beforehand and stdout is dropped on failure, so the script
  // reports its directory as the first line of stderr.
  inspect::ScriptResult run = inspect::runPythonScript(
      "import os, sys\n"
      "print('partial output')\n"
      "sys.stderr.write(os.path.dirname(__file__) + '\\nTraceback\\n  last line \\n')\n"
      "sys.exit(3)\n");
  EXPECT_EQ(run.output, "");
  ASSERT_THAT(run.error, StartsWith("error: exit status 3, stderr: " + tmpdir_ + "/cuda"));
  // Cuts off the fixed prefix, then everything from the first newline on, which leaves the
  // directory path.
  std::string dir = run.error.substr(std::strlen("error: exit status 3, stderr: "));
  dir = dir.substr(0, dir.find('\n'));
  // The trailing space and newline must survive, so stderr is expected untrimmed.
  EXPECT_EQ(run.error, "error: exit status 3, stderr: " + dir + "\nTraceback\n  last line \n");
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_TRUE(tmpdirEmpty());
}

TEST_F(RunPythonScript, DeathBySignalIsAFailure) {
  inspect::ScriptResult run =
      inspect::runPythonScript("import os, signal\nos.kill(os.getpid(), signal.SIGKILL)\n");
  EXPECT_EQ(run.error, "error: signal: killed, stderr: ");
  EXPECT_TRUE(tmpdirEmpty());
}

// A probe that floods its output is killed, and that is said once: a
// node whose probe was killed is not a node without CUDA.
TEST_F(RunPythonScript, AProbeKilledForItsOutputLeavesALine) {
  inspect::ScriptResult run = inspect::runPythonScript("import sys\nsys.stdout.write('x' * (17 << 20))\n");
  EXPECT_EQ(run.error, "error: output over its limit: killed, stderr: ");
  EXPECT_EQ(inspect::acceptProbeOutput(run).failure, "CUDA probe killed: its output passed 16 MiB; no CUDA report");
  EXPECT_TRUE(tmpdirEmpty());
}

TEST_F(RunPythonScript, WriteFailureRemovesTheDirectory) {
  // A file size limit below the script's size makes the write fail with EFBIG.
  struct rlimit old;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // The default action of SIGXFSZ ends the process; with it ignored, the oversized write returns
  // EFBIG instead.
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // Only the soft limit drops, since an unprivileged process could not raise a lowered hard limit
  // again.
  small.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // 4096 bytes exceed the 1024 limit, and a script of only '#' is a valid Python comment, so the
  // write is the one step expected to fail.
  inspect::ScriptResult run = inspect::runPythonScript(std::string(4096, '#'));
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, oldHandler);

  EXPECT_EQ(run.output, "");
  EXPECT_THAT(run.error, MatchesRegex("write " + tmpdir_ + "/cuda[0-9]+/cuda_cores.py: file too large"));
  EXPECT_TRUE(tmpdirEmpty());
}

TEST_F(RunPythonScript, MissingTemporaryDirectoryIsAnError) {
  env_.set("TMPDIR", tmpdir_ + "/absent");
  inspect::ScriptResult run = inspect::runPythonScript(kReporter);
  EXPECT_THAT(run.error, MatchesRegex("mkdir " + tmpdir_ + "/absent/cuda[0-9]+: no such file or directory"));
  // Also shows that the missing parent was not created along the way.
  EXPECT_TRUE(tmpdirEmpty());
}

TEST_F(RunPythonScript, NoPythonOnThePath) {
  env_.set("PATH", tmpdir_ + "/nothing-here");
  inspect::ScriptResult run = inspect::runPythonScript(kReporter);
  EXPECT_EQ(run.error,
            "error: exec: \"python3\": executable file not found in $PATH, stderr: ");
  EXPECT_TRUE(tmpdirEmpty());
}

TEST_F(RunPythonScript, WithoutTmpdirTheSystemDirectoryIsUsed) {
  // An empty TMPDIR has to behave like an unset one.
  for (bool unset : {true, false}) {
    SCOPED_TRACE(unset ? "TMPDIR unset" : "TMPDIR empty");
    if (unset)
      env_.unset("TMPDIR");
    else
      env_.set("TMPDIR", "");
    inspect::ScriptResult run = inspect::runPythonScript(kReporter);
    ASSERT_EQ(run.error, "");
    std::string dir = splitLines(run.output)[0];
    EXPECT_THAT(dir, MatchesRegex("/tmp/cuda[0-9]+"));
    // The run happens outside tmpdir_ here, so the reported path itself is checked for removal.
    EXPECT_FALSE(fs::exists(dir));
  }
}

// Compares byte for byte, so editing the script without updating the embedded copy fails here.
TEST(EmbeddedProbe, IsTheScriptOfTheSourceTree) {
  EXPECT_EQ(embedded::cudaCoresPy,
            test_support::readFile(test_support::kSourceDir + "/inspect/cuda_cores.py"));
}

}  // namespace
