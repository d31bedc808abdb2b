// The agent's one run: identity, the registration phase, then the report phase.
// Every decision about how the run ends is taken here: a fatal line (exit 1, no
// clean-up), an orderly early end (a line on standard output, clean-ups, exit
// 0), or going on.
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "agent/fatal.h"
#include "agent/identity.h"
#include "agent/line_reader.h"
#include "agent/options.h"
#include "agent/preflight.h"
#include "agent/prompts.h"
#include "agent/result.h"
#include "agent/settings.h"
#include "common/digest.h"
#include "common/log.h"
#include "common/process.h"
#include "common/text.h"
#include "inspect/cuda_probe.h"
#include "inspect/gpu_inventory.h"
#include "inspect/os_family.h"
#include "inspect/system_facts.h"
#include "install/engine_check.h"
#include "install/engine_tls.h"
#include "install/host_state.h"
#include "install/installer.h"
#include "install/texts.h"
#include "install/tls_material.h"
#include "messaging/inbound.h"
#include "messaging/link.h"
#include "messaging/messages.h"
#include "messaging/run_flags.h"

namespace {

// Clean-ups arranged as the run reaches them, carried out last-first when the
// driver returns normally. A fatal line skips them all.
class Cleanups {
 public:
  void arrange(std::function<void()> f) { steps_.push_back(std::move(f)); }
  void carryOut() {
    for (auto it = steps_.rbegin(); it != steps_.rend(); ++it) (*it)();
    steps_.clear();
  }

 private:
  std::vector<std::function<void()>> steps_;
};

// One of the run's fixed waits. On a terminal a status line shows it going on;
// anywhere else it is a plain sleep.
void sleepScaled(std::chrono::seconds base, double scale, std::string_view what) {
  const auto total = std::chrono::duration_cast<std::chrono::nanoseconds>(base * scale);
  if (!common::statusLineAvailable()) {
    std::this_thread::sleep_for(total);
    return;
  }
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + total;
  const std::string of =
      " s of " + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(total).count()) + " s";
  for (auto now = start; now < end; now = std::chrono::steady_clock::now()) {
    auto shown = std::chrono::duration_cast<std::chrono::seconds>(now - start).count();
    common::setStatusLine("... " + std::string(what) + ": " + std::to_string(shown) + of);
    std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(end - now, std::chrono::seconds(1)));
  }
  common::setStatusLine("");
}

install::RepositorySettings repositorySettings(const agent::AgentSettings& s) {
  install::RepositorySettings repos;
  if (!s.dockerRepoUrl.empty()) repos.dockerBaseUrl = s.dockerRepoUrl;
  if (!s.nvidiaRepoUrl.empty()) repos.nvidiaBaseUrl = s.nvidiaRepoUrl;
  repos.skipSetup = s.skipRepoSetup;
  return repos;
}

// On a terminal, when the engine answers and holds containers or images, says
// that the installer deletes them and leaves 10 s to stop with Ctrl-C.
void warnBeforeEmptyingEngine(double scale) {
  if (!common::statusLineAvailable()) return;
  auto engine = agent::engineContents();
  if (!engine || (engine->containers == 0 && engine->images == 0)) return;
  std::cout << "WARNING: the installer deletes this node's " << engine->containers
            << " containers and " << engine->images << " images. Press Ctrl-C within 10 s to stop.\n"
            << std::flush;
  sleepScaled(std::chrono::seconds(10), scale, "Ctrl-C stops the run");
}

double secondsSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

struct Run {
  agent::AgentSettings settings;
  agent::Identity id;
  messaging::RunFlags flags;
  agent::LineReader input{0};  // standard input, one reader for the whole run
  agent::Console console{input, std::cout, {}, {}};
  Cleanups cleanups;

  // What the result file will say, filled in as the run goes.
  agent::RunRecord record;
  // The outcome a fatal line would mean at this point of the run.
  std::string failOutcome = "link_failed";
  std::string phase;
  std::chrono::steady_clock::time_point phaseStart;

