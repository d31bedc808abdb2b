#include "inspect/cuda_probe.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/error.hpp>
#include <boost/json/parser.hpp>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <system_error>

#include "common/file_io.h"
#include "common/process.h"
#include "common/text.h"
#include "cuda_cores_py.h"

namespace inspect {
namespace {

std::string systemError(const char* op, const std::string& path, int err) {
  return std::string(op) + " " + path + ": " + common::errnoText(err);
}

std::string tempRoot() {
  const char* dir = std::getenv("TMPDIR");
  return dir && *dir ? dir : "/tmp";
}

// A fresh directory "cuda<digits>" that nobody else can enter. mkdir never reuses an
// existing name (a planted directory or link makes it fail with EEXIST), and the mode
// is set on the directory we opened, whatever the umask did.
bool makePrivateDir(std::string& path, int& dirFd, std::string& error) {
  const std::string root = tempRoot();
  std::random_device seed;
  std::mt19937 rng(seed());
  for (int attempt = 0; attempt < 10000; ++attempt) {
    std::string candidate = root + "/cuda" + std::to_string(static_cast<uint32_t>(rng()));
    if (::mkdir(candidate.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      error = systemError("mkdir", candidate, errno);
      return false;
    }
    path = candidate;
    dirFd = ::open(candidate.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dirFd < 0) {
      error = systemError("open", candidate, errno);
      return false;
    }
    if (::fchmod(dirFd, 0700) != 0) {
      error = systemError("chmod", candidate, errno);
      return false;
    }
    return true;
  }
  error = "mkdir " + root + "/cuda*: too many names already taken";
  return false;
}

// Removes the directory and closes what is open, however the run ends.
class TempDirGuard {
 public:
  ~TempDirGuard() {
    if (fileFd >= 0) ::close(fileFd);
    if (dirFd >= 0) ::close(dirFd);
    if (!path.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  }
  std::string path;
  int dirFd = -1;
  int fileFd = -1;
};

}  // namespace

ScriptResult runPythonScript(std::string_view script) {
  ScriptResult result;
  TempDirGuard dir;
  if (!makePrivateDir(dir.path, dir.dirFd, result.error)) return result;

  const std::string scriptPath = dir.path + "/cuda_cores.py";
  dir.fileFd = ::openat(dir.dirFd, "cuda_cores.py",
                        O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (dir.fileFd < 0) {
    result.error = systemError("open", scriptPath, errno);
    return result;
  }
  if (int err = common::writeAll(dir.fileFd, script); err != 0) {
    result.error = systemError("write", scriptPath, err);
    return result;
  }
  // Closed before the run, so python3 reads a complete file.
  if (::close(dir.fileFd) != 0) {
    dir.fileFd = -1;
    result.error = systemError("close", scriptPath, errno);
    return result;
  }
  dir.fileFd = -1;

  common::ProcessRequest request;
  request.argv = {"python3", scriptPath};
  request.timeout = kProbeLimit;
  common::ProcessResult run = common::runProcess(request);
  if (!run.ok()) {
    result.error = "error: " + run.errorText() + ", stderr: " + run.err;
    if (run.outputCapped)
      result.stopped = "its output passed " + std::to_string(request.outputCap >> 20) + " MiB";
    else if (run.timedOut)
      result.stopped = "it ran past its " + std::to_string(kProbeLimit.count()) + " s limit";
    return result;
  }
  result.output = std::move(run.out);
  return result;
}

ScriptResult runPythonScript() { return runPythonScript(embedded::cudaCoresPy); }

CudaReport acceptProbeOutput(const ScriptResult& run) {
  CudaReport report;
  // A run that failed reports no CUDA message, and no line unless the agent
  // ended it: a killed probe is not the same as a node without CUDA.
  if (!run.error.empty()) {
    if (!run.stopped.empty()) report.failure = "CUDA probe killed: " + run.stopped + "; no CUDA report";
    return report;
  }
  if (common::trimAsciiSpace(run.output).empty()) {
    report.output = run.output;
    return report;
  }
  boost::json::parser parser;
  boost::system::error_code ec;
  size_t used = parser.write_some(run.output.data(), run.output.size(), ec);
  if (!ec && used < run.output.size()) ec = boost::json::error::extra_data;
  if (ec) {
    report.failure = "CUDA probe output is not one JSON value: " + ec.message() + " at offset " +
                     std::to_string(used);
    return report;
  }
  // Published compact: the probe indents its document, and on a large node the
  // indentation alone can push the message past the server's frame limit.
  report.output = common::compactJson(run.output);
  return report;
}

CudaReport probeCudaDevices() { return acceptProbeOutput(runPythonScript()); }

}  // namespace inspect
