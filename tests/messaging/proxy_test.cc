// Endpoint and proxy URLs, and whether a connection goes through the proxy that
// the environment names.
#include "messaging/proxy.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <string>

#include "messaging/link.h"

namespace messaging {
namespace {

// The map is copied into the returned function, so the lookup stays valid after the caller's map
// is gone. A name that is missing gives nullopt while one set to "" gives an empty string, a
// difference the "empty counts as unset" row depends on.
common::EnvLookup envOf(std::map<std::string, std::string> vars) {
  return [vars](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(ProxyTest, ParseUrl) {
  struct Case {
    const char* text;
    std::string scheme, host, port, target, hostHeader;
  };
  // The scheme comes back in lower case, the host as written. A missing port is filled in from the
  // scheme, 443 for wss and https, and is then left out of hostHeader, while 8443 stays in it. The
  // target keeps the query, drops the fragment and defaults to "/". An IPv6 host loses its
  // brackets in host but needs them in hostHeader, where "[::1]:9" would otherwise be ambiguous.
  const Case cases[] = {
      {"wss://rt.example.com/centrifugo/connection/websocket", "wss", "rt.example.com", "443",
       "/centrifugo/connection/websocket", "rt.example.com"},
      {"WSS://RT.example.com:8443", "wss", "RT.example.com", "8443", "/", "RT.example.com:8443"},
      {"ws://127.0.0.1:8000/a?b=1#frag", "ws", "127.0.0.1", "8000", "/a?b=1", "127.0.0.1:8000"},
      {"wss://[::1]:9/x", "wss", "::1", "9", "/x", "[::1]:9"},
      {"http://proxy:3128", "http", "proxy", "3128", "/", "proxy:3128"},
      {"https://proxy", "https", "proxy", "443", "/", "proxy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto u = parseUrl(c.text);
    // The fields below are read through u, so an empty result has to end the test here.
    ASSERT_TRUE(u);
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->port, c.port);
    EXPECT_EQ(u->target, c.target);
    EXPECT_EQ(u->hostHeader, c.hostHeader);
  }
  // In order: no scheme, an unknown scheme, no host twice, a port that is not a number, and a
  // bracket that is never closed.
  for (const char* bad : {"rt.example.com", "ftp://rt.example.com/", "wss://", "wss:///path",
                          "wss://host:port/", "wss://[::1/"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parseUrl(bad));
  }
  // The first colon ends the user name and later ones belong to the password, which is
  // percent-decoded: "p%40ss:w" becomes "p@ss:w". The "@" before the host has to be escaped only
  // inside the password.
  auto auth = parseUrl("http://agent:p%40ss:w@proxy:3128");
  ASSERT_TRUE(auth);
  EXPECT_EQ(auth->user, "agent");
  EXPECT_EQ(auth->password, "p@ss:w");
  EXPECT_TRUE(auth->hasPassword);
  // Without a colon there is a user but no password, and hasPassword says so.
  auto userOnly = parseUrl("http://agent@proxy:3128");
  ASSERT_TRUE(userOnly);
  EXPECT_EQ(userOnly->user, "agent");
  EXPECT_FALSE(userOnly->hasPassword);
}

TEST(ProxyTest, EnvironmentNames) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> vars;
    std::string http, https, noProxy;
  };
  // Each variable is settled on its own. In the last row the empty https_proxy gives way to
  // HTTPS_PROXY and yields "S:2", while no_proxy is empty in both spellings and stays empty.
  const Case cases[] = {
      {"none", {}, "", "", ""},
      {"upper case only",
       {{"HTTP_PROXY", "h:1"}, {"HTTPS_PROXY", "s:2"}, {"NO_PROXY", "n"}},
       "h:1", "s:2", "n"},
      {"lower case wins",
       {{"HTTP_PROXY", "H:1"}, {"http_proxy", "h:1"}, {"HTTPS_PROXY", "S:2"}, {"https_proxy", "s:2"},
        {"NO_PROXY", "N"}, {"no_proxy", "n"}},
       "h:1", "s:2", "n"},
      {"empty counts as unset",
       {{"HTTPS_PROXY", "S:2"}, {"https_proxy", ""}, {"NO_PROXY", ""}, {"no_proxy", ""}},
       "", "S:2", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProxyEnv env = proxyEnvFrom(envOf(c.vars));
    EXPECT_EQ(env.httpProxy, c.http);
    EXPECT_EQ(env.httpsProxy, c.https);
    EXPECT_EQ(env.noProxy, c.noProxy);
  }
}

TEST(ProxyTest, Decision) {
  struct Case {
    const char* name;
    const char* endpoint;
    // Brace values are in the order http proxy, https proxy, no_proxy, so {"hp:80", "sp:81", ""}
    // sets both proxies and no exceptions.
    ProxyEnv env;
    std::string want;  // scheme://host:port of the proxy, "" for a direct connection,
                       // "refused: " and the reason when nothing may be connected
  };
  const ProxyEnv https{"", "proxy.corp:3128", ""};
  const Case cases[] = {
      {"wss uses the https proxy", "wss://rt.example.com/c", https, "http://proxy.corp:3128"},
      {"ws uses the http proxy", "ws://rt.example.com/c", {"hp:80", "sp:81", ""}, "http://hp:80"},
      {"wss ignores the http proxy", "wss://rt.example.com/c", {"hp:80", "", ""}, ""},
      {"no proxy set", "wss://rt.example.com/c", {}, ""},
      {"no scheme means http", "wss://rt.example.com/c", {"", "10.0.0.1", ""}, "http://10.0.0.1:80"},
      {"scheme in capitals", "wss://rt.example.com/c", {"", "HTTP://sp.corp:8080", ""},
       "http://sp.corp:8080"},
      // A proxy that would see the CONNECT and its credentials in clear, or one
      // that would be bypassed, is refused rather than used or ignored.
      {"https proxy", "wss://rt.example.com/c", {"", "https://u:pw@sp.corp:8443", ""},
       "refused: proxy https://sp.corp:8443: https:// proxies are not supported (the CONNECT "
       "would go out in clear); give the proxy's http:// address"},
      {"socks proxy", "wss://rt.example.com/c", {"", "socks5://u:pw@sp.corp:1080", ""},
       "refused: proxy socks5://...: SOCKS proxies are not supported; give an http:// proxy"},
      {"malformed proxy", "wss://rt.example.com/c", {"", "http://u:pw@", ""},
       "refused: proxy http://...: not an http:// proxy address"},
      {"a refused proxy is not in the way of no_proxy hosts", "wss://rt.example.com/c",
       {"", "socks5://sp.corp:1080", "example.com"}, ""},
      {"localhost", "wss://localhost:8443/c", https, ""},
      {"localhost in capitals", "wss://LocalHost:8443/c", https, ""},
      {"loopback v4", "wss://127.0.0.1:8443/c", https, ""},
      {"anywhere in 127/8", "wss://127.31.2.9/c", https, ""},
      {"loopback v6", "wss://[::1]:8443/c", https, ""},
      {"mapped loopback", "wss://[::ffff:127.0.0.1]/c", https, ""},
      {"other address", "wss://192.0.2.7/c", https, "http://proxy.corp:3128"},
      {"no_proxy domain and subdomains", "wss://rt.example.com/c", {"", "p:1", "example.com"}, ""},
      {"no_proxy domain itself", "wss://example.com/c", {"", "p:1", "example.com"}, ""},
      {"no_proxy dot: subdomains only", "wss://example.com/c", {"", "p:1", ".example.com"},
       "http://p:1"},
      {"no_proxy not a suffix match", "wss://badexample.com/c", {"", "p:1", "example.com"},
       "http://p:1"},
      {"no_proxy list with spaces and case", "wss://rt.example.com/c",
       {"", "p:1", "other.org, EXAMPLE.com "}, ""},
      {"no_proxy star", "wss://rt.example.com/c", {"", "p:1", "*"}, ""},
      {"no_proxy cidr", "wss://10.1.2.3/c", {"", "p:1", "10.0.0.0/8"}, ""},
      {"no_proxy cidr miss", "wss://11.1.2.3/c", {"", "p:1", "10.0.0.0/8"}, "http://p:1"},
      {"no_proxy with the port", "wss://rt.example.com/c", {"", "p:1", "rt.example.com:443"}, ""},
      {"no_proxy with another port", "wss://rt.example.com/c", {"", "p:1", "rt.example.com:8443"},
       "http://p:1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto endpoint = parseUrl(c.endpoint);
    ASSERT_TRUE(endpoint);
    auto choice = proxyFor(*endpoint, c.env);
    const auto& proxy = choice.proxy;
    // Folds the three outcomes into one string. The refusal is looked at first, so a refused
    // setting can never pass for a direct connection, which is the empty string.
    EXPECT_EQ(!choice.refusal.empty()
                  ? "refused: " + choice.refusal
                  : proxy ? proxy->scheme + "://" + proxy->host + ":" + proxy->port : "",
              c.want);
    // "pw" is the password in the rows with credentials; a refusal is text for people to read and
    // must not repeat it.
    EXPECT_EQ(choice.refusal.find("pw"), std::string::npos);
  }
  // Credentials are taken from a proxy setting even when it has no scheme.
  auto withAuth =
      proxyFor(*parseUrl("wss://rt.example.com/c"), {"", "agent:secret@p:1", ""}).proxy;
  ASSERT_TRUE(withAuth);
  EXPECT_EQ(withAuth->user, "agent");
  EXPECT_EQ(withAuth->password, "secret");
}

// The probe's failed stage comes from the opening, whatever its text says: a
// refused proxy setting is its own stage, never a passed one.
TEST(ProxyTest, LinkProbeNamesTheFailedStage) {
  // A port where nothing listens: bound, never listened on.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The bind asked for port 0, so the port the kernel chose is read back. The socket stays bound
  // until all rows are done, which keeps another process from listening there meanwhile.
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string closed = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  struct Row {
    std::string proxy;  // https_proxy, "" for none
    LinkProbe::Stage stage;
  };
  const Row rows[] = {
      {"", LinkProbe::Stage::kTcp},
      {"https://proxy.example:3128", LinkProbe::Stage::kProxyRefused},
      {"socks5://proxy.example:1080", LinkProbe::Stage::kProxyRefused},
      {"socks5h://proxy.example:1080", LinkProbe::Stage::kProxyRefused},
      {"ftp://proxy.example:21", LinkProbe::Stage::kProxyRefused},
      // An http:// proxy that does not answer: the TCP stage, not the token's.
      {"http://" + closed, LinkProbe::Stage::kTcp},
      {"http://user:secret@" + closed, LinkProbe::Stage::kTcp},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.proxy);
    // A row with a proxy needs an endpoint that is not loopback, or the setting would be passed
    // over. A row without one aims straight at the closed port, so the refused connection is the
    // endpoint's own.
    const bool proxied = !row.proxy.empty();
    LinkOptions options;
    // Loopback never goes through a proxy.
    options.endpoint = std::string("wss://") + (proxied ? "realtime.example" : closed.c_str()) +
                       "/centrifugo/connection/websocket";
    options.signingKey = "0f8c2d4e-1a2b-4c3d-8e9f-0123456789ab";
    std::map<std::string, std::string> vars;
    // The probe sees only this map, so proxy variables set on the machine running the test do not
    // change the result.
    if (proxied) vars["https_proxy"] = row.proxy;
    options.env = envOf(vars);
    LinkProbe probe = probeLink(options, "w");
    EXPECT_EQ(probe.failed, row.stage) << probe.error;
    EXPECT_FALSE(probe.error.empty());
  }
  ::close(fd);
}

}  // namespace
}  // namespace messaging
