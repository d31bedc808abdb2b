/*
 * Drives the installation step through its public functions: choosing a script by OS family,
 * filling its placeholders, writing it into the working directory, running it and keeping its log.
 * The script and log have fixed names in the current directory, so the fixture moves the process
 * into a scratch directory and takes out the process-wide hooks afterwards. Tests of what is
 * started put a recording runner in the way and look at the requests it collected. Tests of
 * output, exit status and file handling mostly pass short scripts to writeAndRunInstaller and look
 * at the files left behind.
 */
#include "install/installer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "apt_installer.h"
#include "common/digest.h"
#include "common/log.h"
#include "common/process.h"
#include "install/texts.h"
#include "tests/support/support.h"
#include "yum_installer.h"

namespace {

using common::Outcome;
using test_support::readFile;
using test_support::TempDir;
using test_support::writeFile;

// Five different paths, so a certificate filled in where the key belongs would show up in the
// compared text.
const install::EngineTlsFiles kTls{"/etc/agent-test/tls/ca.pem", "/etc/agent-test/tls/server-cert.pem",
                                   "/etc/agent-test/tls/server-key.pem", "/etc/agent-test/tls/client-cert.pem",
                                   "/etc/agent-test/tls/client-key.pem"};

// Uses lstat, so a link counts as present even when its target is missing.
bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Each test works in a scratch directory of its own. Nothing here runs an
// installer: the embedded scripts are only written, and a recording runner
// stands in for bash; the scripts that real bash runs are the tests' own.
class InstallerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());
    // Drops the lines. A test that needs them sets its own writer, which replaces this one.
    common::setLogWriterForTesting([](std::string_view) {});
  }
  // Runs after a fatal assertion too. The recording runner holds a pointer to this fixture and is
  // process-wide, so leaving it set would send a later test's run into a destroyed object.
  void TearDown() override {
    common::setProcessRunnerForTesting(nullptr);
    common::setLogWriterForTesting(nullptr);
    // dir_ is a member and is destroyed after TearDown, so the process has left the directory by
    // then.
    std::filesystem::current_path(saved_);
  }

  // Records each run and what install-system.sh held at that moment.
  void recordRuns(common::ProcessResult answer) {
    // The answer is captured by value because the parameter is gone once recordRuns returns. A
    // second call replaces the runner but keeps the runs collected so far, so tests that count
    // runs in a loop clear runs_ themselves.
    common::setProcessRunnerForTesting([this, answer](const common::ProcessRequest& request) {
      runs_.push_back(request);
      // Read during the run: a look afterwards could not tell a script that was complete
      // beforehand from one finished later.
      contentsAtRun_.push_back(readFile(dir_ / install::kInstallerFileName));
      return answer;
    });
  }

  // An ordinary end needs both started and exited besides the code. A child killed by a signal has
  // started and the signal set, with exited left false.
  static common::ProcessResult exited(int code) {
    common::ProcessResult r;
    r.started = r.exited = true;
    r.exitCode = code;
    return r;
  }

  std::string path() const { return dir_ / install::kInstallerFileName; }

  TempDir dir_;
  std::filesystem::path saved_;
  // Entry i here and entry i of contentsAtRun_ belong to the same run, so a test clears both
  // together when it reads both.
  std::vector<common::ProcessRequest> runs_;
  std::vector<std::string> contentsAtRun_;
};

TEST_F(InstallerTest, FamilyChoosesTheScript) {
  struct Case {
    const char* family;
    // Null when the family has no script.
    const std::string_view* script;
  };
  // Families are matched exactly: a capital letter or a trailing space, as in "centos ", gives no
  // script.
  const Case cases[] = {
      {"ubuntu", &embedded::aptInstallerSh}, {"debian", &embedded::aptInstallerSh},
      {"centos", &embedded::yumInstallerSh}, {"fedora", &embedded::yumInstallerSh},
      {"Ubuntu", nullptr},  {"opensuse", nullptr}, {"", nullptr}, {"centos ", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.family);
    auto script = install::installerScriptFor(c.family);
    ASSERT_EQ(script.has_value(), c.script != nullptr);
    if (c.script) {
      // Equal pointers mean that the view shows the embedded text itself and not a copy of it.
      EXPECT_EQ(script->data(), c.script->data());
    }
  }
}

