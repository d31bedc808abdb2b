/*
 * Gathers host facts by passing raw text and numbers from a FactSources through parsers that
 * depend on nothing but their arguments. collectSystemFacts asks statfs about the working
 * directory, takes the operating-system word from the uname command and the host name from the
 * uname call, and reads CPU model and memory from two files under the proc root. Failures travel
 * as nullopt or an empty string and end as an empty or zero field, so one missing source leaves
 * the other facts intact.
 */
#include "inspect/system_facts.h"

#include <sys/statfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <thread>
#include <vector>

#include "common/file_io.h"
#include "common/process.h"
#include "common/text.h"
#include "inspect/fs_types.h"

namespace inspect {
namespace {

constexpr std::string_view kBrokenPipe = "broken pipe";
// uname does not read its input; it only has to be there.
constexpr std::string_view kUnameInput = "\n";
constexpr std::chrono::milliseconds kUnamePause{500};
// uname answers at once; one that does not is stopped rather than waited for.
constexpr std::chrono::seconds kUnameLimit{30};

// Lines that end in "\n", without it. Text after the last "\n" is not a line.
std::vector<std::string_view> completeLines(std::string_view text) {
  // The views point into the caller's text, which has to outlive them.
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (size_t nl = text.find('\n'); nl != std::string_view::npos; nl = text.find('\n', start)) {
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

bool parseUnsigned(std::string_view s, uint64_t& value) {
  if (s.empty()) return false;
  value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tests for overflow before multiplying, since unsigned arithmetic would wrap silently. With
    // value 1844674407370955161, digit 5 passes and gives the 64-bit maximum, while digit 6 lowers
    // the bound to 1844674407370955160 and is refused.
    if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) return false;
    value = value * 10 + digit;
  }
  return true;
}

// A decimal integer with an optional sign that fits in 64 bits.
bool isSignedInteger(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    // Just one sign is removed: "+-5" then fails on its second sign, and a lone "-" fails as empty
    // text.
    s.remove_prefix(1);
  }
  uint64_t magnitude;
  if (!parseUnsigned(s, magnitude)) return false;
  // The negative range reaches one further: "-9223372036854775808" passes, the same digits without
  // the sign do not.
  const uint64_t limit =
      static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + (negative ? 1 : 0);
  return magnitude <= limit;
}

std::string trimmed(std::string_view s) { return std::string(common::trimUnicodeSpace(s)); }

// The memory counters of /proc/meminfo that must read as numbers.
constexpr std::string_view kMemCounters[] = {
    "MemTotal",       "MemFree",        "MemAvailable", "Buffers",         "Cached",
    "Active",         "Inactive",       "Active(anon)", "Inactive(anon)",  "Active(file)",
    "Inactive(file)", "Unevictable",    "Writeback",    "WritebackTmp",    "Dirty",
    "Shmem",          "Slab",           "SReclaimable", "SUnreclaim",      "PageTables",
    "SwapCached",     "CommitLimit",    "Committed_AS", "HighTotal",       "HighFree",
    "LowTotal",       "LowFree",        "SwapTotal",    "SwapFree",        "Mapped",
    "VmallocTotal",   "VmallocUsed",    "VmallocChunk", "HugePages_Total", "HugePages_Free",
    "HugePages_Rsvd", "HugePages_Surp", "Hugepagesize", "AnonHugePages",
};

bool isMemCounter(std::string_view key) {
  for (auto k : kMemCounters)
    if (k == key) return true;
  return false;
}

std::string readProcFile(const std::string& root, std::string_view name) {
  std::string path = root;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  // The root "/" already ends in its separator, so it gives "/cpuinfo"; "/host/proc//" has been
  // cut to "/host/proc" and gives "/host/proc/cpuinfo".
  if (path != "/") path += '/';
  path += name;
  return common::readFile(path).value_or("");
}

std::string currentDirectory() {
  std::vector<char> buf(4096);
  while (true) {
    if (::getcwd(buf.data(), buf.size())) return buf.data();
    // Only ERANGE means the buffer was too small; other errors would not go away with a larger
    // one. Doubling from 4096 bytes ends after a last try with 2 MiB, which keeps the loop finite.
    if (errno != ERANGE || buf.size() > (1u << 20)) return "";
    buf.resize(buf.size() * 2);
  }
}

std::optional<FsUsage> statFilesystem(const std::string& path) {
  struct statfs st;
  if (::statfs(path.c_str(), &st) != 0) return std::nullopt;
  FsUsage u;
  u.type = static_cast<int64_t>(st.f_type);
  // f_blocks counts the whole filesystem, not its free part, so storage is a capacity.
  u.blocks = static_cast<uint64_t>(st.f_blocks);
  u.blockSize = static_cast<int64_t>(st.f_bsize);
  return u;
}

std::string kernelNodeName() {
  struct utsname u;
  if (::uname(&u) != 0) return "";
  return u.nodename;
}

}  // namespace

