// The read-only preflight (--check): what a run would find on this host, one
// line per check. It changes nothing on the host, publishes nothing and
// subscribes to nothing; its only traffic is one connect to the realtime
// server, reads of the package repositories and the public-address service
// when a run would ask it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "messaging/link.h"

namespace agent {

enum class CheckLevel { kOk, kWarn, kFail };

struct CheckLine {
  CheckLevel level;
  std::string check;   // what was checked: "root", "os-release", "realtime TLS", ...
  std::string detail;  // what was found
};

// Every check, in the order a run meets what it checks.
std::vector<CheckLine> runPreflight();

// "ok   root: uid 0" lines, the level padded to four characters.
std::string checkLinesText(const std::vector<CheckLine>& lines);
// {"checks":[{"level":"ok","check":"root","detail":"uid 0"},...],"failed":0}
std::string checkLinesJson(const std::vector<CheckLine>& lines);
// 1 when a check failed, else 0.
int checkExitStatus(const std::vector<CheckLine>& lines);

// The realtime lines of the check, from the probe's result alone: each stage
// before the failed one ok, the failed one FAIL with the probe's error, none
// after it. `host` and `where` (host:port) name the endpoint.
std::vector<CheckLine> realtimeCheckLines(const messaging::LinkProbe& probe, const std::string& host,
                                          const std::string& where);

// What the engine holds; nullopt when `docker info` does not answer.
struct EngineContents {
  size_t containers = 0;
  size_t images = 0;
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

}  // namespace agent