  void beginPhase(const std::string& name) {
    endPhase();
    phase = name;
    phaseStart = std::chrono::steady_clock::now();
  }
  void endPhase() {
    if (!phase.empty()) record.phaseSeconds.emplace_back(phase, secondsSince(phaseStart));
    phase.clear();
  }

  // Writes the result file (unless turned off) for an end of the run.
  void finish(const std::string& outcome, int exitStatus, const std::string& message) {
    endPhase();
    record.outcome = outcome;
    record.exitStatus = exitStatus;
    record.message = message;
    record.tokenWorker = id.tokenWorker;
    record.ipAddress = id.ip_address;
    record.verifyType = flags.verifyType.load();
    record.computeType = flags.computeType.load();
    record.endedAt = std::time(nullptr);
    if (settings.resultFile.empty()) return;
    if (std::string error = agent::replaceFile(settings.resultFile, agent::resultJson(record));
        !error.empty())
      common::logInfo("result file: " + error);
  }

  // Publishes and notes an acknowledged report for the result file.
  std::optional<std::string> publish(messaging::Subscription* sub, const char* kind,
                                     const std::string& text) {
    auto error = messaging::publish(sub, text);
    if (!error) record.acknowledged.emplace_back(kind);
    return error;
  }

  // A report whose outcome does not stop the run: a lost one is neither retried
  // nor fatal, but says so.
  void report(messaging::Subscription* sub, const char* kind, const std::string& text) {
    if (auto error = publish(sub, kind, text))
      common::logInfo(std::string("Failed to publish ") + kind + " message: " + *error);
  }

  messaging::LinkOptions linkOptions() const {
    messaging::LinkOptions o;
    o.endpoint = settings.realtimeEndpoint;
    o.signingKey = settings.tokenSigningKey;
    return o;
  }

  // Opens a link (client + subscription to the worker channel) and arranges
  // the client's close. Failures are fatal.
  messaging::Subscription* openLink(messaging::Client** clientOut) {
    std::string error;
    messaging::Client* client =
        messaging::initCentrifugoClient(linkOptions(), id.tokenWorker, &error);
    if (!client) agent::fatal("Error initializing Centrifugo client: " + error);
    cleanups.arrange([client] { messaging::closeClient(client); });
    messaging::Subscription* sub = messaging::createSubscription(
        client, id.tokenWorker,
        [this](std::string_view data) { messaging::handlePublication(data, flags); }, &error);
    if (!sub) agent::fatal("Error creating subscription: " + error);
    *clientOut = client;
    return sub;
  }

  void registrationPhase() {
    beginPhase("registration");
    messaging::Client* client = nullptr;
    messaging::Subscription* sub = openLink(&client);

    if (auto err = publish(sub, "IP_ADDRESS", messaging::ipAddressText(id.ip_address)))
      agent::fatal("Failed to publish IP_ADDRESS message: " + *err);
    if (flags.shouldPromptForConfirmation.load()) {
      failOutcome = "input_error";
      promptOrDie(agent::promptUserConfirmation(console));
      failOutcome = "link_failed";
    }

    sleepScaled(std::chrono::seconds(20), settings.waitScale, "waiting for the platform's answer");

    int verifyType = flags.verifyType.load();
    say("verify type: " + std::to_string(verifyType) + "\n");
    if (verifyType == 2 && !flags.computeTypeExisted.load()) {
      failOutcome = "input_error";
      promptOrDie(agent::promptComputeType(console, flags));
      failOutcome = "link_failed";
      say("Selected compute type: " + std::to_string(flags.computeType.load()) + "\n");
      // A lost COMPUTE_TYPE does not stop the run.
      report(sub, "COMPUTE_TYPE",
             messaging::computeTypeText(flags.computeType.load(), flags.verifyType.load()));
    }

    if (auto err = messaging::unsubscribeFromChannel(sub))
      agent::fatal("Failed to unsubscribe: " + *err);
    if (auto err = messaging::disconnectCentrifugoClient(client))
      agent::fatal("Failed to disconnect Centrifugo client: " + *err);
  }

