/*
 * Counts the program's heap requests by replacing operator new, keeping the totals in two atomics
 * that heapCount() reads for measure() to subtract, and loads captured files as text.
 */
#include "support.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <sstream>

namespace {

std::atomic<uint64_t> allocations{0};
std::atomic<uint64_t> allocatedBytes{0};

}  // namespace

// Counting replacements of the global allocation functions. The array and
// nothrow forms of the standard library call these.
void* operator new(std::size_t size) {
  // Relaxed order is enough: the totals must not lose updates, but no other data is published
  // through them.
  allocations.fetch_add(1, std::memory_order_relaxed);
  allocatedBytes.fetch_add(size, std::memory_order_relaxed);
  // malloc(0) may return null, which would look like exhaustion; one byte is asked for instead,
  // while the count above still adds 0.
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace bench {

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::pair<std::string, std::string>> readDirectory(const std::string& dir) {
  std::vector<std::pair<std::string, std::string>> files;
  std::error_code ec;
  // With `ec` passed, a directory that cannot be opened gives an empty list instead of an
  // exception.
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    if (entry.is_regular_file())
      files.emplace_back(entry.path().filename().string(), readText(entry.path().string()));
  }
  // Directory order is unspecified; pairs compare by name first.
  std::sort(files.begin(), files.end());
  return files;
}

HeapCount heapCount() {
  return {allocations.load(std::memory_order_relaxed),
          allocatedBytes.load(std::memory_order_relaxed)};
}

}  // namespace bench
