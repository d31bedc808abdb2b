/*
 * Cuts URL text into a Url from the outside in and judges endpoint settings with that same parser.
 * parseUrl is lenient: it takes a user part and an empty port. isWebSocketUrl puts stricter rules
 * around it, some on the raw text because parseUrl drops what they look at. Nothing here keeps
 * state, and malformed input gives nullopt or false.
 */
#include "messaging/url.h"

#include "common/ip.h"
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
    // The second digit sits at i + 2, which must lie inside the text. A broken escape stays as
    // written, so "%41%4" gives "A%4".
    if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

bool isIpAddress(std::string_view host) { return common::parseIp(host).has_value(); }

bool isLoopbackHost(std::string_view host) {
  if (common::lowerAscii(host) == "localhost") return true;
  auto ip = common::parseIp(host);
  return ip && ip->isLoopback();
}

std::string hostPort(const Url& u) {
  std::string host = u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host;
  return host + ":" + u.port;
}

bool isWebSocketUrl(std::string_view url) {
  std::string rest;
  if (url.rfind("wss://", 0) == 0)
    rest = std::string(url.substr(6));
  else if (url.rfind("ws://", 0) == 0)
    rest = std::string(url.substr(5));
  else
    return false;
  size_t end = rest.find_first_of("/?#");
  std::string authority = rest.substr(0, end);
  if (authority.empty() || authority.find('@') != std::string::npos) return false;
  for (char c : url)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
  // parseUrl reads "host:" as having no port and fills in the default, so the dangling colon has
  // to be caught here.
  if (authority.back() == ':') return false;  // a port would follow
  // What the link itself will connect to, read by the link's own parser.
  auto u = parseUrl(url);
  if (!u) return false;
  if (authority.front() == '[' && !isIpAddress(u->host)) return false;
  // Without brackets parseUrl splits at the last colon: "::1" becomes host ":" and port "1", and
  // the colon left in the host gives it away.
  if (authority.front() != '[' && u->host.find(':') != std::string::npos) return false;
  // parseUrl lets only digits through, and at most five of them keep std::stoi from overflowing;
  // 99999 still fails the range test.
  if (u->port.size() > 5) return false;
  int port = std::stoi(u->port);
  return port >= 1 && port <= 65535;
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

  // The last '@' ends the user part and the first colon inside it splits it, so "u:a:b@c@h" gives
  // user "u", password "a:b@c" and host "h".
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
  // Taken once the user part is cut off, so no credentials end up in it.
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

}  // namespace messaging
