#include "messaging/tokens.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <unistd.h>

#include <cstdio>

#include "common/text.h"

namespace messaging {
namespace {

constexpr std::string_view kHeader = R"({"alg":"HS256","typ":"JWT"})";

std::string jsonString(std::string_view s) {
  // The server decodes these as JSON; <, > and & are escaped as a JSON
  // encoder for HTML-safe output would, so the bytes match other signers.
  return "\"" + common::jsonStringBody(s, /*htmlSafe=*/true) + "\"";
}

std::string sign(std::string_view key, const std::string& claims) {
  std::string input = base64url(kHeader) + "." + base64url(claims);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macLen = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
            reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &macLen)) {
    // Cannot happen with a byte key; never hand out an unsigned token.
    static const char kMsg[] = "token signing failed\n";
    (void)!::write(STDERR_FILENO, kMsg, sizeof kMsg - 1);
    ::_exit(1);
  }
  return input + "." + base64url(std::string_view(reinterpret_cast<const char*>(mac), macLen));
}

}  // namespace

std::string base64url(std::string_view bytes) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  size_t i = 0;
  auto byte = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest == 1) {
    uint32_t v = byte(i) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (rest == 2) {
    uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

std::string connToken(std::string_view key, std::string_view user, int64_t exp) {
  std::string claims = "{";
  if (exp > 0) claims += "\"exp\":" + std::to_string(exp) + ",";
  claims += "\"sub\":" + jsonString(user) + "}";
  return sign(key, claims);
}

std::string subscriptionToken(std::string_view key, std::string_view channel, std::string_view user,
                              int64_t exp) {
  std::string claims = "{\"channel\":" + jsonString(channel) + ",";
  if (exp > 0) claims += "\"exp\":" + std::to_string(exp) + ",";
  claims += "\"sub\":" + jsonString(user) + "}";
  return sign(key, claims);
}

}  // namespace messaging
