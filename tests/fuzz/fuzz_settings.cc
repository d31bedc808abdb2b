// The settings file: KEY=VALUE lines read through the loader, the file's
// values checked like the environment's.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent/settings.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  // Only the settings file's name is supplied here. Every other variable reads as unset, so the
  // values under test come from the fuzzed text or the loader's defaults.
  auto env = [](const std::string& name) -> std::optional<std::string> {
    if (name == "AGENT_SETTINGS_FILE") return std::string("agent.conf");
    return std::nullopt;
  };
  // Returns the fuzzed text whatever path is asked for, so no real file is touched.
  auto readFile = [&](const std::string&) -> std::optional<std::string> { return text; };

  agent::SettingsResult r = agent::loadSettings(env, readFile);
  // Comparing the two booleans for inequality demands exactly one of them: settings with no error,
  // or an error with no settings.
  fuzz::require(r.settings.has_value() != !r.error.empty(), "settings or one error");
  if (!r.settings) {
    fuzz::require(r.error.find('\n') == std::string::npos, "the error is one line", r.error);
    return 0;
  }
  const agent::AgentSettings& s = *r.settings;
  fuzz::require(agent::isUuidForm(s.tokenSigningKey), "the key is in UUID form");
  fuzz::require(s.realtimeEndpoint.rfind("ws://", 0) == 0 || s.realtimeEndpoint.rfind("wss://", 0) == 0,
                "a WebSocket endpoint", s.realtimeEndpoint);
  // Checked on every successful load, including when the text does not name these paths.
  for (const std::string* path : {&s.engineTlsCaCert, &s.engineTlsServerCert, &s.engineTlsServerKey,
                                  &s.engineTlsClientCert, &s.engineTlsClientKey})
    fuzz::require(!path->empty() && path->front() == '/' &&
                      path->find_first_of(" \t\n\"'$`;&|<>()\\*?") == std::string::npos,
                  "a plain absolute path", *path);
  fuzz::require(s.waitScale >= 0 && s.waitScale <= 1000, "a wait scale from 0 to 1000");
  return 0;
}