// The preflight reads these before a run: the first file of each repository
// the family's installer sets up, under the configured base addresses.
TEST_F(InstallerTest, RepositoryProbeUrlsFollowTheFamily) {
  install::RepositorySettings repos;
  repos.dockerBaseUrl = "https://mirror.example/docker";
  repos.nvidiaBaseUrl = "http://mirror.example/nvidia";
  struct Case {
    const char* family;
    std::vector<std::string> urls;
  };
  const Case cases[] = {
      {"ubuntu",
       {"https://mirror.example/docker/linux/ubuntu/gpg", "http://mirror.example/nvidia/libnvidia-container/gpgkey"}},
      {"debian",
       {"https://mirror.example/docker/linux/debian/gpg", "http://mirror.example/nvidia/libnvidia-container/gpgkey"}},
      {"centos", {"https://mirror.example/docker/linux/centos/docker-ce.repo"}},
      {"fedora", {"https://mirror.example/docker/linux/fedora/docker-ce.repo"}},
      {"opensuse", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.family);
    EXPECT_EQ(install::repositoryProbeUrls(c.family, repos), c.urls);
  }
}

TEST_F(InstallerTest, FillsEveryEngineTlsPlaceholder) {
  // The CA token stands here twice and both are replaced. The client certificate's token and the
  // token without its closing @ come out as they went in.
  const std::string filled = install::fillInstaller(
      "--tlscacert=@ENGINE_TLS_CA_CERT@ --tlscert=@ENGINE_TLS_SERVER_CERT@ --tlskey=@ENGINE_TLS_SERVER_KEY@\n"
      "again @ENGINE_TLS_CA_CERT@ @ENGINE_TLS_CLIENT_CERT@ @ENGINE_TLS_CA_CERT",
      kTls);
  EXPECT_EQ(filled, "--tlscacert=" + kTls.caCert + " --tlscert=" + kTls.serverCert + " --tlskey=" +
                        kTls.serverKey + "\nagain " + kTls.caCert +
                        " @ENGINE_TLS_CLIENT_CERT@ @ENGINE_TLS_CA_CERT");
}

TEST_F(InstallerTest, EmbeddedScriptsTakeTheThreePaths) {
  // One family for each embedded script: debian shares ubuntu's and fedora shares centos's.
  for (const char* family : {"ubuntu", "centos"}) {
    SCOPED_TRACE(family);
    std::string_view script = *install::installerScriptFor(family);
    // GTEST_SKIP leaves the whole test, so if the apt script is the missing one, the yum script is
    // not looked at either.
    if (script.find("was missing at build time") != std::string_view::npos) GTEST_SKIP() << "no installer yet";
    for (const char* placeholder : {"@ENGINE_TLS_CA_CERT@", "@ENGINE_TLS_SERVER_CERT@", "@ENGINE_TLS_SERVER_KEY@"})
      EXPECT_NE(script.find(placeholder), std::string_view::npos) << placeholder;
    const std::string filled = install::fillInstaller(script, kTls);
    // Looks for the common prefix and not for three names. A script that used a client certificate
    // token would fail here, because the fill leaves that token in the text.
    EXPECT_EQ(filled.find("@ENGINE_TLS_"), std::string::npos);
    for (const auto& p : {kTls.caCert, kTls.serverCert, kTls.serverKey})
      EXPECT_NE(filled.find(p), std::string::npos) << p;
  }
}

