// The read-only preflight (--check): what a run would find on this host, one
// line per check. It changes nothing on the host, publishes nothing and
// subscribes to nothing; its only traffic is one connect to the realtime
// server, reads of the package repositories and the public-address service
// when a run would ask it.
#pragma once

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

}  // namespace agent
