/*
 * Looks at the host, the settings and the network as a run would meet them, and reports each
 * finding as a line with a level. runPreflight calls the checks in a fixed order and hands each
 * the same collector, so the report's order is the order of the calls. The settings are read first
 * because later checks depend on them: the ones that need a faulty setting report that instead of
 * running. The os-release check passes its family on to the repository check, and the worker token
 * goes to the realtime check. The resulting list is then printed as text or JSON, and also decides
 * the exit status.
 */
#include "agent/preflight.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <map>

#include "agent/identity.h"
#include "agent/settings.h"
#include "common/file_io.h"
#include "common/process.h"
#include "common/text.h"
#include "inspect/command.h"
#include "inspect/os_family.h"
#include "inspect/texts.h"
#include "install/engine_facts.h"
#include "install/installer.h"
#include "install/texts.h"
#include "messaging/link.h"
#include "messaging/proxy.h"

namespace agent {
namespace {

// The limit of each command the checks run themselves.
constexpr std::chrono::seconds kCheckCommandLimit{30};

// Collects the report in the order of the calls. The three level methods take their strings by
// value, so that add can move the check name out of the local copy.
struct Lines {
  std::vector<CheckLine> all;
  void ok(std::string check, std::string detail) { add(CheckLevel::kOk, check, detail); }
  void warn(std::string check, std::string detail) { add(CheckLevel::kWarn, check, detail); }
  void fail(std::string check, std::string detail) { add(CheckLevel::kFail, check, detail); }
  void add(CheckLevel level, std::string& check, std::string& detail) {
    // Values come from outside (settings, file names, command output): one line each.
    all.push_back({level, std::move(check), common::escapeControls(detail)});
  }
};

// Both output forms use these words, so the JSON carries "FAIL" in capitals too. The return after
// the switch covers a value outside the enumeration.
const char* levelWord(CheckLevel level) {
  switch (level) {
    case CheckLevel::kOk: return "ok";
    case CheckLevel::kWarn: return "warn";
    case CheckLevel::kFail: return "FAIL";
  }
  return "";
}

// A child's first line of error output, for a detail.
std::string firstLine(const std::string& text) {
  std::string_view line = text;
  line = line.substr(0, line.find('\n'));
  return std::string(common::trimAsciiSpace(line));
}

// Runs a command under the limit above, so one that hangs holds up the report for 30 seconds at
// most before it counts as failed.
common::ProcessResult runQuietly(std::vector<std::string> argv) {
  common::ProcessRequest request;
  request.argv = std::move(argv);
  request.timeout = kCheckCommandLimit;
  return common::runProcess(request);
}

// The settings as read. The loader stops at the first faulty setting; here each
// faulty one is set aside in turn (read as not given, or as a stand-in where a
// run cannot do without it), so every other setting is read and shown, and the
// checks that do not need a faulty one still run.
struct CheckedSettings {
  SettingsResult loaded;                      // the last reading, faulty settings aside
  std::map<std::string, std::string> faulty;  // name -> its error
  std::vector<std::string> otherErrors;       // errors that name no single setting
};

// The setting a line of a settings file gives, read as the settings reader
// reads it (a byte order mark, spaces, "export " and spaces around '=' mean
// nothing); "" for a comment, a blank or a malformed line.
std::string settingsLineName(std::string_view line) {
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  if (line.substr(0, kBom.size()) == kBom) line.remove_prefix(kBom.size());
  line = common::trimAsciiSpace(line);
  if (line.empty() || line.front() == '#') return "";
  // "export" counts as a keyword only with a space or tab after it: "export A=1" gives "A", while
  // "exported=1" keeps its full name.
  if (line.size() > 7 && line.substr(0, 6) == "export" && (line[6] == ' ' || line[6] == '\t'))
    line = common::trimAsciiSpace(line.substr(7));
  // The first '=' ends the name, so a value may hold more of them: "A = b=c" gives "A".
  size_t eq = line.find('=');
  if (eq == std::string_view::npos) return "";
  return std::string(common::trimAsciiSpace(line.substr(0, eq)));
}

// Loads the settings again and again. Each failed round finds the setting that the error names and
// hides it from the next one, until a load succeeds or an error leads no further. Hiding works on
// both sources: the env lookup stops returning the setting, and the read function drops its lines
// from the file. At the end the origins of the key settings are put right, because the loader did
// not see the real ones.
CheckedSettings readSettingsForCheck() {
  CheckedSettings checked;
  constexpr const char* kStandInKey = "00000000-0000-4000-8000-000000000000";
  // Only the endpoint and the key get a value when they are faulty. For other names nullopt makes
  // the setting look as if it were not given, and its default applies.
  auto standIn = [](const std::string& name) -> std::optional<std::string> {
    if (name == "AGENT_REALTIME_ENDPOINT") return "wss://faulty.invalid/centrifugo/connection/websocket";
    if (name == "AGENT_TOKEN_SIGNING_KEY") return std::string(kStandInKey);
    return std::nullopt;
  };
  // Where the key really is while a stand-in takes its place: shown, not the
  // stand-in's. So is the key file's name, set aside with it.
  std::optional<std::string> keyInFile;
  std::optional<SettingOrigin> keyFileInFile;
  bool keyFaulty = false;
  // Each round either adds one new name to the faulty ones or leaves the loop. With n settings
  // that makes at most n rounds with an error and one more that succeeds, hence <=.
  for (size_t round = 0; round <= settingsTable().size(); ++round) {
    const auto& faulty = checked.faulty;
    // The key and the key file are treated as one: an error in either hides both, so that the
    // loader does not fall back from one to the other.
    keyFaulty = faulty.count("AGENT_TOKEN_SIGNING_KEY") || faulty.count("AGENT_TOKEN_SIGNING_KEY_FILE");
    // The order matters: the key file's name has to be withheld before the general lookup, because
    // it may be correct itself while the key is the faulty setting.
    EnvLookup env = [&](const std::string& name) -> std::optional<std::string> {
      if (keyFaulty && name == "AGENT_TOKEN_SIGNING_KEY_FILE") return std::nullopt;
      if (keyFaulty && name == "AGENT_TOKEN_SIGNING_KEY") return standIn(name);
      if (faulty.count(name)) return standIn(name);
      return processSetting(name);
    };
    FileReader read = [&](const std::string& path) -> std::optional<FileContent> {
      auto file = readFileWithMode(path);
      // In the first round there is nothing to hide, so the text goes to the loader exactly as
      // read.
      if (!file || faulty.empty()) return file;
      std::string kept;
      for (std::string_view line : common::splitAll(file->text, "\n")) {
        const std::string name = settingsLineName(line);
        if (keyFaulty && name == "AGENT_TOKEN_SIGNING_KEY") keyInFile = path;
        if (keyFaulty && name == "AGENT_TOKEN_SIGNING_KEY_FILE") {
          int bad = 0;
          // Parsing the single line yields the value under the settings reader's own rules. An
          // empty value counts as not given and leaves no origin.
          auto one = parseSettingsFile(std::string(line), bad);
          if (auto it = one.find(name); it != one.end() && !it->second.empty())
            keyFileInFile = SettingOrigin{it->second, path};
        }
        // The prefix covers both AGENT_TOKEN_SIGNING_KEY and AGENT_TOKEN_SIGNING_KEY_FILE. Lines
        // that give no name, such as comments or malformed ones, are kept, so the loader still
        // sees and reports the errors in them.
        bool drop = faulty.count(name) || (keyFaulty && name.rfind("AGENT_TOKEN_SIGNING_KEY", 0) == 0);
        if (!drop) kept += std::string(line) + "\n";
      }
      file->text = kept;
      return file;
    };
    checked.loaded = loadSettings(env, read);
    if (checked.loaded.settings) break;
    const std::string& error = checked.loaded.error;
    std::string name;
    for (const Setting& row : settingsTable()) {
      const std::string n(row.name);
      // The character after the name must end it. An error that starts with
      // AGENT_TOKEN_SIGNING_KEY_FILE is thus not taken for AGENT_TOKEN_SIGNING_KEY, where '_'
      // follows. The size comparison keeps the longest match.
      if (error.rfind(n, 0) == 0 && n.size() > name.size() &&
          (error.size() == n.size() || error[n.size()] == ' ' || error[n.size()] == ':'))
        name = n;
    }
    // An error without a setting's name, or one for a setting already hidden, would come back in
    // the next round as well. It is noted as it stands and the loop ends, which leaves
    // loaded.settings empty.
    if (name.empty() || checked.faulty.count(name)) {
      checked.otherErrors.push_back(error);
      break;
    }
    checked.faulty[name] = error;
  }
  if (keyFaulty) {
    auto& origins = checked.loaded.origins;
    // The environment is asked first because it wins over the settings file. The recorded value
    // stays empty: only the source is needed, and the key itself does not get into the report this
    // way.
    auto real = processSetting("AGENT_TOKEN_SIGNING_KEY");
    if (real && !real->empty())
      origins["AGENT_TOKEN_SIGNING_KEY"] = {"", "environment"};
    else if (keyInFile)
      origins["AGENT_TOKEN_SIGNING_KEY"] = {"", *keyInFile};
    else
      origins.erase("AGENT_TOKEN_SIGNING_KEY");
    if (!checked.faulty.count("AGENT_TOKEN_SIGNING_KEY_FILE")) {
      auto realFile = processSetting("AGENT_TOKEN_SIGNING_KEY_FILE");
      if (realFile && !realFile->empty())
        origins["AGENT_TOKEN_SIGNING_KEY_FILE"] = {*realFile, "environment"};
      else if (keyFileInFile)
        origins["AGENT_TOKEN_SIGNING_KEY_FILE"] = *keyFileInFile;
    }
  }
  return checked;
}

// The settings with what a run would use when they are not given. The key's
// value is never shown.
void checkSettings(Lines& lines, const CheckedSettings& checked) {
  const SettingsResult& loaded = checked.loaded;
  const AgentSettings defaults;
  // The defaults only give the reference something to bind to when no load succeeded. In that case
  // the fallback below is "-", and shownDefault is not called.
  const AgentSettings& s = loaded.settings ? *loaded.settings : defaults;
  lines.ok("settings file", loaded.settingsFile.empty() ? "none" : loaded.settingsFile);
  for (const Setting& row : settingsTable()) {
    const std::string name(row.name);
    // A faulty setting is looked up first: it was hidden from the loader and would otherwise show
    // up below as a default.
    if (auto bad = checked.faulty.find(name); bad != checked.faulty.end()) {
      lines.fail(name, bad->second);
      continue;
    }
    auto it = loaded.origins.find(name);
    if (it == loaded.origins.end()) {
      std::string fallback = !loaded.settings    ? "-"
                             : row.shownDefault ? row.shownDefault(s)
                                                : "none";
      lines.ok(name, fallback + " (default)");
      continue;
    }
    const SettingOrigin& o = it->second;
    std::string value = row.shown == Setting::Shown::kNotShown  ? "set, not shown"
                        : row.shown == Setting::Shown::kKeyFile ? shownKeyFile(o.value)
                                                                : o.value;
    std::string from = o.source == "environment" ? "environment" : "settings file";
    lines.ok(name, value + " (" + from + ")");
  }
  for (const std::string& error : checked.otherErrors) lines.fail("settings", error);
  // The summary line on the key makes sense only for a key that was really loaded. A faulty one
  // already has its FAIL line above.
  if (!loaded.settings || checked.faulty.count("AGENT_TOKEN_SIGNING_KEY") ||
      checked.faulty.count("AGENT_TOKEN_SIGNING_KEY_FILE"))
    return;
  // The load succeeded, so a key exists. If it has no origin of its own, it came from the key
  // file.
  if (loaded.origins.count("AGENT_TOKEN_SIGNING_KEY"))
    lines.warn("signing key",
               "given as AGENT_TOKEN_SIGNING_KEY; a file named by AGENT_TOKEN_SIGNING_KEY_FILE "
               "keeps it off command lines and out of the environment");
  else
    lines.ok("signing key", "read from the key file, 36 characters in UUID form");
}

// The settings file and the key file must be readable by their owner only.
void checkFileModes(Lines& lines, const SettingsResult& loaded) {
  std::vector<std::pair<std::string, std::string>> files;
  if (!loaded.settingsFile.empty()) files.emplace_back("settings file mode", loaded.settingsFile);
  // A key file that is itself faulty has no origin at this point and is left out here; its error
  // is already in the report.
  if (auto it = loaded.origins.find("AGENT_TOKEN_SIGNING_KEY_FILE");
      it != loaded.origins.end() && !it->second.value.empty())
    files.emplace_back("key file mode", it->second.value);
  for (const auto& [check, path] : files) {
    const std::string shown = check == "key file mode" ? shownKeyFile(path) : path;
    auto file = readFileWithMode(path);
    if (!file) {
      lines.fail(check, shown + ": cannot read it");
      continue;
    }
    char mode[8];
    // Four octal digits with a leading zero, as chmod takes them: "0600".
    std::snprintf(mode, sizeof mode, "%04o", file->mode);
    if (std::string problem = secretFileProblem(*file, shown); !problem.empty())
      lines.fail(check, shown + " (" + mode + ") " + problem);
    else
      lines.ok(check, shown + " (" + mode + ")");
  }
}

void checkTools(Lines& lines) {
  // A missing tool of this list is a failure, while a missing nvidia-smi below is only a warning
  // and leaves the exit status alone.
  for (const char* tool : {"bash", "curl", "python3", "sudo"}) {
    std::string path = common::lookPath(tool);
    if (path.empty())
      lines.fail(tool, "not found on PATH");
    else
      lines.ok(tool, path);
  }
  std::string smi = common::lookPath("nvidia-smi");
  if (smi.empty()) {
    lines.warn("nvidia-smi", "not found on PATH: no GPU would be reported");
    return;
  }
  // Asked as a run asks it, under the same limit.
  inspect::CommandResult listed = inspect::runCommand({"nvidia-smi", "-L"});
  if (!listed.ok) {
    // A command ended by a kill signal is reported as having run out of time, with the limit in
    // seconds.
    std::string why = listed.error == "signal: killed"
                          ? "no answer within " + std::to_string(inspect::kCommandLimit.count()) + " s"
                          : listed.error;
    lines.warn("nvidia-smi", smi + " -L failed (" + why + "): no GPU would be reported");
    return;
  }
  size_t gpus = 0;
  // nvidia-smi -L starts the line of each GPU with "GPU 0:", "GPU 1:" and so on. Lines for MIG
  // devices are indented and therefore not counted.
  for (std::string_view line : common::splitAll(listed.output, "\n"))
    if (line.rfind("GPU ", 0) == 0) ++gpus;
  lines.ok("nvidia-smi", smi + " lists " + std::to_string(gpus) + " GPU" + (gpus == 1 ? "" : "s"));
}

// A run writes install-system.sh, its log and the result file here, and ends
// at once when it cannot.
void checkWorkingDirectory(Lines& lines, const SettingsResult& loaded) {
  char buf[4096];
  const std::string cwd = ::getcwd(buf, sizeof buf) ? buf : ".";
  // Creating a file in a directory takes both write and search permission. AT_EACCESS asks for the
  // effective user, where the call would otherwise test the real one.
  if (::faccessat(AT_FDCWD, ".", W_OK | X_OK, AT_EACCESS) != 0) {
    lines.fail("working directory", cwd + ": " + common::errnoText(errno) +
                                        ": install-system.sh cannot be written here");
    return;
  }
  std::vector<std::string> names = {install::kInstallerFileName, install::kInstallerLogName};
  if (loaded.settings && !loaded.settings->resultFile.empty()) names.push_back(loaded.settings->resultFile);
  for (const std::string& name : names) {
    struct stat st;
    // A name that does not exist yet needs only the directory's permission. Symbolic links, other
    // special files and files with more than one hard link are passed over as well, so only a
    // plain file with a single link has to be writable itself.
    if (::lstat(name.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) continue;
    if (::faccessat(AT_FDCWD, name.c_str(), W_OK, AT_EACCESS) != 0) {
      lines.fail("working directory", cwd + ": " + name + ": " + common::errnoText(errno));
      return;
    }
  }
  lines.ok("working directory", cwd + " writable");
}

// The family word, or "" when a run would end here.
std::string checkOsRelease(Lines& lines) {
  std::string error;
  auto text = common::readFile(std::string(inspect::texts::kOsReleasePath), &error);
  if (!text) {
    lines.fail("os-release", error);
    return "";
  }
  std::string family = inspect::osFamilyFromOsRelease(*text);
  // A family counts as supported when there is an installer script for it, the same test that
  // --print-installer makes.
  if (!install::installerScriptFor(family)) {
    lines.fail("os-release", std::string(inspect::texts::kUnsupportedOs));
    return "";
  }
  lines.ok("os-release", family);
  return family;
}

// True for an empty token as well, so the caller tests for that first. The cast is needed because
// isalnum is undefined for negative char values, which bytes above 127 can be.
bool plainToken(const std::string& token) {
  for (char c : token)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') return false;
  return true;
}

// Returns the token even when it only earned a warning, so the realtime check still tries it. An
// empty result makes runPreflight report the realtime check as failed.
std::string checkWorkerToken(Lines& lines, const IdentityEnv& env) {
  std::string error;
  auto exe = env.executablePath(&error);
  if (!exe) {
    lines.fail("worker token", "cannot determine the executable's path: " + error);
    return "";
  }
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path is taken as the
  // name.
  const std::string name = exe->substr(exe->rfind('/') + 1);
  const std::string token = tokenInFileName(*exe).value_or("");
  if (token.empty())
    lines.fail("worker token", "the file name " + name + " carries none (agent__<worker token>)");
  else if (!plainToken(token))
    lines.warn("worker token", "\"" + token + "\" has characters outside A-Z a-z 0-9 _ -; was the file "
               "renamed (a browser's \" (1)\")?");
  else
    lines.ok("worker token", token);
  return token;
}

void checkNodeAddress(Lines& lines, const AgentSettings& s, const IdentityEnv& env) {
  bool asked = false;
  // May go out to the network: the public-address service is asked when no interface has a usable
  // address, and asked then tells where the address came from.
  std::string address = nodeAddress(s.publicAddressService, env, &asked);
  if (address.empty())
    lines.fail("node address", "no usable interface address and no answer from " +
                                   s.publicAddressService);
  else
    lines.ok("node address", address + (asked ? " (from " + s.publicAddressService + ")"
                                              : " (interface address)"));
}

// "12 ms", "0.4 ms".
std::string millis(std::chrono::microseconds t) {
  char text[32];
  double ms = static_cast<double>(t.count()) / 1000.0;
  // The choice of format is made before rounding: 400 µs gives "0.4 ms", 12345 µs "12 ms", and
  // 9960 µs still has a decimal, "10.0 ms".
  std::snprintf(text, sizeof text, ms < 10 ? "%.1f ms" : "%.0f ms", ms);
  return text;
}

void checkRealtime(Lines& lines, const AgentSettings& s, const std::string& token) {
  messaging::LinkOptions options;
  options.endpoint = s.realtimeEndpoint;
  options.signingKey = s.tokenSigningKey;
  // The setting is in seconds and may have a fraction: 2.5 becomes 2500 ms.
  options.openTimeout = std::chrono::milliseconds(std::lround(s.connectTimeout * 1000));
  messaging::LinkProbe probe = messaging::probeLink(options, token);
  auto url = messaging::parseUrl(s.realtimeEndpoint);
  // An endpoint that cannot be parsed is shown as it was given, so the lines still say what was
  // tried.
  const std::string host = url ? url->host : s.realtimeEndpoint;
  const std::string where = url ? messaging::hostPort(*url) : s.realtimeEndpoint;
  // These lines were escaped when realtimeCheckLines collected them, so they are appended directly
  // and not escaped a second time.
  for (CheckLine& line : realtimeCheckLines(probe, host, where)) lines.all.push_back(std::move(line));
}

// The first address each repository a run would set up is read from, with the
// process's proxy variables (the installer keeps them).
void checkRepositories(Lines& lines, const AgentSettings& s, const std::string& family) {
  if (s.skipRepoSetup) {
    lines.ok("repositories", "not checked: AGENT_SKIP_REPO_SETUP=1 uses the node's own");
    return;
  }
  const install::RepositorySettings repos = repositorySettings(s);
  for (const std::string& url : install::repositoryProbeUrls(family, repos)) {
    // -f turns an HTTP error status into a failure, and -sS silences the progress display but
    // keeps the error message that the failure line quotes. curl's own 15 seconds end before the
    // 30 of runQuietly, so a slow server gives curl's message. "--" keeps the URL from being read
    // as an option.
    auto r = runQuietly({"curl", "-fsSL", "--max-time", "15", "-o", "/dev/null", "--", url});
    // Error output can be empty, for instance when curl did not start; errorText then supplies the
    // reason.
    if (r.ok())
      lines.ok("repository", url + " reachable");
    else
      lines.fail("repository", url + ": " + (r.err.empty() ? r.errorText() : firstLine(r.err)));
  }
}

void checkEngine(Lines& lines) {
  // No result means there is nothing to delete. A result marked unanswered still has contents to
  // lose, although docker info is silent.
  auto contents = install::engineContents();
  if (!contents) {
    lines.ok("engine", "docker info does not answer: a run installs the engine");
    return;
  }
  std::string detail =
      std::string(contents->unanswered
                      ? "docker info does not answer, but a run deletes /var/lib/docker with "
                      : "docker info answers; a run would delete ") +
      std::to_string(contents->containers) + " containers and " +
      std::to_string(contents->images) + " images";
  // An engine without containers and images loses nothing in a run, so it gets no warning.
  if (contents->containers || contents->images)
    lines.warn("engine", detail);
  else
    lines.ok("engine", detail);
}

// Who listens on the engine port before the installer makes the engine listen there.
void checkEnginePortHolder(Lines& lines) {
  // The order of the branches matters: the engine's own process is recognised first, so a process
  // named dockerd that gets past that test is another one and a failure.
  auto holder = install::tcpPortHolder(install::kEnginePort);
  const std::string port = "port " + std::to_string(install::kEnginePort);
  if (!holder)
    lines.ok(port, "free");
  else if (install::isEngineProcess(*holder))
    lines.ok(port, "held by the engine (dockerd, pid " + std::to_string(holder->pid) + ")");
  else if (holder->name == "dockerd")
    lines.fail(port, "held by dockerd (pid " + std::to_string(holder->pid) + ", " +
                         (holder->exe.empty() ? std::string("executable unknown") : holder->exe) +
                         ", uid " + std::to_string(holder->uid) +
                         "), which is not the engine: the engine could not listen there");
  else if (holder->name.empty())
    lines.fail(port, "held by a process that cannot be named: the engine could not listen there");
  else
    lines.fail(port, "held by " + holder->name + " (pid " + std::to_string(holder->pid) +
                         "): the engine could not listen there");
}

}  // namespace

// Turns a probe's outcome into lines by walking the stages in the order of a connection. Stages
// before the failed one are ok, the failed one gets the error, and later ones are left out since
// they were not reached. A direct link that fails at TLS gives three lines: name ok, TCP ok, TLS
// FAIL.
std::vector<CheckLine> realtimeCheckLines(const messaging::LinkProbe& probe, const std::string& host,
                                          const std::string& where) {
  using Stage = messaging::LinkProbe::Stage;
  struct Step {
    Stage stage;
    const char* check;
    std::string passed;
  };
  std::vector<Step> steps;
  // A refused proxy setting stands first, so that its failure ends the list before a name or TCP
  // line could claim success.
  if (probe.failed == Stage::kProxyRefused) steps.push_back({Stage::kProxyRefused, "realtime proxy", ""});
  steps.push_back({Stage::kName, "realtime name", host + (probe.viaProxy ? " (through the proxy)" : " resolved")});
  steps.push_back({Stage::kTcp, "realtime TCP", where + (probe.viaProxy ? " (proxy reached)" : " reached")});
  if (probe.viaProxy || probe.failed == Stage::kProxy)
    steps.push_back({Stage::kProxy, "realtime proxy", "CONNECT to " + where + " accepted"});
  steps.push_back({Stage::kTls, "realtime TLS",
                   probe.secure ? "certificate of " + host + " verified" : "not used (ws://)"});
  steps.push_back({Stage::kUpgrade, "realtime WebSocket", "upgrade accepted"});
  steps.push_back({Stage::kToken, "realtime token", "connect token accepted; disconnected"});
  Lines lines;
  for (const Step& step : steps) {
    if (step.stage == probe.failed) {
      lines.fail(step.check, probe.error);
      return lines.all;
    }
    auto took = probe.took.find(step.stage);
    // The time is added only for a stage that the probe measured.
    lines.ok(step.check, took == probe.took.end() ? step.passed
                                                 : step.passed + " (" + millis(took->second) + ")");
  }
  // A failure of no listed stage is still a failure: never all "ok".
  if (probe.failed != Stage::kNone) lines.fail("realtime", probe.error);
  return lines.all;
}

std::vector<CheckLine> runPreflight() {
  Lines lines;
  if (::geteuid() == 0) {
    lines.ok("root", "uid 0");
  } else if (runQuietly({"sudo", "-n", "true"}).ok()) {
    // With -n sudo fails instead of asking for a password, so the check cannot stall on a prompt.
    lines.ok("root", "uid " + std::to_string(::geteuid()) + ", sudo works without a password");
  } else {
    lines.fail("root", "uid " + std::to_string(::geteuid()) +
                           ": run as root or as a user who may use sudo");
  }

  CheckedSettings checked = readSettingsForCheck();
  const SettingsResult& loaded = checked.loaded;
  checkSettings(lines, checked);
  checkFileModes(lines, loaded);
  checkTools(lines);
  checkWorkingDirectory(lines, loaded);
  std::string family = checkOsRelease(lines);
  IdentityEnv env = systemIdentityEnv();
  std::string token = checkWorkerToken(lines, env);
  // Each check that needs a faulty setting says so instead of running.
  auto faultyOf = [&](std::initializer_list<const char*> names) -> std::string {
    // Returns the first faulty name in the order given, so a check that depends on several
    // settings names just one.
    for (const char* n : names)
      if (checked.faulty.count(n)) return n;
    return "";
  };
  auto notChecked = [&](const char* check, const std::string& name) {
    lines.warn(check, "not checked: " + name + " has an error");
  };
  // Without loaded settings these three checks add no lines at all; the settings error is already
  // in the report and sets the exit status.
  if (loaded.settings) {
    if (auto bad = faultyOf({"AGENT_PUBLIC_ADDRESS_SERVICE"}); !bad.empty())
      notChecked("node address", bad);
    else
      checkNodeAddress(lines, *loaded.settings, env);
    if (auto bad = faultyOf({"AGENT_REALTIME_ENDPOINT", "AGENT_TOKEN_SIGNING_KEY",
                             "AGENT_TOKEN_SIGNING_KEY_FILE"});
        !bad.empty())
      notChecked("realtime", bad);
    else if (token.empty())
      lines.fail("realtime", "not checked: no worker token");
    else
      checkRealtime(lines, *loaded.settings, token);
    if (auto bad = faultyOf({"AGENT_DOCKER_REPO_URL", "AGENT_NVIDIA_REPO_URL", "AGENT_SKIP_REPO_SETUP"});
        !bad.empty())
      notChecked("repositories", bad);
    else if (!family.empty())
      checkRepositories(lines, *loaded.settings, family);
  }
  // The last two checks need no settings and run even when loading failed.
  checkEngine(lines);
  checkEnginePortHolder(lines);
  return lines.all;
}

std::string checkLinesText(const std::vector<CheckLine>& lines) {
  std::string out;
  for (const CheckLine& l : lines) {
    std::string level = levelWord(l.level);
    // Pads "ok" to the width of "warn" and "FAIL", so the check names line up.
    level.resize(4, ' ');
    out += level + " " + l.check + ": " + l.detail + "\n";
  }
  return out;
}

// Builds the document by hand and escapes the check and detail texts; the level words are fixed. A
// single ok line gives {"checks":[{"level":"ok","check":"root","detail":"uid 0"}],"failed":0}.
std::string checkLinesJson(const std::vector<CheckLine>& lines) {
  std::string out = "{\"checks\":[";
  size_t failed = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    const CheckLine& l = lines[i];
    if (l.level == CheckLevel::kFail) ++failed;
    out += std::string(i ? "," : "") + "{\"level\":\"" + levelWord(l.level) + "\",\"check\":\"" +
           common::jsonStringBody(l.check) + "\",\"detail\":\"" + common::jsonStringBody(l.detail) +
           "\"}";
  }
  return out + "],\"failed\":" + std::to_string(failed) + "}\n";
}

// Warnings do not count: a report of only ok and warn lines gives 0, as does an empty one.
int checkExitStatus(const std::vector<CheckLine>& lines) {
  for (const CheckLine& l : lines)
    if (l.level == CheckLevel::kFail) return 1;
  return 0;
}

}  // namespace agent