  // Returns false for an orderly early end (its line already printed and the
  // outcome recorded).
  bool reportPhase() {
    beginPhase("installer");
    inspect::OsDetection os = inspect::detectOsFamily();
    if (!os.supported()) {
      say(os.stopLine() + "\n");
      record.outcome = os.error.empty() ? "unsupported_os" : "os_release_unreadable";
      record.message = os.stopLine();
      return false;
    }
    record.osFamily = os.family;

    install::EngineTlsFiles tls{settings.engineTlsCaCert, settings.engineTlsServerCert,
                                settings.engineTlsServerKey, settings.engineTlsClientCert,
                                settings.engineTlsClientKey};
    // The engine needs its TLS files before the installer restarts it. Without
    // them the port check below fails and says so to the platform.
    std::error_code ec;
    const auto tlsDir = std::filesystem::path(tls.caCert).parent_path();
    const bool tlsDirExisted = std::filesystem::exists(tlsDir, ec);
    if (auto material = install::prepareEngineTlsMaterial(tls, id.ip_address); !material.ok)
      common::logInfo("engine TLS material: " + material.error);
    if (!tlsDirExisted && std::filesystem::exists(tlsDir, ec))
      if (std::string error = install::noteEngineTlsDirMade(tlsDir.string()); !error.empty())
        common::logInfo("host state: " + error);
    if (std::string error = install::writeUninstaller(); !error.empty())
      common::logInfo("uninstaller: " + error);
    if (!settings.unattended) warnBeforeEmptyingEngine(settings.waitScale);
    install::InstallerWatch watch;
    if (common::statusLineAvailable())
      watch = [](double seconds, std::string_view lastLine) {
        std::string status = "... installing docker: " + std::to_string(static_cast<long>(seconds)) + " s";
        if (!lastLine.empty()) status += " | " + std::string(lastLine);
        common::setStatusLine(status);
      };
    install::InstallResult installed =
        install::installEnvironment(os.family, tls, watch, repositorySettings(settings));
    common::setStatusLine("");
    record.logFile = installed.logFile;
    if (installed.outcome != install::InstallOutcome::kOrderlyEnd ||
        installed.file.isOpen()) {
      install::RunEntry entry{std::time(nullptr), id.tokenWorker,
                              installed.outcome == install::InstallOutcome::kInstalled
                                  ? "installed"
                                  : installed.outcome == install::InstallOutcome::kScriptFailed
                                        ? "installer_failed"
                                        : "installer_file_error",
                              common::sha256FileHex(install::kInstallerFileName).value_or("")};
      if (std::string error = install::recordRun(entry); !error.empty())
        common::logInfo("host state: " + error);
    }
    if (installed.file.isOpen()) {
      auto* file = new install::InstallerFile(std::move(installed.file));
      cleanups.arrange([file] { file->close(); });
    }
    if (installed.outcome == install::InstallOutcome::kOrderlyEnd) {
      say(installed.error + "\n");
      record.outcome = "installer_file_error";
      record.message = installed.error;
      return false;
    }
    if (installed.outcome == install::InstallOutcome::kScriptFailed) {
      failOutcome = "installer_failed";
      if (!installed.logFile.empty()) common::logInfo("installer output: " + installed.logFile);
      agent::fatal("Failed to run install-system.sh: " + installed.error);
    }

    beginPhase("inventory");
    inspect::SystemFacts facts = inspect::collectSystemFacts();
    common::logInfo("IP address: " + common::escapeControls(id.ip_address));
    inspect::GpuDetails gpus = inspect::getGPUDetails();
    inspect::CudaReport cuda = inspect::probeCudaDevices();
    if (!cuda.failure.empty()) common::logInfo(cuda.failure);

    beginPhase("report");
    sleepScaled(std::chrono::seconds(20), settings.waitScale, "waiting to report");

    messaging::Client* client = nullptr;
    messaging::Subscription* sub = openLink(&client);

    install::EngineCheckResult engine = install::checkEnginePort(id.ip_address, tls);
    if (!engine.ok) {
      (void)publish(sub, "Fail", messaging::failText(flags.verifyType.load()));
      failOutcome = "port_check_failed";
      agent::fatal("Please open port 4243 on the website where you purchased the server.");
    }
    auto* response = new install::EngineResponse(std::move(engine.response));
    cleanups.arrange([response] { response->close(); });

    messaging::ServerInfo info{facts.name,    facts.cpu,      facts.ram,
                               facts.storage, facts.diskType, facts.os};
    common::logInfo(messaging::serverInfoLogText(info, id.ip_address, flags.verifyType.load()) +
                    "\n");
    report(sub, "SERVER_INFO",
           messaging::serverInfoText(info, id.ip_address, flags.verifyType.load()));
    report(sub, "GPU", messaging::gpuText(gpus.records, flags.verifyType.load()));
    if (auto text = messaging::cudaText(cuda.output, flags.verifyType.load()))
      report(sub, "CUDA", *text);
    report(sub, "DOCKER", messaging::dockerText(flags.verifyType.load()));
    common::logInfo("\nDOCKER");

    if (auto err = messaging::disconnectCentrifugoClient(client))
      agent::fatal("Failed to disconnect Centrifugo client: " + *err);
    sleepScaled(std::chrono::seconds(10), settings.waitScale, "finishing");
    if (flags.verifyType.load() == 2) {
      common::logInfo("Environment installed successfully!");
      common::logInfo("Installing app - please wait ...");
    } else {
      common::logInfo(
          "Environment installed successfully, please visit the website and follow the next steps");
    }
    return true;
  }

