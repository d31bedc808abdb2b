// URLs of the realtime endpoint and of an HTTP proxy, and what a host part is.
// Pure.
#pragma once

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

// What a realtime endpoint setting must be: ws://host[:port]/path or wss://...,
// with a host (in brackets only an IPv6 address), no user part, no white space
// or control characters, and a port from 1 to 65535 when one is given. The URL
// is read by parseUrl, as the link reads it, so what passes here connects.
bool isWebSocketUrl(std::string_view url);

// ws, wss, http and https URLs; nullopt for anything else.
std::optional<Url> parseUrl(std::string_view text);

// "host:port", with an IPv6 host in brackets.
std::string hostPort(const Url& u);

// True for a literal IPv4 or IPv6 address (no brackets).
bool isIpAddress(std::string_view host);

// True for "localhost" (any case) and loopback addresses.
bool isLoopbackHost(std::string_view host);

}  // namespace messaging
