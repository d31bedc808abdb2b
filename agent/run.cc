#include "agent/run.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/engine_record.h"
#include "agent/fatal.h"
#include "agent/interrupt.h"
#include "agent/line_reader.h"
#include "agent/prompts.h"
#include "agent/result.h"
#include "agent/texts.h"
#include "common/file_io.h"
#include "common/log.h"
#include "common/outcome.h"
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

namespace agent {
namespace {

using messaging::ReportKind;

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

// How the installer leaves the run; nullopt: the run goes on.
std::optional<RunEnd> installerEnd(const install::InstallResult& installed, int signalled) {
  if (signalled) return RunEnd::kInterrupted;
  switch (installed.outcome) {
    case common::Outcome::kGoOn:
      return std::nullopt;
    case common::Outcome::kFatal:
      return RunEnd::kInstallerFailed;
    default:
      return RunEnd::kInstallerFileError;
  }
}

// The run's word in state.json: the installer's end, or how it went.
std::string stateWord(const install::InstallResult& installed, std::optional<RunEnd> end) {
  if (end) return std::string(jsonName(*end));
  return installed.failures.empty() ? "installed" : "installed_with_errors";
}

// What the installer step leaves for the steps after it.
struct Installed {
  install::InstallResult result;
  int signalled = 0;  // the signal that came while it ran; 0: none
  std::optional<RunEnd> end;
};

// The host's facts, gathered before the link opens.
struct Inventory {
  inspect::SystemFacts facts;
  inspect::GpuDetails gpus;
  inspect::CudaReport cuda;
};

struct Run {
  AgentSettings settings;
  Identity id;
  messaging::RunFlags flags;
  LineReader input{0};  // standard input, one reader for the whole run
  Console console{input, std::cout, {}, {}};
  Cleanups cleanups;
  install::EngineTlsFiles tls;

  // What the result file will say, filled in as the run goes.
  RunRecord record;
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
  void note(const std::function<void(RunRecord&)>& change) {
    std::lock_guard lock(recordMutex);
    change(record);
  }
  void noteHostStateError(std::string_view prefix, const std::string& error) {
    note([&](RunRecord& r) { r.hostStateErrors.push_back(std::string(prefix) + error); });
  }

  // Ctrl-C or SIGTERM: the result file says so, and the run ends with the
  // conventional status. A running installer has had the signal too.
  [[noreturn]] void interrupt(int signal) {
    note([&](RunRecord& r) {
      r.interruptedPhase = phase;
      r.signal = signalName(signal);
    });
    finish(RunEnd::kInterrupted, 128 + signal, "");
    if (int group = install::installerProcessGroup(); group > 0) ::kill(-group, signal);
    std::fflush(stdout);
    ::_exit(128 + signal);
  }

  // The result file says that the run is under way: a reader never takes an
  // earlier run's result for this one's.
  void writeRunning() {
    std::lock_guard lock(recordMutex);
    record.outcome = RunEnd::kRunning;
    record.tokenWorker = id.tokenWorker;
    record.ipAddress = id.ip_address;
    writeResult(false);
  }

