// A throw-away host for the probe script: a PATH holding only python3, the shell
// tools the stubs need and the chosen stub commands; fixture answers for the stubs;
// the stand-in driver library. The environment is switched while the sandbox lives.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/process.h"
#include "tests/support/support.h"

namespace probe_test {

// Sets variables for its lifetime and restores the previous values afterwards.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv();
  void set(const std::string& name, const std::string& value);
  void unset(const std::string& name);

 private:
  void remember(const std::string& name);
  std::map<std::string, std::optional<std::string>> saved_;
};

// The interpreter the tests run: $PROBE_TEST_PYTHON, else python3 from PATH.
const std::string& pythonInterpreter();

class ProbeSandbox {
 public:
  // A standard host: every stub present, an Ubuntu 16.04 release, a 96-CPU lscpu,
  // a top snapshot at 93.8 % idle, `free -m` and `df -h` from a CentOS 7 host, and
  // no NVIDIA answers yet.
  ProbeSandbox();
  ProbeSandbox(const ProbeSandbox&) = delete;
  ProbeSandbox& operator=(const ProbeSandbox&) = delete;

  // Answers of the stub commands (file names as the stubs document them).
  void nvidia(const std::string& file, const std::string& content);
  void host(const std::string& file, const std::string& content);
  void removeHost(const std::string& file);
  // The stand-in driver library's configuration ("key = value" lines).
  void cuda(const std::string& config);
  // Takes a stub command off the PATH.
  void removeTool(const std::string& name);
  // Loads the library variant without the _v2 entries; or none at all.
  void useLibraryWithoutV2();
  void useNoLibrary();

  // Writes the built-in script into the sandbox and runs it with python3.
  common::ProcessResult runProbe();

  // Lines the stubs and the library recorded.
  std::vector<std::string> commandLog() const;
  std::vector<std::string> cudaLog() const;

  const std::string& root() const { return root_; }
  ScopedEnv& env() { return env_; }

 private:
  void link(const std::string& target, const std::string& name);
  test_support::TempDir dir_;
  const std::string root_ = dir_.path();
  ScopedEnv env_;
};

}  // namespace probe_test
