// The node's NVIDIA GPUs with their live figures and serial numbers, one JSON
// object text per GPU, from nvidia-smi's list, table and full-query outputs.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "inspect/command.h"

namespace inspect {

// One GPU as a JSON object text (see texts::kGpuRecordTemplate).
using GpuRecord = std::string;

// The three patterns, RE2 syntax, searched unanchored, leftmost-first.
// One line of `nvidia-smi -L`: number, name, UUID after "GPU-".
inline constexpr std::string_view gpuNameRegex = R"(GPU (\d+):([^(]+)\(UUID:\s*GPU-([^\\]+)\))";
// The first table row with fan, temperature, perf state, power drawn / cap,
// memory used / total and a utilisation that ends in "%".
inline constexpr std::string_view gpuSpecsRegex =
    R"(\|\s+([^\s]+)\s+(\d+C)\s+[^\s]+\s+([^/\s]+)\s*/\s*([^\s]+)\s*\|\s*([^\s/]+)\s*/\s*([^\s|]+)\s*\|\s*([^\s%]+%))";
// The serial number of `nvidia-smi -q`.
inline constexpr std::string_view gpuSerialRegex = R"(Serial Number\s*:\s+([^\n]+))";

struct GpuListEntry {
  std::string id;    // the GPU's own number, decimal digits
  std::string name;  // trimmed of white space
  std::string uuid;  // without "GPU-"
};

struct GpuFigures {
  std::string fan, temperature, powerUsage, powerCap, memoryUsage, memory;
};

// Pure parsers.
std::optional<GpuListEntry> parseGpuListLine(std::string_view line);
// All six empty when no table row matches.
GpuFigures parseGpuFigures(std::string_view tableOutput);
// The rest of the first "Serial Number" line, or "N/A" when there is none.
std::string parseGpuSerial(std::string_view fullQueryOutput);
// Fills the record template; every text value is written as a JSON string body.
GpuRecord formatGpuRecord(const GpuListEntry& gpu, const GpuFigures& figures,
                          std::string_view serial);

struct GpuDetails {
  std::vector<GpuRecord> records;  // in list order; empty when there is no GPU
  std::string error;               // set only when a pattern fails to compile
};

// Lists the GPUs with `nvidia-smi -L`, then for each one queries its table
// (`nvidia-smi --id=N`) and its full report (`nvidia-smi --id=N -q`), N being
// the number on its list line. A failed command gives empty figures or "N/A";
// nothing is printed, logged or retried.
GpuDetails getGPUDetails();

}  // namespace inspect
