#include "messaging/proxy.h"

#include <arpa/inet.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/text.h"

namespace messaging {
namespace {

std::string defaultPort(std::string_view scheme) {
  if (scheme == "wss" || scheme == "https") return "443";
  return "80";
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// 16 bytes; IPv4 as an IPv4-mapped IPv6 address, so both forms compare equal.
struct Ip {
  std::array<unsigned char, 16> b{};
  bool v4 = false;
};

std::optional<Ip> parseIp(std::string_view text) {
  std::string s(text);
  Ip ip;
  unsigned char v4[4];
  if (inet_pton(AF_INET, s.c_str(), v4) == 1) {
    ip.b[10] = ip.b[11] = 0xff;
    std::memcpy(&ip.b[12], v4, 4);
    ip.v4 = true;
    return ip;
  }
  if (inet_pton(AF_INET6, s.c_str(), ip.b.data()) == 1) {
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    ip.v4 = std::memcmp(ip.b.data(), kMapped, 12) == 0;
    return ip;
  }
  return std::nullopt;
}

bool isLoopback(const Ip& ip) {
  if (ip.v4) return ip.b[12] == 127;
  static const std::array<unsigned char, 16> kLoop = {0, 0, 0, 0, 0, 0, 0, 0,
                                                      0, 0, 0, 0, 0, 0, 0, 1};
  return ip.b == kLoop;
}

struct Cidr {
  Ip net;
  int bits = 0;  // over the 16-byte form
  bool contains(const Ip& ip) const {
    if (net.v4 != ip.v4) return false;
    for (int i = 0; i < bits; ++i) {
      int byte = i / 8, bit = 7 - i % 8;
      if (((net.b[byte] >> bit) & 1) != ((ip.b[byte] >> bit) & 1)) return false;
    }
    return true;
  }
};

std::optional<Cidr> parseCidr(std::string_view s) {
  size_t slash = s.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto ip = parseIp(s.substr(0, slash));
  if (!ip) return std::nullopt;
  std::string_view n = s.substr(slash + 1);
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
  if (colon == std::string_view::npos || s.find(':') != colon) return false;
  host = std::string(s.substr(0, colon));
  port = std::string(s.substr(colon + 1));
  return true;
}

// Whether `host`:`port` (lower case) is excluded from proxying by the list.
bool noProxyMatches(std::string_view list, const std::string& host, const std::string& port) {
  auto ip = parseIp(host);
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
    if (auto pip = parseIp(phost)) {
      if (ip && pip->b == ip->b && (pport.empty() || pport == port)) return true;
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
    bool suffix = host.size() >= phost.size() &&
                  host.compare(host.size() - phost.size(), phost.size(), phost) == 0;
    if (suffix || (matchHost && host == phost.substr(1))) {
      if (pport.empty() || pport == port) return true;
    }
  }
  return false;
}

std::optional<std::string> processEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

}  // namespace

bool isIpAddress(std::string_view host) { return parseIp(host).has_value(); }

bool isLoopbackHost(std::string_view host) {
  if (common::lowerAscii(host) == "localhost") return true;
  auto ip = parseIp(host);
  return ip && isLoopback(*ip);
}

std::string hostPort(const Url& u) {
  std::string host = u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host;
  return host + ":" + u.port;
}

std::optional<Url> parseUrl(std::string_view text) {
  size_t sep = text.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  Url u;
  u.scheme = common::lowerAscii(text.substr(0, sep));
  if (u.scheme != "ws" && u.scheme != "wss" && u.scheme != "http" && u.scheme != "https") {
    return std::nullopt;
  }
  std::string_view rest = text.substr(sep + 3);
  size_t slash = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, slash);
  std::string_view tail = slash == std::string_view::npos ? "" : rest.substr(slash);
  size_t hash = tail.find('#');
  if (hash != std::string_view::npos) tail = tail.substr(0, hash);
  u.target = tail.empty() || tail[0] != '/' ? "/" + std::string(tail) : std::string(tail);

  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view info = authority.substr(0, at);
    authority = authority.substr(at + 1);
    size_t colon = info.find(':');
    u.user = percentDecode(info.substr(0, colon));
    if (colon != std::string_view::npos) {
      u.password = percentDecode(info.substr(colon + 1));
      u.hasPassword = true;
    }
  }
  if (authority.empty()) return std::nullopt;
  u.hostHeader = std::string(authority);
  std::string host, port;
  if (authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::nullopt;
      port = std::string(after.substr(1));
    }
  } else {
    size_t colon = authority.rfind(':');
    if (colon != std::string_view::npos) {
      host = std::string(authority.substr(0, colon));
      port = std::string(authority.substr(colon + 1));
    } else {
      host = std::string(authority);
    }
  }
  if (host.empty()) return std::nullopt;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  u.host = host;
  u.port = port.empty() ? defaultPort(u.scheme) : port;
  return u;
}

ProxyEnv proxyEnvFrom(const EnvLookup& lookup) {
  auto any = [&](const std::string& upper, const std::string& lower) -> std::string {
    for (const auto& name : {lower, upper}) {
      auto v = lookup(name);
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

ProxyEnv proxyEnvFromProcess() { return proxyEnvFrom(processEnv); }

ProxyChoice proxyFor(const Url& endpoint, const ProxyEnv& env) {
  ProxyChoice choice;
  const std::string& value = endpoint.secure() ? env.httpsProxy : env.httpProxy;
  if (value.empty()) return choice;
  if (isLoopbackHost(endpoint.host)) return choice;
  if (noProxyMatches(env.noProxy, common::lowerAscii(endpoint.host), endpoint.port)) return choice;
  const size_t sep = value.find("://");
  const std::string scheme =
      sep == std::string::npos ? "http" : common::lowerAscii(value.substr(0, sep));
  std::optional<Url> proxy = parseUrl(sep == std::string::npos ? "http://" + value : value);
  // Named without its credentials, which never reach a log line.
  const std::string named = proxy ? scheme + "://" + hostPort(*proxy) : scheme + "://...";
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
