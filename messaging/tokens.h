// HS256 access tokens for the realtime server, signed with the shared key.
// The same inputs always give the same token: no issue time, no identifier.
// A token is empty only when signing failed (out of memory); the server refuses
// it. Safe to call from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace messaging {

// Claims {"sub":user} plus "exp" when exp > 0.
std::string connToken(std::string_view key, std::string_view user, int64_t exp);
// Claims {"channel":channel,"sub":user} plus "exp" when exp > 0, sorted by name.
std::string subscriptionToken(std::string_view key, std::string_view channel, std::string_view user,
                              int64_t exp);

}  // namespace messaging