// A record opens at a "processor" line and is closed only by the next one or by the end of the
// text; a blank line does not close it. A bad number in the first record therefore discards a
// model name already found. Keys are case-sensitive: "Processor" and "processor" do different
// jobs.
std::optional<std::string> cpuModelFromCpuinfo(std::string_view cpuinfo) {
  std::string defaultModel;            // from a "Processor" line, for records that begin later
  std::optional<std::string> current;  // model name of the open record
  for (auto line : completeLines(cpuinfo)) {
    const auto pieces = common::splitAll(line, ":");
    if (pieces.size() < 2) continue;
    const std::string key = trimmed(pieces[0]);
    const std::string value = trimmed(pieces[1]);
    if (key == "Processor") {
      defaultModel = value;
    } else if (key == "processor") {
      // The first record is final once it is closed; later lines cannot change it.
      if (current) return current;
      // The record starts with the default, so a "Processor" line seen earlier supplies the model
      // unless the record has its own "model name" or "cpu" line.
      current = defaultModel;
      if (!isSignedInteger(value)) return std::nullopt;
    } else if (key == "model name" || key == "cpu") {
      if (current) *current = value;
    } else if (key == "stepping" || key == "CPU revision") {
      if (!isSignedInteger(value)) return std::nullopt;
    } else if (key == "revision") {
      // Only the part before the first dot has to be a number: "2.1 (pvr 004b)" is checked as "2".
      // Without a dot the whole value is checked.
      if (!isSignedInteger(value.substr(0, value.find('.')))) return std::nullopt;
    } else if (key == "cache size") {
      std::string number = value;
      // The unit goes before the check, so "8192 KB" is tested as "8192".
      if (auto at = number.find(" KB"); at != std::string::npos) number.erase(at, 3);
      if (!isSignedInteger(number)) return std::nullopt;
    }
  }
  // Reached when no second "processor" line came: the single open record counts, and without any
  // record this is nullopt.
  return current;
}

std::optional<uint64_t> memTotalFromMeminfo(std::string_view meminfo) {
  std::optional<uint64_t> total;
  for (auto line : completeLines(meminfo)) {
    const auto pieces = common::splitAll(line, ":");
    if (pieces.size() != 2) continue;
    const std::string key = trimmed(pieces[0]);
    // Skipped before its value is parsed, so an unlisted key may hold anything without spoiling
    // the result.
    if (!isMemCounter(key)) continue;
    const std::string value = common::replaceAll(trimmed(pieces[1]), " kB", "");
    uint64_t n;
    // One unreadable counter voids the whole result, even when MemTotal was already found; this is
    // why the loop runs on to the end.
    if (!parseUnsigned(value, n)) return std::nullopt;
    // The file counts in units of 1024 bytes: "16384256 kB" becomes 16777478144.
    if (key == "MemTotal") total = n * 1024;
  }
  return total;
}

std::string osWordFromUname(std::string_view unameOutput) {
  // Line feeds go first, so a carriage return before one stays in the text.
  const std::string text = common::replaceAll(common::replaceAll(unameOutput, "\n", ""), "\r\n", "");
  // "Linux 5.15.0 x86_64 GNU/Linux" splits into four words, and index 3 gives "GNU/Linux".
  const auto words = common::splitAll(text, " ");
  return words.size() > 3 ? std::string(words[3]) : "";
}

std::string procRootFrom(const char* hostProc) {
  return hostProc && *hostProc ? std::string(hostProc) : "/proc";
}

std::string readUnameOutput(const std::function<void(std::chrono::milliseconds)>& sleep) {
  auto run = [] {
    common::ProcessRequest request;
    request.argv = {"uname", "-srio"};
    request.timeout = kUnameLimit;
    request.input = std::string(kUnameInput);
    request.out = common::Stream::kCapture;
    request.err = common::Stream::kNull;
    return common::runProcess(request).out;
  };
  std::string out = run();
  // The first run is outside the count, so there are at most four runs. The pause follows each
  // rerun, even a good one, and three reruns add 1.5 seconds in all.
  for (int round = 0; round < kUnameRetries && out.find(kBrokenPipe) != std::string::npos;
       ++round) {
    out = run();
    if (sleep)
      sleep(kUnamePause);
    else
      std::this_thread::sleep_for(kUnamePause);
  }
  // The loop also ends when the retries are used up, so the last output is tested once more before
  // it is returned.
  return out.find(kBrokenPipe) == std::string::npos ? out : "";
}

FactSources FactSources::system() {
  FactSources s;
  s.workingDirectory = currentDirectory;
  s.statFs = statFilesystem;
  s.hostName = kernelNodeName;
  s.unameOutput = [] { return readUnameOutput(); };
  // The environment is read once, here; a later change to HOST_PROC does not affect a FactSources
  // already made.
  s.procRoot = procRootFrom(std::getenv("HOST_PROC"));
  return s;
}

SystemFacts collectSystemFacts() { return collectSystemFacts(FactSources::system()); }

SystemFacts collectSystemFacts(const FactSources& sources) {
  SystemFacts f;
  // Size and type come from one call and fall back together. A type number without a table row
  // leaves diskType empty while storage is still set.
  if (auto fs = sources.statFs(sources.workingDirectory())) {
    f.storage = fs->blocks * static_cast<uint64_t>(fs->blockSize);
    f.diskType = std::string(fsTypeName(fs->type));
  }
  f.os = osWordFromUname(sources.unameOutput());
  f.name = sources.hostName();
  f.cpu = cpuModelFromCpuinfo(readProcFile(sources.procRoot, "cpuinfo")).value_or("");
  f.ram = memTotalFromMeminfo(readProcFile(sources.procRoot, "meminfo")).value_or(0);
  return f;
}

}  // namespace inspect
