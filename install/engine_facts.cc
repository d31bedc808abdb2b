#include "install/engine_facts.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string_view>
#include <vector>

#include "common/file_io.h"
#include "common/process.h"
#include "common/text.h"
#include "inspect/os_family.h"

namespace install {
namespace {

// The lines a docker listing prints, each trimmed, the empty ones left out;
// nullopt when it fails.
std::optional<std::vector<std::string>> listed(std::vector<std::string> argv) {
  common::ProcessRequest request;
  request.argv = std::move(argv);
  request.err = common::Stream::kNull;
  request.timeout = std::chrono::seconds(30);
  common::ProcessResult run = common::runProcess(request);
  if (!run.ok()) return std::nullopt;
  std::vector<std::string> lines;
  for (std::string_view line : common::splitAll(run.out, "\n"))
    if (auto item = common::trimAsciiSpace(line); !item.empty()) lines.emplace_back(item);
  return lines;
}

// Socket inodes listening on `port` in one of /proc/net/tcp{,6}.
std::vector<std::string> listeningInodes(const char* table, unsigned port) {
  std::vector<std::string> inodes;
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // header
  char want[8];
  std::snprintf(want, sizeof want, ":%04X", port);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
        inode;
    const std::string_view suffix = want;
    if (state == "0A" && local.size() > suffix.size() &&
        local.compare(local.size() - suffix.size(), suffix.size(), suffix) == 0)
      inodes.push_back(inode);
  }
  return inodes;
}

}  // namespace

std::optional<EngineData> unansweredEngineData(const std::string& dataDir) {
  // Read quietly: the run's own "osType: " line comes later, once.
  const std::string family =
      inspect::osFamilyFromOsRelease(common::readFile("/etc/os-release").value_or(""));
  if (family != "centos" && family != "fedora") return std::nullopt;
  // One name a line; "/" (never in a name) between the two lists.
  const char* script =
      "cd \"$1\" 2>/dev/null || exit 0; ls -A containers 2>/dev/null; echo /; "
      "for d in image/*/imagedb/content/sha256; do [ ! -d \"$d\" ] || ls -A \"$d\"; done; exit 0";
  common::ProcessRequest request;
  request.argv = {"/bin/sh", "-c", script, "sh", dataDir};
  if (::geteuid() != 0) request.argv.insert(request.argv.begin(), {"sudo", "-n", "--"});
  request.err = common::Stream::kNull;
  request.timeout = std::chrono::seconds(30);
  common::ProcessResult run = common::runProcess(request);
  if (!run.ok()) return std::nullopt;
  EngineData data;
  auto* into = &data.containers;
  for (std::string_view line : common::splitAll(run.out, "\n")) {
    std::string_view name = common::trimAsciiSpace(line);
    if (name.empty()) continue;
    if (name == "/") {
      into = &data.images;
      continue;
    }
    into->emplace_back(name);
  }
  return data;
}

EngineListing listEngine() {
  EngineListing listing;
  if (!listed({"docker", "info"})) {
    if (auto data = unansweredEngineData()) {
      listing.containers = std::move(data->containers);
      listing.images = std::move(data->images);
    }
    return listing;
  }
  listing.answered = true;
  listing.containers = listed({"docker", "ps", "-qa"}).value_or(std::vector<std::string>{});
  listing.images = listed({"docker", "image", "ls", "-a", "-q"}).value_or(std::vector<std::string>{});
  return listing;
}

std::optional<EngineContents> engineContents() {
  EngineListing listing = listEngine();
  if (!listing.answered && listing.containers.empty() && listing.images.empty()) return std::nullopt;
  return EngineContents{listing.containers.size(), listing.images.size(), !listing.answered};
}

std::optional<PortHolder> tcpPortHolder(unsigned port) {
  std::vector<std::string> inodes = listeningInodes("/proc/net/tcp", port);
  for (std::string& i : listeningInodes("/proc/net/tcp6", port)) inodes.push_back(std::move(i));
  if (inodes.empty()) return std::nullopt;
  PortHolder holder;
  DIR* procs = ::opendir("/proc");
  if (!procs) return holder;
  while (dirent* p = ::readdir(procs)) {
    char* end = nullptr;
    long pid = std::strtol(p->d_name, &end, 10);
    if (pid <= 0 || *end) continue;
    const std::string fdDir = "/proc/" + std::string(p->d_name) + "/fd";
    DIR* fds = ::opendir(fdDir.c_str());
    if (!fds) continue;
    bool found = false;
    while (dirent* f = ::readdir(fds)) {
      char target[64];
      ssize_t n = ::readlink((fdDir + "/" + f->d_name).c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      std::string_view link(target, static_cast<size_t>(n));
      for (const std::string& inode : inodes)
        found = found || link == "socket:[" + inode + "]";
      if (found) break;
    }
    ::closedir(fds);
    if (!found) continue;
    const std::string proc = "/proc/" + std::string(p->d_name);
    std::ifstream comm(proc + "/comm");
    std::getline(comm, holder.name);
    holder.pid = pid;
    char exe[4096];
    ssize_t n = ::readlink((proc + "/exe").c_str(), exe, sizeof exe - 1);
    if (n > 0) holder.exe.assign(exe, static_cast<size_t>(n));
    struct stat st;
    if (::stat(proc.c_str(), &st) == 0) holder.uid = st.st_uid;
    // The executable itself, even when its file was replaced since it started.
    if (::stat((proc + "/exe").c_str(), &st) == 0) holder.exeOwner = st.st_uid;
    break;
  }
  ::closedir(procs);
  return holder;
}

bool isEngineProcess(const PortHolder& holder) {
  std::string exe = holder.exe;
  constexpr std::string_view kDeleted = " (deleted)";  // upgraded while it runs
  if (exe.size() > kDeleted.size() && exe.compare(exe.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0)
    exe.resize(exe.size() - kDeleted.size());
  return holder.uid == 0 && holder.exeOwner == 0 && !exe.empty() && exe.front() == '/' &&
         exe.substr(exe.rfind('/') + 1) == "dockerd";
}

}  // namespace install
