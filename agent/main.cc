// The agent's one run: identity, the registration phase, then the report phase.
// Every decision about how the run ends is taken here: a fatal line (exit 1, no
// clean-up), an orderly early end (a line on standard output, clean-ups, exit
// 0), or going on.
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "agent/fatal.h"
#include "agent/identity.h"
#include "agent/line_reader.h"
#include "agent/prompts.h"
#include "agent/settings.h"
#include "common/log.h"
#include "common/text.h"
#include "inspect/cuda_probe.h"
#include "inspect/gpu_inventory.h"
#include "inspect/os_family.h"
#include "inspect/system_facts.h"
#include "install/engine_check.h"
#include "install/engine_tls.h"
#include "install/installer.h"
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

void sleepScaled(std::chrono::seconds base, double scale) {
  std::this_thread::sleep_for(std::chrono::duration_cast<std::chrono::nanoseconds>(base * scale));
}

struct Run {
  agent::AgentSettings settings;
  agent::Identity id;
  messaging::RunFlags flags;
  agent::LineReader input{0};  // standard input, one reader for the whole run
  agent::Console console{input, std::cout};
  Cleanups cleanups;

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
    messaging::Client* client = nullptr;
    messaging::Subscription* sub = openLink(&client);

    if (auto err = messaging::publish(sub, messaging::ipAddressText(id.ip_address)))
      agent::fatal("Failed to publish IP_ADDRESS message: " + *err);
    if (flags.shouldPromptForConfirmation.load())
      promptOrDie(agent::promptUserConfirmation(console));

    sleepScaled(std::chrono::seconds(20), settings.waitScale);

    int verifyType = flags.verifyType.load();
    say("verify type: " + std::to_string(verifyType) + "\n");
    if (verifyType == 2 && !flags.computeTypeExisted.load()) {
      promptOrDie(agent::promptComputeType(console, flags));
      say("Selected compute type: " + std::to_string(flags.computeType.load()) + "\n");
      // The outcome is not looked at: a lost COMPUTE_TYPE does not stop the run.
      (void)messaging::publish(
          sub, messaging::computeTypeText(flags.computeType.load(), flags.verifyType.load()));
    }

    if (auto err = messaging::unsubscribeFromChannel(sub))
      agent::fatal("Failed to unsubscribe: " + *err);
    if (auto err = messaging::disconnectCentrifugoClient(client))
      agent::fatal("Failed to disconnect Centrifugo client: " + *err);
  }

  // Returns false for an orderly early end (its line already printed).
  bool reportPhase() {
    inspect::OsDetection os = inspect::detectOsFamily();
    if (!os.supported()) {
      say(os.stopLine() + "\n");
      return false;
    }

    install::EngineTlsFiles tls{settings.engineTlsCaCert, settings.engineTlsServerCert,
                                settings.engineTlsServerKey, settings.engineTlsClientCert,
                                settings.engineTlsClientKey};
    // The engine needs its TLS files before the installer restarts it. Without
    // them the port check below fails and says so to the platform.
    if (auto material = install::prepareEngineTlsMaterial(tls, id.ip_address); !material.ok)
      common::logInfo("engine TLS material: " + material.error);
    install::InstallResult installed = install::installEnvironment(os.family, tls);
    if (installed.file.isOpen()) {
      auto* file = new install::InstallerFile(std::move(installed.file));
      cleanups.arrange([file] { file->close(); });
    }
    if (installed.outcome == install::InstallOutcome::kOrderlyEnd) {
      say(installed.error + "\n");
      return false;
    }
    if (installed.outcome == install::InstallOutcome::kScriptFailed)
      agent::fatal("Failed to run install-system.sh: " + installed.error);

    inspect::SystemFacts facts = inspect::collectSystemFacts();
    common::logInfo("IP address: " + common::escapeControls(id.ip_address));
    inspect::GpuDetails gpus = inspect::getGPUDetails();
    inspect::CudaReport cuda = inspect::probeCudaDevices();
    if (!cuda.failure.empty()) common::logInfo(cuda.failure);

    sleepScaled(std::chrono::seconds(20), settings.waitScale);

    messaging::Client* client = nullptr;
    messaging::Subscription* sub = openLink(&client);

    install::EngineCheckResult engine = install::checkEnginePort(id.ip_address, tls);
    if (!engine.ok) {
      (void)messaging::publish(sub, messaging::failText(flags.verifyType.load()));
      agent::fatal("Please open port 4243 on the website where you purchased the server.");
    }
    auto* response = new install::EngineResponse(std::move(engine.response));
    cleanups.arrange([response] { response->close(); });

    messaging::ServerInfo info{facts.name,    facts.cpu,      facts.ram,
                               facts.storage, facts.diskType, facts.os};
    common::logInfo(messaging::serverInfoLogText(info, id.ip_address, flags.verifyType.load()) +
                    "\n");
    // Report outcomes are not looked at: a lost report is neither retried nor fatal.
    (void)messaging::publish(
        sub, messaging::serverInfoText(info, id.ip_address, flags.verifyType.load()));
    (void)messaging::publish(sub, messaging::gpuText(gpus.records, flags.verifyType.load()));
    if (auto text = messaging::cudaText(cuda.output, flags.verifyType.load()))
      (void)messaging::publish(sub, *text);
    (void)messaging::publish(sub, messaging::dockerText(flags.verifyType.load()));
    common::logInfo("\nDOCKER");

    if (auto err = messaging::disconnectCentrifugoClient(client))
      agent::fatal("Failed to disconnect Centrifugo client: " + *err);
    sleepScaled(std::chrono::seconds(10), settings.waitScale);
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
  std::signal(SIGPIPE, SIG_IGN);
  auto loaded = agent::loadSettingsFromProcess();
  if (!loaded.settings) {
    std::fprintf(stderr, "%s\n", loaded.error.c_str());
    return 2;
  }

  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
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
  run->registrationPhase();
  run->reportPhase();
  run->cleanups.carryOut();
  // The closed clients' threads may still be winding down; end without running
  // static destructors under them.
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(0);
}
