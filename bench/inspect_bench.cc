// Host inspection's parsers over the real captured outputs: one benchmark per
// fixture file, named after it, plus the whole GPU inventory of the test node.
#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

#include "common/process.h"
#include "inspect/gpu_inventory.h"
#include "inspect/os_family.h"
#include "inspect/system_facts.h"
#include "support.h"

namespace {

using bench::measure;
using benchmark::DoNotOptimize;

const std::string kFixtures = AGENT_FIXTURES_DIR;
const std::string kNode = AGENT_NODE_DIR;

// Registers `name/<file>` for every file of `dir`, running `parse` on its text.
template <class Parse>
void forEachFixture(const std::string& name, const std::string& dir, Parse parse) {
  for (auto& [file, text] : bench::readDirectory(dir)) {
    benchmark::RegisterBenchmark((name + "/" + file).c_str(),
                                 [text = text, parse](benchmark::State& state) {
                                   measure(state, [&] { DoNotOptimize(parse(text)); });
                                   state.counters["input"] = double(text.size());
                                 });
  }
}

// Every line of a list output, as the inventory reads it.
std::vector<inspect::GpuListEntry> parseList(const std::string& text) {
  std::vector<inspect::GpuListEntry> gpus;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (auto gpu = inspect::parseGpuListLine(std::string_view(text).substr(start, end - start)))
      gpus.push_back(std::move(*gpu));
    start = end + 1;
  }
  return gpus;
}

const bool kRegistered = [] {
  forEachFixture("BM_GpuList", kFixtures + "/nvidia-smi-L", parseList);
  forEachFixture("BM_GpuFigures", kFixtures + "/nvidia-smi-table",
                 [](const std::string& t) { return inspect::parseGpuFigures(t); });
  forEachFixture("BM_GpuSerial", kFixtures + "/nvidia-smi-q",
                 [](const std::string& t) { return inspect::parseGpuSerial(t); });
  forEachFixture("BM_CpuModel", kFixtures + "/proc-cpuinfo",
                 [](const std::string& t) { return inspect::cpuModelFromCpuinfo(t); });
  forEachFixture("BM_MemTotal", kFixtures + "/proc-meminfo",
                 [](const std::string& t) { return inspect::memTotalFromMeminfo(t); });
  forEachFixture("BM_OsFamily", kFixtures + "/os-release",
                 [](const std::string& t) { return inspect::osFamilyFromOsRelease(t); });
  return true;
}();

// The whole inventory of the end-to-end test node (one A10), with nvidia-smi
// answered from its captured outputs: list, table and full query.
void BM_GetGpuDetails(benchmark::State& state) {
  const std::map<std::string, std::string> answers = {
      {"nvidia-smi -L", bench::readText(kNode + "/nvidia/L.txt")},
      {"nvidia-smi --id=0", bench::readText(kNode + "/nvidia/table.txt")},
      {"nvidia-smi --id=0 -q", bench::readText(kNode + "/nvidia/q-0.txt")},
  };
  common::setProcessRunnerForTesting([&](const common::ProcessRequest& request) {
    common::ProcessResult r;
    r.started = r.exited = true;
    auto it = answers.find(request.argv.back());
    r.exitCode = it == answers.end() ? 6 : 0;
    if (it != answers.end()) r.out = it->second;
    return r;
  });
  measure(state, [&] { DoNotOptimize(inspect::getGPUDetails()); });
  common::setProcessRunnerForTesting(nullptr);
}
BENCHMARK(BM_GetGpuDetails);

// The system-facts parsers over the test node's own proc files.
void BM_NodeProcFiles(benchmark::State& state) {
  const std::string cpuinfo = bench::readText(kNode + "/proc/cpuinfo");
  const std::string meminfo = bench::readText(kNode + "/proc/meminfo");
  measure(state, [&] {
    DoNotOptimize(inspect::cpuModelFromCpuinfo(cpuinfo));
    DoNotOptimize(inspect::memTotalFromMeminfo(meminfo));
  });
}
BENCHMARK(BM_NodeProcFiles);

}  // namespace