TEST_F(InstallerTest, FilledScriptsCarryTheSharedStepsAndTheRepositorySettings) {
  // The last member is the skip flag: true must come out as SKIP_REPO_SETUP=1, and the default
  // settings give 0.
  const install::RepositorySettings mirror{"http://mirror.lan:8080/docker", "https://mirror.lan/nvidia", true};
  for (const char* family : {"ubuntu", "centos"}) {
    SCOPED_TRACE(family);
    std::string_view script = *install::installerScriptFor(family);
    if (script.find("was missing at build time") != std::string_view::npos) GTEST_SKIP() << "no installer yet";
    // The empty braces stand for default settings, which must give the public repositories. The
    // mirror row shows that all three values come from the settings.
    for (const auto& [repos, lines] :
         std::vector<std::pair<install::RepositorySettings, std::vector<std::string>>>{
             {{}, {"DOCKER_REPO_URL=https://download.docker.com\n", "NVIDIA_REPO_URL=https://nvidia.github.io\n",
                   "SKIP_REPO_SETUP=0\n"}},
             {mirror, {"DOCKER_REPO_URL=http://mirror.lan:8080/docker\n", "NVIDIA_REPO_URL=https://mirror.lan/nvidia\n",
                       "SKIP_REPO_SETUP=1\n"}}}) {
      const std::string filled = install::fillInstaller(script, kTls, repos);
      // The line breaks on both sides pin a whole line: an assignment that is indented, commented
      // out or followed by more text does not match.
      for (const auto& line : lines) EXPECT_NE(filled.find("\n" + line), std::string::npos) << line;
      EXPECT_NE(filled.find("\nkeep_first_originals() {"), std::string::npos);
      // With the shared function's definition in the text and no path to the common file left, the
      // script needs no second file beside it when it runs.
      EXPECT_EQ(filled.find("/installer-common.sh\""), std::string::npos);
      for (const char* token : {"@DOCKER_REPO_URL@", "@NVIDIA_REPO_URL@", "@SKIP_REPO_SETUP@", "@ENGINE_TLS_"})
        EXPECT_EQ(filled.find(token), std::string::npos) << token;
    }
  }
}

TEST_F(InstallerTest, WritesTheFilledScriptAndRunsItWithoutAConsole) {
  std::vector<std::string> log;
  common::setLogWriterForTesting([&log](std::string_view line) { log.emplace_back(line); });
  size_t logLinesAtRun = 0;
  // Used instead of recordRuns because the number of log lines at the moment of the run is needed
  // as well, to show that the message came out before bash was started.
  common::setProcessRunnerForTesting([&](const common::ProcessRequest& request) {
    runs_.push_back(request);
    contentsAtRun_.push_back(readFile(path()));
    logLinesAtRun = log.size();
    return exited(0);
  });
  for (const char* family : {"ubuntu", "debian", "centos", "fedora"}) {
    SCOPED_TRACE(family);
    // Cleared for each family, so that index 0 below is this family's run.
    runs_.clear();
    contentsAtRun_.clear();
    log.clear();
    auto result = install::installEnvironment(family, kTls);
    EXPECT_EQ(result.outcome, Outcome::kGoOn) << result.error;
    EXPECT_TRUE(result.error.empty());
    EXPECT_TRUE(result.file.isOpen());
    ASSERT_EQ(runs_.size(), 1u);
    const auto& request = runs_[0];
    // Bash reads the descriptor the agent wrote through, not the name.
    EXPECT_EQ(request.argv, (std::vector<std::string>{"/bin/bash", "/dev/fd/3"}));
    // This descriptor becomes number 3 in the child, the one that /dev/fd/3 in the arguments
    // names, so a negative value would leave bash nothing to read.
    EXPECT_GE(request.passAs3, 0);
    EXPECT_FALSE(request.input.has_value()) << "standard input is the null device";
    // Output and error go, in the order written, to install-system.log.
    EXPECT_EQ(request.out, common::Stream::kCapture);
    EXPECT_EQ(request.err, common::Stream::kJoinOut);
    EXPECT_TRUE(request.onOutput);
    EXPECT_EQ(request.timeout.count(), 0) << "no time limit";
    // Whole before the run, and the same afterwards: the file stays.
    const std::string expected = install::fillInstaller(*install::installerScriptFor(family), kTls);
    EXPECT_EQ(contentsAtRun_[0], expected);
    EXPECT_EQ(readFile(path()), expected);
    // Asserted, since the next check reads log[0]. Exactly one line had been logged when the run
    // began.
    ASSERT_EQ(logLinesAtRun, 1u);
    EXPECT_NE(log[0].find(install::texts::kInstallingDocker), std::string::npos) << log[0];
  }
  // The last run's script is what stays.
  EXPECT_EQ(readFile(path()), install::fillInstaller(embedded::yumInstallerSh, kTls));
}

