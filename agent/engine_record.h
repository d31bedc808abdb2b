// What the installer did to the engine a node already had, for the operator:
// the containers and images it deleted, and whether it replaced the engine's
// settings file and which of its keys the new one lacks. And what the engine
// holds, for a run told to keep it.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace agent {

inline constexpr const char* kDaemonJsonPath = "/etc/docker/daemon.json";

struct EngineLook {
  bool answered = false;  // `docker info` succeeded
  std::vector<std::string> containers;  // `docker ps -qa`
  std::vector<std::string> images;      // `docker image ls -a -q`
  std::optional<std::string> daemonJson;  // the settings file's text; nullopt when absent
};

// What install::listEngine finds, and the text of `daemonJsonPath`.
EngineLook lookAtEngine(const std::string& daemonJsonPath = kDaemonJsonPath);

struct EngineChanges {
  std::vector<std::string> deletedContainers;  // as the installer named them
  std::vector<std::string> deletedImages;
  bool daemonJsonReplaced = false;  // there before, and not the same text after
  std::vector<std::string> daemonJsonLostKeys;  // its top-level keys the new one lacks
};

// From the installer's log (its "Deleting containers: ..." and "Deleting
// images: ..." lines, as install-system.log keeps them) and the settings file's
// text before and after the installer.
EngineChanges engineChanges(const std::string& installerLog,
                            const std::optional<std::string>& daemonJsonBefore,
                            const std::optional<std::string>& daemonJsonAfter);

// The top-level keys of the JSON object `before` that `after` lacks, in the
// order `before` has them; none when `before` is no JSON object.
std::vector<std::string> lostKeys(const std::string& before, const std::string& after);

// The run's stop for AGENT_ENGINE_CONTENTS=keep: the line naming what the
// engine holds, or nullopt when it holds nothing (or does not answer).
std::optional<std::string> keepEngineContentsStop(const EngineLook& look);

// The leveled-log line naming the lost keys: "daemon.json: the replaced
// file's data-root, registry-mirrors are not in the new one; ...".
std::string lostKeysLine(const std::vector<std::string>& keys);

}  // namespace agent
