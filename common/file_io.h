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

// Whether the agent may put a file of its own in place of `path`: only when the
// name holds a regular file or nothing. A link (never followed), a directory, a
// device, a FIFO or a socket is left as it is: renaming over /dev/null would
// replace the host's null device. The failure reads "<path> is a character
// device, not a regular file: left as it is".
Status checkReplaceable(const std::string& path);

// Writes `text` to a file made afresh with `mode` under `path` + `tempSuffix`,
// then renames it over `path`. Only a regular file or nothing is replaced, at
// either name (see checkReplaceable); a link at the temporary name is removed,
// never followed. On failure nothing was replaced and the temporary file is gone.
Status replaceFile(const std::string& path, std::string_view text, mode_t mode,
                   std::string_view tempSuffix = ".tmp");

}  // namespace common
