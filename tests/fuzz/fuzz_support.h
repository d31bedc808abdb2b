// Shared by the fuzz targets: a failed property aborts with the input's
// evidence, so the fuzzer keeps the input as a crash artifact.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <boost/json.hpp>

namespace fuzz {

[[noreturn]] inline void fail(const char* property, std::string_view detail) {
  std::fprintf(stderr, "property failed: %s\n  %.*s\n", property,
               static_cast<int>(detail.size() > 2000 ? 2000 : detail.size()), detail.data());
  std::abort();
}

inline void require(bool ok, const char* property, std::string_view detail = {}) {
  if (!ok) fail(property, detail);
}

// True when `text` is exactly one JSON value (no trailing bytes), as a
// strict reader such as the realtime server takes it.
inline bool isJson(std::string_view text) {
  boost::json::error_code ec;
  boost::json::parse(text, ec);
  return !ec;
}

// Splits the input at the first `sep` into the part before and after it.
inline std::string_view takeUntil(std::string_view& rest, std::string_view sep) {
  size_t at = rest.find(sep);
  std::string_view head = rest.substr(0, at);
  rest = at == std::string_view::npos ? std::string_view() : rest.substr(at + sep.size());
  return head;
}

}  // namespace fuzz
