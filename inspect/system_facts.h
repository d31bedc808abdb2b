// The host facts of the server report: host name, operating system, CPU model,
// memory, and the size and type of the filesystem of the working directory.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace inspect {

struct SystemFacts {
  std::string name;      // host name; "" when unavailable
  std::string cpu;       // model name of the first CPU record; may be ""
  uint64_t ram = 0;      // bytes; 0 when the memory counters cannot be read
  uint64_t storage = 0;  // bytes; 0 when statfs fails
  std::string diskType;  // filesystem type name; "" when unknown or statfs fails
  std::string os;        // fourth word of `uname -srio`; "" when there is none
};

// Pure parsers. Only lines ending in "\n" are read; a last line without one is not.

// The model name of the first CPU record, or nullopt when the text has no
// complete record. Reading stops at a number field that is not a decimal
// integer; records closed before it still count.
std::optional<std::string> cpuModelFromCpuinfo(std::string_view cpuinfo);
// MemTotal in bytes, or nullopt when it is missing or any memory counter is
// not a decimal number.
std::optional<uint64_t> memTotalFromMeminfo(std::string_view meminfo);
// The fourth space-separated word (consecutive spaces give empty words), or ""
// when there are fewer than four.
std::string osWordFromUname(std::string_view unameOutput);
// The proc root: `hostProc` when set and not empty, else "/proc".
std::string procRootFrom(const char* hostProc);

struct FsUsage {
  int64_t type = 0;       // f_type
  uint64_t blocks = 0;    // f_blocks
  int64_t blockSize = 0;  // f_bsize (f_frsize is not used)
};

// Where collectSystemFacts gets its raw facts; tests replace any of them.
struct FactSources {
  std::function<std::string()> workingDirectory;                          // "" when unavailable
  std::function<std::optional<FsUsage>(const std::string& path)> statFs;  // nullopt on failure
  std::function<std::string()> hostName;                                  // "" when unavailable
  std::function<std::string()> unameOutput;  // standard output of `uname -srio`
  std::string procRoot;                      // cpuinfo and meminfo are read below it

  // The running machine, with the proc root from HOST_PROC.
  static FactSources system();
};

// How many times `uname -srio` is run again while its output mentions a
// broken pipe, with a 500 ms pause after each run.
inline constexpr int kUnameRetries = 3;

// Runs `uname -srio` (found on PATH) through the process runner. Its standard
// error and exit status are ignored. Returns "" when every run mentioned a
// broken pipe. `sleep` is the pause between runs.
std::string readUnameOutput(const std::function<void(std::chrono::milliseconds)>& sleep = nullptr);

// Collects the facts; never fails: each missing source gives its fallback.
SystemFacts collectSystemFacts();
SystemFacts collectSystemFacts(const FactSources& sources);

}  // namespace inspect
