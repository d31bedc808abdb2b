// URLs of the realtime endpoint and of an HTTP proxy, and the decision whether
// a connection goes through the proxy named by the usual environment variables.
// Pure: the environment is passed in.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace messaging {

struct Url {
  std::string scheme;  // lower case
  std::string user;
  std::string password;
  bool hasPassword = false;
  std::string host;        // without brackets
  std::string port;        // explicit or the scheme's default
  std::string target;      // path and query, "/" at least
  std::string hostHeader;  // host[:port] as written in the URL
  bool secure() const { return scheme == "wss" || scheme == "https"; }
};

// ws, wss, http and https URLs; nullopt for anything else.
std::optional<Url> parseUrl(std::string_view text);

struct ProxyEnv {
  std::string httpProxy;   // http_proxy, else HTTP_PROXY
  std::string httpsProxy;  // https_proxy, else HTTPS_PROXY
  std::string noProxy;     // no_proxy, else NO_PROXY
};

using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;
// Lower-case names first; an empty value counts as unset.
ProxyEnv proxyEnvFrom(const EnvLookup& lookup);
ProxyEnv proxyEnvFromProcess();

// The proxy for `endpoint`, or nullopt for a direct connection: wss uses the
// HTTPS proxy, ws the HTTP one; localhost, loopback addresses and hosts matched
// by the no-proxy list go direct. A proxy value without a scheme means http://.
std::optional<Url> proxyFor(const Url& endpoint, const ProxyEnv& env);

// True for a literal IPv4 or IPv6 address (no brackets).
bool isIpAddress(std::string_view host);

}  // namespace messaging
