#include "agent/settings.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

const std::string kKey = "3f0c6d9e-5b1a-4c2e-9d7f-0a1b2c3d4e5f";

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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = load(c.env);
    if (c.errorStart.empty()) {
      ASSERT_TRUE(r.settings) << r.error;
    } else {
      EXPECT_FALSE(r.settings);
      EXPECT_EQ(r.error.rfind(c.errorStart, 0), 0u) << r.error;
    }
    // Whatever went wrong, the key itself is never echoed.
    if (auto it = c.env.find("AGENT_TOKEN_SIGNING_KEY"); it != c.env.end() && it->second.size() > 3) {
      EXPECT_EQ(r.error.find(it->second), std::string::npos);
    }
  }
}

TEST(Settings, DefaultsFileAndPrecedence) {
  auto r = load({{"AGENT_REALTIME_ENDPOINT", "wss://a.example/c"}, {"AGENT_TOKEN_SIGNING_KEY", kKey},
                 {"AGENT_SETTINGS_FILE", "/cfg"}},
                {{"/cfg", "# comment\n\nAGENT_REALTIME_ENDPOINT=wss://file.example/c\n"
                          "AGENT_PUBLIC_ADDRESS_SERVICE = \"ip.example\"\nAGENT_WAIT_SCALE=0.01\n"}});
  ASSERT_TRUE(r.settings) << r.error;
  EXPECT_EQ(r.settings->realtimeEndpoint, "wss://a.example/c");  // environment wins
  EXPECT_EQ(r.settings->publicAddressService, "ip.example");
  EXPECT_DOUBLE_EQ(r.settings->waitScale, 0.01);
  EXPECT_EQ(r.settings->engineTlsCaCert, "/etc/gpu-node-agent/tls/ca.pem");
  EXPECT_EQ(r.settings->engineTlsClientKey, "/etc/gpu-node-agent/tls/client-key.pem");

  auto fromDefaultFile = load({}, {{"/etc/gpu-node-agent/agent.conf",
                                    "AGENT_REALTIME_ENDPOINT=wss://f.example/c\nAGENT_TOKEN_SIGNING_KEY=" + kKey + "\n"}});
  ASSERT_TRUE(fromDefaultFile.settings) << fromDefaultFile.error;
  EXPECT_EQ(fromDefaultFile.settings->tokenSigningKey, kKey);

  auto missingFile = load({{"AGENT_SETTINGS_FILE", "/nope"}});
  EXPECT_EQ(missingFile.error.rfind("AGENT_SETTINGS_FILE", 0), 0u);
  auto badLine = load({{"AGENT_SETTINGS_FILE", "/cfg"}}, {{"/cfg", "AGENT_TOKEN_SIGNING_KEY " + kKey + "\n"}});
  EXPECT_EQ(badLine.error.rfind("AGENT_SETTINGS_FILE", 0), 0u);
  EXPECT_EQ(badLine.error.find(kKey), std::string::npos);
}

}  // namespace
