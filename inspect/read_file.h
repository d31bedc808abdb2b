// Reads a whole file, with error texts in the agent's usual form.
#pragma once

#include <string>

namespace inspect {

// On failure returns false and sets `error` to the failed operation, the path
// and the system's text: "open /etc/os-release: no such file or directory",
// "read /etc/os-release: is a directory".
bool readWholeFile(const std::string& path, std::string& content, std::string& error);

}  // namespace inspect
