// Which operating-system family the node runs, from /etc/os-release.
#pragma once

#include <string>
#include <string_view>

#include "common/outcome.h"

namespace inspect {

struct OsDetection {
  // "ubuntu", "debian", "centos" or "fedora"; "unsupported" when no family word
  // was found; empty when the file could not be read.
  std::string family;
  // "open /etc/os-release: no such file or directory" and the like; empty when read.
  std::string error;

  // kGoOn for a family, else kOrderlyEnd.
  common::Outcome outcome() const;
  // The one line the driver prints on standard output before it ends the run:
  // the read error's text or "Unsupported OS". Empty when the run goes on.
  std::string stopLine() const;
};

// Pure: lower-cases the whole text (keys and values alike) and returns the
// family of the first word of the ordered table found anywhere in it, or
// "unsupported".
std::string osFamilyFromOsRelease(std::string_view osRelease);

// Reads /etc/os-release. On success with a family, writes the "osType: " info
// line on the leveled log; prints nothing otherwise.
OsDetection detectOsFamily();
// The same over another file (tests).
OsDetection detectOsFamilyFrom(const std::string& path);

}  // namespace inspect
