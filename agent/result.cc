#include "agent/result.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/log.h"
#include "common/text.h"

namespace agent {
namespace {

std::string quoted(const std::string& s) { return "\"" + common::jsonStringBody(s) + "\""; }
std::string quotedOrNull(const std::string& s) { return s.empty() ? "null" : quoted(s); }

}  // namespace

std::string resultJson(const RunRecord& r) {
  std::string j = "{\n";
  j += "  \"outcome\": " + quoted(r.outcome) + ",\n";
  j += "  \"exit_status\": " + std::to_string(r.exitStatus) + ",\n";
  j += "  \"message\": " + quotedOrNull(r.message) + ",\n";
  j += "  \"token_worker\": " + quotedOrNull(r.tokenWorker) + ",\n";
  j += "  \"ip_address\": " + quotedOrNull(r.ipAddress) + ",\n";
  j += "  \"os_family\": " + quotedOrNull(r.osFamily) + ",\n";
  j += "  \"verify_type\": " + std::to_string(r.verifyType) + ",\n";
  j += "  \"compute_type\": " + (r.computeType ? std::to_string(r.computeType) : "null") + ",\n";
  j += "  \"acknowledged\": [";
  for (size_t i = 0; i < r.acknowledged.size(); ++i) j += (i ? ", " : "") + quoted(r.acknowledged[i]);
  j += "],\n";
  j += "  \"log_file\": " + quotedOrNull(r.logFile) + ",\n";
  j += "  \"started_at\": " + quoted(common::utcTimestamp(r.startedAt)) + ",\n";
  j += "  \"ended_at\": " + quoted(common::utcTimestamp(r.endedAt)) + ",\n";
  j += "  \"phase_seconds\": {";
  for (size_t i = 0; i < r.phaseSeconds.size(); ++i) {
    char v[32];
    std::snprintf(v, sizeof v, "%.3f", r.phaseSeconds[i].second);
    j += (i ? ", " : "") + quoted(r.phaseSeconds[i].first) + ": " + v;
  }
  j += "}\n}\n";
  return j;
}

std::string replaceFile(const std::string& path, const std::string& text) {
  const std::string temporary = path + ".tmp";
  ::unlink(temporary.c_str());
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return "create " + temporary + ": " + std::strerror(errno);
  ::fchmod(fd, 0600);
  std::string_view left = text;
  while (!left.empty()) {
    ssize_t n = ::write(fd, left.data(), left.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::string error = "write " + temporary + ": " + std::strerror(n < 0 ? errno : ENOSPC);
      ::close(fd);
      ::unlink(temporary.c_str());
      return error;
    }
    left.remove_prefix(static_cast<size_t>(n));
  }
  ::close(fd);
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    std::string error = "rename " + temporary + " to " + path + ": " + std::strerror(errno);
    ::unlink(temporary.c_str());
    return error;
  }
  return "";
}

}  // namespace agent
