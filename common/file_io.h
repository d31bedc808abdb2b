// Files and descriptors with error texts in the agent's usual form: the failed
// operation, the path and the system's text ("open /etc/os-release: no such
// file or directory").
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "common/status.h"

namespace common {

// The system's text for an errno value with its first letter lower-cased, as
// every error text of the agent reads: "no such file or directory".
std::string errnoText(int err);

// Writes all of `bytes`, going on after interruptions. Returns 0, or the errno
// value of the write that failed (ENOSPC for one that wrote nothing).
int writeAll(int fd, std::string_view bytes);

// The whole file. On failure nothing, and `error` (when given) is set to the
// failed step: "open <path>: ...", "read <path>: ...".
std::optional<std::string> readFile(const std::string& path, std::string* error = nullptr);

// Writes `text` to a file made afresh with `mode` under `path` + `tempSuffix`
// (whatever held that name is removed, never followed), then renames it over
// `path`: a link at the name is replaced, never followed. On failure the
// temporary file is gone again.
Status replaceFile(const std::string& path, std::string_view text, mode_t mode,
                   std::string_view tempSuffix = ".tmp");

}  // namespace common
