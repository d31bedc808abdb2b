// The agent's one run: identity, the registration phase, then the report phase.
// Every decision about how the run ends is taken here: a fatal line (exit 1, no
// clean-up), an orderly early end (a line on standard output, clean-ups, exit
// 0), or going on.
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/engine_record.h"
#include "agent/fatal.h"
#include "agent/identity.h"
#include "agent/interrupt.h"
#include "agent/line_reader.h"
#include "agent/options.h"
#include "agent/prompts.h"
#include "agent/result.h"
#include "agent/run_lock.h"
#include "agent/settings.h"
#include "agent/texts.h"
#include "common/digest.h"
#include "common/file_io.h"
#include "common/outcome.h"
#include "common/log.h"
#include "common/process.h"
#include "common/text.h"
#include "inspect/cuda_probe.h"
#include "inspect/gpu_inventory.h"
#include "inspect/os_family.h"
#include "inspect/system_facts.h"
#include "install/engine_check.h"
#include "install/engine_facts.h"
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

namespace texts = agent::texts;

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
  const long totalSeconds = std::chrono::duration_cast<std::chrono::seconds>(total).count();
  for (auto now = start; now < end; now = std::chrono::steady_clock::now()) {
    auto shown = std::chrono::duration_cast<std::chrono::seconds>(now - start).count();
    common::setStatusLine(texts::waitStatus(what, shown, totalSeconds));
    std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(end - now, std::chrono::seconds(1)));
  }
  common::setStatusLine("");
}

