// The host-fact parsers, one fuzz target each: the target's definition
// (FUZZ_OS_RELEASE, FUZZ_CPUINFO, FUZZ_MEMINFO or FUZZ_UNAME) picks which.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "inspect/os_family.h"
#include "inspect/system_facts.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
#if defined(FUZZ_OS_RELEASE)
  std::string family = inspect::osFamilyFromOsRelease(text);
  // Any input, even an empty one, must give one of these five words; whatever is not recognised
  // has to come out as "unsupported".
  fuzz::require(family == "ubuntu" || family == "debian" || family == "centos" ||
                    family == "fedora" || family == "unsupported",
                "a known family", family);
#elif defined(FUZZ_CPUINFO)
  // Finding no model is a valid outcome, so only a model that was found is checked.
  if (auto model = inspect::cpuModelFromCpuinfo(text))
    fuzz::require(model->find('\n') == std::string::npos, "a model is within one line", *model);
#elif defined(FUZZ_MEMINFO)
  // The result is in bytes, converted from a count of KiB: 2 kB gives 2048, so a remainder would
  // mean a wrong conversion.
  if (auto total = inspect::memTotalFromMeminfo(text))
    fuzz::require(*total % 1024 == 0, "MemTotal is counted in KiB", std::to_string(*total));
#elif defined(FUZZ_UNAME)
  std::string word = inspect::osWordFromUname(text);
  fuzz::require(word.find_first_of(" \n") == std::string::npos, "one word", word);
#else
#error "define the parser to fuzz"
#endif
  return 0;
}
