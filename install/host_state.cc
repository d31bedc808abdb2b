#include "install/host_state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "common/log.h"
#include "common/text.h"
#include "common/version.h"
#include "uninstaller.h"

namespace install {
namespace {

std::string makeStateDir() {
  if (::mkdir(kStateDir, 0700) != 0 && errno != EEXIST)
    return std::string("create ") + kStateDir + ": " + std::strerror(errno);
  struct stat st;
  if (::lstat(kStateDir, &st) != 0 || !S_ISDIR(st.st_mode))
    return std::string(kStateDir) + " is not a directory";
  ::chmod(kStateDir, 0700);
  return "";
}

// Writes `text` under a temporary name beside `path`, then renames it over
// `path`: a link at the name is replaced, never followed.
std::string replaceWith(const std::string& path, std::string_view text, mode_t mode) {
  std::string temp = path + ".new";
  ::unlink(temp.c_str());
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return "create " + temp + ": " + std::strerror(errno);
  ::fchmod(fd, mode);
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::string error = "write " + temp + ": " + std::strerror(errno);
      ::close(fd);
      ::unlink(temp.c_str());
      return error;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  ::close(fd);
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    std::string error = "rename " + temp + ": " + std::strerror(errno);
    ::unlink(temp.c_str());
    return error;
  }
  return "";
}

std::string readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

std::string_view uninstallScript() { return embedded::uninstallSh; }

std::string writeUninstaller() {
  if (std::string error = makeStateDir(); !error.empty()) return error;
  ::mkdir("/usr/local/sbin", 0755);
  return replaceWith(kUninstallerPath, uninstallScript(), 0700);
}

std::string recordRun(const RunEntry& entry) {
  if (std::string error = makeStateDir(); !error.empty()) return error;
  const std::string path = std::string(kStateDir) + "/state.json";
  // The file is {"runs":[ one run a line ]}: a new run goes before the end.
  constexpr std::string_view kEnd = "\n]}\n";
  std::string text = readWhole(path);
  if (text.size() < kEnd.size() || text.compare(text.size() - kEnd.size(), kEnd.size(), kEnd) != 0 ||
      text.rfind("{\"runs\":[", 0) != 0) {
    if (!text.empty()) ::rename(path.c_str(), (path + ".unreadable").c_str());
    text = "{\"runs\":[" + std::string(kEnd);
  }
  bool first = text.size() == std::string("{\"runs\":[").size() + kEnd.size();
  std::string run = std::string(first ? "\n" : ",\n") + "{\"time\":\"" +
                    common::utcTimestamp(entry.at) + "\",\"worker\":\"" +
                    common::jsonStringBody(entry.worker) + "\",\"outcome\":\"" +
                    common::jsonStringBody(entry.outcome) + "\",\"agent_version\":\"" +
                    common::jsonStringBody(common::kAgentVersion) + "\",\"script_sha256\":\"" +
                    common::jsonStringBody(entry.scriptSha256) + "\"}";
  text.insert(text.size() - kEnd.size(), run);
  return replaceWith(path, text, 0600);
}

std::string noteEngineTlsDirMade(const std::string& dir) {
  if (std::string error = makeStateDir(); !error.empty()) return error;
  return replaceWith(std::string(kStateDir) + "/engine-tls-made", dir + "\n", 0600);
}

}  // namespace install
