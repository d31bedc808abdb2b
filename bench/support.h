// What the benchmarks share: captured outputs read from disk, and heap
// allocations counted per iteration next to the time.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace bench {

// The whole file; an empty text when it cannot be read.
std::string readText(const std::string& path);
// The regular files of `dir` as (file name, text), sorted by name.
std::vector<std::pair<std::string, std::string>> readDirectory(const std::string& dir);

struct HeapCount {
  uint64_t allocations = 0;
  uint64_t bytes = 0;
};
// Calls of the global operator new so far, on every thread, and their bytes.
HeapCount heapCount();

// Runs `body` once per iteration and adds the counters "allocs" and "bytes":
// heap allocations and bytes requested per iteration.
template <class Body>
void measure(benchmark::State& state, Body&& body) {
  const HeapCount before = heapCount();
  for (auto _ : state) body();
  const HeapCount after = heapCount();
  using benchmark::Counter;
  state.counters["allocs"] =
      Counter(double(after.allocations - before.allocations), Counter::kAvgIterations);
  state.counters["bytes"] = Counter(double(after.bytes - before.bytes), Counter::kAvgIterations);
}

}  // namespace bench
