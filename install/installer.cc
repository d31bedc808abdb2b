#include "install/installer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <utility>

#include "apt_installer.h"
#include "installer_common.h"
#include "common/log.h"
#include "common/digest.h"
#include "common/file_io.h"
#include "common/process.h"
#include "common/text.h"
#include "common/version.h"
#include "inspect/texts.h"
#include "install/texts.h"
#include "yum_installer.h"

namespace install {
namespace {

std::atomic<int> runningInstaller{0};

// The device and inode of the log this process made (0, 0: none yet), so that
// later lines go to that file alone, never to whatever holds the name.
std::atomic<dev_t> madeLogDev{0};
std::atomic<ino_t> madeLogIno{0};

std::string opError(const char* op, const std::string& reason) {
  return std::string(op) + " " + kInstallerFileName + ": " + reason;
}

// Makes install-system.log afresh for the agent's user only. Only a regular
// file at the name is removed; anything else (a link, a device, a FIFO) stays
// as it is and the output is not kept.
int createLog(std::string& error) {
  if (auto usable = common::checkReplaceable(kInstallerLogName); !usable.ok()) {
    error = usable.error();
    return -1;
  }
  if (::unlink(kInstallerLogName) != 0 && errno != ENOENT) {
    error = std::string("remove ") + kInstallerLogName + ": " + common::errnoText(errno);
    return -1;
  }
  int fd = ::open(kInstallerLogName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    error = std::string("create ") + kInstallerLogName + ": " + common::errnoText(errno);
    return -1;
  }
  ::fchmod(fd, 0600);
  struct stat st;
  if (::fstat(fd, &st) == 0) {
    madeLogDev = st.st_dev;
    madeLogIno = st.st_ino;
  }
  return fd;
}

// The error's text when install-system.sh is a regular file of one name that
// this process may not open for writing; "" otherwise. Links, FIFOs and files
// with other names are never opened here: they are replaced.
std::string leftoverNotWritable() {
  struct stat st;
  if (::lstat(kInstallerFileName, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) return "";
  int fd = ::open(kInstallerFileName, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd >= 0) {
    ::close(fd);
    return "";
  }
  return errno == EACCES || errno == EPERM || errno == EROFS ? common::errnoText(errno) : "";
}

// Collects the failed steps that the complete lines of `chunk` name; an
// unfinished line waits in `partial`.
void noteFailures(std::string& partial, std::string_view chunk,
                  std::vector<InstallerFailure>* failures) {
  if (!failures) return;
  for (char c : chunk) {
    if (c != '\n') {
      if (partial.size() < 4096) partial += c;
      continue;
    }
    if (auto failure = parseFailedStep(partial)) failures->push_back(std::move(*failure));
    partial.clear();
  }
}

std::string fixed1(double v) {
  char b[32];
  std::snprintf(b, sizeof b, "%.1f", v);
  return b;
}

}  // namespace

// The stamp is the time given for the chunk that ends a line, not for the one that began it. With
// pending "ab", chunk "c\nd" and 1.5 seconds, the result is "[     1.5] abc\n" and pending becomes
// "d".
std::string stampLines(std::string& pending, std::string_view chunk, double seconds) {
  std::string out;
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "[%8.1f] ", seconds);
  for (char c : chunk) {
    if (c != '\n') {
      pending += c;
      continue;
    }
    out += stamp;
    out += pending;
    out += '\n';
    pending.clear();
  }
  return out;
}

// The source is left with -1, so exactly one object closes the descriptor.
InstallerFile::InstallerFile(InstallerFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

InstallerFile& InstallerFile::operator=(InstallerFile&& other) noexcept {
  // Without this test a self-move would close the descriptor and lose it.
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

InstallerFile::~InstallerFile() { close(); }

void InstallerFile::close() {
  if (fd_ >= 0) ::close(fd_);
  // Resetting matters because the system may give the same number to another file, which a second
  // close would then shut.
  fd_ = -1;
}

namespace {

// A file of one of the repositories, under its base address.
struct RepositoryFile {
  std::string RepositorySettings::*base;
  std::string_view path;
};

struct Family {
  std::string_view word;  // the OsFamily word
  std::string_view script;
  std::vector<RepositoryFile> probes;  // the first file of each repository its script sets up
};

const std::vector<Family>& families() {
  constexpr auto docker = &RepositorySettings::dockerBaseUrl;
  constexpr auto nvidia = &RepositorySettings::nvidiaBaseUrl;
  static const std::vector<Family> all = {
      {"ubuntu", embedded::aptInstallerSh,
       {{docker, "/linux/ubuntu/gpg"}, {nvidia, "/libnvidia-container/gpgkey"}}},
      {"debian", embedded::aptInstallerSh,
       {{docker, "/linux/debian/gpg"}, {nvidia, "/libnvidia-container/gpgkey"}}},
      {"centos", embedded::yumInstallerSh, {{docker, "/linux/centos/docker-ce.repo"}}},
      {"fedora", embedded::yumInstallerSh, {{docker, "/linux/fedora/docker-ce.repo"}}},
  };
  return all;
}

const Family* familyOf(std::string_view osFamily) {
  for (const Family& f : families())
    if (f.word == osFamily) return &f;
  return nullptr;
}

}  // namespace

std::optional<std::string_view> installerScriptFor(std::string_view osFamily) {
  if (const Family* f = familyOf(osFamily)) return f->script;
  return std::nullopt;
}

std::vector<std::string> repositoryProbeUrls(std::string_view osFamily,
                                             const RepositorySettings& repos) {
  std::vector<std::string> urls;
  if (const Family* f = familyOf(osFamily))
    for (const RepositoryFile& file : f->probes) urls.push_back(repos.*file.base + std::string(file.path));
  return urls;
}

std::string fillInstaller(std::string_view script, const EngineTlsFiles& files,
                          const RepositorySettings& repos) {
  std::string text(script);
  constexpr std::string_view kCommonLine =
      "source \"$(dirname \"$0\")/installer-common.sh\" # the agent puts the text here\n";
  // The shared steps go in before the placeholders are replaced, so placeholders inside them are
  // filled too. A script without this exact line is left as it is.
  if (size_t at = text.find(kCommonLine); at != std::string::npos)
    text.replace(at, kCommonLine.size(), embedded::installerCommonSh);
  text = common::replaceAll(text, "@DOCKER_REPO_URL@", repos.dockerBaseUrl);
  text = common::replaceAll(text, "@NVIDIA_REPO_URL@", repos.nvidiaBaseUrl);
  text = common::replaceAll(text, "@SKIP_REPO_SETUP@", repos.skipSetup ? "1" : "0");
  text = common::replaceAll(text, "@ENGINE_TLS_CA_CERT@", files.caCert);
  text = common::replaceAll(text, "@ENGINE_TLS_SERVER_CERT@", files.serverCert);
  text = common::replaceAll(text, "@ENGINE_TLS_SERVER_KEY@", files.serverKey);
  return text;
}

InstallResult installEnvironment(std::string_view osFamily, const EngineTlsFiles& files,
                                 const InstallerWatch& watch, const RepositorySettings& repos,
                                 const BeforeInstallerRuns& beforeRun) {
  InstallResult result;
  auto script = installerScriptFor(osFamily);
  if (!script) {
    result.error = std::string(inspect::texts::kUnsupportedOs);
    return result;
  }
  if (auto usable = checkEngineTlsPaths(files); !usable.ok()) {
    result.error = usable.error();
    return result;
  }
  return writeAndRunInstaller(fillInstaller(*script, files, repos), osFamily, watch, beforeRun);
}

InstallResult writeAndRunInstaller(std::string_view script, std::string_view osFamily,
                                   const InstallerWatch& watch, const BeforeInstallerRuns& beforeRun) {
  InstallResult result;
  // A leftover file of its own name that this user may not write ends the run
  // as an open error would, before anything is installed.
  if (auto denied = leftoverNotWritable(); !denied.empty()) {
    result.error = opError("open", denied);
    return result;
  }
  // Root runs this file: whatever held the name (a file someone else made and
  // owns, a link, a FIFO) is removed, never reused or followed, and the file is
  // made afresh, ours alone. Someone who takes the name again in between makes
  // the creation fail.
  if (::unlink(kInstallerFileName) != 0 && errno != ENOENT) {
    result.error = opError("remove", common::errnoText(errno));
    return result;
  }
  int fd = ::open(kInstallerFileName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
  if (fd < 0) {
    result.error = opError("open", common::errnoText(errno));
    return result;
  }
  result.file = InstallerFile(fd);
  if (::fchmod(fd, 0700) != 0) {  // the umask may have taken bits: set exactly
    result.error = opError("open", common::errnoText(errno));
    return result;
  }

  if (int err = common::writeAll(fd, script); err != 0) {
    result.error = opError("write", common::errnoText(err));
    return result;
  }
  // What bash runs: these bytes, through this descriptor, whatever holds the
  // name by the time anyone looks.
  result.scriptSha256 = common::sha256Hex(script);

  if (beforeRun) beforeRun();
  common::logInfo(texts::kInstallingDocker);
  result.error = runInstallSystemScript(fd, osFamily, watch, &result.logFile, result.scriptSha256,
                                        &result.failures);
  result.outcome =
      result.error.empty() ? common::Outcome::kGoOn : common::Outcome::kFatal;
  return result;
}

int installerProcessGroup() { return runningInstaller.load(); }

void appendToInstallerLog(std::string_view text) {
  // Only the file this run made: a FIFO left at the name would hold the run,
  // and a device would take the lines. Opened without waiting, then checked.
  if (madeLogIno.load() == 0) return;
  struct stat st;
  if (::lstat(kInstallerLogName, &st) != 0 || !S_ISREG(st.st_mode)) return;
  int fd = ::open(kInstallerLogName, O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == madeLogDev.load() &&
      st.st_ino == madeLogIno.load())
    (void)common::writeAll(fd, text);
  ::close(fd);
}

std::optional<InstallerFailure> parseFailedStep(std::string_view line) {
  constexpr std::string_view kHead = "install-system: step failed with status ";
  if (line.substr(0, kHead.size()) != kHead) return std::nullopt;
  line.remove_prefix(kHead.size());
  InstallerFailure failure;
  auto number = [&line](int& out) {
    size_t digits = 0;
    while (digits < line.size() && digits < 9 && line[digits] >= '0' && line[digits] <= '9') ++digits;
    if (digits == 0) return false;
    out = std::stoi(std::string(line.substr(0, digits)));
    line.remove_prefix(digits);
    return true;
  };
  constexpr std::string_view kLine = " (line ", kCommand = "): ";
  if (!number(failure.status) || line.substr(0, kLine.size()) != kLine) return std::nullopt;
  line.remove_prefix(kLine.size());
  if (!number(failure.line) || line.substr(0, kCommand.size()) != kCommand) return std::nullopt;
  line.remove_prefix(kCommand.size());
  failure.command = std::string(line);
  return failure;
}

std::string runInstallSystemScript(int scriptFd, std::string_view osFamily,
                                   const InstallerWatch& watch, std::string* logFile,
                                   const std::string& scriptSha256,
                                   std::vector<InstallerFailure>* failures) {
  common::ProcessRequest request;
  // Bash reads the file through the descriptor the agent made it with, never
  // through its name, which someone could point elsewhere meanwhile.
  request.argv = {"/bin/bash", "/dev/fd/3"};
  request.passAs3 = scriptFd;
  request.out = common::Stream::kNull;
  request.err = common::Stream::kNull;
  request.ownSession = true;
  request.onStart = [](int pid) { runningInstaller.store(pid); };

  std::string logError;
  int log = createLog(logError);
  if (log < 0) common::logInfo(logError + "; the installer's output is not kept");
  const auto start = std::chrono::steady_clock::now();
  auto elapsed = [&start] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  std::string pending, lastLine, scanned;
  if (log >= 0) {
    std::error_code ec;
    auto path = std::filesystem::absolute(kInstallerLogName, ec);
    if (logFile) *logFile = ec ? kInstallerLogName : path.string();
    (void)common::writeAll(log, std::string("# ") + kInstallerLogName + ": standard output and error of " +
                      kInstallerFileName + ", each line with the seconds since it started\n" +
                      "# agent " + common::kAgentVersion + " (commit " + common::kAgentCommit +
                      ")\n# started " + common::utcTimestamp(std::time(nullptr)) +
                      "\n# os family " + std::string(osFamily.empty() ? "unknown" : osFamily) +
                      "\n# " + kInstallerFileName + " sha256 " + (scriptSha256.empty() ? "unknown" : scriptSha256) + "\n");
    request.out = common::Stream::kCapture;
    request.err = common::Stream::kJoinOut;
    request.onOutput = [&](std::string_view chunk) {
      (void)common::writeAll(log, stampLines(pending, chunk, elapsed()));
      noteFailures(scanned, chunk, failures);
      // The last complete line, or the one being written.
      std::string_view text = pending;
      if (text.empty()) {
        std::string_view c = chunk;
        if (!c.empty() && c.back() == '\n') c.remove_suffix(1);
        size_t nl = c.rfind('\n');
        text = nl == std::string_view::npos ? c : c.substr(nl + 1);
        if (text.empty()) return;
      }
      // A progress meter redraws its line with carriage returns: keep the latest.
      while (!text.empty() && text.back() == '\r') text.remove_suffix(1);
      if (size_t cr = text.rfind('\r'); cr != std::string_view::npos) text = text.substr(cr + 1);
      if (!text.empty()) lastLine = std::string(text);
    };
  }
  if (watch) {
    request.tickInterval = std::chrono::milliseconds(500);
    request.onTick = [&] { watch(elapsed(), lastLine); };
  }
  common::ProcessResult run = common::runProcess(request);
  runningInstaller.store(0);
  std::string error = run.errorText();
  if (log >= 0) {
    if (!pending.empty()) (void)common::writeAll(log, stampLines(pending, "\n", elapsed()));
    noteFailures(scanned, "\n", failures);
    (void)common::writeAll(log, "# ended: " + (error.empty() ? std::string("exit status 0") : error) + " after " +
                      fixed1(elapsed()) + " s\n");
    ::close(log);
  }
  return error;
}

}  // namespace install
