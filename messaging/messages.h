// The texts the agent publishes on the worker channel, one builder per kind,
// plus the SERVER_INFO form that only goes to the log. Every template lives in
// messages.cc. Text fillers are escaped as JSON string bodies (invalid UTF-8
// becomes U+FFFD), so ordinary values give the templates' exact bytes and no
// value can break out of its string. Numbers go in as decimal digits; the GPU
// records and the probe output are JSON already and go in as they are.
// Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace messaging {

// The kinds of report, each with the "type" its message carries, in the order
// a complete run publishes them. Fail goes last instead, in place of
// SERVER_INFO and what follows, when the engine's port does not answer.
enum class ReportKind { kIpAddress, kComputeType, kServerInfo, kGpu, kCuda, kDocker, kFail };

struct ReportKindName {
  ReportKind kind;
  std::string_view name;
};
inline constexpr ReportKindName kReportKinds[] = {
    {ReportKind::kIpAddress, "IP_ADDRESS"}, {ReportKind::kComputeType, "COMPUTE_TYPE"},
    {ReportKind::kServerInfo, "SERVER_INFO"}, {ReportKind::kGpu, "GPU"},
    {ReportKind::kCuda, "CUDA"},           {ReportKind::kDocker, "DOCKER"},
    {ReportKind::kFail, "Fail"},
};

constexpr std::string_view reportKindName(ReportKind kind) {
  for (const auto& row : kReportKinds)
    if (row.kind == kind) return row.name;
  return "";
}

// The host facts that SERVER_INFO carries.
struct ServerInfo {
  std::string name;
  std::string cpu;
  uint64_t ram = 0;      // bytes
  uint64_t storage = 0;  // bytes
  std::string diskType;
  std::string os;
};

// Stands in for the GPU list when the machine reports no GPU (155 bytes).
extern const std::string_view kGpuPlaceholder;
// The data of DOCKER (21 bytes).
extern const std::string_view kEngineStatus;

std::string ipAddressText(std::string_view ip_address);
std::string computeTypeText(int computeType, int verifyType);
std::string failText(int verifyType);
std::string serverInfoText(const ServerInfo& info, std::string_view ip_address, int verifyType);
// The logged form: "verify" stands without quotes.
std::string serverInfoLogText(const ServerInfo& info, std::string_view ip_address, int verifyType);
// `gpuRecords` are JSON object texts, joined by ","; none gives the placeholder.
std::string gpuText(const std::vector<std::string>& gpuRecords, int verifyType);
// Nothing when the probe printed nothing at all. Otherwise the output trimmed
// of white space, or "[]" when only white space was printed.
std::optional<std::string> cudaText(std::string_view probeOutput, int verifyType);
std::string dockerText(int verifyType);

}  // namespace messaging
