#include "inspect/gpu_inventory.h"

#include <re2/re2.h>

#include "common/text.h"
#include "inspect/texts.h"

namespace inspect {
namespace {

struct Patterns {
  RE2 name{re2::StringPiece(gpuNameRegex.data(), gpuNameRegex.size())};
  RE2 figures{re2::StringPiece(gpuSpecsRegex.data(), gpuSpecsRegex.size())};
  RE2 serial{re2::StringPiece(gpuSerialRegex.data(), gpuSerialRegex.size())};

  std::string error() const {
    for (const RE2* re : {&name, &figures, &serial})
      if (!re->ok()) return re->error();
    return "";
  }
};

const Patterns& patterns() {
  static const Patterns p;
  return p;
}

constexpr size_t countPlaceholders(std::string_view s) {
  size_t n = 0;
  for (size_t at = s.find("%s"); at != std::string_view::npos; at = s.find("%s", at + 2)) ++n;
  return n;
}
constexpr size_t kRecordValues = 10;
static_assert(countPlaceholders(texts::kGpuRecordTemplate) == kRecordValues);

re2::StringPiece piece(std::string_view s) { return re2::StringPiece(s.data(), s.size()); }

// The GPU number as a JSON number: "01" is not one, and one bad member makes
// the server drop the whole link. Leading zeros go; the digits stay exact
// however many there are.
std::string jsonNumber(std::string_view digits) {
  size_t first = digits.find_first_not_of('0');
  if (first == std::string_view::npos) return "0";
  return std::string(digits.substr(first));
}

}  // namespace

std::optional<GpuListEntry> parseGpuListLine(std::string_view line) {
  GpuListEntry e;
  if (!RE2::PartialMatch(piece(line), patterns().name, &e.id, &e.name, &e.uuid))
    return std::nullopt;
  e.name = std::string(common::trimUnicodeSpace(e.name));
  return e;
}

GpuFigures parseGpuFigures(std::string_view tableOutput) {
  GpuFigures f;
  if (!RE2::PartialMatch(piece(tableOutput), patterns().figures, &f.fan, &f.temperature,
                         &f.powerUsage, &f.powerCap, &f.memoryUsage, &f.memory))
    return GpuFigures{};
  return f;
}

std::string parseGpuSerial(std::string_view fullQueryOutput) {
  std::string serial;
  if (RE2::PartialMatch(piece(fullQueryOutput), patterns().serial, &serial)) return serial;
  return std::string(texts::kNoSerial);
}

GpuRecord formatGpuRecord(const GpuListEntry& gpu, const GpuFigures& figures,
                          std::string_view serial) {
  // The id is digits only; everything else may hold quotes or control bytes.
  const std::string values[kRecordValues] = {
      jsonNumber(gpu.id),
      common::jsonStringBody(gpu.name),
      common::jsonStringBody(gpu.uuid),
      common::jsonStringBody(figures.fan),
      common::jsonStringBody(figures.temperature),
      common::jsonStringBody(figures.powerUsage),
      common::jsonStringBody(figures.powerCap),
      common::jsonStringBody(figures.memoryUsage),
      common::jsonStringBody(figures.memory),
      common::jsonStringBody(serial),
  };
  return common::fillTemplate(texts::kGpuRecordTemplate,
                              std::vector<std::string_view>(std::begin(values), std::end(values)));
}

GpuDetails getGPUDetails() {
  GpuDetails details;
  // A failed command has no output, and no output lists no GPU.
  const std::string list = runCommand({"nvidia-smi", "-L"}).output;
  if (details.error = patterns().error(); !details.error.empty()) return details;
  for (auto line : common::splitAll(list, "\n")) {
    auto gpu = parseGpuListLine(line);
    if (!gpu) continue;
    // Each GPU is queried by its own number: with MIG enabled the list also
    // holds device lines, so a line's position is not the GPU's index.
    const std::string id = "--id=" + gpu->id;
    const CommandResult table = runCommand({"nvidia-smi", id});
    const CommandResult full = runCommand({"nvidia-smi", id, "-q"});
    details.records.push_back(
        formatGpuRecord(*gpu, parseGpuFigures(table.output), parseGpuSerial(full.output)));
  }
  return details;
}

}  // namespace inspect
