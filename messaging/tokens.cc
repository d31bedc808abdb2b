#include "messaging/tokens.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "common/text.h"

namespace messaging {
namespace {

constexpr std::string_view kHeader = R"({"alg":"HS256","typ":"JWT"})";

std::string sign(std::string_view key, const std::string& claims) {
  std::string input = common::base64url(kHeader) + "." + common::base64url(claims);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macLen = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
            reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &macLen)) {
    // Only when memory runs out. Never hand out an unsigned token: an empty
    // one is refused by the server, and the run ends on the link's failure.
    return "";
  }
  return input + "." + common::base64url(std::string_view(reinterpret_cast<const char*>(mac), macLen));
}

}  // namespace

// The claims' strings are escaped as a JSON encoder for HTML-safe output would
// (<, > and & too), so the bytes match other signers.
std::string connToken(std::string_view key, std::string_view user, int64_t exp) {
  std::string claims = "{";
  if (exp > 0) claims += "\"exp\":" + std::to_string(exp) + ",";
  claims += "\"sub\":" + common::jsonString(user, /*htmlSafe=*/true) + "}";
  return sign(key, claims);
}

std::string subscriptionToken(std::string_view key, std::string_view channel, std::string_view user,
                              int64_t exp) {
  std::string claims = "{\"channel\":" + common::jsonString(channel, /*htmlSafe=*/true) + ",";
  if (exp > 0) claims += "\"exp\":" + std::to_string(exp) + ",";
  claims += "\"sub\":" + common::jsonString(user, /*htmlSafe=*/true) + "}";
  return sign(key, claims);
}

}  // namespace messaging
