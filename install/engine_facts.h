// What the host's container engine is before a run touches it: whether it
// answers and what it holds, and which process listens on its API port. Read
// by the run (the warning before the installer empties the engine) and by the
// preflight; nothing here changes the host.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace install {

// The TCP port the installer makes the engine listen on, with client
// certificates; the run's port check asks it.
inline constexpr unsigned kEnginePort = 4243;

// What the engine's data directory holds when the engine does not answer (it
// is stopped, or this user may not reach it), on a node whose installer
// deletes /var/lib/docker all the same: the yum family's. The names under
// containers/ and image/*/imagedb/content/sha256/ of `dataDir`, read as root
// (through `sudo -n` when this process is not). nullopt on other nodes, or
// when the directory cannot be read.
struct EngineData {
  std::vector<std::string> containers;
  std::vector<std::string> images;
};
std::optional<EngineData> unansweredEngineData(const std::string& dataDir = "/var/lib/docker");

// What the engine holds, by its identifiers: when `docker info` answers (each
// command limited to 30 s), what `docker ps -qa` and `docker image ls -a -q`
// list; otherwise what unansweredEngineData finds, if anything.
struct EngineListing {
  bool answered = false;
  std::vector<std::string> containers;
  std::vector<std::string> images;
};
EngineListing listEngine();

// Its counts; nullopt when `docker info` does not answer, unless
// the installer deletes the data directory of such an engine too and it holds
// something (see unansweredEngineData): then `unanswered`. Each command is
// limited to 30 s.
struct EngineContents {
  size_t containers = 0;
  size_t images = 0;
  bool unanswered = false;
};
std::optional<EngineContents> engineContents();

// Which process listens on a TCP port, from /proc/net/tcp{,6} and the
// processes' descriptors: nullopt when none does; "" when one does but cannot
// be named (another user's process, without root).
struct PortHolder {
  std::string name;  // the process's command name
  long pid = 0;
  std::string exe;     // its executable's path; "" when it cannot be read
  long uid = -1;       // who runs it; -1 when unknown
  long exeOwner = -1;  // who owns its executable; -1 when unknown
};
std::optional<PortHolder> tcpPortHolder(unsigned port);

// The container engine, not merely a process that calls itself dockerd (any
// user can name a process so): root runs it from a root-owned executable named
// dockerd.
bool isEngineProcess(const PortHolder& holder);

}  // namespace install