// On a terminal, when the engine answers and holds containers or images, says
// that the installer deletes them and leaves 10 s to stop with Ctrl-C.
void warnBeforeEmptyingEngine(double scale) {
  if (!common::statusLineAvailable()) return;
  auto engine = install::engineContents();
  if (!engine || (engine->containers == 0 && engine->images == 0)) return;
  std::cout << texts::emptyEngineWarning(engine->containers, engine->images) << std::flush;
  sleepScaled(std::chrono::seconds(10), scale, texts::kWaitForCtrlC);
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
  // The record and the phase are also read by the signal thread (interrupt()).
  std::mutex recordMutex;
  std::atomic<bool> terminalLost{false};

  void beginPhase(const std::string& name) {
    std::lock_guard lock(recordMutex);
    endPhase();
    phase = name;
    phaseStart = std::chrono::steady_clock::now();
  }
  // Under recordMutex.
  void endPhase() {
    if (!phase.empty()) record.phaseSeconds.emplace_back(phase, secondsSince(phaseStart));
    phase.clear();
  }
  // Changes the record under its lock.
  void note(const std::function<void(agent::RunRecord&)>& change) {
    std::lock_guard lock(recordMutex);
    change(record);
  }

  // Ctrl-C or SIGTERM: the result file says so, and the run ends with the
  // conventional status. A running installer has had the signal too.
  [[noreturn]] void interrupt(int signal) {
    note([&](agent::RunRecord& r) {
      r.interruptedPhase = phase;
      r.signal = agent::signalName(signal);
    });
    finish("interrupted", 128 + signal, "");
    if (int group = install::installerProcessGroup(); group > 0) ::kill(-group, signal);
    std::fflush(stdout);
    ::_exit(128 + signal);
  }

  // The result file says that the run is under way: a reader never takes an
  // earlier run's result for this one's.
  void writeRunning() {
    std::lock_guard lock(recordMutex);
    record.outcome = "running";
    record.tokenWorker = id.tokenWorker;
    record.ipAddress = id.ip_address;
    writeResult(false);
  }

  // Writes the result file (unless turned off) for an end of the run.
  void finish(const std::string& outcome, int exitStatus, const std::string& message) {
    std::lock_guard lock(recordMutex);
    endPhase();
    record.outcome = outcome;
    record.exitStatus = exitStatus;
    record.message = message;
    record.tokenWorker = id.tokenWorker;
    record.ipAddress = id.ip_address;
    record.verifyType = flags.verifyType.load();
    record.computeType = flags.computeType.load();
    record.endedAt = std::time(nullptr);
    record.terminalLost = terminalLost.load();
    if (!record.installerFailures.empty() && common::statusLineAvailable())
      say(texts::installerStepsFailedLine(record.installerFailures.size()));
    writeResult();
  }

  // Under recordMutex. A failure is said at the run's end only.
  void writeResult(bool atEnd = true) {
    if (settings.resultFile.empty()) return;
    // Written beside it, then renamed over it: a reader sees the old file or
    // the new one.
    if (auto written = common::replaceFile(settings.resultFile, agent::resultJson(record), 0600);
        !written.ok() && atEnd)
      common::logInfo(std::string(texts::kResultFilePrefix) + written.error());
  }

  // Publishes and notes an acknowledged report for the result file.
  common::Status publish(const messaging::RealtimeLink& link, const char* kind,
                         const std::string& text) {
    auto published = messaging::publish(link, text);
    if (published.ok()) note([kind](agent::RunRecord& r) { r.acknowledged.emplace_back(kind); });
    return published;
  }

  // A report whose outcome does not stop the run: a lost one is neither retried
  // nor fatal, but says so.
  void report(const messaging::RealtimeLink& link, const char* kind, const std::string& text) {
    if (auto published = publish(link, kind, text); !published.ok())
      common::logInfo(texts::publishFailedLine(kind, published.error()));
  }

  messaging::LinkOptions linkOptions() const {
    messaging::LinkOptions o;
    o.endpoint = settings.realtimeEndpoint;
    o.signingKey = settings.tokenSigningKey;
    o.openTimeout = std::chrono::milliseconds(std::lround(settings.connectTimeout * 1000));
    o.connectRetry = std::chrono::milliseconds(std::llround(settings.connectRetrySeconds * 1000));
    return o;
  }

  // Opens a link (client + subscription to the worker channel) and arranges
  // the client's close. Failures are fatal.
  messaging::RealtimeLink openLink() {
    messaging::RealtimeLink link;
    if (auto opened = messaging::initCentrifugoClient(link, linkOptions(), id.tokenWorker); !opened.ok())
      agent::fatal(std::string(texts::kClientInitFailedPrefix) + opened.error());
    cleanups.arrange([link] { messaging::closeClient(link); });
    if (auto made = messaging::createSubscription(
            link, id.tokenWorker,
            [this](std::string_view data) { messaging::handlePublication(data, flags); });
        !made.ok())
      agent::fatal(std::string(texts::kSubscriptionFailedPrefix) + made.error());
    return link;
  }

  void registrationPhase() {
    beginPhase("registration");
    messaging::RealtimeLink link = openLink();

    if (auto published = publish(link, "IP_ADDRESS", messaging::ipAddressText(id.ip_address));
        !published.ok())
      agent::fatal(std::string(texts::kIpAddressPublishFailedPrefix) + published.error());
    if (flags.shouldPromptForConfirmation.load()) {
      failOutcome = "input_error";
      promptOrDie(agent::promptUserConfirmation(console));
      failOutcome = "link_failed";
    }

    sleepScaled(std::chrono::seconds(20), settings.waitScale, texts::kWaitForAnswer);

    int verifyType = flags.verifyType.load();
    say(texts::verifyTypeLine(verifyType));
    if (verifyType == 2 && !flags.computeTypeExisted.load()) {
      failOutcome = "input_error";
      promptOrDie(agent::promptComputeType(console, flags));
      failOutcome = "link_failed";
      say(texts::selectedComputeTypeLine(flags.computeType.load()));
      // A lost COMPUTE_TYPE does not stop the run.
      report(link, "COMPUTE_TYPE",
             messaging::computeTypeText(flags.computeType.load(), flags.verifyType.load()));
    }

    if (auto left = messaging::unsubscribeFromChannel(link); !left.ok())
      agent::fatal(std::string(texts::kUnsubscribeFailedPrefix) + left.error());
    if (auto closed = messaging::disconnectCentrifugoClient(link); !closed.ok())
      agent::fatal(std::string(texts::kDisconnectFailedPrefix) + closed.error());
  }

  // Returns false for an orderly early end (its line already printed and the
  // outcome recorded).
  bool reportPhase() {
    beginPhase("installer");
    inspect::OsDetection os = inspect::detectOsFamily();
    if (os.outcome() != common::Outcome::kGoOn) {
      say(os.stopLine() + "\n");
      note([&](agent::RunRecord& r) {
        r.outcome = os.error.empty() ? "unsupported_os" : "os_release_unreadable";
        r.message = os.stopLine();
      });
      return false;
    }
    note([&](agent::RunRecord& r) { r.osFamily = os.family; });

    install::EngineTlsFiles tls{settings.engineTlsCaCert, settings.engineTlsServerCert,
                                settings.engineTlsServerKey, settings.engineTlsClientCert,
                                settings.engineTlsClientKey};
    // The engine needs its TLS files before the installer restarts it. Without
    // them the port check below fails and says so to the platform.
    std::error_code ec;
    const auto tlsDir = std::filesystem::path(tls.caCert).parent_path();
    const bool tlsDirExisted = std::filesystem::exists(tlsDir, ec);
    if (auto material = install::prepareEngineTlsMaterial(tls, id.ip_address); !material.ok)
      note([&](agent::RunRecord& r) {
        r.hostStateErrors.push_back(std::string(texts::kEngineTlsMaterialPrefix) + material.error);
      });
    if (!tlsDirExisted && std::filesystem::exists(tlsDir, ec))
      if (auto noted = install::noteEngineTlsDirMade(tlsDir.string()); !noted.ok())
        note([&](agent::RunRecord& r) {
          r.hostStateErrors.push_back(std::string(texts::kHostStatePrefix) + noted.error());
        });
    if (auto written = install::writeUninstaller(); !written.ok())
      note([&](agent::RunRecord& r) {
        r.hostStateErrors.push_back(std::string(texts::kUninstallerPrefix) + written.error());
      });
    // Unattended runs read no input, but a terminal still gets told.
    warnBeforeEmptyingEngine(settings.waitScale);
    const auto daemonJsonBefore = common::readFile(agent::kDaemonJsonPath);
    install::InstallerWatch watch;
    if (common::statusLineAvailable())
      watch = [](double seconds, std::string_view lastLine) {
        common::setStatusLine(texts::installerStatus(static_cast<long>(seconds), lastLine));
      };
    install::InstallResult installed =
        install::installEnvironment(os.family, tls, watch, agent::repositorySettings(settings));
    common::setStatusLine("");
    const int signalled = agent::signalDuringInstaller();
    note([&](agent::RunRecord& r) {
      r.logFile = installed.logFile;
      for (const auto& f : installed.failures) r.installerFailures.push_back({f.command, f.status, f.line});
    });
    noteEngineChanges(daemonJsonBefore);
    if (installed.outcome != common::Outcome::kOrderlyEnd ||
        installed.file.isOpen()) {
      install::RunEntry entry{std::time(nullptr), id.tokenWorker,
                              signalled ? "interrupted"
                              : installed.outcome == common::Outcome::kGoOn
                                  ? (installed.failures.empty() ? "installed" : "installed_with_errors")
                                  : installed.outcome == common::Outcome::kFatal
                                        ? "installer_failed"
                                        : "installer_file_error",
                              installed.scriptSha256};
      if (auto recorded = install::recordRun(entry); !recorded.ok())
        note([&](agent::RunRecord& r) {
          r.hostStateErrors.push_back(std::string(texts::kHostStatePrefix) + recorded.error());
        });
    }
    // What could not be kept goes beside the installer's output, never on the log.
    if (!installed.logFile.empty())
      for (const auto& error : record.hostStateErrors) install::appendToInstallerLog("# " + error + "\n");
    if (signalled) {
      install::appendToInstallerLog("# interrupted by " + agent::signalName(signalled) + "\n");
      interrupt(signalled);
    }
    if (installed.file.isOpen()) {
      auto* file = new install::InstallerFile(std::move(installed.file));
      cleanups.arrange([file] { file->close(); });
    }
    if (installed.outcome == common::Outcome::kOrderlyEnd) {
      say(installed.error + "\n");
      note([&](agent::RunRecord& r) {
        r.outcome = "installer_file_error";
        r.message = installed.error;
      });
      return false;
    }
    if (installed.outcome == common::Outcome::kFatal) {
      failOutcome = "installer_failed";
      if (!installed.logFile.empty())
        common::logInfo(std::string(texts::kInstallerOutputPrefix) + installed.logFile);
      agent::fatal(std::string(install::texts::kInstallerFailedPrefix) + installed.error);
    }

    beginPhase("inventory");
    inspect::SystemFacts facts = inspect::collectSystemFacts();
    common::logInfo(std::string(texts::kNodeAddressPrefix) + common::escapeControls(id.ip_address));
    inspect::GpuDetails gpus = inspect::getGPUDetails();
    inspect::CudaReport cuda = inspect::probeCudaDevices();
    if (!cuda.failure.empty()) common::logInfo(cuda.failure);
    record.cudaProbe = cuda.failure;

    beginPhase("report");
    sleepScaled(std::chrono::seconds(20), settings.waitScale, texts::kWaitToReport);

    messaging::RealtimeLink link = openLink();

    install::EngineCheckResult engine = install::checkEnginePort(id.ip_address, tls);
    if (!engine.ok) {
      // The platform and the console get the fixed line; the cause is kept.
      note([&](agent::RunRecord& r) { r.portCheckError = engine.error; });
      install::appendToInstallerLog("# engine port check: " + engine.error + "\n");
      (void)publish(link, "Fail", messaging::failText(flags.verifyType.load()));
      failOutcome = "port_check_failed";
      agent::fatal(std::string(install::texts::kEnginePortFatal));
    }
    auto* response = new install::EngineResponse(std::move(engine.response));
    cleanups.arrange([response] { response->close(); });

    messaging::ServerInfo info{facts.name,    facts.cpu,      facts.ram,
                               facts.storage, facts.diskType, facts.os};
    common::logInfo(messaging::serverInfoLogText(info, id.ip_address, flags.verifyType.load()) +
                    "\n");
    report(link, "SERVER_INFO",
           messaging::serverInfoText(info, id.ip_address, flags.verifyType.load()));
    report(link, "GPU", messaging::gpuText(gpus.records, flags.verifyType.load()));
    if (auto text = messaging::cudaText(cuda.output, flags.verifyType.load()))
      report(link, "CUDA", *text);
    report(link, "DOCKER", messaging::dockerText(flags.verifyType.load()));
    common::logInfo(texts::kDockerLine);

    if (auto closed = messaging::disconnectCentrifugoClient(link); !closed.ok())
      agent::fatal(std::string(texts::kDisconnectFailedPrefix) + closed.error());
    sleepScaled(std::chrono::seconds(10), settings.waitScale, texts::kWaitToFinish);
    if (flags.verifyType.load() == 2) {
      common::logInfo(texts::kInstalledForTraining);
      common::logInfo(texts::kInstallingApp);
    } else {
      common::logInfo(texts::kInstalledVisitWebsite);
    }
    return true;
  }

  // The containers and images the installer deleted and what became of
  // daemon.json, for the result file; lost settings are said.
  void noteEngineChanges(const std::optional<std::string>& daemonJsonBefore) {
    agent::EngineChanges changes = agent::engineChanges(
        record.logFile.empty() ? "" : common::readFile(record.logFile).value_or(""), daemonJsonBefore,
        common::readFile(agent::kDaemonJsonPath));
    note([&](agent::RunRecord& r) {
      r.deletedContainers = changes.deletedContainers;
      r.deletedImages = changes.deletedImages;
      r.daemonJsonReplaced = changes.daemonJsonReplaced;
      r.daemonJsonLostKeys = changes.daemonJsonLostKeys;
    });
    // Named beside the installer's output and on a terminal; the leveled log
    // keeps its own lines.
    if (!changes.daemonJsonLostKeys.empty()) {
      const std::string line = agent::lostKeysLine(changes.daemonJsonLostKeys);
      install::appendToInstallerLog("# " + line + "\n");
      if (common::statusLineAvailable()) say(line + "\n");
    }
  }

  static void promptOrDie(const common::Status& answered) {
    if (!answered.ok()) agent::fatal(answered.error());
  }

  static void say(const std::string& line) { std::cout << line << std::flush; }
};

}  // namespace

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
  if (run->settings.keepEngineContents)
    if (auto line = agent::keepEngineContentsStop(agent::lookAtEngine())) {
      std::fprintf(stderr, "%s\n", line->c_str());
      run->finish("engine_kept", 2, *line);
      return 2;
    }
  // Before any thread: the links' threads take the blocked signals' mask.
  agent::watchSignals({[run] { run->terminalLost.store(true); },
                       [run](int signal) { run->interrupt(signal); }});
  run->writeRunning();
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