  // Writes the result file (unless turned off) for an end of the run.
  void finish(RunEnd end, int exitStatus, const std::string& message) {
    std::lock_guard lock(recordMutex);
    endPhase();
    record.outcome = end;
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

  // Under recordMutex. A failure is said at the run's end only: on the leveled
  // log when AGENT_RESULT_FILE moved the file; for the default file in the
  // installer's log this run made and to a terminal, as a closing line, so the
  // leveled log keeps a run's own lines.
  void writeResult(bool atEnd = true) {
    if (settings.resultFile.empty()) return;
    // Written beside it, then renamed over it: a reader sees the old file or
    // the new one.
    auto written = common::replaceFile(settings.resultFile, resultJson(record), 0600);
    if (written.ok() || !atEnd) return;
    const std::string line = std::string(texts::kResultFilePrefix) + written.error();
    if (settings.resultFile != AgentSettings{}.resultFile) {
      common::logInfo(line);
      return;
    }
    install::appendToInstallerLog("# " + line + "\n");
    if (common::statusLineAvailable()) say(line + "\n");
  }

  // An orderly early end: its line on standard output, noted for the result
  // file. Returns false, for the step to return.
  bool endOrderly(RunEnd end, const std::string& line) {
    say(line + "\n");
    note([&](RunRecord& r) {
      r.outcome = end;
      r.message = line;
    });
    return false;
  }

  // Publishes and notes an acknowledged report for the result file.
  common::Status publish(const messaging::RealtimeLink& link, ReportKind kind,
                         const std::string& text) {
    auto published = messaging::publish(link, text);
    if (published.ok())
      note([kind](RunRecord& r) { r.acknowledged.emplace_back(messaging::reportKindName(kind)); });
    return published;
  }

  // A report whose outcome does not stop the run: a lost one is neither retried
  // nor fatal, but says so.
  void report(const messaging::RealtimeLink& link, ReportKind kind, const std::string& text) {
    if (auto published = publish(link, kind, text); !published.ok())
      common::logInfo(texts::publishFailedLine(messaging::reportKindName(kind), published.error()));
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
    if (auto opened = messaging::initCentrifugoClient(link, linkOptions(), id.tokenWorker);
        !opened.ok())
      fatal(RunEnd::kLinkFailed, std::string(texts::kClientInitFailedPrefix) + opened.error());
    cleanups.arrange([link] { messaging::closeClient(link); });
    if (auto made = messaging::createSubscription(
            link, id.tokenWorker,
            [this](std::string_view data) { messaging::handlePublication(data, flags); });
        !made.ok())
      fatal(RunEnd::kLinkFailed, std::string(texts::kSubscriptionFailedPrefix) + made.error());
    return link;
  }

  void disconnect(const messaging::RealtimeLink& link) {
    if (auto closed = messaging::disconnectCentrifugoClient(link); !closed.ok())
      fatal(RunEnd::kLinkFailed, std::string(texts::kDisconnectFailedPrefix) + closed.error());
  }

  void registrationPhase() {
    beginPhase("registration");
    messaging::RealtimeLink link = openLink();
    if (auto published =
            publish(link, ReportKind::kIpAddress, messaging::ipAddressText(id.ip_address));
        !published.ok())
      fatal(RunEnd::kLinkFailed, std::string(texts::kIpAddressPublishFailedPrefix) + published.error());
    if (flags.shouldPromptForConfirmation.load()) promptOrDie(promptUserConfirmation(console));

    sleepScaled(std::chrono::seconds(20), settings.waitScale, texts::kWaitForAnswer);

    int verifyType = flags.verifyType.load();
    say(texts::verifyTypeLine(verifyType));
    if (verifyType == 2 && !flags.computeTypeExisted.load()) {
      promptOrDie(promptComputeType(console, flags));
      say(texts::selectedComputeTypeLine(flags.computeType.load()));
      // A lost COMPUTE_TYPE does not stop the run.
      report(link, ReportKind::kComputeType,
             messaging::computeTypeText(flags.computeType.load(), flags.verifyType.load()));
    }

    if (auto left = messaging::unsubscribeFromChannel(link); !left.ok())
      fatal(RunEnd::kLinkFailed, std::string(texts::kUnsubscribeFailedPrefix) + left.error());
    disconnect(link);
  }

  // The report phase, step by step. Returns false for an orderly early end
  // (its line already printed and the outcome recorded).
  bool reportPhase() {
    beginPhase("installer");
    std::string osFamily;
    if (!detectOs(&osFamily)) return false;
    prepareEngineTls();
    Installed installed = runInstaller(osFamily);
    recordOnHost(installed);
    if (!afterInstaller(installed)) return false;
    beginPhase("inventory");
    Inventory inventory = takeInventory();
    beginPhase("report");
    sendReports(inventory);
    close();
    return true;
  }

  // The family's word, or an orderly end for a system the installer does not know.
  bool detectOs(std::string* family) {
    inspect::OsDetection os = inspect::detectOsFamily();
    if (os.outcome() != common::Outcome::kGoOn)
      return endOrderly(os.error.empty() ? RunEnd::kUnsupportedOs : RunEnd::kOsReleaseUnreadable,
                        os.stopLine());
    note([&](RunRecord& r) { r.osFamily = os.family; });
    *family = os.family;
    return true;
  }

  // The engine needs its TLS files before the installer restarts it. Without
  // them the engine port check fails and says so to the platform.
  void prepareEngineTls() {
    tls = {settings.engineTlsCaCert, settings.engineTlsServerCert, settings.engineTlsServerKey,
           settings.engineTlsClientCert, settings.engineTlsClientKey};
    std::error_code ec;
    const auto tlsDir = std::filesystem::path(tls.caCert).parent_path();
    // The outermost of the directories the files need that are missing: made here.
    std::filesystem::path madeTop;
    for (auto p = tlsDir; p.has_relative_path() && !std::filesystem::exists(p, ec);
         p = p.parent_path())
      madeTop = p;
    if (auto material = install::prepareEngineTlsMaterial(tls, id.ip_address); !material.ok)
      noteHostStateError(texts::kEngineTlsMaterialPrefix, material.error);
    if (!madeTop.empty() && std::filesystem::exists(tlsDir, ec))
      if (auto noted = install::noteEngineTlsDirMade(tlsDir.string(), madeTop.string());
          !noted.ok())
        noteHostStateError(texts::kHostStatePrefix, noted.error());
  }

  // The installer, watched on a terminal. Once its file is written, and only
  // then, the uninstaller goes in place and a terminal is warned before the
  // engine is emptied. What it did to the engine is noted.
  Installed runInstaller(const std::string& osFamily) {
    auto beforeRun = [this] {
      if (auto written = install::writeUninstaller(); !written.ok())
        noteHostStateError(texts::kUninstallerPrefix, written.error());
      // Unattended runs read no input, but a terminal still gets told.
      warnBeforeEmptyingEngine(settings.waitScale);
    };
    const auto daemonJsonBefore = common::readFile(kDaemonJsonPath);
    install::InstallerWatch watch;
    if (common::statusLineAvailable())
      watch = [](double seconds, std::string_view lastLine) {
        common::setStatusLine(texts::installerStatus(static_cast<long>(seconds), lastLine));
      };
    Installed installed;
    installed.result =
        install::installEnvironment(osFamily, tls, watch, repositorySettings(settings), beforeRun);
    common::setStatusLine("");
    installed.signalled = signalDuringInstaller();
    installed.end = installerEnd(installed.result, installed.signalled);
    note([&](RunRecord& r) {
      r.logFile = installed.result.logFile;
      for (const auto& f : installed.result.failures)
        r.installerFailures.push_back({f.command, f.status, f.line});
    });
    noteEngineChanges(daemonJsonBefore);
    return installed;
  }

  // The run's entry in state.json, once the installer's file was opened; what
  // could not be kept goes beside the installer's output, never on the log.
  void recordOnHost(const Installed& installed) {
    const install::InstallResult& result = installed.result;
    if (result.outcome != common::Outcome::kOrderlyEnd || result.file.isOpen()) {
      install::RunEntry entry{std::time(nullptr), id.tokenWorker, stateWord(result, installed.end),
                              result.scriptSha256};
      if (auto recorded = install::recordRun(entry); !recorded.ok())
        noteHostStateError(texts::kHostStatePrefix, recorded.error());
    }
    if (!result.logFile.empty())
      for (const auto& error : record.hostStateErrors) install::appendToInstallerLog("# " + error + "\n");
  }

  // The installer's end for the run: a signal, an orderly end or a fatal line.
  // The installer's file is closed with the clean-ups.
  bool afterInstaller(Installed& installed) {
    install::InstallResult& result = installed.result;
    if (installed.signalled) {
      install::appendToInstallerLog("# interrupted by " + signalName(installed.signalled) + "\n");
      interrupt(installed.signalled);
    }
    if (result.file.isOpen()) {
      auto* file = new install::InstallerFile(std::move(result.file));
      cleanups.arrange([file] { file->close(); });
    }
    if (installed.end == RunEnd::kInstallerFileError)
      return endOrderly(RunEnd::kInstallerFileError, result.error);
    if (installed.end == RunEnd::kInstallerFailed) {
      if (!result.logFile.empty())
        common::logInfo(std::string(texts::kInstallerOutputPrefix) + result.logFile);
      fatal(RunEnd::kInstallerFailed,
            std::string(install::texts::kInstallerFailedPrefix) + result.error);
    }
    return true;
  }

  Inventory takeInventory() {
    Inventory inventory;
    inventory.facts = inspect::collectSystemFacts();
    common::logInfo(std::string(texts::kNodeAddressPrefix) + common::escapeControls(id.ip_address));
    inventory.gpus = inspect::getGPUDetails();
    inventory.cuda = inspect::probeCudaDevices();
    if (!inventory.cuda.failure.empty()) common::logInfo(inventory.cuda.failure);
    note([&](RunRecord& r) { r.cudaProbe = inventory.cuda.failure; });
    return inventory;
  }

  // A second link, the engine's port checked from outside, then the reports.
  // A port that does not answer sends Fail and ends the run. Each report
  // carries the verify type as it stands when it goes: a reset confirmed
  // meanwhile changes the later ones.
  void sendReports(const Inventory& inventory) {
    sleepScaled(std::chrono::seconds(20), settings.waitScale, texts::kWaitToReport);
    messaging::RealtimeLink link = openLink();
    checkEngine(link);
    auto verify = [this] { return flags.verifyType.load(); };
    const inspect::SystemFacts& facts = inventory.facts;
    messaging::ServerInfo info{facts.name,    facts.cpu,      facts.ram,
                               facts.storage, facts.diskType, facts.os};
    common::logInfo(messaging::serverInfoLogText(info, id.ip_address, verify()) + "\n");
    report(link, ReportKind::kServerInfo,
           messaging::serverInfoText(info, id.ip_address, verify()));
    report(link, ReportKind::kGpu, messaging::gpuText(inventory.gpus.records, verify()));
    if (auto text = messaging::cudaText(inventory.cuda.output, verify()))
      report(link, ReportKind::kCuda, *text);
    report(link, ReportKind::kDocker, messaging::dockerText(verify()));
    common::logInfo(texts::kDockerLine);
    disconnect(link);
  }

  void checkEngine(const messaging::RealtimeLink& link) {
    install::EngineCheckSettings check;
    install::readCheckMaterialAsRoot(tls, &check);
    install::EngineCheckResult engine = install::checkEnginePort(id.ip_address, tls, check);
    if (!engine.ok) {
      // The platform and the console get the fixed line; the cause is kept.
      note([&](RunRecord& r) { r.portCheckError = engine.error; });
      install::appendToInstallerLog("# engine port check: " + engine.error + "\n");
      (void)publish(link, ReportKind::kFail, messaging::failText(flags.verifyType.load()));
      fatal(RunEnd::kPortCheckFailed, std::string(install::texts::kEnginePortFatal));
    }
    auto* response = new install::EngineResponse(std::move(engine.response));
    cleanups.arrange([response] { response->close(); });
  }

  void close() {
    sleepScaled(std::chrono::seconds(10), settings.waitScale, texts::kWaitToFinish);
    if (flags.verifyType.load() == 2) {
      common::logInfo(texts::kInstalledForTraining);
      common::logInfo(texts::kInstallingApp);
    } else {
      common::logInfo(texts::kInstalledVisitWebsite);
    }
  }

  // The containers and images the installer deleted and what became of
  // daemon.json, for the result file; lost settings are said.
  void noteEngineChanges(const std::optional<std::string>& daemonJsonBefore) {
    EngineChanges changes = engineChanges(
        record.logFile.empty() ? "" : common::readFile(record.logFile).value_or(""), daemonJsonBefore,
        common::readFile(kDaemonJsonPath));
    note([&](RunRecord& r) {
      r.deletedContainers = changes.deletedContainers;
      r.deletedImages = changes.deletedImages;
      r.daemonJsonReplaced = changes.daemonJsonReplaced;
      r.daemonJsonLostKeys = changes.daemonJsonLostKeys;
    });
    // Named beside the installer's output and on a terminal; the leveled log
    // keeps its own lines.
    if (!changes.daemonJsonLostKeys.empty()) {
      const std::string line = lostKeysLine(changes.daemonJsonLostKeys);
      install::appendToInstallerLog("# " + line + "\n");
      if (common::statusLineAvailable()) say(line + "\n");
    }
  }

  // A prompt's fatal line: standard input ended or failed.
  static void promptOrDie(const common::Status& answered) {
    if (!answered.ok()) fatal(RunEnd::kInputError, answered.error());
  }

  static void say(const std::string& line) { std::cout << line << std::flush; }
};

// Lives to the end of the process: the links' threads may still run handlers
// that touch the flags while the process ends. A fatal line records its end.
Run* startRun(const RunStart& start) {
  auto* run = new Run;
  run->settings = start.settings;
  run->id = start.identity;
  run->record.startedAt = start.startedAt;
  run->record.phaseSeconds.emplace_back("identity", start.identitySeconds);
  if (run->settings.resetData) run->console.resetAnswer = *run->settings.resetData;
  if (run->settings.computeType)
    run->console.computeAnswer = std::to_string(*run->settings.computeType);
  setFatalHook(
      [run](RunEnd end, std::string_view line) { run->finish(end, 1, std::string(line)); });
  return run;
}

}  // namespace

int runAgent(const RunStart& start) {
  Run* run = startRun(start);
  if (run->settings.keepEngineContents)
    if (auto line = keepEngineContentsStop(lookAtEngine())) {
      std::fprintf(stderr, "%s\n", line->c_str());
      run->finish(RunEnd::kEngineKept, 2, *line);
      return 2;
    }
  // Before any thread: the links' threads take the blocked signals' mask.
  watchSignals({[run] { run->terminalLost.store(true); },
                [run](int signal) { run->interrupt(signal); }});
  run->writeRunning();
  run->registrationPhase();
  bool complete = run->reportPhase();
  run->cleanups.carryOut();
  if (complete)
    run->finish(RunEnd::kComplete, 0, "");
  else
    run->finish(run->record.outcome, 0, run->record.message);
  // The closed clients' threads may still be winding down; end without running
  // static destructors under them.
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(0);
}

}  // namespace agent
