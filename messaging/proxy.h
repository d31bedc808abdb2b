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

// "host:port", with an IPv6 host in brackets.
std::string hostPort(const Url& u);

struct ProxyEnv {
  std::string httpProxy;   // http_proxy, else HTTP_PROXY
  std::string httpsProxy;  // https_proxy, else HTTPS_PROXY
  std::string noProxy;     // no_proxy, else NO_PROXY
};

using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;
// Lower-case names first; an empty value counts as unset.
ProxyEnv proxyEnvFrom(const EnvLookup& lookup);
ProxyEnv proxyEnvFromProcess();

struct ProxyChoice {
  std::optional<Url> proxy;  // nullopt: a direct connection
  // Set when the proxy named for the endpoint cannot be used as it is given:
  // nothing is connected, neither through it nor around it.
  std::string refusal;
};

// How `endpoint` is reached: wss uses the HTTPS proxy, ws the HTTP one;
// localhost, loopback addresses and hosts matched by the no-proxy list go
// direct. A proxy value without a scheme means http://. Only http:// proxies
// are spoken to: an https:// proxy would get the CONNECT and its credentials
// in clear, and a SOCKS proxy would be bypassed, so both are refused.
ProxyChoice proxyFor(const Url& endpoint, const ProxyEnv& env);

// True for a literal IPv4 or IPv6 address (no brackets).
bool isIpAddress(std::string_view host);

// True for "localhost" (any case) and loopback addresses.
bool isLoopbackHost(std::string_view host);

}  // namespace messaging
