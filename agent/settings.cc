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
constexpr const char* kDefaultTlsDir = "/etc/gpu-node-agent/tls/";

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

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

}  // namespace

std::string shownKeyFile(const std::string& value) {
  if (value.find('/') != std::string::npos) return value;
  return "(a name without a /, not shown: it may be the key itself)";
}

bool isUuidForm(const std::string& key) {
  if (key.size() != 36) return false;
  for (size_t i = 0; i < key.size(); ++i) {
    bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? key[i] != '-' : !isHex(key[i])) return false;
  }
  return true;
}

SettingsResult loadSettings(const EnvLookup& env, const FileReader& readFile) {
  SettingsResult result;
  std::map<std::string, std::string> file;
  auto named = env("AGENT_SETTINGS_FILE");
  bool isNamed = named && !named->empty();
  std::string fileName = isNamed ? *named : kDefaultSettingsFile;
  std::string label = isNamed ? "AGENT_SETTINGS_FILE: " + fileName : "settings file " + fileName;
  // AGENT_SETTINGS_FILE=/dev/null: no settings file at all, not even the default one.
  if (isNamed && fileName == "/dev/null") {
  } else if (auto text = readFile(fileName)) {
    result.settingsFile = fileName;
    if (text->tooLarge) {
      result.error = label + " is larger than 64 KiB";
      return result;
    }
    if (std::string problem = secretFileProblem(*text, fileName); !problem.empty()) {
      result.error = label + " " + problem;
      return result;
    }
    int bad = 0;
    file = parseSettingsFile(text->text, bad);
    if (bad) {
      result.error = label + " line " + std::to_string(bad) + " is not KEY=VALUE";
      return result;
    }
  } else if (isNamed) {
    result.error = "AGENT_SETTINGS_FILE: cannot read " + fileName;
    return result;
  }

  auto get = [&](const std::string& name) -> std::optional<std::string> {
    std::optional<std::string> v;
    std::string source = "environment";
    if ((v = env(name))) {
    } else if (auto it = file.find(name); it != file.end()) {
      v = it->second;
      source = fileName;
    } else {
      return std::nullopt;
    }
    result.origins[name] = {name == "AGENT_TOKEN_SIGNING_KEY" ? "" : *v, source};
    return v;
  };

  AgentSettings s;
  s.realtimeEndpoint = get("AGENT_REALTIME_ENDPOINT").value_or(kBuildRealtimeEndpoint);
  if (s.realtimeEndpoint.empty()) {
    result.error = "AGENT_REALTIME_ENDPOINT is not set: give the realtime server's wss:// URL";
    return result;
  }
  if (!messaging::isWebSocketUrl(s.realtimeEndpoint)) {
    result.error = "AGENT_REALTIME_ENDPOINT must be a ws:// or wss:// URL with a host";
    return result;
  }
  // The connection token never expires: it crosses the network only inside TLS.
  if (auto url = messaging::parseUrl(s.realtimeEndpoint);
      url && !url->secure() && !messaging::isLoopbackHost(url->host)) {
    result.error =
        "AGENT_REALTIME_ENDPOINT: ws:// would send the access token in clear; give the wss:// "
        "URL (ws:// is for loopback hosts only)";
    return result;
  }

  auto key = get("AGENT_TOKEN_SIGNING_KEY");
  auto keyFile = get("AGENT_TOKEN_SIGNING_KEY_FILE");
  if (keyFile && keyFile->empty()) keyFile.reset();
  if (key && !key->empty() && keyFile) {
    result.error = "AGENT_TOKEN_SIGNING_KEY and AGENT_TOKEN_SIGNING_KEY_FILE are both set: keep only "
                   "AGENT_TOKEN_SIGNING_KEY_FILE";
    return result;
  }
  if (keyFile) {
    // The value is shown only when it reads as a path: it may be the key itself.
    const std::string shown = shownKeyFile(*keyFile);
    auto text = readFile(*keyFile);
    if (!text && isUuidForm(std::string(common::trimAsciiSpace(*keyFile)))) {
      result.error =
          "AGENT_TOKEN_SIGNING_KEY_FILE holds a key, not the name of a file: put the key in a file "
          "(chmod 600) and name that file";
      return result;
    }
    if (!text) {
      result.error = "AGENT_TOKEN_SIGNING_KEY_FILE: cannot read " + shown;
      return result;
    }
    if (text->tooLarge) {
      result.error = "AGENT_TOKEN_SIGNING_KEY_FILE: " + shown + " is larger than 64 KiB";
      return result;
    }
    if (std::string problem = secretFileProblem(*text, shown); !problem.empty()) {
      result.error = "AGENT_TOKEN_SIGNING_KEY_FILE: " + shown + " " + problem;
      return result;
    }
    std::string fromFile(common::trimAsciiSpace(text->text));
    if (!isUuidForm(fromFile)) {
      result.error = "AGENT_TOKEN_SIGNING_KEY_FILE: " + shown +
                     " must hold the key, 36 characters in UUID form (8-4-4-4-12 hexadecimal digits)";
      return result;
    }
    key = fromFile;
  }
  if (!key || key->empty()) {
    result.error =
        "AGENT_TOKEN_SIGNING_KEY_FILE is not set: name a file (chmod 600) that holds the realtime "
        "server's token secret";
    return result;
  }
  if (!isUuidForm(*key)) {
    result.error =
        "AGENT_TOKEN_SIGNING_KEY must be 36 characters in UUID form (8-4-4-4-12 hexadecimal "
        "digits)";
    return result;
  }
  s.tokenSigningKey = *key;

  s.publicAddressService = get("AGENT_PUBLIC_ADDRESS_SERVICE").value_or(kBuildPublicAddressService);
  if (s.publicAddressService.empty() || s.publicAddressService.front() == '-') {
    result.error = "AGENT_PUBLIC_ADDRESS_SERVICE must name a host (and not start with '-')";
    return result;
  }

  struct PathSetting {
    const char* variable;
    const char* file;
    std::string AgentSettings::*field;
  };
  const PathSetting paths[] = {
      {"AGENT_ENGINE_TLS_CA_CERT", "ca.pem", &AgentSettings::engineTlsCaCert},
      {"AGENT_ENGINE_TLS_SERVER_CERT", "server-cert.pem", &AgentSettings::engineTlsServerCert},
      {"AGENT_ENGINE_TLS_SERVER_KEY", "server-key.pem", &AgentSettings::engineTlsServerKey},
      {"AGENT_ENGINE_TLS_CLIENT_CERT", "client-cert.pem", &AgentSettings::engineTlsClientCert},
      {"AGENT_ENGINE_TLS_CLIENT_KEY", "client-key.pem", &AgentSettings::engineTlsClientKey},
  };
  for (const auto& p : paths) {
    std::string value = get(p.variable).value_or(std::string(kDefaultTlsDir) + p.file);
    // The paths go unquoted into a root shell script and the engine's unit file.
    if (!install::isUsableTlsPath(value)) {
      result.error = std::string(p.variable) +
                     " must be an absolute path made of letters, digits and . _ - + /";
      return result;
    }
    s.*(p.field) = value;
  }

  // Mirrors go unquoted into the root installer, like the TLS paths; a port
  // needs the colon.
  const std::pair<const char*, std::string AgentSettings::*> mirrors[] = {
      {"AGENT_DOCKER_REPO_URL", &AgentSettings::dockerRepoUrl},
      {"AGENT_NVIDIA_REPO_URL", &AgentSettings::nvidiaRepoUrl},
  };
  for (const auto& [variable, field] : mirrors) {
    std::string value = get(variable).value_or("");
    if (value.empty()) continue;
    while (value.size() > 1 && value.back() == '/') value.pop_back();
    size_t scheme = value.rfind("https://", 0) == 0 ? 8 : value.rfind("http://", 0) == 0 ? 7 : 0;
    bool plain = scheme != 0 && value.size() > scheme;
    for (size_t i = scheme; i < value.size(); ++i) {
      char c = value[i];
      plain = plain && (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' ||
                        c == '-' || c == '+' || c == '/' || c == ':');
    }
    if (!plain) {
      result.error = std::string(variable) +
                     " must be an http:// or https:// address made of letters, digits and . _ - + / :";
      return result;
    }
    s.*field = value;
  }
  if (auto skip = get("AGENT_SKIP_REPO_SETUP"); skip && !skip->empty()) {
    if (*skip != "1" && *skip != "0") {
      result.error = "AGENT_SKIP_REPO_SETUP must be 1 or 0";
      return result;
    }
    s.skipRepoSetup = *skip == "1";
  }

  if (auto scale = get("AGENT_WAIT_SCALE")) {
    char* end = nullptr;
    double v = std::strtod(scale->c_str(), &end);
    if (scale->empty() || *end != '\0' || !(v >= 0) || v > 1000) {
      result.error = "AGENT_WAIT_SCALE must be a number from 0 to 1000";
      return result;
    }
    s.waitScale = v;
  }
  // The opening's limit and the retrying of a failed first opening.
  const struct {
    const char* variable;
    double low, high;
    double AgentSettings::*field;
  } seconds[] = {
      {"AGENT_CONNECT_TIMEOUT", 0.1, 600, &AgentSettings::connectTimeout},
      {"AGENT_CONNECT_RETRY_SECONDS", 0, 86400, &AgentSettings::connectRetrySeconds},
  };
  for (const auto& setting : seconds) {
    auto value = get(setting.variable);
    if (!value || value->empty()) continue;
    char* end = nullptr;
    double v = std::strtod(value->c_str(), &end);
    if (*end != '\0' || !(v >= setting.low) || v > setting.high) {
      char range[64];
      std::snprintf(range, sizeof range, " must be a number of seconds from %g to %g", setting.low,
                    setting.high);
      result.error = setting.variable + std::string(range);
      return result;
    }
    s.*(setting.field) = v;
  }

  // An empty value counts as unset, as a template's blank line would leave it.
  auto given = [&](const char* name) {
    auto v = get(name);
    if (v && v->empty()) v.reset();
    return v;
  };
  if (auto reset = given("AGENT_RESET_DATA")) {
    std::string v = common::lowerAscii(*reset);
    if (v != "yes" && v != "no") {
      result.error = "AGENT_RESET_DATA must be yes or no";
      return result;
    }
    s.resetData = v;
  }
  if (auto compute = given("AGENT_COMPUTE_TYPE")) {
    if (*compute != "1" && *compute != "2" && *compute != "3") {
      result.error = "AGENT_COMPUTE_TYPE must be 1 (model-training), 2 (storage) or 3 (labeling-tool)";
      return result;
    }
    s.computeType = (*compute)[0] - '0';
  }
  if (auto unattended = given("AGENT_UNATTENDED")) {
    if (*unattended != "1" && *unattended != "0") {
      result.error = "AGENT_UNATTENDED must be 1 or 0";
      return result;
    }
    s.unattended = *unattended == "1";
    if (s.unattended && (!s.resetData || !s.computeType)) {
      result.error = "AGENT_UNATTENDED=1 needs both AGENT_RESET_DATA and AGENT_COMPUTE_TYPE";
      return result;
    }
  }
  // /dev/null, like an empty value, means no result file.
  if (auto resultFile = get("AGENT_RESULT_FILE"))
    s.resultFile = *resultFile == "/dev/null" ? "" : *resultFile;
  if (auto contents = given("AGENT_ENGINE_CONTENTS")) {
    if (*contents != "keep" && *contents != "delete") {
      result.error = "AGENT_ENGINE_CONTENTS must be keep or delete";
      return result;
    }
    s.keepEngineContents = *contents == "keep";
  }

  result.settings = s;
  return result;
}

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
