// The decision whether a connection goes through the HTTP proxy named by the
// usual environment variables. Pure: the environment is passed in.
#pragma once

#include <optional>
#include <string>

#include "common/env.h"
#include "messaging/url.h"

namespace messaging {

struct ProxyEnv {
  std::string httpProxy;   // http_proxy, else HTTP_PROXY
  std::string httpsProxy;  // https_proxy, else HTTPS_PROXY
  std::string noProxy;     // no_proxy, else NO_PROXY
};

// Lower-case names first; an empty value counts as unset.
ProxyEnv proxyEnvFrom(const common::EnvLookup& lookup);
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

}  // namespace messaging
