/*
 * Turns host facts, numbers and probe output into finished JSON texts by filling fixed templates.
 * Numbers pass through std::to_string and free text through text(), and fill() then puts the
 * pieces in by position. The two SERVER_INFO builders share one helper and differ only in the
 * template they hand it. No state is kept between calls, so the builders can run in any order.
 */
#include "messaging/messages.h"

#include <initializer_list>

#include "common/text.h"

namespace messaging {
namespace {

// The templates, exact to the byte. The spacing around "verify" and whether
// its value is quoted differ between kinds on purpose: the platform reads
// them as they are. Each %s or %d is one filler, in order.
constexpr std::string_view kIpAddressTemplate = R"({"action":"","type":"IP_ADDRESS","data":"%s"})";
constexpr std::string_view kComputeTypeTemplate =
    R"({"action":"","type":"COMPUTE_TYPE","data":"%d", "verify": %d})";
constexpr std::string_view kFailTemplate =
    R"({"action":"","type":"Fail","data":"Please open port 4243 on the website where you purchased the server.", "verify": "%d"})";
constexpr std::string_view kServerInfoTemplate =
    R"({"action":"","type":"SERVER_INFO","data":[{"name":"%s","cpu":"%s","ram":"%s","storage":"%s","diskType":"%s","os":"%s","serial_number":"123","ip":"%s"}], "verify": "%s"})";
constexpr std::string_view kServerInfoLogTemplate =
    R"({"action":"","type":"SERVER_INFO","data":[{"name":"%s","cpu":"%s","ram":"%d","storage":"%d","diskType":"%s","os":"%s","serial_number":"123","ip":"%s"}], "verify": %s})";
// The array brackets belong to this template, so its filler is a bare comma-separated list. The
// CUDA template has none around its data, so that filler has to be a complete JSON value.
constexpr std::string_view kGpuTemplate =
    R"({"action":"","type":"GPU","data":[%s],  "verify": %s})";
constexpr std::string_view kCudaTemplate =
    R"({"action":"","type":"CUDA","data":%s, "verify":"%d"})";
constexpr std::string_view kDockerTemplate =
    R"({"action":"","type":"DOCKER","data":[%s],"verify":"%d"})";

std::string fill(std::string_view tmpl, std::initializer_list<std::string_view> fillers) {
  return common::fillTemplate(tmpl, fillers);
}

std::string text(std::string_view s) { return common::jsonStringBody(s); }

// Fillers are matched by position alone: eight of them, in the order both SERVER_INFO templates
// list their placeholders. A field added or moved in one template has to change here and in the
// other one too.
std::string serverInfo(std::string_view tmpl, const ServerInfo& info, std::string_view ip_address,
                       int verifyType) {
  return fill(tmpl, {text(info.name), text(info.cpu), std::to_string(info.ram),
                     std::to_string(info.storage), text(info.diskType), text(info.os),
                     text(ip_address), std::to_string(verifyType)});
}

}  // namespace

const std::string_view kGpuPlaceholder =
    "{\n"
    "\t\t\t\"id\": 0,\n"
    "\t\t\t\"name\": \"\",\n"
    "\t\t\t\"uuid\": \"\",\n"
    "\t\t\t\"power_consumption\": \"\",\n"
    "\t\t\t\"memory\": \"\",\n"
    "\t\t\t\"serialno\": \"\",\n"
    "\t\t\t\"power_usage\": \"\",\n"
    "\t\t\t\"memory_usage\": \"\"\n"
    "\t\t}";

const std::string_view kEngineStatus =
    "{\n"
    "\t\t\"status\": \"ok\"\n"
    "\t}";

std::string ipAddressText(std::string_view ip_address) {
  return fill(kIpAddressTemplate, {text(ip_address)});
}

std::string computeTypeText(int computeType, int verifyType) {
  return fill(kComputeTypeTemplate, {std::to_string(computeType), std::to_string(verifyType)});
}

std::string failText(int verifyType) { return fill(kFailTemplate, {std::to_string(verifyType)}); }

std::string serverInfoText(const ServerInfo& info, std::string_view ip_address, int verifyType) {
  return serverInfo(kServerInfoTemplate, info, ip_address, verifyType);
}

std::string serverInfoLogText(const ServerInfo& info, std::string_view ip_address, int verifyType) {
  return serverInfo(kServerInfoLogTemplate, info, ip_address, verifyType);
}

std::string gpuText(const std::vector<std::string>& gpuRecords, int verifyType) {
  // The placeholder is the starting text only when there are no records, and then the loop adds
  // nothing. Two records "{}" and "{}" give "{},{}", with no comma at either end.
  std::string list(gpuRecords.empty() ? kGpuPlaceholder : std::string_view());
  for (size_t i = 0; i < gpuRecords.size(); ++i) {
    if (i > 0) list += ',';
    list += gpuRecords[i];
  }
  return fill(kGpuTemplate, {list, std::to_string(verifyType)});
}

std::optional<std::string> cudaText(std::string_view probeOutput, int verifyType) {
  // Tested before trimming, because the two empty cases differ: "" yields no message, while " \n"
  // trims to nothing and is sent as "[]".
  if (probeOutput.empty()) return std::nullopt;
  std::string_view data = common::trimUnicodeSpace(probeOutput);
  if (data.empty()) data = "[]";
  return fill(kCudaTemplate, {data, std::to_string(verifyType)});
}

std::string dockerText(int verifyType) {
  return fill(kDockerTemplate, {kEngineStatus, std::to_string(verifyType)});
}

}  // namespace messaging
