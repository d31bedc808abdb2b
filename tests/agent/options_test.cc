#include "agent/options.h"
#include "agent/preflight.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "agent/run_lock.h"
#include "agent/settings.h"
#include "common/digest.h"
#include "tests/support/support.h"

namespace {

TEST(Options, ArgumentOneDecides) {
  struct Case {
    std::vector<std::string> args;
    std::optional<int> status;  // nullopt: not an option, the run goes on
    std::string outStart;
    std::string err;
  };
  const std::string unknown = "; nothing was changed (see --help)\n";
  const Case cases[] = {
      {{}, std::nullopt, "", ""},
      {{"w1234"}, std::nullopt, "", ""},
      {{"", "10.0.0.1"}, std::nullopt, "", ""},
      {{"w1234", "10.0.0.1", "x", "--help"}, std::nullopt, "", ""},  // past position 3
      {{"w1234", "10.0.0.1", "check"}, std::nullopt, "", ""},  // a word counts in 1 and 2 only
      {{"Check"}, std::nullopt, "", ""},
      {{"checkup", "help-me"}, std::nullopt, "", ""},
      // A typo never enrols: an option's word, or an option after the arguments.
      {{"check"}, 2, "", "did you mean --check?\n"},
      {{"help"}, 2, "", "did you mean --help?\n"},
      {{"version", "10.0.0.1"}, 2, "", "did you mean --version?\n"},
      {{"uninstall"}, 2, "", "did you mean --uninstall?\n"},
      {{"print-installer"}, 2, "", "did you mean --print-installer?\n"},
      {{"", "check"}, 2, "", "did you mean --check?\n"},
      {{"w1234", "uninstall", "--check"}, 2, "", "did you mean --uninstall?\n"},
      {{"w1234", "--help"}, 2, "", "options go first\n"},
      {{"w1234", "-V"}, 2, "", "options go first\n"},
      {{"", "203.0.113.7", "--check"}, 2, "", "options go first\n"},
      {{"w1234", "203.0.113.7", "--purge-packages"}, 2, "", "options go first\n"},
      {{"w1234", "--json"}, 2, "", "options go first\n"},
      {{"--help"}, 0, "Usage: ", ""},
      {{"-h"}, 0, "Usage: ", ""},
      {{"--version"}, 0, "agent ", ""},
      {{"-V"}, 0, "agent ", ""},
      {{"--help", "10.0.0.1"}, 2, "", "option --help takes no arguments; nothing was changed\n"},
      {{"--bogus"}, 2, "", "unknown option --bogus" + unknown},
      {{"-"}, 2, "", "unknown option -" + unknown},
      {{"--"}, 2, "", "unknown option --" + unknown},
      {{"-help"}, 2, "", "unknown option -help" + unknown},
      {{"--HELP"}, 2, "", "unknown option --HELP" + unknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
    std::ostringstream out, err;
    EXPECT_EQ(agent::runOption(c.args, out, err), c.status);
    EXPECT_EQ(out.str().rfind(c.outStart, 0), 0u) << out.str();
    if (c.outStart.empty()) {
      EXPECT_EQ(out.str(), "");
    }
    EXPECT_EQ(err.str(), c.err);
  }
}

// Every variable the settings read is explained in the usage text: each row of
// the table, and every name a load with all of them given asks for.
TEST(Options, UsageNamesEverySetting) {
  const std::string usage = agent::usageText();
  std::set<std::string> asked;
  const std::string key = "3f0c6d9e-5b1a-4c2e-9d7f-0a1b2c3d4e5f";
  auto loaded = agent::loadSettings(
      [&](const std::string& name) -> std::optional<std::string> {
        asked.insert(name);
        if (name == "AGENT_REALTIME_ENDPOINT") return "wss://rt.example/c";
        if (name == "AGENT_TOKEN_SIGNING_KEY") return key;
        return std::nullopt;
      },
      [](const std::string&) { return std::nullopt; });
  ASSERT_TRUE(loaded.settings) << loaded.error;
  for (const agent::Setting& row : agent::settingsTable()) {
    EXPECT_TRUE(asked.count(std::string(row.name))) << row.name << " is not read";
    asked.insert(std::string(row.name));
  }
  ASSERT_GT(asked.size(), 10u);
  for (const auto& n : asked) EXPECT_NE(usage.find(n), std::string::npos) << n;
  for (const char* part : {"Exit status:", "interactive:", "unattended", "install-system.log",
                           "agent-result.json", "install-system.sh", "CONTAINERS AND IMAGES"})
    EXPECT_NE(usage.find(part), std::string::npos) << part;
  // The table's layout: a setting without a default first, one name beside its
  // lines, and names explained together wrapped above theirs.
  EXPECT_NE(usage.find("(chmod 600).\n"
                       "  AGENT_TOKEN_SIGNING_KEY_FILE  file holding the realtime server's token secret\n"
                       "                                (36 characters in UUID form); required, no default\n"),
            std::string::npos);
  EXPECT_NE(usage.find("  AGENT_ENGINE_TLS_CA_CERT, AGENT_ENGINE_TLS_SERVER_CERT, AGENT_ENGINE_TLS_SERVER_KEY,\n"
                       "  AGENT_ENGINE_TLS_CLIENT_CERT, AGENT_ENGINE_TLS_CLIENT_KEY\n"
                       "                                the engine's TLS files (default: ca.pem, server-cert.pem,\n"),
            std::string::npos);
}

TEST(Options, VersionNamesTheExecutablesDigest) {
  test_support::TempDir scratch;
  const std::string path = scratch / "exe";
  test_support::writeFile(path, "not really an executable");
  std::string text = agent::versionText(path);
  std::istringstream lines(text);
  std::vector<std::string> got;
  for (std::string l; std::getline(lines, l);) got.push_back(l);
  // Stops the test here on a wrong line count, because got[0] to got[3] are indexed below.
  ASSERT_EQ(got.size(), 4u) << text;
  EXPECT_EQ(got[0].rfind("agent ", 0), 0u);
  EXPECT_EQ(got[1].rfind("commit ", 0), 0u);
  EXPECT_TRUE(std::regex_match(got[2], std::regex("built \\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ"))) << got[2];
  EXPECT_EQ(got[3], "sha256 " + common::sha256Hex("not really an executable"));
  // A fixed digest tests sha256Hex itself; the line above has that function on its expected side
  // and could agree with a shared mistake.
  EXPECT_EQ(common::sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// The run lock: held once, then busy naming the holder; never through a link.
TEST(RunLock, HeldOnceAndNamesItsHolder) {
  test_support::TempDir scratch;
  const std::string path = agent::runLockPath(scratch.path());
  agent::RunLock first = agent::lockFile(path);
  ASSERT_EQ(first.state, agent::RunLock::State::kHeld) << first.error;
  EXPECT_EQ(test_support::readFile(path), std::to_string(::getpid()) + "\n");
  agent::RunLock second = agent::lockFile(path);  // another open file: flock keeps them apart
  EXPECT_EQ(second.state, agent::RunLock::State::kBusy);
  EXPECT_EQ(agent::busyLine(second), "another run (pid " + std::to_string(::getpid()) + ") is in progress");
  ::close(first.fd);
  EXPECT_EQ(agent::lockFile(path).state, agent::RunLock::State::kHeld);

  const std::string link = scratch / "link.lock";
  ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);
  agent::RunLock linked = agent::lockFile(link);
  EXPECT_EQ(linked.state, agent::RunLock::State::kError);
  EXPECT_NE(linked.error.find("too many levels of symbolic links"), std::string::npos) << linked.error;
}

// The state directory is made root's alone; one that others may write is refused.
TEST(RunLock, StateDirectoryMustBeRootsAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  test_support::TempDir scratch;
  const std::string dir = scratch / "state";
  agent::RunLock held = agent::acquireRunLock(dir);
  ASSERT_EQ(held.state, agent::RunLock::State::kHeld) << held.error;
  struct stat st;
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(agent::acquireRunLock(dir).state, agent::RunLock::State::kBusy);
  ::close(held.fd);
  ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
  agent::RunLock refused = agent::acquireRunLock(dir);
  EXPECT_EQ(refused.state, agent::RunLock::State::kError);
  std::ostringstream err;
  EXPECT_EQ(agent::holdRunLockOrStop(dir, err), 2);
  EXPECT_EQ(err.str(), "cannot take the run lock: " + dir +
                           " is not a directory of root's that only root may write; nothing was changed\n");
}

// --check's realtime lines are the probe's result and nothing else: one row per
// failed stage, the stages before it ok, the failed one FAIL, none after it.
TEST(Options, CheckRealtimeLinesFollowTheFailedStage) {
  using Stage = messaging::LinkProbe::Stage;
  struct Row {
    const char* name;
    Stage failed;
    bool viaProxy;
    std::string lines;  // "level check" a line
  };
  const Row rows[] = {
      {"proxy refused", Stage::kProxyRefused, false, "FAIL realtime proxy\n"},
      {"name lookup", Stage::kName, false, "FAIL realtime name\n"},
      {"TCP", Stage::kTcp, false, "ok realtime name\nFAIL realtime TCP\n"},
      {"proxy CONNECT", Stage::kProxy, true, "ok realtime name\nok realtime TCP\nFAIL realtime proxy\n"},
      {"TLS", Stage::kTls, false, "ok realtime name\nok realtime TCP\nFAIL realtime TLS\n"},
      {"upgrade", Stage::kUpgrade, false,
       "ok realtime name\nok realtime TCP\nok realtime TLS\nFAIL realtime WebSocket\n"},
      {"token", Stage::kToken, true,
       "ok realtime name\nok realtime TCP\nok realtime proxy\nok realtime TLS\nok realtime WebSocket\n"
       "FAIL realtime token\n"},
      {"none", Stage::kNone, false,
       "ok realtime name\nok realtime TCP\nok realtime TLS\nok realtime WebSocket\nok realtime token\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    messaging::LinkProbe probe;
    probe.failed = row.failed;
    probe.error = row.failed == Stage::kNone ? "" : "the cause";
    probe.secure = true;
    probe.viaProxy = row.viaProxy;
    std::string seen;
    for (const auto& line : agent::realtimeCheckLines(probe, "realtime.example", "realtime.example:443")) {
      seen += std::string(line.level == agent::CheckLevel::kFail ? "FAIL" : line.level == agent::CheckLevel::kOk ? "ok" : "warn") +
              " " + line.check + "\n";
      if (line.level == agent::CheckLevel::kFail) {
        EXPECT_EQ(line.detail, "the cause");
      }
    }
    EXPECT_EQ(seen, row.lines);
  }
}

}  // namespace