TEST_F(InstallerTest, FailedRunIsReportedWithItsErrorText) {
  common::ProcessResult killed;
  // Started but not exited, with a signal: the shape of a killed child. The next result has
  // neither flag set, only the reason why the start failed.
  killed.started = true;
  killed.signal = SIGKILL;
  common::ProcessResult notStarted;
  notStarted.startError = "fork/exec /bin/bash: no such file or directory";
  for (const auto& [answer, text] : std::vector<std::pair<common::ProcessResult, std::string>>{
           {exited(100), "exit status 100"}, {killed, "signal: killed"}, {notStarted, notStarted.startError}}) {
    SCOPED_TRACE(text);
    recordRuns(answer);
    auto result = install::installEnvironment("debian", kTls);
    // Once a run has been attempted, each of these failures is fatal. Refusals before the run, as
    // in the next test, are an orderly end instead.
    EXPECT_EQ(result.outcome, Outcome::kFatal);
    EXPECT_EQ(result.error, text);
  }
}

TEST_F(InstallerTest, NothingIsWrittenForAnUnknownFamilyOrAnUnusablePath) {
  // The recorder reports success, so a run started by mistake would be caught in runs_ and no real
  // bash would see the script.
  recordRuns(exited(0));
  auto unknown = install::installEnvironment("opensuse", kTls);
  EXPECT_EQ(unknown.outcome, Outcome::kOrderlyEnd);
  EXPECT_EQ(unknown.error, "Unsupported OS");
  auto badPath = kTls;
  // Filled into a shell script, the semicolon would end one command and start another. The path is
  // refused before the script file is made, and the error names the setting concerned.
  badPath.serverKey = "/etc/tls/key.pem; rm -rf /";
  auto bad = install::installEnvironment("ubuntu", badPath);
  EXPECT_EQ(bad.outcome, Outcome::kOrderlyEnd);
  EXPECT_NE(bad.error.find("engineTlsServerKey"), std::string::npos) << bad.error;
  EXPECT_FALSE(exists(path()));
  EXPECT_TRUE(runs_.empty());
}

// Real bash on scripts of the tests' own: what the installer's process sees.
TEST_F(InstallerTest, ScriptRunsInTheWorkingDirectoryWithoutInput) {
  ::setenv("INSTALL_TEST_MARK", "from-the-agent", 1);
  // $$ stays the script's own process number inside $(...), so readlink looks at the script's
  // descriptors and not at the subshell's pipe. Reading from the null device ends at once, which
  // gives "eof". The 200000 numbers come to about 1.3 MB, far more than a pipe holds by default,
  // so the script can only finish if its output is read while it runs.
  const std::string script =
      "fds=$(for fd in 0 1 2; do readlink /proc/$$/fd/$fd; done)\n"
      "echo \"$fds\" > seen\n"
      "if read -r line; then echo \"read $line\"; else echo eof; fi >> seen\n"
      "echo \"$INSTALL_TEST_MARK $PWD\" >> seen\n"
      "seq 1 200000\n"
      "echo on-stderr >&2\n";
  auto result = install::writeAndRunInstaller(script);
  ::unsetenv("INSTALL_TEST_MARK");
  EXPECT_EQ(result.outcome, Outcome::kGoOn) << result.error;
  std::string seen = readFile(dir_ / "seen");
  // The first line of the file is the target of descriptor 0.
  EXPECT_EQ(seen.substr(0, seen.find('\n')), "/dev/null");
  EXPECT_NE(seen.find("\neof\nfrom-the-agent " + std::filesystem::current_path().string() + "\n"),
            std::string::npos)
      << seen;
  EXPECT_EQ(readFile(path()), script);
  // All 200000 lines and the one on standard error reached the log.
  std::string log = readFile(dir_ / install::kInstallerLogName);
  EXPECT_NE(log.find("] 200000\n"), std::string::npos);
  // The footer follows directly on the line from standard error, which the script wrote last, so
  // the two streams kept their order.
  EXPECT_NE(log.find("] on-stderr\n# ended: exit status 0 after "), std::string::npos);
}

TEST(InstallerLogTest, StampsEachLine) {
  std::string pending;
  // "one" is complete and gets a stamp; "tw" has no line end yet and waits in pending. The seconds
  // are printed eight wide with one decimal, so 1.25 appears as five spaces and 1.2.
  EXPECT_EQ(install::stampLines(pending, "one\ntw", 1.25), "[     1.2] one\n");
  EXPECT_EQ(pending, "tw");
  // The waiting "tw" and the new "o" join to "two", stamped with the time at which the line was
  // completed. The empty line gets a stamp of its own.
  EXPECT_EQ(install::stampLines(pending, "o\n\nthree", 12345.0), "[ 12345.0] two\n[ 12345.0] \n");
  EXPECT_EQ(pending, "three");
}

