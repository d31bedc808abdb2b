#include "install/host_state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <optional>
#include <vector>

#include "common/file_io.h"
#include "common/log.h"
#include "common/process.h"
#include "common/text.h"
#include "common/version.h"
#include "uninstaller.h"

namespace install {
namespace {

// The host state's places are root's. A run as root writes them itself; any
// other run writes them through `sudo -n` (never a password question: the
// run has no console for one), each step one small shell command run as root.
bool asRoot() { return ::geteuid() == 0; }

}  // namespace

common::Status sudoShell(const std::string& what, const char* script,
                         const std::vector<std::string>& args, std::string input,
                         std::string* out) {
  common::ProcessRequest request;
  request.argv = {"sudo", "-n", "--", "/bin/sh", "-c", script, "sh"};
  request.argv.insert(request.argv.end(), args.begin(), args.end());
  request.input = std::move(input);
  request.timeout = std::chrono::seconds(60);
  common::ProcessResult run = common::runProcess(request);
  if (run.ok()) {
    if (out) *out = std::move(run.out);
    return {};
  }
  std::string reason(common::trimAsciiSpace(run.err));
  if (size_t nl = reason.rfind('\n'); nl != std::string::npos) reason = reason.substr(nl + 1);
  if (reason.empty()) reason = run.errorText();
  return common::Status::failure(what + ": sudo: " + reason);
}

common::Status readThroughSudo(const std::string& path, std::string* text) {
  return sudoShell("read " + path,
                   "if [ -L \"$1\" ] || { [ -e \"$1\" ] && [ ! -f \"$1\" ]; }; then "
                   "echo \"$1 is not a regular file: left as it is\" >&2; exit 1; fi; "
                   "[ ! -e \"$1\" ] || cat -- \"$1\"",
                   {path}, "", text);
}

namespace {

// A directory at `dir`, never a link; made with `mode`, which an existing one
// gets too when `exact`.
common::Status makeDir(const char* dir, mode_t mode, bool exact) {
  if (!asRoot()) {
    char octal[8];
    std::snprintf(octal, sizeof octal, "%o", static_cast<unsigned>(mode));
    return sudoShell(std::string("create ") + dir,
                     "if [ -L \"$1\" ]; then echo \"$1 is not a directory\" >&2; exit 1; fi; "
                     "mkdir -p -m \"$2\" -- \"$1\" && { [ \"$3\" = 0 ] || chmod \"$2\" -- \"$1\"; }",
                     {dir, octal, exact ? "1" : "0"});
  }
  if (::mkdir(dir, mode) != 0 && errno != EEXIST)
    return common::Status::failure(std::string("create ") + dir + ": " + common::errnoText(errno));
  struct stat st;
  if (::lstat(dir, &st) != 0 || !S_ISDIR(st.st_mode))
    return common::Status::failure(std::string(dir) + " is not a directory");
  if (exact) ::chmod(dir, mode);
  return {};
}

common::Status makeStateDir() { return makeDir(kStateDir, 0700, true); }

// Written aside, then renamed over the name; only a regular file or nothing
// at the name is replaced, and a link is never followed.
common::Status replaceWith(const std::string& path, std::string_view text, mode_t mode) {
  if (asRoot()) return common::replaceFile(path, text, mode, ".new");
  char octal[8];
  std::snprintf(octal, sizeof octal, "%o", static_cast<unsigned>(mode));
  return sudoShell("write " + path,
                   "if [ -L \"$1\" ] || { [ -e \"$1\" ] && [ ! -f \"$1\" ]; }; then "
                   "echo \"$1 is not a regular file: left as it is\" >&2; exit 1; fi; "
                   "umask 077 && rm -f -- \"$1.new\" && (set -C && cat > \"$1.new\") && "
                   "chmod \"$2\" -- \"$1.new\" && mv -fT -- \"$1.new\" \"$1\" || "
                   "{ rm -f -- \"$1.new\"; exit 1; }",
                   {path, octal}, std::string(text));
}

// The file's text; "" when it does not exist.
std::optional<std::string> readState(const std::string& path, std::string* error) {
  if (asRoot()) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return std::string();
    return common::readFile(path, error);
  }
  std::string text;
  if (auto read = readThroughSudo(path, &text); !read.ok()) {
    *error = read.error();
    return std::nullopt;
  }
  return text;
}

common::Status moveAside(const std::string& from, const std::string& to) {
  if (!asRoot())
    return sudoShell("rename " + from,
                     "if [ -L \"$2\" ] || { [ -e \"$2\" ] && [ ! -f \"$2\" ]; }; then "
                     "echo \"$2 is not a regular file: left as it is\" >&2; exit 1; fi; "
                     "mv -fT -- \"$1\" \"$2\"",
                     {from, to});
  if (auto usable = common::checkReplaceable(to); !usable.ok()) return usable;
  if (::rename(from.c_str(), to.c_str()) != 0)
    return common::Status::failure("rename " + from + ": " + common::errnoText(errno));
  return {};
}

// The engine packages the installer's first run found missing, as a JSON list
// ("null" before it noted them): an uninstall purges those and no others.
std::string packagesAbsentJson() {
  const std::string path = std::string(kStateDir) + "/backup/packages-absent";
  std::optional<std::string> text;
  if (asRoot()) {
    text = common::readFile(path);
  } else {
    std::string out;
    if (sudoShell("read " + path, "[ -f \"$1\" ] && [ ! -L \"$1\" ] && cat -- \"$1\"", {path}, "",
                  &out).ok())
      text = std::move(out);
  }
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
  if (auto made = makeDir("/usr/local/sbin", 0755, false); !made.ok()) return made;
  return replaceWith(kUninstallerPath, uninstallScript(), 0700);
}

common::Status recordRun(const RunEntry& entry) {
  if (auto made = makeStateDir(); !made.ok()) return made;
  const std::string path = std::string(kStateDir) + "/state.json";
  // The file is {"runs":[ one run a line ]}: a new run goes before the end.
  constexpr std::string_view kEnd = "\n]}\n";
  // Read only what may be replaced: a FIFO at the name would hold the run.
  if (asRoot())
    if (auto usable = common::checkReplaceable(path); !usable.ok()) return usable;
  std::string error;
  auto read = readState(path, &error);
  if (!read) return common::Status::failure(error);
  std::string text = std::move(*read);
  if (text.size() < kEnd.size() || text.compare(text.size() - kEnd.size(), kEnd.size(), kEnd) != 0 ||
      text.rfind("{\"runs\":[", 0) != 0) {
    if (!text.empty())
      if (auto moved = moveAside(path, path + ".unreadable"); !moved.ok()) return moved;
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

common::Status noteEngineTlsDirMade(const std::string& dir, const std::string& top) {
  if (auto made = makeStateDir(); !made.ok()) return made;
  return replaceWith(std::string(kStateDir) + "/engine-tls-made",
                     dir + "\n" + (top.empty() || top == dir ? "" : top + "\n"), 0600);
}

}  // namespace install
