// SHA-256 digests as lower-case hexadecimal, for what the agent reports about
// itself and the files it writes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace common {

std::string sha256Hex(std::string_view data);
// Reads the whole file; nullopt when it cannot be opened or read.
std::optional<std::string> sha256FileHex(const std::string& path);

}  // namespace common