// A failing installer: its output, in order, between the header and the footer,
// in a file for root only made afresh in place of an older log; the watcher
// sees the last line. Anything but a regular file at the log's name (here a
// link) stays as it is, and the run goes on without a log.
TEST_F(InstallerTest, LogKeepsTheOutputOfAFailedRun) {
  const std::string victim = dir_ / "victim";
  for (const char* leftover : {"file", "symbolic link"}) {
    SCOPED_TRACE(leftover);
    const bool link = std::string(leftover) == "symbolic link";
    writeFile(victim, "precious\n");
    // Removes the name itself, link or file, so that the second round can plant its link where the
    // first round's log was.
    std::filesystem::remove(dir_ / install::kInstallerLogName);
    if (!link)
      writeFile(dir_ / install::kInstallerLogName, "old run\n");
    else
      ASSERT_EQ(::symlink(victim.c_str(), (dir_ / install::kInstallerLogName).c_str()), 0);
    std::string lastSeen;
    // printf leaves its line open and the sleep keeps the script alive after it, so there is time
    // for the watcher to be called with an unfinished line.
    const std::string script = "echo step one\necho 'E: broken package' >&2\nprintf 'no line end'\nsleep 1.2\nexit 3\n";
    auto result = install::writeAndRunInstaller(
        script, "ubuntu", [&](double, std::string_view line) { lastSeen = line; });
    EXPECT_EQ(result.outcome, Outcome::kFatal);
    EXPECT_EQ(result.error, "exit status 3");
    EXPECT_EQ(result.scriptSha256, common::sha256Hex(script));
    EXPECT_EQ(readFile(victim), "precious\n");
    // An empty logFile tells the caller that there is no log. The outcome and the error above are
    // the same with and without one.
    if (link) {
      EXPECT_EQ(result.logFile, "");
      EXPECT_TRUE(std::filesystem::is_symlink(dir_ / install::kInstallerLogName));
      continue;
    }
    EXPECT_EQ(result.logFile, dir_ / install::kInstallerLogName);
    EXPECT_EQ(lastSeen, "no line end");
    struct stat st;
    ASSERT_EQ(::lstat(result.logFile.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    std::vector<std::string> lines;
    std::istringstream in(readFile(result.logFile));
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    // Five header lines, three lines of output and the footer. The text without a line end must be
    // closed before the footer is added, or there would be eight. Asserted because the checks
    // below index up to 8.
    ASSERT_EQ(lines.size(), 9u) << readFile(result.logFile);
    EXPECT_EQ(lines[1].rfind("# agent ", 0), 0u);
    // rfind with position 0 tests for a prefix only; the rest of the line depends on the clock.
    EXPECT_EQ(lines[2].rfind("# started 20", 0), 0u);
    EXPECT_EQ(lines[3], "# os family ubuntu");
    EXPECT_EQ(lines[4], "# install-system.sh sha256 " + common::sha256Hex(script));
    // Cuts off the stamp: "[     0.0] step one" becomes "step one".
    auto body = [](const std::string& l) { return l.substr(l.find("] ") + 2); };
    EXPECT_EQ(body(lines[5]), "step one");
    EXPECT_EQ(body(lines[6]), "E: broken package");
    EXPECT_EQ(body(lines[7]), "no line end");
    EXPECT_EQ(lines[8].rfind("# ended: exit status 3 after ", 0), 0u);
  }
}

// Lines added after the run (host state errors, the port check's cause) go
// to the log this run made and nowhere else: not into a FIFO left at the name
// (opening it would hold the run until someone reads; a reader is held open
// here so the row fails instead of hanging), nor into a file put there since.
TEST_F(InstallerTest, LaterLinesOnlyToTheLogThisRunMade) {
  const std::string log = dir_ / install::kInstallerLogName;
  ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
  // With O_NONBLOCK the reading end opens at once although nobody writes.
  const int reader = ::open(log.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  auto fifoRun = install::writeAndRunInstaller("exit 0\n", "ubuntu", [](double, std::string_view) {});
  EXPECT_EQ(fifoRun.logFile, "");
  // The call takes only the text: which log it means follows from the run before it, and that run
  // had none.
  install::appendToInstallerLog("# engine port check: refused\n");
  char buf[64];
  // Zero is the end of file: nothing is waiting and no writer has the FIFO open. A line written to
  // it would give its length instead.
  EXPECT_EQ(::read(reader, buf, sizeof buf), 0) << "a line went into the FIFO";
  ::close(reader);
  struct stat st;
  ASSERT_EQ(::lstat(log.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));

  // The run's own log gets the line; a file put in its place afterwards does not.
  ASSERT_EQ(::unlink(log.c_str()), 0);
  auto run = install::writeAndRunInstaller("exit 0\n", "ubuntu", [](double, std::string_view) {});
  ASSERT_EQ(run.logFile, log);
  install::appendToInstallerLog("# engine port check: refused\n");
  EXPECT_NE(readFile(log).find("\n# engine port check: refused\n"), std::string::npos) << readFile(log);
  // The run's log lives on under another name, so the file written next is a different one at the
  // old name. Finding the log by its name alone would add the line to that file.
  ASSERT_EQ(::rename(log.c_str(), (log + ".kept").c_str()), 0);
  writeFile(log, "someone else's\n");
  install::appendToInstallerLog("# late\n");
  EXPECT_EQ(readFile(log), "someone else's\n");
}

TEST_F(InstallerTest, ScriptStatusDecidesTheOutcome) {
  struct Case {
    const char* script;
    Outcome outcome;
    const char* error;
  };
  // Bash's own rule holds: the last command's status counts, so "false" followed by "true" is a
  // success. A script that should stop at the first error has to arrange that itself.
  const Case cases[] = {
      {"true\n", Outcome::kGoOn, ""},
      {"false\ntrue\n", Outcome::kGoOn, ""},
      {"true\nexit 7\n", Outcome::kFatal, "exit status 7"},
      {"kill -KILL $$\n", Outcome::kFatal, "signal: killed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto result = install::writeAndRunInstaller(c.script);
    EXPECT_EQ(result.outcome, c.outcome);
    EXPECT_EQ(result.error, c.error);
  }
}

// Root runs the file: it is always a new one, the agent's alone (0700 whatever
// the umask), never a leftover that someone else owns or can write.
TEST_F(InstallerTest, FileIsMadeAfreshForTheAgentAlone) {
  // Mask 0 would let bits for group and others through if the mode were left to a default, while
  // none of the three masks takes a bit away from 0700.
  for (mode_t mask : {mode_t(0), mode_t(022), mode_t(077)}) {
    SCOPED_TRACE(mask);
    // Much longer than the new script of 7 bytes, so writing over it without cutting it off would
    // leave the old tail, with its command, to be run.
    writeFile(path(), std::string(10000, '#') + "\nrm -rf /\n");
    ASSERT_EQ(::chmod(path().c_str(), 0666), 0);
    // Only root can give a file away. For another user the leftover stays the user's own, and the
    // remaining checks still apply.
    if (::geteuid() == 0) {
      ASSERT_EQ(::chown(path().c_str(), 65534, 65534), 0);
    }
    // The umask belongs to the whole process, so it is put back right after the call, before any
    // check can leave the test.
    const mode_t saved = ::umask(mask);
    auto result = install::writeAndRunInstaller("exit 0\n");
    ::umask(saved);
    EXPECT_EQ(result.outcome, Outcome::kGoOn) << result.error;
    EXPECT_EQ(readFile(path()), "exit 0\n");
    struct stat st;
    ASSERT_EQ(::stat(path().c_str(), &st), 0);
    // The mask 07777 keeps the set-user, set-group and sticky bits in the comparison, so one of
    // those would fail it too.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    // No second name leads to this file, so nobody can change the script through another link.
    EXPECT_EQ(st.st_nlink, 1u);
  }
}

// The name taken by a link or a special file: the name is freed and a file of
// the agent's own made; whatever the name led to is untouched. A directory
// cannot be removed: an orderly end with nothing run.
TEST_F(InstallerTest, NameTakenByALinkOrSpecialFileIsReplacedNeverFollowed) {
  const std::string victim = dir_ / "victim";
  struct Case {
    const char* name;
    // Called inside the loop after the name has been cleared, since each of these calls fails when
    // the name is already taken.
    std::function<int()> plant;  // 0 when planted
    const char* error;           // "": replaced and run
  };
  const Case cases[] = {
      {"symbolic link", [&] { return ::symlink(victim.c_str(), path().c_str()); }, ""},
      {"dangling symbolic link", [&] { return ::symlink((dir_ / "absent").c_str(), path().c_str()); }, ""},
      {"hard link", [&] { return ::link(victim.c_str(), path().c_str()); }, ""},
      {"FIFO", [&] { return ::mkfifo(path().c_str(), 0666); }, ""},
      {"directory", [&] { return ::mkdir(path().c_str(), 0755); }, "remove install-system.sh: is a directory"},
  };
  recordRuns(exited(0));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runs_.clear();
    std::filesystem::remove_all(path());
    writeFile(victim, "precious\n");
    ASSERT_EQ(c.plant(), 0);
    auto result = install::writeAndRunInstaller("echo replaced\n");
    EXPECT_EQ(result.error, c.error);
    EXPECT_EQ(readFile(victim), "precious\n");
    // Creating the script through the dangling link would have made this file.
    EXPECT_FALSE(exists(dir_ / "absent"));
    if (*c.error) {
      EXPECT_EQ(result.outcome, Outcome::kOrderlyEnd);
      EXPECT_TRUE(runs_.empty());
    } else {
      EXPECT_EQ(result.outcome, Outcome::kGoOn);
      EXPECT_EQ(runs_.size(), 1u);
      struct stat st;
      // lstat, so that a link still standing at the name fails the check even if it leads to a
      // regular file.
      ASSERT_EQ(::lstat(path().c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(readFile(path()), "echo replaced\n");
    }
  }
}

TEST(InstallerOutput, FailedStepLines) {
  struct Row {
    const char* line;
    bool named;
    const char* command;
    int status, at;
  };
  const Row rows[] = {
      {"install-system: step failed with status 100 (line 57): sudo apt-get install -y x", true,
       "sudo apt-get install -y x", 100, 57},
      {"install-system: step failed with status 1 (line 3): ", true, "", 1, 3},
      {"install-system: step failed with status (line 3): x", false, "", 0, 0},
      {"install-system: step failed with status 1 (line x): y", false, "", 0, 0},
      {"E: install-system: step failed with status 1 (line 3): y", false, "", 0, 0},
      {"Disabling swap....", false, "", 0, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.line);
    auto failure = install::parseFailedStep(row.line);
    ASSERT_EQ(failure.has_value(), row.named);
    if (!failure) continue;
    EXPECT_EQ(failure->command, row.command);
    EXPECT_EQ(failure->status, row.status);
    EXPECT_EQ(failure->line, row.at);
  }
}

// A leftover file that the agent's user (not root) may not write ends the run
// with the open error, even in a directory where the user could remove it.
TEST_F(InstallerTest, UnwritableLeftoverEndsTheRunBeforeAnythingRuns) {
  for (bool usersDirectory : {true, false}) {
    SCOPED_TRACE(usersDirectory ? "the user's directory" : "root's directory");
    // Lets the unprivileged user enter the directory in both rounds. Changing the owner in the
    // next step needs root, and so does this test.
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    ASSERT_EQ(::chown(dir_.path().c_str(), usersDirectory ? 65534 : 0, usersDirectory ? 65534 : 0), 0);
    std::filesystem::remove_all(path());
    // Written before the switch of user, so the file is not the unprivileged user's, and mode 0644
    // lets that user read it but not write it.
    writeFile(path(), "leftover\n");
    ASSERT_EQ(::chmod(path().c_str(), 0644), 0);
    recordRuns(exited(0));
    runs_.clear();
    std::string seen = test_support::asUnprivileged([] {
      auto result = install::writeAndRunInstaller("echo replaced\n");
      // Outcome and error travel back as one text. The expected text is built by the same cast, so
      // the enumerator's number does not matter.
      return std::to_string(static_cast<int>(result.outcome)) + "|" + result.error;
    });
    EXPECT_EQ(seen, std::to_string(static_cast<int>(Outcome::kOrderlyEnd)) +
                        "|open install-system.sh: permission denied");
    EXPECT_EQ(readFile(path()), "leftover\n");
    EXPECT_TRUE(runs_.empty());
  }
}

}  // namespace
