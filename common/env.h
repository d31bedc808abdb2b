// Environment lookups: the process's own, or one a test passes in.
#pragma once

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

namespace common {

// The value of the variable named, or nothing when it is unset.
using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;

inline std::optional<std::string> processEnv(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (!value) return std::nullopt;
  return std::string(value);
}

}  // namespace common
