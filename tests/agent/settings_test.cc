/*
 * Checks how the agent's settings are loaded from an environment and from files, and what the
 * error says when they are refused. The loader takes two lookups, one for variables and one for
 * files: the first tests serve both from maps, the later ones keep the environment in a map but
 * read real files through the agent's own reader, so that modes, owners and node types count. A
 * result holds either settings or an error text that begins with the name of the faulty setting.
 * Most tests are tables of rows, and several also check that the key does not appear in the error.
 * The last table also runs the file replacement against the same kinds of nodes.
 */
#include "agent/settings.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <string>

#include "common/file_io.h"
#include "tests/support/support.h"

namespace {

// A well-formed key: 36 characters, hex digits in groups of 8, 4, 4, 4 and 12. The tests also
// search error texts for it, so it must not occur in any path or message for another reason.
const std::string kKey = "3f0c6d9e-5b1a-4c2e-9d7f-0a1b2c3d4e5f";

// Runs the loader on maps alone, so nothing from the machine's own environment or disk gets in. A
// name missing from a map comes back as nullopt, which stands for an unset variable or a file that
// is not there; a variable set to an empty string stays distinct from an unset one.
agent::SettingsResult load(std::map<std::string, std::string> env,
                           std::map<std::string, std::string> files = {}) {
  return agent::loadSettings(
      [&](const std::string& n) -> std::optional<std::string> {
        auto it = env.find(n);
        if (it == env.end()) return std::nullopt;
        return it->second;
      },
      [&](const std::string& p) -> std::optional<std::string> {
        auto it = files.find(p);
        if (it == files.end()) return std::nullopt;
        return it->second;
      });
}

// Rows give an environment and no files, so the default settings file is absent too; the rows that
// load show that this is no error. Each refused row has a single fault beside otherwise valid
// settings, so the name at the start of the error can only come from that fault.
TEST(Settings, ValidationRows) {
  const std::string url = "wss://rt.example:8443/centrifugo/connection/websocket";
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::string errorStart;  // empty: loads
  } cases[] = {
      {"minimal", {{"AGENT_REALTIME_ENDPOINT", url}, {"AGENT_TOKEN_SIGNING_KEY", kKey}}, ""},
      {"no key", {{"AGENT_REALTIME_ENDPOINT", url}}, "AGENT_TOKEN_SIGNING_KEY"},
      {"short key", {{"AGENT_REALTIME_ENDPOINT", url}, {"AGENT_TOKEN_SIGNING_KEY", "abc"}},
       "AGENT_TOKEN_SIGNING_KEY"},
      {"key not hex", {{"AGENT_REALTIME_ENDPOINT", url}, {"AGENT_TOKEN_SIGNING_KEY", "3f0c6d9e-5b1a-4c2e-9d7f-0a1b2c3d4e5g"}},
       "AGENT_TOKEN_SIGNING_KEY"},
      {"key hyphens misplaced", {{"AGENT_REALTIME_ENDPOINT", url}, {"AGENT_TOKEN_SIGNING_KEY", "3f0c6d9e5-b1a-4c2e-9d7f-0a1b2c3d4e5f"}},
       "AGENT_TOKEN_SIGNING_KEY"},
      {"http endpoint", {{"AGENT_REALTIME_ENDPOINT", "https://rt.example/x"}, {"AGENT_TOKEN_SIGNING_KEY", kKey}},
       "AGENT_REALTIME_ENDPOINT"},
      {"endpoint without host", {{"AGENT_REALTIME_ENDPOINT", "wss:///x"}, {"AGENT_TOKEN_SIGNING_KEY", kKey}},
       "AGENT_REALTIME_ENDPOINT"},
      {"endpoint bad port", {{"AGENT_REALTIME_ENDPOINT", "wss://h:99999/x"}, {"AGENT_TOKEN_SIGNING_KEY", kKey}},
       "AGENT_REALTIME_ENDPOINT"},
      // Endpoints the link could not parse or connect to.
      {"endpoint with text after its bracketed host", {{"AGENT_REALTIME_ENDPOINT", "wss://[::1]x/c"}, {"AGENT_TOKEN_SIGNING_KEY", kKey}},
       "AGENT_REALTIME_ENDPOINT must be"},
      {"endpoint with empty brackets", {{"AGENT_REALTIME_ENDPOINT", "wss://[]/c"}, {"AGENT_TOKEN_SIGNING_KEY", kKey}},
       "AGENT_REALTIME_ENDPOINT must be"},
      {"endpoint with a name in brackets", {{"AGENT_REALTIME_ENDPOINT", "wss://[rt.example]/c"}, {"AGENT_TOKEN_SIGNING_KEY", kKey}},
       "AGENT_REALTIME_ENDPOINT must be"},
      {"endpoint bracketed bad port", {{"AGENT_REALTIME_ENDPOINT", "wss://[::1]:70000/c"}, {"AGENT_TOKEN_SIGNING_KEY", kKey}},
       "AGENT_REALTIME_ENDPOINT must be"},
      // The never-expiring connection token goes in clear over ws://: loopback only.
      {"ws to another host", {{"AGENT_REALTIME_ENDPOINT", "ws://rt.example:8000/x"}, {"AGENT_TOKEN_SIGNING_KEY", kKey}},
       "AGENT_REALTIME_ENDPOINT: ws:// would send the access token in clear"},
      {"ws to loopback", {{"AGENT_REALTIME_ENDPOINT", "ws://127.0.0.1:8000/x"}, {"AGENT_TOKEN_SIGNING_KEY", kKey}}, ""},
      {"ws to localhost", {{"AGENT_REALTIME_ENDPOINT", "ws://LOCALHOST:8000/x"}, {"AGENT_TOKEN_SIGNING_KEY", kKey}}, ""},
      {"ws to v6 loopback", {{"AGENT_REALTIME_ENDPOINT", "ws://[::1]:8000/x"}, {"AGENT_TOKEN_SIGNING_KEY", kKey}}, ""},
      {"service like an option", {{"AGENT_REALTIME_ENDPOINT", url}, {"AGENT_TOKEN_SIGNING_KEY", kKey},
        {"AGENT_PUBLIC_ADDRESS_SERVICE", "-o/etc/passwd"}}, "AGENT_PUBLIC_ADDRESS_SERVICE"},
      {"relative TLS path", {{"AGENT_REALTIME_ENDPOINT", url}, {"AGENT_TOKEN_SIGNING_KEY", kKey},
        {"AGENT_ENGINE_TLS_CA_CERT", "ca.pem"}}, "AGENT_ENGINE_TLS_CA_CERT"},
      {"shell characters in TLS path", {{"AGENT_REALTIME_ENDPOINT", url}, {"AGENT_TOKEN_SIGNING_KEY", kKey},
        {"AGENT_ENGINE_TLS_SERVER_KEY", "/etc/x;rm -rf /"}}, "AGENT_ENGINE_TLS_SERVER_KEY"},
      {"systemd specifier in TLS path", {{"AGENT_REALTIME_ENDPOINT", url}, {"AGENT_TOKEN_SIGNING_KEY", kKey},
        {"AGENT_ENGINE_TLS_CA_CERT", "/etc/tls/%h.pem"}}, "AGENT_ENGINE_TLS_CA_CERT"},
      {"wait scale not a number", {{"AGENT_REALTIME_ENDPOINT", url}, {"AGENT_TOKEN_SIGNING_KEY", kKey},
        {"AGENT_WAIT_SCALE", "fast"}}, "AGENT_WAIT_SCALE"},
      {"wait scale negative", {{"AGENT_REALTIME_ENDPOINT", url}, {"AGENT_TOKEN_SIGNING_KEY", kKey},
        {"AGENT_WAIT_SCALE", "-1"}}, "AGENT_WAIT_SCALE"},
      {"mirror with a port", {{"AGENT_REALTIME_ENDPOINT", url}, {"AGENT_TOKEN_SIGNING_KEY", kKey},
        {"AGENT_DOCKER_REPO_URL", "http://mirror.lan:8080/docker-ce/"}}, ""},
      {"mirror without a scheme", {{"AGENT_REALTIME_ENDPOINT", url}, {"AGENT_TOKEN_SIGNING_KEY", kKey},
        {"AGENT_DOCKER_REPO_URL", "mirror.lan/docker-ce"}}, "AGENT_DOCKER_REPO_URL"},
      {"shell characters in a mirror", {{"AGENT_REALTIME_ENDPOINT", url}, {"AGENT_TOKEN_SIGNING_KEY", kKey},
        {"AGENT_NVIDIA_REPO_URL", "https://m.lan/$(reboot)"}}, "AGENT_NVIDIA_REPO_URL"},
      {"sed delimiter in a mirror", {{"AGENT_REALTIME_ENDPOINT", url}, {"AGENT_TOKEN_SIGNING_KEY", kKey},
        {"AGENT_NVIDIA_REPO_URL", "https://m.lan/a#b"}}, "AGENT_NVIDIA_REPO_URL"},
      {"connect timeout not a number", {{"AGENT_REALTIME_ENDPOINT", url}, {"AGENT_TOKEN_SIGNING_KEY", kKey},
        {"AGENT_CONNECT_TIMEOUT", "1s"}}, "AGENT_CONNECT_TIMEOUT must be a number of seconds"},
      {"connect timeout zero", {{"AGENT_REALTIME_ENDPOINT", url}, {"AGENT_TOKEN_SIGNING_KEY", kKey},
        {"AGENT_CONNECT_TIMEOUT", "0"}}, "AGENT_CONNECT_TIMEOUT"},
      {"connect retry negative", {{"AGENT_REALTIME_ENDPOINT", url}, {"AGENT_TOKEN_SIGNING_KEY", kKey},
        {"AGENT_CONNECT_RETRY_SECONDS", "-5"}}, "AGENT_CONNECT_RETRY_SECONDS"},
      {"connect settings given", {{"AGENT_REALTIME_ENDPOINT", url}, {"AGENT_TOKEN_SIGNING_KEY", kKey},
        {"AGENT_CONNECT_TIMEOUT", "2.5"}, {"AGENT_CONNECT_RETRY_SECONDS", "600"}}, ""},
      {"skip repo setup not 0 or 1", {{"AGENT_REALTIME_ENDPOINT", url}, {"AGENT_TOKEN_SIGNING_KEY", kKey},
        {"AGENT_SKIP_REPO_SETUP", "yes"}}, "AGENT_SKIP_REPO_SETUP"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = load(c.env);
    if (c.errorStart.empty()) {
      // The error is printed on failure. ASSERT also leaves the test at once, so the rows after a
      // failed one do not run, while the EXPECT checks in the other branch let the table go on.
      ASSERT_TRUE(r.settings) << r.error;
    } else {
      EXPECT_FALSE(r.settings);
      // rfind with position 0 can match only at the start, so a result of 0 means "begins with"
      // and a name further inside the message does not count.
      EXPECT_EQ(r.error.rfind(c.errorStart, 0), 0u) << r.error;
    }
    // Whatever went wrong, the key itself is never echoed.
    if (auto it = c.env.find("AGENT_TOKEN_SIGNING_KEY"); it != c.env.end() && it->second.size() > 3) {
      // The length condition leaves out the "abc" row, since three letters could turn up in a
      // message by chance. The malformed 36-character keys are searched for as well, because a
      // mistyped key is still nearly the real one.
      EXPECT_EQ(r.error.find(it->second), std::string::npos);
    }
  }
}

// The loader stops at the first faulty setting: of two, a run names the one
// read first, the same one as ever (--check shows every faulty one).
TEST(Settings, FirstFaultyOfTwo) {
  // Loads as it stands, so the only faults in a run are the two that a row adds.
  const std::map<std::string, std::string> base = {{"AGENT_REALTIME_ENDPOINT", "wss://a.example/c"},
                                                   {"AGENT_TOKEN_SIGNING_KEY", kKey}};
  struct Case {
    // The order inside a pair is the order in which the loader checks the two settings. Moving a
    // check in the loader can change which fault is reported, and the pair has to be turned round
    // with it.
    std::pair<std::string, std::string> first, second;
  } cases[] = {
      {{"AGENT_REALTIME_ENDPOINT", "http://x"}, {"AGENT_TOKEN_SIGNING_KEY", "abc"}},
      {{"AGENT_TOKEN_SIGNING_KEY", "abc"}, {"AGENT_PUBLIC_ADDRESS_SERVICE", "-x"}},
      {{"AGENT_ENGINE_TLS_CLIENT_KEY", "key.pem"}, {"AGENT_DOCKER_REPO_URL", "ftp://m"}},
      {{"AGENT_SKIP_REPO_SETUP", "yes"}, {"AGENT_WAIT_SCALE", "x"}},
      {{"AGENT_CONNECT_RETRY_SECONDS", "-1"}, {"AGENT_RESET_DATA", "y"}},
      {{"AGENT_WAIT_SCALE", "x"}, {"AGENT_ENGINE_CONTENTS", "maybe"}},
      {{"AGENT_UNATTENDED", "1"}, {"AGENT_ENGINE_CONTENTS", "maybe"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first.first + " and " + c.second.first);
    auto env = base;
    // Assignment, not insert: rows that break the endpoint or the key must replace the good value
    // from base.
    env[c.first.first] = c.first.second;
    env[c.second.first] = c.second.second;
    auto r = load(env);
    EXPECT_FALSE(r.settings);
    // The character after the name keeps a longer name from matching: "AGENT_TOKEN_SIGNING_KEY "
    // does not fit an error that starts with AGENT_TOKEN_SIGNING_KEY_FILE. AGENT_UNATTENDED has a
    // valid value in its row; the fault is that no answers come with it, and that message starts
    // with "AGENT_UNATTENDED=1 ".
    const std::string named = c.first.first + (c.first.first == "AGENT_UNATTENDED" ? "=1 " : " ");
    EXPECT_EQ(r.error.rfind(named, 0), 0u) << r.error;
  }
}

TEST(Settings, DefaultsFileAndPrecedence) {
  // The endpoint is given in both places with different hosts, which shows who wins. The address
  // service stands only in the file, with spaces around the equals sign and quotes around the
  // value, and must come out as plain ip.example.
  auto r = load({{"AGENT_REALTIME_ENDPOINT", "wss://a.example/c"}, {"AGENT_TOKEN_SIGNING_KEY", kKey},
                 {"AGENT_SETTINGS_FILE", "/cfg"}},
                {{"/cfg", "# comment\n\nAGENT_REALTIME_ENDPOINT=wss://file.example/c\n"
                          "AGENT_PUBLIC_ADDRESS_SERVICE = \"ip.example\"\nAGENT_WAIT_SCALE=0.01\n"}});
  ASSERT_TRUE(r.settings) << r.error;
  EXPECT_EQ(r.settings->realtimeEndpoint, "wss://a.example/c");  // environment wins
  EXPECT_EQ(r.settings->publicAddressService, "ip.example");
  EXPECT_DOUBLE_EQ(r.settings->waitScale, 0.01);
  // From here on neither the environment nor the file names the setting, so these are the built-in
  // defaults.
  EXPECT_DOUBLE_EQ(r.settings->connectTimeout, 1.0);  // the specified opening
  EXPECT_DOUBLE_EQ(r.settings->connectRetrySeconds, 0.0);
  EXPECT_EQ(r.settings->engineTlsCaCert, "/etc/gpu-node-agent/tls/ca.pem");
  EXPECT_EQ(r.settings->engineTlsClientKey, "/etc/gpu-node-agent/tls/client-key.pem");

  // Without AGENT_SETTINGS_FILE the loader asks for this default path. The environment is empty,
  // so both required settings have to come from the file.
  auto fromDefaultFile = load({}, {{"/etc/gpu-node-agent/agent.conf",
                                    "AGENT_REALTIME_ENDPOINT=wss://f.example/c\nAGENT_TOKEN_SIGNING_KEY=" + kKey + "\n"}});
  ASSERT_TRUE(fromDefaultFile.settings) << fromDefaultFile.error;
  EXPECT_EQ(fromDefaultFile.settings->tokenSigningKey, kKey);

  // What editors and shells write: a byte order mark, "export NAME=value".
  auto shellForm = load({{"AGENT_SETTINGS_FILE", "/cfg"}},
                        {{"/cfg", "\xEF\xBB\xBF" "AGENT_REALTIME_ENDPOINT=wss://f.example/c\nexport AGENT_TOKEN_SIGNING_KEY=" +
                                      kKey + "\n\texport\tAGENT_WAIT_SCALE=0.5\n"}});
  // In the text above the byte order mark is a literal of its own: a hex escape takes in all hex
  // digits that follow, so \xBF joined to the A of AGENT would be read as one longer escape. The
  // last line has tabs before and after "export", where the line before it has a single space.
  ASSERT_TRUE(shellForm.settings) << shellForm.error;
  EXPECT_EQ(shellForm.settings->realtimeEndpoint, "wss://f.example/c");
  EXPECT_EQ(shellForm.settings->tokenSigningKey, kKey);
  EXPECT_DOUBLE_EQ(shellForm.settings->waitScale, 0.5);

  // A missing file is an error only when the environment names it; the missing default file in the
  // tables above is not.
  auto missingFile = load({{"AGENT_SETTINGS_FILE", "/nope"}});
  EXPECT_EQ(missingFile.error.rfind("AGENT_SETTINGS_FILE", 0), 0u);
  // The line has no equals sign, so it cannot be parsed. It also holds the key, which is why the
  // error may not quote the line it complains about.
  auto badLine = load({{"AGENT_SETTINGS_FILE", "/cfg"}}, {{"/cfg", "AGENT_TOKEN_SIGNING_KEY " + kKey + "\n"}});
  EXPECT_EQ(badLine.error.rfind("AGENT_SETTINGS_FILE", 0), 0u);
  EXPECT_EQ(badLine.error.find(kKey), std::string::npos);
}

// Covers the answers given ahead of the questions, and the rule that unattended mode needs both of
// them: with one missing, the load fails and the error names AGENT_UNATTENDED, not the missing
// answer.
TEST(Settings, AnswersInAdvanceAndResultFile) {
  const std::map<std::string, std::string> base = {{"AGENT_REALTIME_ENDPOINT", "wss://a.example/c"},
                                                   {"AGENT_TOKEN_SIGNING_KEY", kKey}};
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::string errorStart;  // empty: loads
    // What the loaded settings must hold. "NO" is stored as "no", an empty value counts as unset,
    // and "y" is refused, so code that uses the answer meets only the full lower-case words in
    // these rows.
    std::optional<std::string> reset;
    // The digit as a number. "02" is refused although it would parse as 2, so the text is checked
    // and not just its value.
    std::optional<int> compute;
    bool unattended;
  } cases[] = {
      {"none", {}, "", std::nullopt, std::nullopt, false},
      {"reset yes", {{"AGENT_RESET_DATA", "yes"}}, "", "yes", std::nullopt, false},
      {"reset NO", {{"AGENT_RESET_DATA", "NO"}}, "", "no", std::nullopt, false},
      {"reset empty is unset", {{"AGENT_RESET_DATA", ""}}, "", std::nullopt, std::nullopt, false},
      {"reset y", {{"AGENT_RESET_DATA", "y"}}, "AGENT_RESET_DATA", std::nullopt, std::nullopt, false},
      {"compute 3", {{"AGENT_COMPUTE_TYPE", "3"}}, "", std::nullopt, 3, false},
      {"compute 4", {{"AGENT_COMPUTE_TYPE", "4"}}, "AGENT_COMPUTE_TYPE", std::nullopt, std::nullopt, false},
      {"compute 02", {{"AGENT_COMPUTE_TYPE", "02"}}, "AGENT_COMPUTE_TYPE", std::nullopt, std::nullopt, false},
      {"unattended with both",
       {{"AGENT_UNATTENDED", "1"}, {"AGENT_RESET_DATA", "no"}, {"AGENT_COMPUTE_TYPE", "1"}}, "", "no", 1, true},
      {"unattended without compute", {{"AGENT_UNATTENDED", "1"}, {"AGENT_RESET_DATA", "no"}},
       "AGENT_UNATTENDED", std::nullopt, std::nullopt, false},
      {"unattended without reset", {{"AGENT_UNATTENDED", "1"}, {"AGENT_COMPUTE_TYPE", "2"}},
       "AGENT_UNATTENDED", std::nullopt, std::nullopt, false},
      {"unattended yes", {{"AGENT_UNATTENDED", "yes"}}, "AGENT_UNATTENDED", std::nullopt, std::nullopt, false},
      {"unattended 0", {{"AGENT_UNATTENDED", "0"}}, "", std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = base;
    // insert keeps values that are already there; no row repeats a name from base, so nothing is
    // lost.
    env.insert(c.env.begin(), c.env.end());
    auto r = load(env);
    if (!c.errorStart.empty()) {
      EXPECT_FALSE(r.settings);
      EXPECT_EQ(r.error.rfind(c.errorStart, 0), 0u) << r.error;
      // A refused load has no settings to compare, so the expected values in those rows are only
      // fillers.
      continue;
    }
    ASSERT_TRUE(r.settings) << r.error;
    EXPECT_EQ(r.settings->resetData, c.reset);
    EXPECT_EQ(r.settings->computeType, c.compute);
    EXPECT_EQ(r.settings->unattended, c.unattended);
  }

  // The default is a bare file name, so it is relative to the directory the agent runs in.
  EXPECT_EQ(load(base).settings->resultFile, "agent-result.json");
  auto moved = base;
  moved["AGENT_RESULT_FILE"] = "/var/log/enrol.json";
  EXPECT_EQ(load(moved).settings->resultFile, "/var/log/enrol.json");
  // Set but empty differs from unset here: unset gives the default name, empty gives no file. For
  // AGENT_RESET_DATA in the table above, both mean unset.
  moved["AGENT_RESULT_FILE"] = "";
  EXPECT_EQ(load(moved).settings->resultFile, "") << "an empty value turns the file off";
}

// Real files in a scratch directory: the key file's and the settings file's
// modes, and the key read from a file.
TEST(Settings, KeyFileAndSettingsFileModes) {
  test_support::TempDir scratch;
  const std::string& dir = scratch.path();
  // The chmod after the write gives exactly the mode asked for; a mode passed at creation would be
  // cut down by the umask, and 0622 could end up as 0600 or 0644.
  auto make = [](const std::string& path, const std::string& text, mode_t mode) {
    test_support::writeFile(path, text);
    ::chmod(path.c_str(), mode);
  };
  // Takes variables from the map but files from disk, through the reader that also looks at the
  // mode. emplace adds the endpoint only if the caller gave none, so the callers need to name just
  // the key and the files.
  auto loadReal = [](std::map<std::string, std::string> env) {
    env.emplace("AGENT_REALTIME_ENDPOINT", "wss://a.example/c");
    return agent::loadSettings(
        [&](const std::string& n) -> std::optional<std::string> {
          auto it = env.find(n);
          if (it == env.end()) return std::nullopt;
          return it->second;
        },
        agent::readFileWithMode);
  };
  const std::string keyFile = dir + "/key", conf = dir + "/agent.conf";
  ::mkfifo((dir + "/fifo").c_str(), 0600);
  ::mkdir((dir + "/subdir").c_str(), 0700);
  // One row is a key file and a settings file with their modes. In the refused rows only one of
  // the two is at fault, so the setting at the start of the error shows which file was judged.
  struct Case {
    std::string name;
    std::string keyText;
    mode_t keyMode;
    mode_t confMode;
    // Names another node in place of the key file: the FIFO or directory made above, a device, a
    // path that does not exist, or the key itself. The regular key file is still written but not
    // named.
    std::string keyPath;     // default: keyFile
    std::string errorStart;  // empty: loads
    // An empty string is found in any text, so a row that leaves this empty checks the start of
    // the error only.
    std::string errorHas;
  } cases[] = {
      {"0600", kKey, 0600, 0600, "", "", ""},
      {"0400 with spaces and line end", "  " + kKey + "\r\n", 0400, 0600, "", "", ""},
      {"0640 key", kKey, 0640, 0600, "", "AGENT_TOKEN_SIGNING_KEY_FILE", "readable by group or others; run: chmod 600"},
      {"0604 key", kKey, 0604, 0600, "", "AGENT_TOKEN_SIGNING_KEY_FILE", "readable by group or others"},
      {"0602 key", kKey, 0602, 0600, "", "AGENT_TOKEN_SIGNING_KEY_FILE", "writable by group or others"},
      {"0644 settings file", kKey, 0600, 0644, "", "AGENT_SETTINGS_FILE", "readable by group or others; run: chmod 600 " + conf},
      {"0622 settings file", kKey, 0600, 0622, "", "AGENT_SETTINGS_FILE", "writable by group or others"},
      {"0620 key", kKey, 0620, 0600, "", "AGENT_TOKEN_SIGNING_KEY_FILE", "writable by group or others; run: chmod 600"},
      {"key file a FIFO", kKey, 0600, 0600, dir + "/fifo", "AGENT_TOKEN_SIGNING_KEY_FILE", "not a regular file"},
      {"key file a directory", kKey, 0600, 0600, dir + "/subdir", "AGENT_TOKEN_SIGNING_KEY_FILE", "not a regular file"},
      {"key file missing", kKey, 0600, 0600, dir + "/absent", "AGENT_TOKEN_SIGNING_KEY_FILE", "cannot read"},
      // The key put where its file's name goes: never printed, whatever the name.
      {"the key as the key file's name", kKey, 0600, 0600, kKey, "AGENT_TOKEN_SIGNING_KEY_FILE holds a key",
       "put the key in a file (chmod 600) and name that file"},
      {"the key and a line end as the name", kKey, 0600, 0600, kKey + "\n", "AGENT_TOKEN_SIGNING_KEY_FILE holds a key", ""},
      {"a name without a / that is no file", kKey, 0600, 0600, "x" + kKey, "AGENT_TOKEN_SIGNING_KEY_FILE: cannot read",
       "not shown: it may be the key itself"},
      {"key file not a key", kKey + "x", 0600, 0600, "", "AGENT_TOKEN_SIGNING_KEY_FILE", "UUID form"},
      // An endless device is refused, not read until memory runs out.
      {"key file /dev/zero", kKey, 0600, 0600, "/dev/zero", "AGENT_TOKEN_SIGNING_KEY_FILE", "not a regular file"},
      {"key file over 64 KiB", std::string(70000, ' ') + kKey, 0600, 0600, "", "AGENT_TOKEN_SIGNING_KEY_FILE",
       "larger than 64 KiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both files are written anew for each row, so neither text nor mode carries over from the row
    // before.
    make(keyFile, c.keyText, c.keyMode);
    make(conf, "AGENT_WAIT_SCALE=0.5\n", c.confMode);
    auto r = loadReal({{"AGENT_TOKEN_SIGNING_KEY_FILE", c.keyPath.empty() ? keyFile : c.keyPath},
                       {"AGENT_SETTINGS_FILE", conf}});
    if (c.errorStart.empty()) {
      ASSERT_TRUE(r.settings) << r.error;
      EXPECT_EQ(r.settings->tokenSigningKey, kKey);
    } else {
      EXPECT_FALSE(r.settings);
      EXPECT_EQ(r.error.rfind(c.errorStart, 0), 0u) << r.error;
      EXPECT_NE(r.error.find(c.errorHas), std::string::npos) << r.error;
    }
    // Checked for the rows that load as well. It matters most where the key was given as a file
    // name, since an error about a file would normally print its path.
    EXPECT_EQ(r.error.find(kKey), std::string::npos);
  }

  // The key in a 0600 settings file is read as before; both forms at once are refused.
  make(conf, "AGENT_TOKEN_SIGNING_KEY=" + kKey + "\n", 0600);
  // The last row left 70000 spaces and the key here, 70036 bytes against a cap of 65536. The
  // checks below need a good key file, so that only the settings file or the doubled key can be
  // refused.
  make(keyFile, kKey, 0600);
  EXPECT_TRUE(loadReal({{"AGENT_SETTINGS_FILE", conf}}).settings);
  // The null device stands for no settings file.
  EXPECT_TRUE(loadReal({{"AGENT_SETTINGS_FILE", "/dev/null"}, {"AGENT_TOKEN_SIGNING_KEY_FILE", keyFile}}).settings);
  // conf still holds the key written above, so the key arrives both ways. The order counts: conf
  // is overwritten further down.
  auto both = loadReal({{"AGENT_SETTINGS_FILE", conf}, {"AGENT_TOKEN_SIGNING_KEY_FILE", keyFile}});
  EXPECT_FALSE(both.settings);
  EXPECT_EQ(both.error.rfind("AGENT_TOKEN_SIGNING_KEY and AGENT_TOKEN_SIGNING_KEY_FILE", 0), 0u);
  // A settings file that is a FIFO nobody writes to is reported at once, and
  // one past the size cap is not read.
  auto fifo = loadReal({{"AGENT_SETTINGS_FILE", dir + "/fifo"}, {"AGENT_TOKEN_SIGNING_KEY_FILE", keyFile}});
  // The key file named in this load is good, so the complaint must be about the settings file.
  EXPECT_NE(fifo.error.find("not a regular file"), std::string::npos) << fifo.error;
  // One long comment line, harmless apart from its length: 70001 bytes, over the cap of 65536.
  // Only the size can make this load fail.
  make(conf, std::string(70000, '#') + "\n", 0600);
  auto large = loadReal({{"AGENT_SETTINGS_FILE", conf}, {"AGENT_TOKEN_SIGNING_KEY_FILE", keyFile}});
  EXPECT_EQ(large.error, "AGENT_SETTINGS_FILE: " + conf + " is larger than 64 KiB");
}

// What someone else (or a slip) can leave where the agent replaces a file of
// its own, or where it reads its settings and key: links, devices, FIFOs and
// foreign owners, in one table. Only a regular file or nothing is replaced;
// any other node stays exactly as it was, and the error names it. A settings
// or key file is read only when root (or the run's own user) owns it and its
// directory, and nobody else may write either.
TEST(HostileFiles, OneTable) {
  test_support::TempDir scratch;
  // Lies next to the name that the dangling link points to. Its text is compared after every
  // replacement, to show that nothing outside the node's own directory was written.
  const std::string victim = scratch / "victim";
  test_support::writeFile(victim, "precious\n");
  const bool root = ::geteuid() == 0;
  // The rows that give a file or directory away expect this very number in the error text, so the
  // two must change together.
  constexpr uid_t kOther = 65534;
  // Makes the node at `path` (in a directory of its own), a file among them
  // holding `text`; false: it cannot be made here (the row is skipped).
  using Make = std::function<bool(const std::string& path, const std::string& text)>;
  // A row makes one kind of node and says what two operations do with it. The two refusals are
  // independent: a link to a good file may be read but not replaced, and a file of another user
  // may be replaced but not read.
  struct Row {
    std::string name;
    Make make;
    // Follows the path and one space in the error, which is compared as a whole.
    std::string replaceRefusal;  // "": replaced
    std::string readRefusal;     // "": read; {path} and {dir} stand for the node's
    // Set where the node has to be given to another user, which an ordinary user may not do.
    bool needsRoot = false;
  };
  auto file = [](const std::string& p, const std::string& text, mode_t mode) {
    test_support::writeFile(p, text);
    return ::chmod(p.c_str(), mode) == 0;
  };
  // Cuts at the last slash: "/s/4/node" gives "/s/4". The paths here are built with a slash, so
  // rfind finds one.
  auto dirOf = [](const std::string& p) { return p.substr(0, p.rfind('/')); };
  const Row rows[] = {
      {"nothing", [](const std::string&, const std::string&) { return true; }, "", "cannot read"},
      {"a regular file", [&](const std::string& p, const std::string& t) { return file(p, t, 0600); }, "", ""},
      {"a link to a safe file",
       [&](const std::string& p, const std::string& t) {
         // The target is a 0600 file in the same private directory, so reading through the link
         // passes the checks on owner and mode; only replacing is refused.
         return file(dirOf(p) + "/target", t, 0600) && ::symlink((dirOf(p) + "/target").c_str(), p.c_str()) == 0;
       },
       "is a symbolic link, not a regular file: left as it is", ""},
      {"a dangling link",
       [&](const std::string& p, const std::string&) { return ::symlink((victim + ".absent").c_str(), p.c_str()) == 0; },
       "is a symbolic link, not a regular file: left as it is", "cannot read"},
      {"a directory", [](const std::string& p, const std::string&) { return ::mkdir(p.c_str(), 0700) == 0; },
       "is a directory, not a regular file: left as it is", "is not a regular file"},
      {"a FIFO", [](const std::string& p, const std::string&) { return ::mkfifo(p.c_str(), 0600) == 0; },
       "is a FIFO, not a regular file: left as it is", "is not a regular file"},
      {"a character device (the null device's numbers)",
       [](const std::string& p, const std::string&) {
         // Where device nodes cannot be opened (a nodev mount) the row says nothing.
         if (::mknod(p.c_str(), S_IFCHR | 0600, makedev(1, 3)) != 0) return false;
         // mknod can succeed where opening the node is still denied, so the node is tried before
         // the row counts as made.
         int fd = ::open(p.c_str(), O_RDONLY);
         if (fd >= 0) ::close(fd);
         return fd >= 0;
       },
       "is a character device, not a regular file: left as it is", "is not a regular file"},
      {"a socket",
       [](const std::string& p, const std::string&) {
         int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un a{};
         a.sun_family = AF_UNIX;
         if (p.size() >= sizeof a.sun_path) return false;
         std::snprintf(a.sun_path, sizeof a.sun_path, "%s", p.c_str());
         bool made = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
         ::close(fd);
         // bind makes the node, and closing the descriptor does not remove it, so the socket's
         // name stays behind for the checks.
         return made;
       },
       "is a socket, not a regular file: left as it is", "cannot read"},
      {"a file of another user",
       [&](const std::string& p, const std::string& t) { return file(p, t, 0600) && ::chown(p.c_str(), kOther, kOther) == 0; },
       "", "is owned by uid 65534, not root; run: chown root: {path}", true},
      {"a file its group may write", [&](const std::string& p, const std::string& t) { return file(p, t, 0620); }, "",
       "is writable by group or others; run: chmod 600 {path}"},
      {"in a directory everyone may write (sticky)",
       [&](const std::string& p, const std::string& t) { return file(p, t, 0600) && ::chmod(dirOf(p).c_str(), 01777) == 0; },
       "", "is in {dir}, which group or others may write; run: chmod go-w {dir}"},
      {"in a directory of another user",
       [&](const std::string& p, const std::string& t) {
         // The file itself keeps the owner and mode that pass, so the refusal can come only from
         // its directory.
         return file(p, t, 0600) && ::chown(dirOf(p).c_str(), kOther, kOther) == 0;
       },
       "", "is in {dir}, owned by uid 65534, not root; run: chown root: {dir}", true},
      {"a link to a file in a directory everyone may write",
       [&](const std::string& p, const std::string& t) {
         // The link's own directory stays at 0700. Only a check on the directory of the file the
         // link leads to can refuse this row, which is why the expected text names {dir}/open.
         const std::string open = dirOf(p) + "/open";
         // mkdir's mode is cut down by the umask, so the chmod is needed to get 01777 in full.
         return ::mkdir(open.c_str(), 01777) == 0 && ::chmod(open.c_str(), 01777) == 0 &&
                file(open + "/target", t, 0600) && ::symlink((open + "/target").c_str(), p.c_str()) == 0;
       },
       "is a symbolic link, not a regular file: left as it is",
       "is in {dir}/open, which group or others may write; run: chmod go-w {dir}/open"},
  };
  // Puts the real paths into an expected text. With the node at "/s/4/node", "run: chmod go-w
  // {dir}/open" becomes "run: chmod go-w /s/4/open". The inner loop searches again from the start
  // after each replacement and ends when the mark is gone, so a value must not contain its own
  // mark.
  auto fill = [](std::string text, const std::string& path, const std::string& dir) {
    for (auto [key, value] : {std::pair<std::string, std::string>{"{path}", path}, {"{dir}", dir}})
      for (size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), value);
    return text;
  };
  // Unlike the loader helper in the test above, this adds no endpoint: each call must name
  // everything it needs.
  auto loadWith = [](const std::map<std::string, std::string>& env) {
    return agent::loadSettings(
        [&](const std::string& n) -> std::optional<std::string> {
          auto it = env.find(n);
          if (it == env.end()) return std::nullopt;
          return it->second;
        },
        agent::readFileWithMode);
  };
  // Counts directories across all rows, not per row, so no two nodes share one. A row that changes
  // the mode or owner of its directory cannot affect another.
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Left out without a word, unlike a node that cannot be made, which is printed below.
    if (row.needsRoot && !root) continue;
    // Makes the row's node again in a new directory and returns its path, or nullopt if it cannot
    // be made here. The directory starts at 0700, so it is at fault only when the row itself
    // changes it.
    auto fresh = [&](const std::string& text) {
      const std::string dir = scratch / std::to_string(n++);
      ::mkdir(dir.c_str(), 0700);
      const std::string path = dir + "/node";
      return row.make(path, text) ? std::optional<std::string>(path) : std::nullopt;
    };

    // Replaced by a file of the agent's own, or left as it is.
    auto path = fresh("old\n");
    if (!path) {
      std::printf("skipped here: %s\n", row.name.c_str());
      continue;
    }
    // lstat looks at the link itself; stat would follow it and describe the target, or fail on the
    // dangling one.
    struct stat before {};
    const bool existed = ::lstat(path->c_str(), &before) == 0;
    common::Status replaced = common::replaceFile(*path, "{}\n", 0600);
    if (row.replaceRefusal.empty()) {
      EXPECT_TRUE(replaced.ok()) << replaced.error();
      EXPECT_EQ(test_support::readFile(*path), "{}\n");
    } else {
      EXPECT_EQ(replaced.error(), *path + " " + row.replaceRefusal);
      struct stat after {};
      ASSERT_EQ(::lstat(path->c_str(), &after), 0);
      EXPECT_TRUE(existed);
      // Same inode and same mode: the node was neither swapped for a new file nor changed in
      // place.
      EXPECT_EQ(after.st_ino, before.st_ino);
      EXPECT_EQ(after.st_mode, before.st_mode);
    }
    // Holds for both outcomes: a replacement has renamed its temporary file, and a refusal must
    // not leave one.
    EXPECT_FALSE(std::filesystem::exists(*path + ".tmp"));
    EXPECT_EQ(test_support::readFile(victim), "precious\n");

    // Read as the settings file, and as the key file.
    auto conf = fresh("AGENT_WAIT_SCALE=0.5\n");
    // New nodes, because the replacement above may have turned the first one into a plain file.
    // Settings and key get one each, with text that is valid for its use, so a refusal comes from
    // the node and not from its content.
    auto key = fresh(kKey + "\n");
    // The row was made once already, so failing now is an error and not a reason to skip.
    ASSERT_TRUE(conf && key);
    // Filled separately, since the two nodes lie in different directories and the errors name
    // them.
    const std::string want[] = {fill(row.readRefusal, *conf, dirOf(*conf)), fill(row.readRefusal, *key, dirOf(*key))};
    // Only one file is under test in each load. The first takes the key from the environment; the
    // second names the null device, so that a settings file at the default path on this machine is
    // not read.
    const agent::SettingsResult loaded[] = {
        loadWith({{"AGENT_REALTIME_ENDPOINT", "wss://a.example/c"}, {"AGENT_TOKEN_SIGNING_KEY", kKey},
                  {"AGENT_SETTINGS_FILE", *conf}}),
        loadWith({{"AGENT_REALTIME_ENDPOINT", "wss://a.example/c"}, {"AGENT_TOKEN_SIGNING_KEY_FILE", *key},
                  {"AGENT_SETTINGS_FILE", "/dev/null"}}),
    };
    for (int i = 0; i < 2; ++i) {
      SCOPED_TRACE(i == 0 ? "settings file" : "key file");
      // Nothing to refuse: the load must succeed with this node as its settings file or key file.
      if (want[i].empty()) {
        EXPECT_TRUE(loaded[i].settings) << loaded[i].error;
        continue;
      }
      EXPECT_FALSE(loaded[i].settings);
      EXPECT_EQ(loaded[i].error.rfind(i == 0 ? "AGENT_SETTINGS_FILE" : "AGENT_TOKEN_SIGNING_KEY_FILE", 0), 0u)
          << loaded[i].error;
      // Searched for inside the message, not compared whole, because the setting's name and the
      // path may stand before it.
      EXPECT_NE(loaded[i].error.find(want[i]), std::string::npos) << loaded[i].error;
    }
  }
}

}  // namespace
