/*
 * Handles the command line's options and builds the usage and version texts. One table of options
 * drives three things: the refusal of misplaced words, the dispatch to a handler, and the option
 * list in the usage text. runOption is the entry; it refuses misplaced words first, hands the rest
 * back to the run when argument 1 is no option, and otherwise checks the extra arguments before it
 * calls the handler. Handlers get their streams through the context and return the exit status.
 */
#include "agent/options.h"

#include <algorithm>
#include <sstream>

#include <sys/prctl.h>
#include <unistd.h>

#include "agent/preflight.h"
#include "agent/settings.h"
#include "common/digest.h"
#include "common/version.h"
#include "inspect/os_family.h"
#include "install/host_state.h"
#include "install/installer.h"

namespace agent {
namespace {

int showUsage(const OptionContext& c) {
  c.out << usageText() << std::flush;
  return 0;
}

int showVersion(const OptionContext& c) {
  // The /proc link leads to the executable that is running, so the digest is right even when the
  // file has been renamed or replaced on disk since the start.
  c.out << versionText("/proc/self/exe") << std::flush;
  return 0;
}

// The installer a run would write for this host, on standard output.
int printInstaller(const OptionContext& c) {
  // Both failures below go to the error stream before anything is printed, so standard output
  // holds either the script or nothing. A settings error gives status 2, an unsupported
  // distribution 1.
  auto loaded = loadSettingsFromProcess();
  if (!loaded.settings) {
    c.err << loaded.error << "\n" << std::flush;
    return 2;
  }
  inspect::OsDetection os = inspect::detectOsFamily();
  auto script = install::installerScriptFor(os.family);
  if (!script) {
    c.err << os.stopLine() << "\n" << std::flush;
    return 1;
  }
  const AgentSettings& s = *loaded.settings;
  c.out << install::fillInstaller(*script,
                                  {s.engineTlsCaCert, s.engineTlsServerCert, s.engineTlsServerKey,
                                   s.engineTlsClientCert, s.engineTlsClientKey},
                                  repositorySettings(s))
        << std::flush;
  return 0;
}

// The read-only preflight: one line per check, or one JSON document.
int check(const OptionContext& c) {
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);  // the signing key is read
  std::vector<CheckLine> lines = runPreflight();
  // runOption has already refused whatever is not in this option's extraArgs, so a second argument
  // can only be --json.
  c.out << (c.args.size() > 1 ? checkLinesJson(lines) : checkLinesText(lines)) << std::flush;
  return checkExitStatus(lines);
}

// Runs the uninstall steps with bash, on this process's standard streams.
int uninstall(const OptionContext& c) {
  // execv replaces the process image, and text still buffered in the stream would be lost with it.
  c.out << std::flush;
  std::string script(install::uninstallScript());
  // With bash -c, the word after the script becomes $0 and the following ones $1 onwards. So
  // "--purge-packages" reaches the script as $1.
  std::vector<std::string> argv = {"/bin/bash", "-c", script, "gpu-node-agent-uninstall"};
  for (size_t i = 1; i < c.args.size(); ++i) argv.push_back(c.args[i]);
  std::vector<char*> raw;
  // The pointers lead into the strings of argv, so argv must not be changed between here and
  // execv.
  for (auto& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  ::execv("/bin/bash", raw.data());
  // Reached only when execv failed, since on success it does not return.
  c.err << "cannot run /bin/bash\n" << std::flush;
  return 1;
}

// One entry per row of the settings table, those without a default first: the
// name, or the names explained together (wrapped), then its lines at column 32.
std::string settingsUsage() {
  // Two passes over the table: the first takes the rows without a default, the second those with
  // one. Table order is kept within each group.
  std::vector<const Setting*> rows;
  for (bool hasDefault : {false, true})
    for (const Setting& row : settingsTable())
      if (static_cast<bool>(row.shownDefault) == hasDefault) rows.push_back(&row);
  constexpr size_t kColumn = 32, kWidth = 88;
  std::string out;
  for (size_t i = 0; i < rows.size();) {
    const std::string& usage = rows[i]->usage;
    std::vector<std::string_view> names = {rows[i]->name};
    // A row with an empty usage belongs to the row before it: rows A (with text), B and C (both
    // empty) become one entry "A, B, C" followed by A's text. Reordering the table can therefore
    // move a name under another text.
    for (++i; i < rows.size() && rows[i]->usage.empty(); ++i) names.push_back(rows[i]->name);
    std::string line = "  " + std::string(names[0]);
    for (size_t n = 1; n < names.size(); ++n) {
      // The 2 stands for the ", " before the name. With 80 characters on the line, a name of 6
      // still fits (88), and one of 7 starts a new line.
      if (line.size() + 2 + names[n].size() > kWidth) {
        out += line + ",\n";
        line = "  " + std::string(names[n]);
      } else {
        line += ", " + std::string(names[n]);
      }
    }
    // A single name of up to 28 characters shares the line with its text: 2 of indent, 28 of name
    // and 2 of gap make 32. A longer name, or a group of names, puts the text on the next line.
    if (names.size() == 1 && line.size() + 2 <= kColumn)
      line.resize(kColumn, ' ');
    else
      line += "\n" + std::string(kColumn, ' ');
    for (char c : usage) line += c == '\n' ? "\n" + std::string(kColumn, ' ') : std::string(1, c);
    out += line + "\n";
  }
  return out;
}

}  // namespace

const std::vector<Option>& options() {
  // The first three entries leave extraArgs empty, which makes runOption refuse whatever follows
  // them. A new option needs only a row here to be listed, dispatched and recognised when
  // misplaced.
  static const std::vector<Option> kOptions = {
      {"-h", "--help", "this text", showUsage},
      {"-V", "--version", "version, commit, build date and sha256 of this executable", showVersion},
      {"", "--print-installer", "the install-system.sh a run would write here, on standard output",
       printInstaller},
      {"", "--check",
       "[--json] what a run would find here, one line per check; changes nothing",
       check, {"--json"}},
      {"", "--uninstall",
       "[--purge-packages] undo the installer (as /usr/local/sbin/gpu-node-agent-uninstall);\n"
       "                   the purge removes only the packages the agent installed",
       uninstall, {"--purge-packages"}},
  };
  return kOptions;
}

std::optional<std::string> misplacedOption(const std::vector<std::string>& args) {
  // With a dash in front, argument 1 is left to runOption, which knows its extra arguments.
  // Without this return, "--check --json" would be refused as an option in the wrong place.
  if (!args.empty() && !args[0].empty() && args[0][0] == '-') return std::nullopt;
  // An option's word without its dashes, where a token or an address goes.
  for (size_t i = 0; i < std::min<size_t>(args.size(), 2); ++i)
    for (const Option& o : options())
      if (args[i] == o.longName.substr(2))
        return "did you mean " + std::string(o.longName) + "?";
  // An option after the positional arguments.
  for (size_t i = 1; i < std::min<size_t>(args.size(), 3); ++i)
    for (const Option& o : options()) {
      // Extra arguments count as options here as well: "abc --json" gets "options go first", just
      // as "abc --check" does.
      bool named = args[i] == o.longName || (!o.shortName.empty() && args[i] == o.shortName);
      for (std::string_view extra : o.extraArgs) named = named || args[i] == extra;
      if (named) return std::string("options go first");
    }
  return std::nullopt;
}

std::optional<int> runOption(const std::vector<std::string>& args, std::ostream& out,
                             std::ostream& err) {
  if (auto line = misplacedOption(args)) {
    err << *line << "\n" << std::flush;
    return 2;
  }
  // An empty first argument is treated like a positional one and left to the run.
  if (args.empty() || args[0].empty() || args[0][0] != '-') return std::nullopt;
  const std::string& name = args[0];
  for (const Option& o : options()) {
    if (name != o.longName && (o.shortName.empty() || name != o.shortName)) continue;
    for (size_t i = 1; i < args.size(); ++i) {
      // An extra argument must be known, and there may be no more of them than the option lists:
      // "--check --json" passes with 1 <= 1, "--check --json --json" is refused with 2 > 1.
      if (std::find(o.extraArgs.begin(), o.extraArgs.end(), args[i]) != o.extraArgs.end() &&
          args.size() - 1 <= o.extraArgs.size())
        continue;
      err << "option " << name
          << (o.extraArgs.empty() ? " takes no arguments" : " does not take " + args[i])
          << "; nothing was changed\n"
          << std::flush;
      return 2;
    }
    return o.run(OptionContext{args, out, err});
  }
  err << "unknown option " << name << "; nothing was changed (see --help)\n" << std::flush;
  return 2;
}

std::string usageText() {
  std::ostringstream u;
  // The files, host changes and exit statuses described here are fixed text. Only the option and
  // settings lists are built from tables, so a change of behaviour elsewhere has to be carried
  // over by hand.
  u << "Usage: agent__<worker token> [worker token] [node address]\n"
       "       agent__<worker token> OPTION\n"
       "\n"
       "Enrols this server as a GPU compute node: reports its address on the platform's\n"
       "realtime channel, asks up to two questions, installs and configures the container\n"
       "engine, inventories the machine and reports it. Run it as root (sudo).\n"
       "\n"
       "Arguments:\n"
       "  worker token   the node's worker token; ignored when the file name carries one\n"
       "                 after two underscores (agent__<worker token>)\n"
       "  node address   the address the platform reaches the node at (default: the first\n"
       "                 non-loopback IPv4 address, else the public-address service's answer)\n"
       "\n"
       "Options (argument 1 only; no enrolment is run). An option's word without its\n"
       "dashes as argument 1 or 2 (check), or an option after the arguments, is refused\n"
       "with status 2 and changes nothing:\n";
  for (const Option& o : options()) {
    std::string names = o.shortName.empty() ? std::string(o.longName)
                                            : std::string(o.shortName) + ", " + std::string(o.longName);
    // Pads to 17 characters, or to 2 past a longer name: "-h, --help" grows from 10 to 17,
    // "--print-installer" from 17 to 19. A summary with a second line has to bring its own indent
    // for that line.
    names.resize(std::max<size_t>(names.size() + 2, 17), ' ');
    u << "  " << names << o.summary << "\n";
  }
  u << "\n"
       "Settings, from the environment or KEY=VALUE lines in the settings file\n"
       "(AGENT_SETTINGS_FILE, default /etc/gpu-node-agent/agent.conf when it exists);\n"
       "the environment wins. The settings file and the key file must be regular files\n"
       "readable by their owner only (chmod 600).\n"
    << settingsUsage()
    << "  HTTPS_PROXY, HTTP_PROXY, NO_PROXY  the usual proxy variables, for the realtime link\n"
       "                                and (either case) the installer and the engine\n"
       "\n"
       "Files written, in the working directory unless said:\n"
       "  install-system.sh   the installer for this distribution, kept after the run\n"
       "  install-system.log  the installer's output, each line with the seconds elapsed (0600)\n"
       "  agent-result.json   the run's outcome, replaced on each run (0600)\n"
       "  /etc/gpu-node-agent/tls/  the engine's TLS files, when they are missing\n"
       "  /var/lib/gpu-node-agent/  state.json, the first run's originals and run.lock, held\n"
       "                      by a run so that a second one stops\n"
       "\n"
       "The installer changes the host: it turns swap off, installs Docker CE, containerd and\n"
       "(apt family) the NVIDIA container toolkit from the vendors' repositories, replaces the\n"
       "engine's configuration, makes the engine listen on TCP 4243 with client-certificate\n"
       "TLS, and adds iptables rules accepting TCP. WHERE THE ENGINE ALREADY RUNS, ITS\n"
       "CONTAINERS AND IMAGES ARE DELETED (yum/dnf family: Docker is removed with\n"
       "/var/lib/docker first, and the system is updated).\n"
       "\n"
       "Exit status:\n"
       "  0  a complete run, or an orderly early end: /etc/os-release unreadable, an\n"
       "     unsupported distribution, install-system.sh not writable (the result file's\n"
       "     \"outcome\" tells which)\n"
       "  1  a fatal line: the realtime link, the installer, the engine port check, or the\n"
       "     console's input failed\n"
       "  2  nothing was done: an unknown or misplaced option, a settings error, another\n"
       "     run in progress, an engine to keep (AGENT_ENGINE_CONTENTS=keep), no worker\n"
       "     token, or the executable's own path unknown\n"
       "\n"
       "Examples:\n"
       "  interactive:\n"
       "    sudo AGENT_TOKEN_SIGNING_KEY_FILE=/etc/gpu-node-agent/signing-key ./agent__<worker token>\n"
       "  unattended (cloud-init, Ansible):\n"
       "    sudo AGENT_TOKEN_SIGNING_KEY_FILE=/etc/gpu-node-agent/signing-key AGENT_UNATTENDED=1 \\\n"
       "         AGENT_RESET_DATA=no AGENT_COMPUTE_TYPE=1 ./agent__<worker token> </dev/null\n";
  return u.str();
}

std::string versionText(const std::string& executablePath) {
  std::string text = std::string("agent ") + common::kAgentVersion + "\n" +
                     "commit " + common::kAgentCommit + "\n" + "built " +
                     common::kAgentBuildDate + "\n";
  // A digest that cannot be computed does not fail the option; the text then says "unknown".
  auto digest = common::sha256FileHex(executablePath);
  text += "sha256 " + (digest ? *digest : std::string("unknown (cannot read the executable)")) + "\n";
  return text;
}

}  // namespace agent
