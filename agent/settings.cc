#include "agent/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>

#include "agent/build_defaults.h"
#include "common/text.h"
#include "install/engine_tls.h"
#include "messaging/url.h"

namespace agent {
namespace {

constexpr const char* kDefaultSettingsFile = "/etc/gpu-node-agent/agent.conf";
// Keeps its trailing slash because the file names are appended to it directly.
constexpr const char* kDefaultTlsDir = "/etc/gpu-node-agent/tls/";

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

// Parses KEY=VALUE lines; blank lines and lines starting with '#' are skipped.
// A UTF-8 byte order mark at the start and "export " before a line's name (as
// editors and shells write them) are taken as they mean nothing. On a
// malformed line returns its number in `badLine`.
std::map<std::string, std::string> parseSettingsFile(const std::string& text, int& badLine) {
  std::map<std::string, std::string> values;
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  std::istringstream in(text.compare(0, kBom.size(), kBom) == 0 ? text.substr(kBom.size()) : text);
  std::string line;
  int number = 0;
  badLine = 0;
  while (std::getline(in, line)) {
    ++number;
    std::string_view t = common::trimAsciiSpace(line);
    if (t.empty() || t.front() == '#') continue;
    if (t.size() > 7 && t.substr(0, 6) == "export" && (t[6] == ' ' || t[6] == '\t'))
      t = common::trimAsciiSpace(t.substr(7));
    size_t eq = t.find('=');
    if (eq == std::string_view::npos || eq == 0) {
      badLine = number;
      return {};
    }
    std::string key(common::trimAsciiSpace(t.substr(0, eq)));
    std::string value(common::trimAsciiSpace(t.substr(eq + 1)));
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    values[key] = value;
  }
  return values;
}

std::string shownKeyFile(const std::string& value) {
  if (value.find('/') != std::string::npos) return value;
  return "(a name without a /, not shown: it may be the key itself)";
}

// The groups of 8, 4, 4, 4 and 12 digits plus four hyphens make 36 characters, which puts the
// hyphens at indexes 8, 13, 18 and 23. Upper and lower case digits both pass; the version digits
// of a UUID are not looked at.
bool isUuidForm(const std::string& key) {
  if (key.size() != 36) return false;
  for (size_t i = 0; i < key.size(); ++i) {
    bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? key[i] != '-' : !isHex(key[i])) return false;
  }
  return true;
}

namespace {

using Part = Setting::Part;
using Shown = Setting::Shown;
using Reader = Setting::Reader;
using Value = std::optional<std::string>;

// An empty value counts as unset, as a template's blank line would leave it.
bool given(const Value& v) { return v && !v->empty(); }

std::string orNone(const char* value) { return *value ? value : "none"; }
std::string zeroOrOne(bool b) { return b ? "1" : "0"; }

std::string readEndpoint(const Value& v, AgentSettings& s, const Reader&) {
  s.realtimeEndpoint = v.value_or(kBuildRealtimeEndpoint);
  if (s.realtimeEndpoint.empty())
    return "AGENT_REALTIME_ENDPOINT is not set: give the realtime server's wss:// URL";
  if (!messaging::isWebSocketUrl(s.realtimeEndpoint))
    return "AGENT_REALTIME_ENDPOINT must be a ws:// or wss:// URL with a host";
  // The connection token never expires: it crosses the network only inside TLS.
  if (auto url = messaging::parseUrl(s.realtimeEndpoint);
      url && !url->secure() && !messaging::isLoopbackHost(url->host))
    return "AGENT_REALTIME_ENDPOINT: ws:// would send the access token in clear; give the wss:// "
           "URL (ws:// is for loopback hosts only)";
  return "";
}

// The rule that joins the key and its file: one of them, the file preferred.
std::string readSigningKey(const Value& keyFileValue, AgentSettings& s, const Reader& reader) {
  auto key = reader.value("AGENT_TOKEN_SIGNING_KEY");
  auto keyFile = keyFileValue;
  if (keyFile && keyFile->empty()) keyFile.reset();
  if (key && !key->empty() && keyFile)
    return "AGENT_TOKEN_SIGNING_KEY and AGENT_TOKEN_SIGNING_KEY_FILE are both set: keep only "
           "AGENT_TOKEN_SIGNING_KEY_FILE";
  if (keyFile) {
    // The value is shown only when it reads as a path: it may be the key itself.
    const std::string shown = shownKeyFile(*keyFile);
    auto text = reader.readFile(*keyFile);
    if (!text && isUuidForm(std::string(common::trimAsciiSpace(*keyFile))))
      return "AGENT_TOKEN_SIGNING_KEY_FILE holds a key, not the name of a file: put the key in a "
             "file (chmod 600) and name that file";
    if (!text) return "AGENT_TOKEN_SIGNING_KEY_FILE: cannot read " + shown;
    if (text->tooLarge) return "AGENT_TOKEN_SIGNING_KEY_FILE: " + shown + " is larger than 64 KiB";
    if (std::string problem = secretFileProblem(*text, shown); !problem.empty())
      return "AGENT_TOKEN_SIGNING_KEY_FILE: " + shown + " " + problem;
    std::string fromFile(common::trimAsciiSpace(text->text));
    if (!isUuidForm(fromFile))
      return "AGENT_TOKEN_SIGNING_KEY_FILE: " + shown +
             " must hold the key, 36 characters in UUID form (8-4-4-4-12 hexadecimal digits)";
    key = fromFile;
  }
  if (!key || key->empty())
    return "AGENT_TOKEN_SIGNING_KEY_FILE is not set: name a file (chmod 600) that holds the "
           "realtime server's token secret";
  if (!isUuidForm(*key))
    return "AGENT_TOKEN_SIGNING_KEY must be 36 characters in UUID form (8-4-4-4-12 hexadecimal "
           "digits)";
  s.tokenSigningKey = *key;
  return "";
}

std::string readPublicAddressService(const Value& v, AgentSettings& s, const Reader&) {
  s.publicAddressService = v.value_or(kBuildPublicAddressService);
  if (s.publicAddressService.empty() || s.publicAddressService.front() == '-')
    return "AGENT_PUBLIC_ADDRESS_SERVICE must name a host (and not start with '-')";
  return "";
}

// A path of the engine's TLS files, by default `file` in kDefaultTlsDir.
Setting tlsPath(std::string_view name, std::string AgentSettings::*member, const char* file,
                std::string usage = "") {
  Setting row{name, Part::kEngineTls, {}, {}, Shown::kValue, std::move(usage)};
  row.read = [name, member, file](const Value& v, AgentSettings& s, const Reader&) -> std::string {
    s.*member = v.value_or(std::string(kDefaultTlsDir) + file);
    // The paths go unquoted into a root shell script and the engine's unit file.
    if (!install::isUsableTlsPath(s.*member))
      return std::string(name) +
             " must be an absolute path made of letters, digits and . _ - + /";
    return "";
  };
  row.shownDefault = [member](const AgentSettings& s) { return s.*member; };
  return row;
}

// A mirror of a vendor's package repository; not given or empty: the vendor's own.
Setting mirror(std::string_view name, std::string AgentSettings::*member,
               std::string install::RepositorySettings::*vendor, std::string usage = "") {
  Setting row{name, Part::kRepositories, {}, {}, Shown::kValue, std::move(usage)};
  row.read = [name, member](const Value& v, AgentSettings& s, const Reader&) -> std::string {
    std::string value = v.value_or("");
    if (value.empty()) return "";
    while (value.size() > 1 && value.back() == '/') value.pop_back();
    // Mirrors go unquoted into the root installer, like the TLS paths; a port
    // needs the colon.
    size_t scheme = value.rfind("https://", 0) == 0 ? 8 : value.rfind("http://", 0) == 0 ? 7 : 0;
    bool plain = scheme != 0 && value.size() > scheme;
    for (size_t i = scheme; i < value.size(); ++i) {
      char c = value[i];
      plain = plain && (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' ||
                        c == '-' || c == '+' || c == '/' || c == ':');
    }
    if (!plain)
      return std::string(name) +
             " must be an http:// or https:// address made of letters, digits and . _ - + / :";
    s.*member = value;
    return "";
  };
  row.shownDefault = [vendor](const AgentSettings&) {
    return install::RepositorySettings().*vendor;
  };
  return row;
}

// 1 or 0 into `flag`; not given or empty: left as it is.
std::string readOneOrZero(std::string_view name, const Value& v, bool& flag) {
  if (!given(v)) return "";
  if (*v != "1" && *v != "0") return std::string(name) + " must be 1 or 0";
  flag = *v == "1";
  return "";
}

// A number of seconds from `low` to `high`; not given or empty: the member's default.
Setting seconds(std::string_view name, double AgentSettings::*member, double low, double high,
                std::string usage) {
  Setting row{name, Part::kWaits, {}, {}, Shown::kValue, std::move(usage)};
  row.read = [name, member, low, high](const Value& v, AgentSettings& s,
                                       const Reader&) -> std::string {
    if (!given(v)) return "";
    char* end = nullptr;
    double seconds = std::strtod(v->c_str(), &end);
    if (*end != '\0' || !(seconds >= low) || seconds > high) {
      char range[64];
      std::snprintf(range, sizeof range, " must be a number of seconds from %g to %g", low, high);
      return std::string(name) + range;
    }
    s.*member = seconds;
    return "";
  };
  char shown[32];
  std::snprintf(shown, sizeof shown, "%g", AgentSettings().*member);
  row.shownDefault = [text = std::string(shown)](const AgentSettings&) { return text; };
  return row;
}

}  // namespace

const std::vector<Setting>& settingsTable() {
  static const std::vector<Setting> kTable = {
      {"AGENT_REALTIME_ENDPOINT", Part::kLink, readEndpoint,
       [](const AgentSettings& s) { return s.realtimeEndpoint; }, Shown::kValue,
       "realtime server's wss:// URL (default: " + orNone(kBuildRealtimeEndpoint) + ")"},
      {"AGENT_TOKEN_SIGNING_KEY_FILE", Part::kLink, readSigningKey, nullptr, Shown::kKeyFile,
       "file holding the realtime server's token secret\n"
       "(36 characters in UUID form); required, no default"},
      // Read by AGENT_TOKEN_SIGNING_KEY_FILE's rule.
      {"AGENT_TOKEN_SIGNING_KEY", Part::kLink, nullptr, nullptr, Shown::kNotShown,
       "the secret itself; prefer the file, as the\n"
       "environment and command lines are easily seen"},
      {"AGENT_PUBLIC_ADDRESS_SERVICE", Part::kLink, readPublicAddressService,
       [](const AgentSettings& s) { return s.publicAddressService; }, Shown::kValue,
       "host asked for the node's public address (default: " +
           orNone(kBuildPublicAddressService) + ")"},
      tlsPath("AGENT_ENGINE_TLS_CA_CERT", &AgentSettings::engineTlsCaCert, "ca.pem",
              "the engine's TLS files (default: ca.pem, server-cert.pem,\n"
              "server-key.pem, client-cert.pem, client-key.pem in\n"
              "/etc/gpu-node-agent/tls/; made when all are missing)"),
      tlsPath("AGENT_ENGINE_TLS_SERVER_CERT", &AgentSettings::engineTlsServerCert,
              "server-cert.pem"),
      tlsPath("AGENT_ENGINE_TLS_SERVER_KEY", &AgentSettings::engineTlsServerKey,
              "server-key.pem"),
      tlsPath("AGENT_ENGINE_TLS_CLIENT_CERT", &AgentSettings::engineTlsClientCert,
              "client-cert.pem"),
      tlsPath("AGENT_ENGINE_TLS_CLIENT_KEY", &AgentSettings::engineTlsClientKey,
              "client-key.pem"),
      {"AGENT_RESET_DATA", Part::kAnswers,
       [](const Value& v, AgentSettings& s, const Reader&) -> std::string {
         if (!given(v)) return "";
         std::string answer = common::lowerAscii(*v);
         if (answer != "yes" && answer != "no") return "AGENT_RESET_DATA must be yes or no";
         s.resetData = answer;
         return "";
       },
       [](const AgentSettings&) { return std::string("ask"); }, Shown::kValue,
       "answer to the reset question: yes or no (default: ask)"},
      {"AGENT_COMPUTE_TYPE", Part::kAnswers,
       [](const Value& v, AgentSettings& s, const Reader&) -> std::string {
         if (!given(v)) return "";
         if (*v != "1" && *v != "2" && *v != "3")
           return "AGENT_COMPUTE_TYPE must be 1 (model-training), 2 (storage) or 3 (labeling-tool)";
         s.computeType = (*v)[0] - '0';
         return "";
       },
       [](const AgentSettings&) { return std::string("ask"); }, Shown::kValue,
       "answer to the compute-type question: 1 model-training,\n"
       "2 storage, 3 labeling-tool (default: ask)"},
      // The rule that joins it to the two answers, read before it.
      {"AGENT_UNATTENDED", Part::kAnswers,
       [](const Value& v, AgentSettings& s, const Reader&) -> std::string {
         if (std::string error = readOneOrZero("AGENT_UNATTENDED", v, s.unattended); !error.empty())
           return error;
         if (s.unattended && (!s.resetData || !s.computeType))
           return "AGENT_UNATTENDED=1 needs both AGENT_RESET_DATA and AGENT_COMPUTE_TYPE";
         return "";
       },
       [](const AgentSettings& s) { return zeroOrOne(s.unattended); }, Shown::kValue,
       "1: both answers above are required and standard input\n"
       "is never read; a terminal still gets the warning before\n"
       "the engine is emptied (default: 0)"},
      {"AGENT_ENGINE_CONTENTS", Part::kAnswers,
       [](const Value& v, AgentSettings& s, const Reader&) -> std::string {
         if (!given(v)) return "";
         if (*v != "keep" && *v != "delete") return "AGENT_ENGINE_CONTENTS must be keep or delete";
         s.keepEngineContents = *v == "keep";
         return "";
       },
       [](const AgentSettings& s) { return std::string(s.keepEngineContents ? "keep" : "delete"); },
       Shown::kValue,
       "keep: when the engine holds containers or images, stop\n"
       "before anything is connected (status 2) instead of\n"
       "letting the installer delete them (default: delete)"},
      {"AGENT_RESULT_FILE", Part::kAnswers,
       [](const Value& v, AgentSettings& s, const Reader&) -> std::string {
         // /dev/null, like an empty value, means no result file.
         if (v) s.resultFile = *v == "/dev/null" ? "" : *v;
         return "";
       },
       [](const AgentSettings& s) { return s.resultFile; }, Shown::kValue,
       "where the run's outcome is written as JSON; empty: not\n"
       "written (default: agent-result.json)"},
      {"AGENT_WAIT_SCALE", Part::kWaits,
       [](const Value& v, AgentSettings& s, const Reader&) -> std::string {
         if (!v) return "";
         char* end = nullptr;
         double scale = std::strtod(v->c_str(), &end);
         if (v->empty() || *end != '\0' || !(scale >= 0) || scale > 1000)
           return "AGENT_WAIT_SCALE must be a number from 0 to 1000";
         s.waitScale = scale;
         return "";
       },
       [](const AgentSettings&) { return std::string("1"); }, Shown::kValue,
       "multiplies the run's fixed waits of 20, 20 and 10 s\n"
       "(default: 1)"},
      seconds("AGENT_CONNECT_TIMEOUT", &AgentSettings::connectTimeout, 0.1, 600,
              "seconds for TCP, TLS and the WebSocket upgrade of each\n"
              "opening of the realtime link, 0.1 to 600 (default: 1)"),
      seconds("AGENT_CONNECT_RETRY_SECONDS", &AgentSettings::connectRetrySeconds, 0, 86400,
              "for this long a failed first opening of a link is tried\n"
              "again with the link's reconnect delays (default: 0)"),
      mirror("AGENT_DOCKER_REPO_URL", &AgentSettings::dockerRepoUrl,
             &install::RepositorySettings::dockerBaseUrl,
             "mirrors for the Docker and NVIDIA package repositories\n"
             "(http:// or https://; default: the vendors' own)"),
      mirror("AGENT_NVIDIA_REPO_URL", &AgentSettings::nvidiaRepoUrl,
             &install::RepositorySettings::nvidiaBaseUrl),
      {"AGENT_SKIP_REPO_SETUP", Part::kRepositories,
       [](const Value& v, AgentSettings& s, const Reader&) {
         return readOneOrZero("AGENT_SKIP_REPO_SETUP", v, s.skipRepoSetup);
       },
       [](const AgentSettings& s) { return zeroOrOne(s.skipRepoSetup); }, Shown::kValue,
       "1: use the repositories already configured on the node\n"
       "(default: 0)"},
  };
  return kTable;
}

namespace {

// The settings file AGENT_SETTINGS_FILE names, else the default one when it
// exists: its values by name, and its name in `result`. nullopt, with the
// error in `result`, when it cannot be used.
std::optional<std::map<std::string, std::string>> readSettingsFile(const EnvLookup& env,
                                                                   const FileReader& readFile,
                                                                   SettingsResult& result) {
  auto named = env("AGENT_SETTINGS_FILE");
  bool isNamed = named && !named->empty();
  std::string fileName = isNamed ? *named : kDefaultSettingsFile;
  std::string label = isNamed ? "AGENT_SETTINGS_FILE: " + fileName : "settings file " + fileName;
  // AGENT_SETTINGS_FILE=/dev/null: no settings file at all, not even the default one.
  if (isNamed && fileName == "/dev/null") return std::map<std::string, std::string>();
  auto text = readFile(fileName);
  if (!text) {
    if (!isNamed) return std::map<std::string, std::string>();
    result.error = "AGENT_SETTINGS_FILE: cannot read " + fileName;
    return std::nullopt;
  }
  result.settingsFile = fileName;
  if (text->tooLarge) {
    result.error = label + " is larger than 64 KiB";
    return std::nullopt;
  }
  if (std::string problem = secretFileProblem(*text, fileName); !problem.empty()) {
    result.error = label + " " + problem;
    return std::nullopt;
  }
  int bad = 0;
  auto file = parseSettingsFile(text->text, bad);
  if (bad) {
    result.error = label + " line " + std::to_string(bad) + " is not KEY=VALUE";
    return std::nullopt;
  }
  return file;
}

}  // namespace

SettingsResult loadSettings(const EnvLookup& env, const FileReader& readFile) {
  SettingsResult result;
  const auto file = readSettingsFile(env, readFile, result);
  if (!file) return result;

  // The environment first, then the file; each setting given is kept with
  // where it came from, the signing key without its value.
  auto get = [&](const Setting& row) -> std::optional<std::string> {
    const std::string name(row.name);
    std::optional<std::string> v;
    std::string source = "environment";
    if ((v = env(name))) {
    } else if (auto it = file->find(name); it != file->end()) {
      v = it->second;
      source = result.settingsFile;
    } else {
      return std::nullopt;
    }
    result.origins[name] = {row.shown == Setting::Shown::kNotShown ? "" : *v, source};
    return v;
  };
  const Setting::Reader reader{
      [&](std::string_view name) -> std::optional<std::string> {
        for (const Setting& row : settingsTable())
          if (row.name == name) return get(row);
        return std::nullopt;
      },
      readFile};

  // The parts in the order the loader has always read them: of two faulty
  // settings a run names the one it meets first.
  constexpr Part kReadOrder[] = {Part::kLink, Part::kEngineTls, Part::kRepositories, Part::kWaits,
                                 Part::kAnswers};
  AgentSettings s;
  for (Part part : kReadOrder)
    for (const Setting& row : settingsTable()) {
      if (row.part != part) continue;
      std::optional<std::string> value = get(row);
      if (!row.read) continue;
      if (std::string error = row.read(value, s, reader); !error.empty()) {
        result.error = std::move(error);
        return result;
      }
    }
  result.settings = s;
  return result;
}

// An empty mirror leaves the base URL that RepositorySettings starts with, rather than overwriting
// it with "".
install::RepositorySettings repositorySettings(const AgentSettings& s) {
  install::RepositorySettings repos;
  if (!s.dockerRepoUrl.empty()) repos.dockerBaseUrl = s.dockerRepoUrl;
  if (!s.nvidiaRepoUrl.empty()) repos.nvidiaBaseUrl = s.nvidiaRepoUrl;
  repos.skipSetup = s.skipRepoSetup;
  return repos;
}

namespace {

// The key as it was in the environment, once taken out of it.
std::optional<std::string>& takenKey() {
  static std::optional<std::string> key;
  return key;
}

}  // namespace

void takeSigningKeyFromEnvironment() {
  char* key = std::getenv("AGENT_TOKEN_SIGNING_KEY");
  if (!key) return;
  takenKey() = std::string(key);
  std::memset(key, 0, std::strlen(key));
  ::unsetenv("AGENT_TOKEN_SIGNING_KEY");
}

std::optional<std::string> processSetting(const std::string& name) {
  if (name == "AGENT_TOKEN_SIGNING_KEY" && takenKey()) return takenKey();
  return common::processEnv(name);
}

SettingsResult loadSettingsFromProcess() { return loadSettings(processSetting, readFileWithMode); }

std::optional<FileContent> readFileWithMode(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  FileContent content("");
  content.regular = S_ISREG(st.st_mode);
  content.mode = st.st_mode & 07777;
  content.owner = st.st_uid;
  // The directory that holds the file itself, after every link.
  if (char* real = ::realpath(path.c_str(), nullptr)) {
    std::string r(real);
    std::free(real);
    content.dir = r.substr(0, r.rfind('/'));
    if (content.dir.empty()) content.dir = "/";
    struct stat dir;
    if (::stat(content.dir.c_str(), &dir) == 0) {
      content.dirOwner = dir.st_uid;
      content.dirMode = dir.st_mode & 07777;
    } else {
      content.dirOwner = -1;
    }
  }
  content.tooLarge = content.regular && static_cast<size_t>(st.st_size) > kMaxSettingsFile;
  if (content.regular && !content.tooLarge) {
    char buf[4096];
    for (;;) {
      ssize_t got = ::read(fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        ::close(fd);
        return std::nullopt;
      }
      if (got == 0) break;
      content.text.append(buf, static_cast<size_t>(got));
      if (content.text.size() > kMaxSettingsFile) {  // grew while being read
        content.tooLarge = true;
        content.text.clear();
        break;
      }
    }
  }
  ::close(fd);
  return content;
}

std::string secretFileProblem(const FileContent& file, const std::string& path) {
  const long self = static_cast<long>(::geteuid());
  // Who may own what a run reads: root, and for a run that is not root its user.
  auto owner = [self](long uid) { return uid == 0 || uid == self; };
  auto notOwner = [self](long uid) {
    return "owned by uid " + std::to_string(uid) +
           (self == 0 ? ", not root" : ", not root or this run's user (uid " + std::to_string(self) + ")");
  };
  const std::string chown = self == 0 ? "root:" : std::to_string(self) + ":";
  if (!file.regular) return "is not a regular file";
  if (!owner(file.owner)) return "is " + notOwner(file.owner) + "; run: chown " + chown + " " + path;
  if (file.mode & 0044) return "is readable by group or others; run: chmod 600 " + path;
  if (file.mode & 0022) return "is writable by group or others; run: chmod 600 " + path;
  if (!file.dir.empty()) {
    if (!owner(file.dirOwner))
      return "is in " + file.dir + ", " + notOwner(file.dirOwner) + "; run: chown " + chown + " " + file.dir;
    if (file.dirMode & 0022)
      return "is in " + file.dir + ", which group or others may write; run: chmod go-w " + file.dir;
  }
  return "";
}

}  // namespace agent
