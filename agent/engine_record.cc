/*
 * Takes a snapshot of what the engine holds and works out what an installer run changed in it. The
 * snapshot feeds the stop line for a run told to keep the engine's contents; the installer's log
 * and the settings text from before and after feed the record of deletions and lost keys. No state
 * is kept between calls, so the caller has to hold on to the earlier settings text itself.
 */
#include "agent/engine_record.h"

#include <algorithm>
#include <boost/json.hpp>

#include "common/file_io.h"
#include "common/text.h"
#include "install/engine_facts.h"

namespace agent {
namespace {

// Uses the parse overload that reports through an error code, so malformed text gives nullopt
// instead of an exception. Valid JSON that is an array or a plain value gives nullopt too.
std::optional<boost::json::object> parseObject(const std::string& text) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec);
  if (ec || !v.is_object()) return std::nullopt;
  return v.as_object();
}

}  // namespace

EngineLook lookAtEngine(const std::string& daemonJsonPath) {
  EngineLook look;
  look.daemonJson = common::readFile(daemonJsonPath);
  install::EngineListing listing = install::listEngine();
  look.answered = listing.answered;
  look.containers = std::move(listing.containers);
  look.images = std::move(listing.images);
  return look;
}

EngineChanges engineChanges(const std::string& installerLog,
                            const std::optional<std::string>& daemonJsonBefore,
                            const std::optional<std::string>& daemonJsonAfter) {
  EngineChanges changes;
  for (std::string_view line : common::splitAll(installerLog, "\n")) {
    // "[    1.2] Deleting containers: 3f2a 9bc1"
    size_t stamp = line.find("] ");
    if (stamp == std::string_view::npos) continue;
    line.remove_prefix(stamp + 2);
    std::vector<std::string>* into = nullptr;
    for (auto [prefix, list] : {std::pair{std::string_view("Deleting containers: "), &changes.deletedContainers},
                                std::pair{std::string_view("Deleting images: "), &changes.deletedImages}})
      if (line.substr(0, prefix.size()) == prefix) {
        into = list;
        line.remove_prefix(prefix.size());
      }
    if (!into) continue;
    // An id named again on a later line is recorded once, at the place where it was first seen.
    for (std::string_view id : common::splitAll(line, " "))
      if (!id.empty() && std::find(into->begin(), into->end(), id) == into->end()) into->emplace_back(id);
  }
  // A file that is gone afterwards counts as replaced, because a text differs from nullopt. It is
  // then compared as "", which is no JSON object, so each of its old keys is reported lost.
  changes.daemonJsonReplaced = daemonJsonBefore && daemonJsonBefore != daemonJsonAfter;
  if (changes.daemonJsonReplaced)
    changes.daemonJsonLostKeys = lostKeys(*daemonJsonBefore, daemonJsonAfter.value_or(""));
  return changes;
}

std::vector<std::string> lostKeys(const std::string& before, const std::string& after) {
  std::vector<std::string> lost;
  auto old = parseObject(before);
  if (!old) return lost;
  auto now = parseObject(after).value_or(boost::json::object{});
  // Only key names are compared: {"debug":true,"data-root":"/d"} against {"debug":false} gives
  // data-root alone.
  for (const auto& member : *old)
    if (!now.contains(member.key())) lost.emplace_back(member.key());
  return lost;
}

std::optional<std::string> keepEngineContentsStop(const EngineLook& look) {
  if (look.containers.empty() && look.images.empty()) return std::nullopt;
  return "the engine holds " + std::to_string(look.containers.size()) + " containers and " +
         std::to_string(look.images.size()) +
         " images, which the installer would delete; AGENT_ENGINE_CONTENTS=keep stops the run: "
         "nothing was installed";
}

std::string lostKeysLine(const std::vector<std::string>& keys) {
  std::string names;
  for (const std::string& k : keys) names += (names.empty() ? "" : ", ") + k;
  // Cuts the directory off the path constant, which leaves "daemon.json" as the start of the line.
  return std::string(kDaemonJsonPath).substr(std::string("/etc/docker/").size()) +
         ": the replaced file's " + names +
         " are not in the new one; the first run's original is kept in "
         "/var/lib/gpu-node-agent/backup/first/etc/docker/daemon.json";
}

}  // namespace agent
