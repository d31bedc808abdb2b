// Literal IP addresses, as written in settings, URLs, no-proxy lists and the
// interfaces' dotted-decimal form.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace common {

// 16 bytes; an IPv4 address as IPv4-mapped IPv6, so both forms compare equal.
struct IpAddress {
  std::array<uint8_t, 16> bytes{};
  bool v4 = false;            // dotted decimal, or IPv4-mapped IPv6
  bool writtenAsV4 = false;   // dotted decimal as written
  bool isLoopback() const;    // 127/8 or ::1
  std::array<uint8_t, 4> v4Bytes() const { return {bytes[12], bytes[13], bytes[14], bytes[15]}; }
};

// A literal IPv4 (dotted decimal) or IPv6 address without brackets; nothing for
// anything else, host names included.
std::optional<IpAddress> parseIp(std::string_view text);

}  // namespace common
