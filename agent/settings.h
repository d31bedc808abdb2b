// Deployment settings, read once at start from the environment and an optional
// KEY=VALUE settings file (the environment wins). The signing key has no default
// and is never written to any output.
#pragma once

#include <functional>
#include <optional>
#include <string>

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
};

// Looks a variable up; nullopt when unset.
using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;
// Reads a whole file; nullopt when it cannot be read.
using FileReader = std::function<std::optional<std::string>(const std::string&)>;

struct SettingsResult {
  std::optional<AgentSettings> settings;
  std::string error;  // one line naming the variable; never holds the key
};

SettingsResult loadSettings(const EnvLookup& env, const FileReader& readFile);
SettingsResult loadSettingsFromProcess();

// True for 8-4-4-4-12 hexadecimal digits separated by hyphens.
bool isUuidForm(const std::string& key);

}  // namespace agent
