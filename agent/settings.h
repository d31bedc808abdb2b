// Deployment settings, read once at start from the environment and an optional
// KEY=VALUE settings file (the environment wins). The signing key has no default
// and is never written to any output.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "install/installer.h"

#include "common/env.h"

namespace agent {

struct AgentSettings {
  std::string realtimeEndpoint;      // ws:// or wss:// URL
  std::string tokenSigningKey;       // 36 characters, UUID form
  std::string publicAddressService;  // host name handed to curl
  std::string engineTlsCaCert;
  std::string engineTlsServerCert;
  std::string engineTlsServerKey;
  std::string engineTlsClientCert;
  std::string engineTlsClientKey;
  double waitScale = 1.0;  // multiplies the three fixed waits
  // Seconds for TCP, TLS and the upgrade of each opening of the realtime link.
  double connectTimeout = 1.0;
  // Seconds during which a failed first opening of a link is tried again; 0: never.
  double connectRetrySeconds = 0.0;
  // Mirrors for the vendors' package repositories; empty: the vendors' own.
  std::string dockerRepoUrl;
  std::string nvidiaRepoUrl;
  bool skipRepoSetup = false;  // the node's configured repositories are used as they are

  // Answers given in advance: the question is then not read from standard input.
  std::optional<std::string> resetData;  // "yes" or "no"
  std::optional<int> computeType;        // 1, 2 or 3
  bool unattended = false;               // both answers given; standard input never read
  // keep: a run stops before anything is connected when the engine holds
  // containers or images, which the installer would delete.
  bool keepEngineContents = false;
  // Where the run's outcome is written; empty (or /dev/null given): not written.
  std::string resultFile = "agent-result.json";
};

// The package repositories a run's installer sets up, from the mirror settings.
install::RepositorySettings repositorySettings(const AgentSettings& s);

// Looks a variable up; nullopt when unset.
using common::EnvLookup;
// A file as read, with who owns it and what its permissions allow others, and
// the same of the directory it is in (after links).
struct FileContent {
  FileContent(std::string t) : text(std::move(t)) {}  // NOLINT: a readable regular file
  std::string text;
  bool regular = true;
  unsigned mode = 0600;  // permission bits
  long owner = 0;        // uid
  bool tooLarge = false;  // more than kMaxSettingsFile bytes: not read
  std::string dir;        // "" when unknown
  long dirOwner = 0;
  unsigned dirMode = 0755;
};
// Settings and key files are a few lines; anything larger is not one of them.
constexpr size_t kMaxSettingsFile = 64 * 1024;
// Reads a whole file; nullopt when it cannot be read.
using FileReader = std::function<std::optional<FileContent>(const std::string&)>;

// Where a setting's value came from; the signing key's value is never kept.
struct SettingOrigin {
  std::string value;
  std::string source;  // "environment" or the settings file's path
};

// One setting: its name, how its value is read and checked into its member
// (with the default when it is not given), how --check shows it and the usage
// text's lines about it. A new setting is one row of settingsTable() and, when
// a run uses it, a member of AgentSettings.
struct Setting {
  // What a row's reading may ask besides its own value: another setting's
  // value (the rule that joins two settings), and the files.
  struct Reader {
    std::function<std::optional<std::string>(std::string_view name)> value;
    const FileReader& readFile;
  };
  // The part of a run the setting is for. --check shows the rows in the
  // table's order; the loader reads the parts in its own (see settings.cc).
  enum class Part { kLink, kEngineTls, kAnswers, kWaits, kRepositories };
  // How --check shows a value given.
  enum class Shown {
    kValue,
    kNotShown,  // "set, not shown": the signing key
    kKeyFile,   // as shownKeyFile
  };

  std::string_view name;
  Part part;
  // Reads the value given (nullopt: not given) into `s`, or the default when
  // there is none; returns the error, one line naming the setting, or "".
  // nullptr: the row is read with another one (see its rule).
  std::function<std::string(const std::optional<std::string>& value, AgentSettings& s,
                            const Reader& reader)>
      read;
  // What --check shows for a setting not given: what a run uses, from the
  // settings read. nullptr: the setting has no default ("none").
  std::function<std::string(const AgentSettings& s)> shownDefault;
  Shown shown = Shown::kValue;
  // The usage text's lines about it, without the name; "": explained together
  // with the row before it.
  std::string usage;
};

// Every setting, in the order --check shows them.
const std::vector<Setting>& settingsTable();

struct SettingsResult {
  std::optional<AgentSettings> settings;
  std::string error;  // one line naming the variable; never holds the key
  std::string settingsFile;  // the file read, or "" when there was none
  std::map<std::string, SettingOrigin> origins;  // the settings given, by name
};

// The KEY=VALUE lines of a settings file; blank lines and '#' lines are
// skipped, a byte order mark and "export " before a name mean nothing. A
// malformed line's number goes to `badLine` (0 when none).
std::map<std::string, std::string> parseSettingsFile(const std::string& text, int& badLine);

SettingsResult loadSettings(const EnvLookup& env, const FileReader& readFile);
// The process's environment (the key taken out of it included) and files.
SettingsResult loadSettingsFromProcess();

// Takes AGENT_TOKEN_SIGNING_KEY out of this process's environment, wiping its
// bytes where /proc/<pid>/environ would still show them, and keeps it for
// loadSettingsFromProcess: nothing this process starts afterwards (the
// installer, the probe, curl and docker, also for --check) inherits it.
void takeSigningKeyFromEnvironment();

// A setting's value from the process's environment, the key taken out of it
// included.
std::optional<std::string> processSetting(const std::string& name);

// Opens without blocking (a FIFO is reported, not read) and reads a regular file
// whole, with its mode; one over kMaxSettingsFile is reported, not read.
std::optional<FileContent> readFileWithMode(const std::string& path);

// Why a file that may hold the signing key, or choose what root installs, is
// unsafe to read it from, with the fix ("is readable by group or others; run:
// chmod 600 <path>"); "" when it is safe. It must be a regular file owned by
// root (or, for a run that is not root, by its user), neither readable by group
// or others nor writable by anyone else, in a directory owned the same way
// that group and others cannot write. (Size is checked apart: see
// FileContent::tooLarge.)
std::string secretFileProblem(const FileContent& file, const std::string& path);

// AGENT_TOKEN_SIGNING_KEY_FILE's value as errors and --check show it: only a
// value that reads as a path (it has a '/'); anything else may be the key
// itself, put there by mistake, and is named only as such.
std::string shownKeyFile(const std::string& value);

// True for 8-4-4-4-12 hexadecimal digits separated by hyphens.
bool isUuidForm(const std::string& key);

}  // namespace agent
