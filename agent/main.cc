// The agent's process: options, settings, the run lock and identity, then the
// run (agent/run.h).
#include <sys/prctl.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <string>
#include <vector>

#include "agent/identity.h"
#include "agent/options.h"
#include "agent/run.h"
#include "agent/run_lock.h"
#include "agent/settings.h"
#include "common/outcome.h"
#include "common/process.h"
#include "install/host_state.h"

int main(int argc, char** argv) {
  // Closed standard streams were given the null device before anything ran
  // (startup.cc).
  std::signal(SIGPIPE, SIG_IGN);
  // As root, whatever this process starts (the installer, the probe, curl,
  // docker, also for --check) gets an environment that cannot run other code.
  common::cleanEnvironmentForRoot();
  // The signing key lives in this process's memory from here on, not in its
  // environment, for options too: no core file may hold it.
  if (std::getenv("AGENT_TOKEN_SIGNING_KEY")) ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  agent::takeSigningKeyFromEnvironment();
  const std::time_t startedAt = std::time(nullptr);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  // Options first: nothing is read, connected or written for them.
  if (auto status = agent::runOption(args, std::cout, std::cerr)) {
    std::cout.flush();
    return *status;
  }

  // The signing key lives in this process's memory: no core file may hold it.
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  auto loaded = agent::loadSettingsFromProcess();
  if (!loaded.settings) {
    std::fprintf(stderr, "%s\n", loaded.error.c_str());
    return common::exitStatus(common::Outcome::kStop);
  }

  // One run at a time, from before anything is asked or connected.
  if (auto status = agent::holdRunLockOrStop(install::kStateDir, std::cerr)) return *status;

  const auto identityStart = std::chrono::steady_clock::now();
  auto identity = agent::resolveIdentity(args, loaded.settings->publicAddressService,
                                         agent::systemIdentityEnv());
  if (identity.outcome != common::Outcome::kGoOn) {
    std::fprintf(stderr, "%s\n", identity.stopMessage.c_str());
    return common::exitStatus(identity.outcome);
  }

  const double identitySeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - identityStart).count();
  return agent::runAgent({*loaded.settings, identity.identity, startedAt, identitySeconds});
}
