#include "install/host_state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/file_io.h"
#include "common/log.h"
#include "common/text.h"
#include "common/version.h"
#include "uninstaller.h"

namespace install {
namespace {

common::Status makeStateDir() {
  if (::mkdir(kStateDir, 0700) != 0 && errno != EEXIST)
    return common::Status::failure(std::string("create ") + kStateDir + ": " +
                                   common::errnoText(errno));
  struct stat st;
  if (::lstat(kStateDir, &st) != 0 || !S_ISDIR(st.st_mode))
    return common::Status::failure(std::string(kStateDir) + " is not a directory");
  ::chmod(kStateDir, 0700);
  return {};
}

// Only a regular file or nothing at the name is replaced; a link is never followed.
common::Status replaceWith(const std::string& path, std::string_view text, mode_t mode) {
  return common::replaceFile(path, text, mode, ".new");
}



// The engine packages the installer's first run found missing, as a JSON list
// ("null" before it noted them): an uninstall purges those and no others.
std::string packagesAbsentJson() {
  auto text = common::readFile(std::string(kStateDir) + "/backup/packages-absent");
  if (!text) return "null";
  std::string list = "[";
  size_t start = 0;
  while (start < text->size()) {
    size_t end = text->find('\n', start);
    if (end == std::string::npos) end = text->size();
    std::string name = text->substr(start, end - start);
    if (!name.empty()) list += (list.size() > 1 ? ",\"" : "\"") + common::jsonStringBody(name) + "\"";
    start = end + 1;
  }
  return list + "]";
}

}  // namespace

std::string_view uninstallScript() { return embedded::uninstallSh; }

common::Status writeUninstaller() {
  if (auto made = makeStateDir(); !made.ok()) return made;
  ::mkdir("/usr/local/sbin", 0755);
  return replaceWith(kUninstallerPath, uninstallScript(), 0700);
}

common::Status recordRun(const RunEntry& entry) {
  if (auto made = makeStateDir(); !made.ok()) return made;
  const std::string path = std::string(kStateDir) + "/state.json";
  // The file is {"runs":[ one run a line ]}: a new run goes before the end.
  constexpr std::string_view kEnd = "\n]}\n";
  // Read only what may be replaced: a FIFO at the name would hold the run.
  if (auto usable = common::checkReplaceable(path); !usable.ok()) return usable;
  std::string text = common::readFile(path).value_or("");
  if (text.size() < kEnd.size() || text.compare(text.size() - kEnd.size(), kEnd.size(), kEnd) != 0 ||
      text.rfind("{\"runs\":[", 0) != 0) {
    const std::string aside = path + ".unreadable";
    if (!text.empty()) {
      if (auto usable = common::checkReplaceable(aside); !usable.ok()) return usable;
      ::rename(path.c_str(), aside.c_str());
    }
    text = "{\"runs\":[" + std::string(kEnd);
  }
  bool first = text.size() == std::string("{\"runs\":[").size() + kEnd.size();
  std::string run = std::string(first ? "\n" : ",\n") + "{\"time\":\"" +
                    common::utcTimestamp(entry.at) + "\",\"worker\":\"" +
                    common::jsonStringBody(entry.worker) + "\",\"outcome\":\"" +
                    common::jsonStringBody(entry.outcome) + "\",\"agent_version\":\"" +
                    common::jsonStringBody(common::kAgentVersion) + "\",\"script_sha256\":\"" +
                    common::jsonStringBody(entry.scriptSha256) +
                    "\",\"packages_absent_at_first_run\":" + packagesAbsentJson() + "}";
  text.insert(text.size() - kEnd.size(), run);
  return replaceWith(path, text, 0600);
}

common::Status noteEngineTlsDirMade(const std::string& dir) {
  if (auto made = makeStateDir(); !made.ok()) return made;
  return replaceWith(std::string(kStateDir) + "/engine-tls-made", dir + "\n", 0600);
}

}  // namespace install
