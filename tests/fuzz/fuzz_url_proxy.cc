// URLs of the endpoint and of proxies, and the proxy decision. The input is
// up to four lines: endpoint, HTTP proxy, HTTPS proxy, no-proxy list.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "messaging/proxy.h"

namespace {

// Holds for the endpoint and for a chosen proxy alike; `text` is only the evidence printed when a
// property fails.
void checkUrl(std::string_view text, const messaging::Url& u) {
  fuzz::require(u.scheme == "ws" || u.scheme == "wss" || u.scheme == "http" || u.scheme == "https",
                "one of four schemes", text);
  fuzz::require(!u.host.empty(), "a host", text);
  // An empty port needs its own test, since find_first_not_of gives npos for it too.
  fuzz::require(!u.port.empty() && u.port.find_first_not_of("0123456789") == std::string::npos,
                "a port of digits", text);
  fuzz::require(!u.target.empty() && u.target[0] == '/', "a target from /", text);
  fuzz::require(u.target.find('#') == std::string::npos, "no fragment in the target", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  std::string_view endpointText = fuzz::takeUntil(rest, "\n");
  // Each takeUntil consumes its line, so the order here fixes the input's layout. Absent lines
  // become empty strings, and the last field keeps any further line feeds.
  messaging::ProxyEnv env;
  env.httpProxy = std::string(fuzz::takeUntil(rest, "\n"));
  env.httpsProxy = std::string(fuzz::takeUntil(rest, "\n"));
  env.noProxy = std::string(rest);

  // The result is dropped: the call only has to return on arbitrary text.
  messaging::isIpAddress(endpointText);
  auto endpoint = messaging::parseUrl(endpointText);
  if (messaging::isWebSocketUrl(endpointText)) {
    // The settings check and the link read an endpoint the same way.
    fuzz::require(endpoint.has_value(), "an endpoint the settings take parses", endpointText);
    fuzz::require(endpoint->scheme == "ws" || endpoint->scheme == "wss", "a WebSocket scheme", endpointText);
    // The length test runs first and keeps stoi within int: 65536 passes it and fails the range,
    // 100000 never reaches stoi.
    fuzz::require(endpoint->port.size() <= 5 && std::stoi(endpoint->port) >= 1 && std::stoi(endpoint->port) <= 65535,
                  "a port the link can connect to", endpointText);
    fuzz::require(endpoint->user.empty() && !endpoint->hasPassword, "no user part", endpointText);
  }
  if (!endpoint) return 0;
  checkUrl(endpointText, *endpoint);
  messaging::ProxyChoice route = messaging::proxyFor(*endpoint, env);
  // Neither one is allowed too.
  fuzz::require(!(route.proxy && !route.refusal.empty()), "a proxy or a refusal, not both");
  if (auto proxy = route.proxy) {
    // The evidence is the setting matching the endpoint's security, HTTPS proxy for a secure one.
    checkUrl(endpoint->secure() ? env.httpsProxy : env.httpProxy, *proxy);
    fuzz::require(proxy->scheme == "http", "only http proxies are spoken to", proxy->scheme);
    fuzz::require(endpoint->host != "localhost", "localhost goes direct");
  }
  return 0;
}