  static void promptOrDie(const std::optional<std::string>& fatalLine) {
    if (fatalLine) agent::fatal(*fatalLine);
  }

  static void say(const std::string& line) { std::cout << line << std::flush; }
};

}  // namespace

int main(int argc, char** argv) {
  // Closed standard streams were given the null device before anything ran
  // (startup.cc).
  std::signal(SIGPIPE, SIG_IGN);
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
  // Read once; no child (installer, probes, curl) inherits it, and its bytes
  // are wiped where /proc/<pid>/environ would still show them.
  if (char* key = std::getenv("AGENT_TOKEN_SIGNING_KEY")) std::memset(key, 0, std::strlen(key));
  ::unsetenv("AGENT_TOKEN_SIGNING_KEY");
  if (!loaded.settings) {
    std::fprintf(stderr, "%s\n", loaded.error.c_str());
    return 2;
  }

  const auto identityStart = std::chrono::steady_clock::now();
  auto identity = agent::resolveIdentity(args, loaded.settings->publicAddressService,
                                         agent::systemIdentityEnv());
  if (identity.stopStatus != 0) {
    std::fprintf(stderr, "%s\n", identity.stopMessage.c_str());
    return identity.stopStatus;
  }

  // Lives to the end of the process: the links' threads may still run handlers
  // that touch the flags while the process ends.
  auto* run = new Run;
  run->settings = *loaded.settings;
  run->id = identity.identity;
  run->record.startedAt = startedAt;
  run->record.phaseSeconds.emplace_back("identity", secondsSince(identityStart));
  if (run->settings.resetData) run->console.resetAnswer = *run->settings.resetData;
  if (run->settings.computeType)
    run->console.computeAnswer = std::to_string(*run->settings.computeType);
  agent::setFatalHook(
      [run](std::string_view line) { run->finish(run->failOutcome, 1, std::string(line)); });
  run->registrationPhase();
  bool complete = run->reportPhase();
  run->cleanups.carryOut();
  if (complete)
    run->finish("complete", 0, "");
  else
    run->finish(run->record.outcome, 0, run->record.message);
  // The closed clients' threads may still be winding down; end without running
  // static destructors under them.
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(0);
}
