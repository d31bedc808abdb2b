#include "install/installer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <utility>

#include "apt_installer.h"
#include "common/log.h"
#include "common/process.h"
#include "install/texts.h"
#include "yum_installer.h"

namespace install {
namespace {

// System error texts the way the rest of the agent writes them: lower case.
std::string errnoText(int err) {
  std::string text = std::strerror(err);
  if (text.size() > 1 && std::isupper(static_cast<unsigned char>(text[0])) &&
      std::islower(static_cast<unsigned char>(text[1])))
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

std::string opError(const char* op, const std::string& reason) {
  return std::string(op) + " " + kInstallerFileName + ": " + reason;
}

void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

}  // namespace

InstallerFile::InstallerFile(InstallerFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

InstallerFile& InstallerFile::operator=(InstallerFile&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

InstallerFile::~InstallerFile() { close(); }

void InstallerFile::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::optional<std::string_view> installerScriptFor(std::string_view osFamily) {
  if (osFamily == "ubuntu" || osFamily == "debian") return embedded::aptInstallerSh;
  if (osFamily == "centos" || osFamily == "fedora") return embedded::yumInstallerSh;
  return std::nullopt;
}

std::string fillEngineTlsPaths(std::string_view script, const EngineTlsFiles& files) {
  std::string text(script);
  replaceAll(text, "@ENGINE_TLS_CA_CERT@", files.caCert);
  replaceAll(text, "@ENGINE_TLS_SERVER_CERT@", files.serverCert);
  replaceAll(text, "@ENGINE_TLS_SERVER_KEY@", files.serverKey);
  return text;
}

InstallResult installEnvironment(std::string_view osFamily, const EngineTlsFiles& files) {
  InstallResult result;
  auto script = installerScriptFor(osFamily);
  if (!script) {
    result.error = "Unsupported OS";
    return result;
  }
  if (std::string bad = checkEngineTlsPaths(files); !bad.empty()) {
    result.error = bad;
    return result;
  }
  return writeAndRunInstaller(fillEngineTlsPaths(*script, files));
}

InstallResult writeAndRunInstaller(std::string_view script) {
  InstallResult result;
  // Not O_TRUNC: the file is emptied only once it is known to be ours to empty.
  // O_NONBLOCK keeps a planted FIFO from stalling the open; it is refused below.
  int fd =
      ::open(kInstallerFileName, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0666);
  if (fd < 0) {
    int err = errno;
    result.error =
        opError("open", err == ELOOP ? "is a symbolic link, not followed" : errnoText(err));
    return result;
  }
  result.file = InstallerFile(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    result.error = opError("open", errnoText(errno));
    return result;
  }
  // A hard link to another file would let whoever planted it choose what a root
  // agent overwrites, just as a symbolic link would.
  if (!S_ISREG(st.st_mode)) {
    result.error = opError("open", "not a regular file");
    return result;
  }
  if (st.st_nlink > 1) {
    result.error = opError("open", "has other hard links");
    return result;
  }
  if (::ftruncate(fd, 0) != 0) {
    result.error = opError("truncate", errnoText(errno));
    return result;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);

  std::string_view left = script;
  while (!left.empty()) {
    ssize_t n = ::write(fd, left.data(), left.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result.error = opError("write", errnoText(errno));
      return result;
    }
    if (n == 0) {
      result.error = opError("write", "short write");
      return result;
    }
    left.remove_prefix(static_cast<size_t>(n));
  }

  common::logInfo(kInstallingDocker);
  result.error = runInstallSystemScript();
  result.outcome =
      result.error.empty() ? InstallOutcome::kInstalled : InstallOutcome::kScriptFailed;
  return result;
}

std::string runInstallSystemScript() {
  common::ProcessRequest request;
  request.argv = {"/bin/bash", kInstallerFileName};
  request.out = common::Stream::kNull;
  request.err = common::Stream::kNull;
  return common::runProcess(request).errorText();
}

}  // namespace install
