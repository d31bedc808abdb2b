/*
 * Decides whether a connection to an endpoint goes through a proxy, from environment values read
 * by proxyEnvFrom(). proxyFor() picks the variable by the endpoint's security, lets loopback hosts
 * and no-proxy matches go direct, and then checks the proxy address. Its result holds a proxy, a
 * refusal text, or neither when no proxy applies. The no-proxy list may mix CIDR blocks, IP
 * addresses and host names, each with its own matching rule.
 */
#include "messaging/proxy.h"

#include <vector>

#include "common/ip.h"
#include "common/text.h"

namespace messaging {
namespace {

struct Cidr {
  common::IpAddress net;
  int bits = 0;  // over the 16-byte form
  bool contains(const common::IpAddress& ip) const {
    // The families must agree first, so an IPv4 block does not match an IPv6 address even with a
    // prefix of 0, which otherwise matches everything.
    if (net.v4 != ip.v4) return false;
    for (int i = 0; i < bits; ++i) {
      // Bits are counted from the most significant end: i = 0 is bit 7 of byte 0, and i = 9 is bit
      // 6 of byte 1.
      int byte = i / 8, bit = 7 - i % 8;
      if (((net.bytes[byte] >> bit) & 1) != ((ip.bytes[byte] >> bit) & 1)) return false;
    }
    return true;
  }
};

std::optional<Cidr> parseCidr(std::string_view s) {
  size_t slash = s.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto ip = common::parseIp(s.substr(0, slash));
  if (!ip) return std::nullopt;
  std::string_view n = s.substr(slash + 1);
  // Three digits are enough for 128, and the limit also keeps the sum below from overflowing.
  if (n.empty() || n.size() > 3) return std::nullopt;
  int bits = 0;
  for (char c : n) {
    if (c < '0' || c > '9') return std::nullopt;
    bits = bits * 10 + (c - '0');
  }
  if (bits > (ip->v4 ? 32 : 128)) return std::nullopt;
  return Cidr{*ip, ip->v4 ? bits + 96 : bits};
}

// Splits "host:port" or "[v6]:port"; false when there is no port part.
bool splitHostPort(std::string_view s, std::string& host, std::string& port) {
  if (!s.empty() && s[0] == '[') {
    size_t close = s.find(']');
    if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != ':')
      return false;
    host = std::string(s.substr(1, close - 1));
    port = std::string(s.substr(close + 2));
    return true;
  }
  size_t colon = s.rfind(':');
  // More than one colon without brackets means a bare IPv6 address such as ::1, which has no port
  // to split off.
  if (colon == std::string_view::npos || s.find(':') != colon) return false;
  host = std::string(s.substr(0, colon));
  port = std::string(s.substr(colon + 1));
  return true;
}

// Whether `host`:`port` (lower case) is excluded from proxying by the list.
bool noProxyMatches(std::string_view list, const std::string& host, const std::string& port) {
  // Empty when the host is a name. Names are not resolved here, so address and CIDR entries match
  // only hosts written as IP addresses.
  auto ip = common::parseIp(host);
  for (std::string_view raw : common::splitAll(list, ",")) {
    std::string p = common::lowerAscii(common::trimAsciiSpace(raw));
    if (p.empty()) continue;
    if (p == "*") return true;
    if (auto cidr = parseCidr(p)) {
      if (ip && cidr->contains(*ip)) return true;
      continue;
    }
    std::string phost, pport;
    if (splitHostPort(p, phost, pport)) {
      if (phost.empty()) continue;
    } else {
      phost = p;
      pport.clear();
      if (phost.size() > 2 && phost.front() == '[' && phost.back() == ']') {
        phost = phost.substr(1, phost.size() - 2);
      }
    }
    if (auto pip = common::parseIp(phost)) {
      // Compares parsed bytes, so different spellings of one IPv6 address match. An entry without
      // a port covers all ports.
      if (ip && pip->bytes == ip->bytes && (pport.empty() || pport == port)) return true;
      continue;
    }
    if (phost.empty()) continue;
    // "example.com" matches itself and its subdomains; ".example.com" and
    // "*.example.com" only the subdomains.
    if (phost.rfind("*.", 0) == 0) phost = phost.substr(1);
    bool matchHost = false;
    if (phost[0] != '.') {
      matchHost = true;
      phost = "." + phost;
    }
    // The leading dot keeps the match on a label boundary: "example.com" becomes ".example.com",
    // which matches "a.example.com" but not "badexample.com". The bare host is compared
    // separately, and only if the entry had no leading dot or "*.".
    bool suffix = host.size() >= phost.size() &&
                  host.compare(host.size() - phost.size(), phost.size(), phost) == 0;
    if (suffix || (matchHost && host == phost.substr(1))) {
      if (pport.empty() || pport == port) return true;
    }
  }
  return false;
}

}  // namespace

ProxyEnv proxyEnvFrom(const common::EnvLookup& lookup) {
  auto any = [&](const std::string& upper, const std::string& lower) -> std::string {
    for (const auto& name : {lower, upper}) {
      auto v = lookup(name);
      // An empty variable counts as unset, so an empty lower-case one does not hide the upper-case
      // one.
      if (v && !v->empty()) return *v;
    }
    return "";
  };
  ProxyEnv env;
  // Lower case wins when both are set, as with most tools on the node.
  env.httpProxy = any("HTTP_PROXY", "http_proxy");
  env.httpsProxy = any("HTTPS_PROXY", "https_proxy");
  env.noProxy = any("NO_PROXY", "no_proxy");
  return env;
}

ProxyEnv proxyEnvFromProcess() { return proxyEnvFrom(common::processEnv); }

ProxyChoice proxyFor(const Url& endpoint, const ProxyEnv& env) {
  ProxyChoice choice;
  const std::string& value = endpoint.secure() ? env.httpsProxy : env.httpProxy;
  if (value.empty()) return choice;
  if (isLoopbackHost(endpoint.host)) return choice;
  // List entries are lowered during matching, so the host has to be lowered here for the
  // comparison to ignore case.
  if (noProxyMatches(env.noProxy, common::lowerAscii(endpoint.host), endpoint.port)) return choice;
  const size_t sep = value.find("://");
  const std::string scheme =
      sep == std::string::npos ? "http" : common::lowerAscii(value.substr(0, sep));
  std::optional<Url> proxy = parseUrl(sep == std::string::npos ? "http://" + value : value);
  // Named without its credentials, which never reach a log line.
  const std::string named = proxy ? scheme + "://" + hostPort(*proxy) : scheme + "://...";
  // The scheme is tested before the parse result, so an https or SOCKS address gets its specific
  // refusal even if it did not parse. Only a parsed http address reaches the last branch.
  if (scheme == "https") {
    choice.refusal = "proxy " + named +
                     ": https:// proxies are not supported (the CONNECT would go out in clear); "
                     "give the proxy's http:// address";
  } else if (scheme.rfind("socks", 0) == 0) {
    choice.refusal = "proxy " + named + ": SOCKS proxies are not supported; give an http:// proxy";
  } else if (scheme != "http" || !proxy) {
    choice.refusal = "proxy " + named + ": not an http:// proxy address";
  } else {
    choice.proxy = std::move(proxy);
  }
  return choice;
}

}  // namespace messaging
