/*
 * Builds a scratch host for the probe script and runs the script in it. The constructor links the
 * tools, writes default answers for the stubs and then points environment variables at the scratch
 * directory; tests replace single answers before runProbe and read the logs after it. The
 * environment belongs to the whole process, so code that starts python3 by itself also sees the
 * sandbox while it lives. ScopedEnv puts the earlier values back at the end.
 */
#include "probe_sandbox.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "common/text.h"
#include "cuda_cores_py.h"

namespace fs = std::filesystem;

namespace probe_test {

// A name saved without a value was not set before, so it is removed again; setting it to "" would
// leave a variable that did not exist.
ScopedEnv::~ScopedEnv() {
  for (const auto& [name, value] : saved_) {
    if (value)
      ::setenv(name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
}

void ScopedEnv::remember(const std::string& name) {
  // Only the first value seen is kept. LD_LIBRARY_PATH is set by the constructor and again by
  // useNoLibrary, and saving on the second call would restore the sandbox's own path.
  if (saved_.count(name)) return;
  const char* old = std::getenv(name.c_str());
  saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
}

void ScopedEnv::set(const std::string& name, const std::string& value) {
  remember(name);
  ::setenv(name.c_str(), value.c_str(), 1);
}

void ScopedEnv::unset(const std::string& name) {
  remember(name);
  ::unsetenv(name.c_str());
}

const std::string& pythonInterpreter() {
  // Resolved once per process. If the lambda throws, the static stays uninitialised and the next
  // call tries again.
  static const std::string path = [] {
    if (const char* chosen = std::getenv("PROBE_TEST_PYTHON"); chosen && *chosen)
      return std::string(chosen);
    // Resolve the interpreter itself: launchers such as version-manager shims need a
    // PATH of their own, which the sandbox does not offer.
    common::ProcessRequest request;
    request.argv = {"python3", "-c", "import sys; print(sys.executable)"};
    auto r = common::runProcess(request);
    if (!r.ok()) throw std::runtime_error("python3 not found: " + r.errorText());
    return std::string(common::trimAsciiSpace(r.out));
  }();
  return path;
}

using test_support::fixture;
using test_support::writeFile;

ProbeSandbox::ProbeSandbox() {
  for (const char* dir : {"bin", "nvidia", "host", "tmp", "lib-none"})
    fs::create_directory(root_ + "/" + dir);

  // The interpreter and the tools are looked up on the caller's PATH, so this must come before
  // PATH is switched below.
  link(pythonInterpreter(), "python3");
  for (const char* tool : {"bash", "cat", "grep", "awk", "dirname", "readlink"}) {
    std::string path = common::lookPath(tool);
    if (path.empty()) throw std::runtime_error(std::string("no ") + tool + " on PATH");
    link(path, tool);
  }
  for (const char* stub : {"nvidia-smi", "lsb_release", "lscpu", "top", "free", "df"})
    link(test_support::kSourceDir + "/tests/sandbox/bin/" + stub, stub);

  host("lsb_release.txt", fixture("lsb_release/ubuntu-16.04-lsb_release-a.txt"));
  host("lscpu.txt", fixture("lscpu/x86_64-epyc_7451.txt"));
  host("top.txt", fixture("top/ubuntu-20.10-procps-3.3-top-b-n1.txt"));
  host("free-m.txt", fixture("free/centos-7-free-m-procps-ng.txt"));
  host("df-h.txt", fixture("df-h/centos-7.7.txt"));
  cuda("");

  env_.set("PATH", root_ + "/bin");
  env_.set("LD_LIBRARY_PATH", STUB_CUDA_DIR);
  env_.set("STUB_CUDA_CONFIG", root_ + "/cuda.conf");
  env_.set("STUB_CUDA_LOG", root_ + "/cuda.log");
  env_.set("STUB_NVIDIA_DIR", root_ + "/nvidia");
  env_.set("STUB_HOST_DIR", root_ + "/host");
  env_.set("SANDBOX_LOG", root_ + "/commands.log");
  env_.set("TMPDIR", root_ + "/tmp");
}

void ProbeSandbox::link(const std::string& target, const std::string& name) {
  // Throws if the name is already linked, so each command can be added only once.
  fs::create_symlink(target, root_ + "/bin/" + name);
}

void ProbeSandbox::nvidia(const std::string& file, const std::string& content) {
  writeFile(root_ + "/nvidia/" + file, content);
}

void ProbeSandbox::host(const std::string& file, const std::string& content) {
  writeFile(root_ + "/host/" + file, content);
}

void ProbeSandbox::removeHost(const std::string& file) { fs::remove(root_ + "/host/" + file); }

void ProbeSandbox::cuda(const std::string& config) { writeFile(root_ + "/cuda.conf", config); }

void ProbeSandbox::removeTool(const std::string& name) { fs::remove(root_ + "/bin/" + name); }

void ProbeSandbox::useLibraryWithoutV2() { env_.set("LD_LIBRARY_PATH", STUB_CUDA_NO_V2_DIR); }

void ProbeSandbox::useNoLibrary() { env_.set("LD_LIBRARY_PATH", root_ + "/lib-none"); }

common::ProcessResult ProbeSandbox::runProbe() {
  const std::string script = root_ + "/cuda_cores.py";
  writeFile(script, std::string(embedded::cudaCoresPy));
  common::ProcessRequest request;
  request.argv = {"python3", script};
  request.timeout = std::chrono::seconds(60);
  return common::runProcess(request);
}

namespace {
std::vector<std::string> lines(const std::string& path) {
  // A log that was never written can't be opened and gives an empty list, the same as no recorded
  // lines.
  std::vector<std::string> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}
}  // namespace

std::vector<std::string> ProbeSandbox::commandLog() const { return lines(root_ + "/commands.log"); }

std::vector<std::string> ProbeSandbox::cudaLog() const { return lines(root_ + "/cuda.log"); }

}  // namespace probe_test
