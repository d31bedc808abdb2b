// installEnvironment with the real installers, run only inside tests/sandbox/run.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "apt_installer.h"
#include "common/process.h"
#include "install/installer.h"
#include "tests/install/test_support.h"
#include "yum_installer.h"

namespace {

using install_test::readFile;
using install_test::TempDir;

const std::string kSource = AGENT_SOURCE_DIR;
// AGENT_BINARY_DIR has to be a string literal, since it is joined to the path by literal
// concatenation.
const std::string kStep = AGENT_BINARY_DIR "/tests/install/install_step";

// What one run leaves for a test to judge: the process result, the directory the script was
// written in, and the stubs' record.
struct StepRun {
  common::ProcessResult result;
  std::string workDir;
  std::string log;  // the stubs' record of system commands
};

// install_step FAMILY in `work` inside a sandbox over `scratch`.
StepRun runStep(const TempDir& tmp, const std::string& family, const std::string& osRelease,
                const std::vector<std::string>& env) {
  StepRun run;
  run.workDir = tmp / "work";
  std::filesystem::create_directories(run.workDir);
  common::ProcessRequest request;
  // The env program enters the work directory first, so install-system.sh is written where the
  // tests look for it. The NAME=value words follow and the program comes last, because env runs
  // the first word that is not an assignment.
  request.argv = {kSource + "/tests/sandbox/run", "--scratch", tmp / "scratch", "--os-release",
               kSource + "/tests/fixtures/os-release/" + osRelease, "--", "env", "-C", run.workDir};
  request.argv.insert(request.argv.end(), env.begin(), env.end());
  request.argv.insert(request.argv.end(), {kStep, family});
  request.timeout = std::chrono::seconds(120);
  run.result = common::runProcess(request);
  // Read only after runProcess has returned, so that the record covers the whole run.
  run.log = readFile(tmp / "scratch/commands.log");
  return run;
}

// Gives the last line that has text, without its newline; text that is empty or all newlines gives
// "". For "a\nb\n", end is 2 and the newline before it is at 1, so the line starts at 2 and is one
// character long: "b".
std::string lastLine(const std::string& text) {
  auto end = text.find_last_not_of('\n');
  if (end == std::string::npos) return "";
  auto start = text.rfind('\n', end);
  return text.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1) + 1);
}

// This is a macro because GTEST_SKIP returns from the function it stands in; inside a helper it
// would leave the test itself running. Only exit status 125 counts as a sandbox that cannot start,
// so other failures still reach the expectations.
#define SKIP_WITHOUT_SANDBOX(run)                                                           \
  if ((run).result.exited && (run).result.exitCode == 125)                                   \
  GTEST_SKIP() << "the sandbox cannot run here: " << (run).result.err

bool missing(std::string_view script) { return script.find("was missing at build time") != std::string_view::npos; }

TEST(SandboxInstallTest, AptScriptRunsToItsEnd) {
  if (missing(embedded::aptInstallerSh)) GTEST_SKIP() << "no apt installer yet";
  TempDir tmp;
  auto run = runStep(tmp, "ubuntu", "ubuntu-22.04.txt", {});
  SKIP_WITHOUT_SANDBOX(run);
  EXPECT_TRUE(run.result.ok()) << run.result.errorText() << "\n" << run.result.err;
  EXPECT_EQ(run.result.out, "");
  EXPECT_EQ(lastLine(run.log), "swapoff -a");
  // The script on disk must be the embedded one filled with these five values, byte for byte; the
  // last two are empty in this setup.
  EXPECT_EQ(readFile(run.workDir + "/install-system.sh"),
            install::fillInstaller(embedded::aptInstallerSh,
                                        {"/etc/gpu-node-agent/tls/ca.pem", "/etc/gpu-node-agent/tls/server-cert.pem",
                                         "/etc/gpu-node-agent/tls/server-key.pem", "", ""}));
}

TEST(SandboxInstallTest, FailingLastCommandOfTheAptScriptIsFatal) {
  if (missing(embedded::aptInstallerSh)) GTEST_SKIP() << "no apt installer yet";
  TempDir tmp;
  // Makes the swapoff stub fail with 4. As swapoff is the script's last command, 4 becomes the
  // script's own status, while install_step itself ends with 1 and reports the 4 in its message.
  auto run = runStep(tmp, "debian", "debian-12.txt", {"STUB_EXIT_swapoff=4"});
  SKIP_WITHOUT_SANDBOX(run);
  EXPECT_TRUE(run.result.exited);
  EXPECT_EQ(run.result.exitCode, 1);
  EXPECT_EQ(run.result.out, "");
  // The info line before the run, then the fatal line last on the plain log.
  EXPECT_NE(run.result.err.find("installing docker ..."), std::string::npos) << run.result.err;
  // regex_match has to cover the whole line, so extra text before the timestamp or after the
  // status fails the test.
  EXPECT_TRUE(std::regex_match(lastLine(run.result.err),
                               std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Failed to run install-system.sh: exit status 4)")))
      << run.result.err;
  // Every step before the last ran: the script does not stop early.
  EXPECT_EQ(lastLine(run.log), "swapoff -a");
  EXPECT_NE(run.log.find("systemctl restart docker"), std::string::npos);
}

TEST(SandboxInstallTest, YumScriptEndsWithStatusZero) {
  if (missing(embedded::yumInstallerSh)) GTEST_SKIP() << "no yum installer yet";
  TempDir tmp;
  // Even a failing engine restart leaves the script's last line, a message, to decide.
  auto run = runStep(tmp, "centos", "rocky-9.3.txt", {"STUB_EXIT_systemctl=1"});
  SKIP_WITHOUT_SANDBOX(run);
  EXPECT_TRUE(run.result.ok()) << run.result.errorText() << "\n" << run.result.err;
  EXPECT_EQ(run.result.out, "");
}

TEST(SandboxInstallTest, RefusedFileIsAnOrderlyEndWithNothingRun) {
  TempDir tmp;
  // A directory takes the place of the script file. It lies in the same work directory that
  // runStep uses, whose create_directories call accepts one that already exists.
  std::filesystem::create_directories(tmp / "work/install-system.sh");
  install_test::writeFile(tmp / "work/install-system.sh/victim", "precious\n");
  auto run = runStep(tmp, "ubuntu", "ubuntu-24.04.txt", {});
  SKIP_WITHOUT_SANDBOX(run);
  EXPECT_TRUE(run.result.ok()) << run.result.errorText() << "\n" << run.result.err;
  // The refusal is told on standard output with status 0, unlike a failing script, which ends with
  // 1 and writes to standard error.
  EXPECT_EQ(run.result.out, "remove install-system.sh: is a directory\n");
  EXPECT_EQ(run.log, "");
  EXPECT_EQ(readFile(tmp / "work/install-system.sh/victim"), "precious\n");
}

}  // namespace
