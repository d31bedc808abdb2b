#include "agent/result.h"

#include <cstdio>

#include "common/log.h"
#include "common/text.h"

namespace agent {
namespace {

std::string quotedOrNull(const std::string& s) { return s.empty() ? "null" : common::jsonString(s); }

std::string stringList(const std::vector<std::string>& items) {
  std::string j = "[";
  for (size_t i = 0; i < items.size(); ++i) j += (i ? ", " : "") + common::jsonString(items[i]);
  return j + "]";
}

}  // namespace

std::string resultJson(const RunRecord& r) {
  std::string j = "{\n";
  j += "  \"outcome\": " + common::jsonString(jsonName(r.outcome)) + ",\n";
  j += "  \"exit_status\": " + (r.outcome == RunEnd::kRunning ? "null" : std::to_string(r.exitStatus)) + ",\n";
  j += "  \"message\": " + quotedOrNull(r.message) + ",\n";
  j += "  \"token_worker\": " + quotedOrNull(r.tokenWorker) + ",\n";
  j += "  \"ip_address\": " + quotedOrNull(r.ipAddress) + ",\n";
  j += "  \"os_family\": " + quotedOrNull(r.osFamily) + ",\n";
  j += "  \"verify_type\": " + std::to_string(r.verifyType) + ",\n";
  j += "  \"compute_type\": " + (r.computeType ? std::to_string(r.computeType) : "null") + ",\n";
  j += "  \"acknowledged\": " + stringList(r.acknowledged) + ",\n";
  j += "  \"log_file\": " + quotedOrNull(r.logFile) + ",\n";
  j += "  \"deleted_containers\": " + stringList(r.deletedContainers) + ",\n";
  j += "  \"deleted_images\": " + stringList(r.deletedImages) + ",\n";
  j += "  \"daemon_json_replaced\": " + std::string(r.daemonJsonReplaced ? "true" : "false") + ",\n";
  j += "  \"daemon_json_lost_keys\": " + stringList(r.daemonJsonLostKeys) + ",\n";
  j += "  \"cuda_probe\": " + quotedOrNull(r.cudaProbe) + ",\n";
  j += "  \"host_state_errors\": " + stringList(r.hostStateErrors) + ",\n";
  j += "  \"installer_failures\": [";
  for (size_t i = 0; i < r.installerFailures.size(); ++i) {
    const auto& f = r.installerFailures[i];
    j += std::string(i ? ", " : "") + "{\"command\": " + common::jsonString(f.command) +
         ", \"status\": " + std::to_string(f.status) + ", \"line\": " + std::to_string(f.line) + "}";
  }
  j += "],\n";
  j += "  \"port_check_error\": " + quotedOrNull(r.portCheckError) + ",\n";
  j += "  \"interrupted_phase\": " + quotedOrNull(r.interruptedPhase) + ",\n";
  j += "  \"signal\": " + quotedOrNull(r.signal) + ",\n";
  j += "  \"terminal_lost\": " + std::string(r.terminalLost ? "true" : "false") + ",\n";
  j += "  \"started_at\": " + common::jsonString(common::utcTimestamp(r.startedAt)) + ",\n";
  j += "  \"ended_at\": " + common::jsonString(common::utcTimestamp(r.endedAt)) + ",\n";
  j += "  \"phase_seconds\": {";
  for (size_t i = 0; i < r.phaseSeconds.size(); ++i) {
    char v[32];
    std::snprintf(v, sizeof v, "%.3f", r.phaseSeconds[i].second);
    j += (i ? ", " : "") + common::jsonString(r.phaseSeconds[i].first) + ": " + v;
  }
  j += "}\n}\n";
  return j;
}

}  // namespace agent
