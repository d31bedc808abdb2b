// The real probe script under real python3, with the stand-in driver library and the
// stub host commands.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "inspect/cuda_probe.h"
#include "probe_sandbox.h"

namespace {

using probe_test::ProbeSandbox;

// A GeForce RTX 3090: (8, 6), 82 multiprocessors of 1536 threads, 1695 MHz core and
// 9751 MHz memory clocks, 24 GiB of which 24000.5 MiB free.
constexpr const char* kRtx3090 = R"(driver_version = 12020
device_count = 1
device.0.name = NVIDIA GeForce RTX 3090
device.0.capability = 8.6
device.0.attr.16 = 82
device.0.attr.39 = 1536
device.0.attr.13 = 1695000
device.0.attr.36 = 9751000
device.0.mem_total = 25769803776
device.0.mem_free = 25166348288
)";

// Two A100s; the second refuses a context.
constexpr const char* kTwoA100 = R"(driver_version = 11080
device_count = 2
device.0.name = NVIDIA A100-PCIE-40GB
device.0.capability = 8.0
device.0.attr.16 = 108
device.0.attr.39 = 2048
device.0.attr.13 = 1410000
device.0.attr.36 = 1215000
device.0.mem_total = 42505076736
device.0.mem_free = 42000000000
device.1.name = NVIDIA A100-PCIE-40GB
device.1.capability = 8.0
device.1.attr.16 = 108
device.1.attr.39 = 2048
device.1.attr.13 = 1410000
device.1.attr.36 = 1215000
device.1.result.cuCtxCreate = 201
)";

// Answer files are named after the queried fields. Appending ".rc" to such a name gives the file
// that sets the stub's exit status, as the failure cases below do.
constexpr const char* kPcieQuery = "query-pcie.link.gen.max,pcie.link.width.max.txt";
constexpr const char* kDriverQuery = "query-driver_version.txt";

// The order matters: it is compared with the order in which the script prints the members, so a
// new or moved member must be placed here exactly where it appears in the output.
const std::vector<std::string> kAllMembers = {
    "id", "cuda_version", "driver_version", "pcie_link_gen_max", "pcie_link_width_max",
    "ubuntu_version", "cpu_cores", "used_cores", "ram_info", "system_disk", "all_disk_info",
    "name", "compute_capability", "cores", "concurrent_threads", "gpu_clock_mhz",
    "mem_clock_mhz", "memory_bus_width", "mem_bandwidth_gb_per_s", "total_mem_mb",
    "free_mem_mb", "architecture", "cuda_cores", "uuid", "tflops"};

// The same order without total_mem_mb, free_mem_mb, architecture, cuda_cores and tflops, which
// leaves 20 of the 25 members and puts uuid at the end.
const std::vector<std::string> kMembersWithoutContext = {
    "id", "cuda_version", "driver_version", "pcie_link_gen_max", "pcie_link_width_max",
    "ubuntu_version", "cpu_cores", "used_cores", "ram_info", "system_disk", "all_disk_info",
    "name", "compute_capability", "cores", "concurrent_threads", "gpu_clock_mhz",
    "mem_clock_mhz", "memory_bus_width", "mem_bandwidth_gb_per_s", "uuid"};

int cpuinfoProcessorCount() {
  std::string text = test_support::readFile("/proc/cpuinfo");
  // Counts the lowercase word wherever it occurs, not only at the start of a line. A model name
  // spelled with a capital, as in "24-Core Processor", does not add to the count.
  int n = 0;
  for (size_t at = text.find("processor"); at != std::string::npos;
       at = text.find("processor", at + 1))
    ++n;
  return n;
}

std::string expectedDocument(const std::string& name) {
  // The number of processors depends on the machine running the tests, so the fixture holds a mark
  // in its place and everything else can be compared byte for byte.
  std::string doc = test_support::fixture("probe/" + name);
  const std::string mark = "@CPU_CORES@";
  const std::string cores = std::to_string(cpuinfoProcessorCount());
  // The search resumes at the replaced spot. The inserted text is only digits and can't contain
  // the mark, so the loop ends.
  for (size_t at = doc.find(mark); at != std::string::npos; at = doc.find(mark, at))
    doc.replace(at, mark.size(), cores);
  return doc;
}

// Member lines of the first device object, as printed: key -> value text without
// the trailing comma. Nested values keep only their opening bracket.
std::map<std::string, std::string> firstDeviceMembers(const std::string& out,
                                                      std::vector<std::string>* order) {
  std::map<std::string, std::string> members;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t end = out.find('\n', pos);
    // A last line without a newline still counts; pos then moves past the end and stops the loop.
    if (end == std::string::npos) end = out.size();
    std::string line = out.substr(pos, end - pos);
    pos = end + 1;
    // Two spaces before the brace mark the end of a device object. Nested objects close at a
    // deeper indent, so they don't stop the scan, and later devices are never read.
    if (line == "  }" || line == "  },") break;
    // Exactly four spaces and a quote mark a member of the device itself. Members of nested
    // objects are indented further and have a space where the quote is expected, so they are
    // skipped.
    if (line.rfind("    \"", 0) != 0) continue;
    // For `    "id": 0,` the closing quote is at 7, so the key is the two characters from 5, "id",
    // and the value starts three further on, at 10, as "0,". The comma is then dropped. An empty
    // nested value stays whole, as {} or [], while a filled one leaves just its opening bracket.
    size_t colon = line.find("\": ");
    std::string key = line.substr(5, colon - 5);
    std::string value = line.substr(colon + 3);
    if (!value.empty() && value.back() == ',') value.pop_back();
    members[key] = value;
    // The map sorts its keys, so the printed order has to be recorded separately. Callers that
    // don't need it pass null.
    if (order) order->push_back(key);
  }
  return members;
}

// Answers for a host with one GPU. Tests call this first and then overwrite single files, so a
// later nvidia() call with the same name replaces the answer given here.
void standardNvidia(ProbeSandbox& box) {
  box.nvidia("L.txt", "GPU 0: NVIDIA GeForce RTX 3090 (UUID: GPU-5e8a9d3c-1b2f-4c6d-8e7f-0a1b2c3d4e5f)\n");
  box.nvidia(kDriverQuery, "535.104.05\n");
  box.nvidia(kPcieQuery, "4, 16\n");
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST(ProbeLayout, OneDeviceByteForByte) {
  ProbeSandbox box;
  standardNvidia(box);
  box.cuda(kRtx3090);

  // Unlike runProbe, this goes through the agent's own way of starting the script. It reaches the
  // sandbox only through the environment, so `box` must stay alive during the call.
  inspect::ScriptResult run = inspect::runPythonScript();
  ASSERT_EQ(run.error, "");
  EXPECT_EQ(run.output, expectedDocument("one-device.json"));
  EXPECT_EQ(inspect::acceptProbeOutput(run).failure, "");
}

TEST(ProbeLayout, TwoDevicesByteForByteWithFactsCollectedTwice) {
  // The second device refuses a context, yet the run must still end without an error and list both
  // devices.
  ProbeSandbox box;
  box.nvidia("L.txt", test_support::fixture("nvidia-smi-L/2x-a100-pcie-40gb.txt"));
  box.nvidia(kDriverQuery, "535.104.05\n535.104.05\n");
  box.nvidia(kPcieQuery, "4, 16\n");  // no line for the second device: nulls
  box.cuda(kTwoA100);

  inspect::ScriptResult run = inspect::runPythonScript();
  ASSERT_EQ(run.error, "");
  EXPECT_EQ(run.output, expectedDocument("two-devices.json"));

  const std::vector<std::string> perDevice = {
      "nvidia-smi --query-gpu=pcie.link.gen.max,pcie.link.width.max --format=csv,noheader",
      "lsb_release -r", "top -bn1", "lscpu", "free -m", "df -h /", "df -h"};
  std::vector<std::string> expected = {
      "nvidia-smi --list-gpus", "nvidia-smi --query-gpu=driver_version --format=csv,noheader"};
  expected.insert(expected.end(), perDevice.begin(), perDevice.end());
  expected.insert(expected.end(), perDevice.begin(), perDevice.end());
  // The whole log is compared, so both the order and the number of calls count: two queries made
  // once, then seven commands for each device, 16 lines in all. A cached host fact would shorten
  // the list and fail here.
  EXPECT_EQ(box.commandLog(), expected);
}

TEST(ProbeLayout, NoDevicesPrintsAnEmptyArray) {
  ProbeSandbox box;
  standardNvidia(box);
  // Replaces the whole configuration, so not even a driver version is set.
  box.cuda("device_count = 0\n");

  inspect::ScriptResult run = inspect::runPythonScript();
  ASSERT_EQ(run.error, "");
  EXPECT_EQ(run.output, "[]\n");
}

// One variation of the RTX 3090 host. Only the listed members are compared by value, but the set
// and order of all members is checked in each case, against the list that `context` selects.
struct FigureCase {
  const char* name;
  std::string config;  // appended to kRtx3090; later lines win
  std::map<std::string, std::string> members;
  bool context = true;
  std::string stderrPart = "";  // "" : nothing on standard error
};

TEST(ProbeScript, DeviceFigures) {
  // The first case can be recomputed from kRtx3090. Driver 12020 is 12 thousands and 2 tens, so
  // "12.2". 82 multiprocessors of 64 cores make 5248 cores, and of 1536 threads 125952. 5248 cores
  // * 1695 MHz * 2 / 1000000 is 17.79072 tflops. 9751 MHz * 2 * 6144 bits / 8 / 1000 is 14977.536
  // GB/s. 25769803776 bytes are 24576 MiB. The hopper case follows the same way: 132 * 128 = 16896
  // cores, and 2619 * 2 * 5120 / 8 / 1000 = 3352.32 GB/s.
  const std::vector<FigureCase> cases = {
      {"driver 12020 is CUDA 12.2; an (8, 6) device",
       "",
       {{"cuda_version", "\"12.2\""}, {"cores", "82"}, {"cuda_cores", "5248"},
        {"concurrent_threads", "125952"}, {"gpu_clock_mhz", "1695.0"},
        {"mem_clock_mhz", "9751.0"}, {"tflops", "17.79072"}, {"memory_bus_width", "6144"},
        {"mem_bandwidth_gb_per_s", "14977.536"}, {"architecture", "\"ampere\""},
        {"compute_capability", "["}, {"total_mem_mb", "24576.0"}, {"free_mem_mb", "24000.5"}}},
      {"driver 11080 is CUDA 11.8", "driver_version = 11080\n", {{"cuda_version", "\"11.8\""}}},
      {"(8, 9) is ampere with 128 cores per multiprocessor",
       "device.0.capability = 8.9\n",
       {{"architecture", "\"ampere\""}, {"cuda_cores", "10496"}, {"memory_bus_width", "6144"}}},
      {"(8, 7) is ada_lovelace with 64",
       "device.0.capability = 8.7\n",
       {{"architecture", "\"ada_lovelace\""}, {"cuda_cores", "5248"},
        {"memory_bus_width", "5120"}}},
      {"(9, 0) is hopper with 128 and a 5120-bit bus",
       "device.0.capability = 9.0\ndevice.0.attr.16 = 132\ndevice.0.attr.36 = 2619000\n",
       {{"architecture", "\"hopper\""}, {"cuda_cores", "16896"}, {"memory_bus_width", "5120"},
        {"mem_bandwidth_gb_per_s", "3352.32"}}},
      {"(10, 0) is blackwell with an 8192-bit bus",
       "device.0.capability = 10.0\n",
       {{"architecture", "\"blackwell\""}, {"cuda_cores", "10496"},
        {"memory_bus_width", "8192"}}},
      {"(10, 3) is blackwell", "device.0.capability = 10.3\n",
       {{"architecture", "\"blackwell\""}}},
      {"(12, 0) is blackwell", "device.0.capability = 12.0\n",
       {{"architecture", "\"blackwell\""}, {"cuda_cores", "10496"}}},
      {"(12, 1) is blackwell", "device.0.capability = 12.1\n",
       {{"architecture", "\"blackwell\""}}},
      {"an unknown capability keeps the device, with nulls for the table figures",
       "device.0.capability = 13.0\n",
       {{"compute_capability", "["}, {"cores", "82"}, {"memory_bus_width", "null"},
        {"mem_bandwidth_gb_per_s", "null"}, {"total_mem_mb", "24576.0"},
        {"architecture", "null"}, {"cuda_cores", "null"}, {"tflops", "null"},
        {"uuid", "\"5e8a9d3c-1b2f-4c6d-8e7f-0a1b2c3d4e5f\""}}},
      {"an unknown capability without a context",
       "device.0.capability = 7.1\ndevice.0.result.cuCtxCreate = 201\n",
       {{"memory_bus_width", "null"}, {"mem_bandwidth_gb_per_s", "null"}},
       false,
       "Warning: cuCtxCreate failed with error code 201: invalid device context"},
      {"no context: the five context members are missing and the uuid comes last",
       "device.0.result.cuCtxCreate = 201\n",
       {{"uuid", "\"5e8a9d3c-1b2f-4c6d-8e7f-0a1b2c3d4e5f\""}, {"memory_bus_width", "6144"}},
       false,
       "Warning: cuCtxCreate failed with error code 201: invalid device context"},
      {"a failed memory query leaves both sizes at 0",
       "device.0.result.cuMemGetInfo = 2\n",
       {{"total_mem_mb", "0.0"}, {"free_mem_mb", "0.0"}, {"cuda_cores", "5248"}},
       true,
       "Warning: cuMemGetInfo failed with error code 2: out of memory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProbeSandbox box;
    standardNvidia(box);
    box.cuda(std::string(kRtx3090) + c.config);

    // runProbe is used because these cases also check standard error, which the script uses for
    // warnings even when it succeeds.
    common::ProcessResult run = box.runProbe();
    ASSERT_TRUE(run.ok()) << run.err;
    std::vector<std::string> order;
    auto members = firstDeviceMembers(run.out, &order);
    EXPECT_EQ(order, c.context ? kAllMembers : kMembersWithoutContext);
    // Indexing the map with a missing key gives "", which equals none of the expected values, so
    // an absent member fails with its name instead of being passed over.
    for (const auto& [key, value] : c.members) EXPECT_EQ(members[key], value) << key;
    if (c.stderrPart.empty()) {
      EXPECT_EQ(run.err, "");
    } else {
      EXPECT_TRUE(contains(run.err, c.stderrPart)) << run.err;
      // The warning must name the plain function, cuCtxCreate or cuMemGetInfo, even though the
      // library was entered through its _v2 variant.
      EXPECT_FALSE(contains(run.err, "_v2")) << run.err;
    }
  }
}

TEST(ProbeScript, ListEntryGivesIdNameAndUuid) {
  ProbeSandbox box;
  // Three entries, of which only the last may match device 0: the first has another index and the
  // second is indented. Its name wins over the one the driver reports, and both "GPU-" parts are
  // removed from the UUID, giving "1234-5678".
  box.nvidia("L.txt",
             "GPU 7: Other (UUID: GPU-ffff)\n"
             "  GPU 0: Indented lines do not match (UUID: GPU-eeee)\n"
             "GPU 0: NVIDIA Listed Name (UUID: GPU-1234-GPU-5678)\n");
  box.nvidia(kDriverQuery, "535.104.05\n");
  box.nvidia(kPcieQuery, "4, 16\n");
  box.cuda(std::string(kRtx3090) + "device.0.name = Name From The Driver\n");

  common::ProcessResult run = box.runProbe();
  ASSERT_TRUE(run.ok()) << run.err;
  auto members = firstDeviceMembers(run.out, nullptr);
  EXPECT_EQ(members["id"], "0");
  EXPECT_EQ(members["name"], "\"NVIDIA Listed Name\"");
  EXPECT_EQ(members["uuid"], "\"1234-5678\"");
}

TEST(ProbeScript, TextOutsideAsciiIsEscaped) {
  ProbeSandbox box;
  standardNvidia(box);
  // With no list entry to take a name from, the script falls back to the driver's name, which is
  // the text this test needs to get through.
  box.nvidia("L.txt", "");
  box.cuda(std::string(kRtx3090) + "device.0.name = Tesla\u2122 \u00e9\n");

  common::ProcessResult run = box.runProbe();
  ASSERT_TRUE(run.ok()) << run.err;
  EXPECT_EQ(firstDeviceMembers(run.out, nullptr)["name"], "\"Tesla\\u2122 \\u00e9\"");
}

// One disturbance of the standard host. `arrange` runs after the normal answers are in place, so
// it can overwrite or remove any of them. An empty outputPart is found in any text and so checks
// nothing.
struct HostCase {
  const char* name;
  std::function<void(ProbeSandbox&)> arrange;
  std::map<std::string, std::string> members;
  std::string stderrLine;  // "" : nothing on standard error
  std::string outputPart = "";
};

std::string topWithIdle(const std::string& idle) {
  return "top - 23:06:21 up 2 min,  2 users,  load average: 0.55, 0.24, 0.09\n"
         "%Cpu(s):  3.1 us,  3.1 sy,  0.0 ni, " + idle + " id,  0.0 wa,  0.0 hi\n";
}

TEST(ProbeScript, SystemProbeFallbacksKeepTheReport) {
  const std::string dfHeader = "Filesystem      Size  Used Avail Use% Mounted on\n";
  // A run without df writes two diagnostics, but a case can hold only one, so that host appears
  // twice in the list.
  const std::vector<HostCase> cases = {
      {"lsb_release exiting non-zero gives the number 0",
       [](ProbeSandbox& b) { b.host("lsb_release.rc", "1\n"); },
       {{"ubuntu_version", "0"}}, ""},
      {"no lsb_release at all gives the number 0",
       [](ProbeSandbox& b) { b.removeTool("lsb_release"); },
       {{"ubuntu_version", "0"}}, ""},
      {"lscpu failing",
       [](ProbeSandbox& b) { b.removeHost("lscpu.txt"); },
       {{"used_cores", "0"}},
       "Error getting total CPU cores: Command '['lscpu']' returned non-zero exit status 1."},
      {"lscpu without a CPU(s) line",
       [](ProbeSandbox& b) { b.host("lscpu.txt", "Architecture: x86_64\n"); },
       {{"used_cores", "0"}}, "Error getting used CPU cores: unsupported operand type(s)"},
      {"top without a Cpu(s) line",
       [](ProbeSandbox& b) { b.host("top.txt", "top - 23:06:21 up 2 min\n"); },
       {{"used_cores", "0"}}, "Error getting used CPU cores: "},
      {"top with no idle figure",
       [](ProbeSandbox& b) { b.host("top.txt", "%Cpu(s): 3 us, 94 id\n"); },
       {{"used_cores", "0"}}, "Error parsing CPU usage"},
      {"half a core rounds to the even neighbour: 0.5 -> 0",
       [](ProbeSandbox& b) {
         // 100 - 87.5 leaves 12.5 % busy, and 12.5 % of the 4 CPUs set below is 0.5. These figures
         // are exact in binary, so this is a true tie, which Python's round settles towards the
         // even number.
         b.host("top.txt", topWithIdle("87.5"));
         b.host("lscpu.txt", "CPU(s):  4\n");
       },
       {{"used_cores", "0"}}, ""},
      {"half a core rounds to the even neighbour: 1.5 -> 2",
       [](ProbeSandbox& b) {
         // 37.5 % busy of 4 CPUs is 1.5. Together with the case above this tells rounding to even
         // apart from always rounding down (0 and 1) or always rounding halves up (1 and 2).
         b.host("top.txt", topWithIdle("62.5"));
         b.host("lscpu.txt", "CPU(s):  4\n");
       },
       {{"used_cores", "2"}}, ""},
      {"free failing",
       [](ProbeSandbox& b) { b.removeHost("free-m.txt"); },
       {{"ram_info", "{"}}, "Error getting RAM info: ",
       "\"total_ram_mb\": 0,\n      \"used_ram_mb\": 0,\n      \"free_ram_mb\": 0\n"},
      {"df -h / exiting non-zero",
       [](ProbeSandbox& b) {
         // The df-h-root files answer `df -h /` alone. The next case sets only df-h.rc and expects
         // both the disk list and the system disk to be empty.
         b.host("df-h-root.txt", "");
         b.host("df-h-root.rc", "1\n");
       },
       {{"system_disk", "{}"}}, ""},
      {"df -h exiting non-zero",
       [](ProbeSandbox& b) { b.host("df-h.rc", "1\n"); },
       {{"all_disk_info", "[]"}, {"system_disk", "{}"}}, ""},
      {"a df line with fewer than six words empties the list",
       [=](ProbeSandbox& b) {
         // The first row is complete, yet it is lost too: the one-word row raises while the list
         // is being built, and the result is [] rather than a partial list.
         b.host("df-h.txt", dfHeader + "/dev/sda1 20G 5G 15G 25% /\nlong-source-name\n");
       },
       {{"all_disk_info", "[]"}}, "Error while getting disk info: list index out of range"},
      {"no df at all",
       [](ProbeSandbox& b) { b.removeTool("df"); },
       {{"system_disk", "{}"}, {"all_disk_info", "[]"}},
       "Error while getting system disk info: "},
      {"no df at all, the second diagnostic",
       [](ProbeSandbox& b) { b.removeTool("df"); },
       {},
       "Error while getting disk info: "},
      {"no PCIe answer gives nulls",
       [](ProbeSandbox& b) { b.nvidia(kPcieQuery + std::string(".rc"), "2\n"); },
       {{"pcie_link_gen_max", "null"}, {"pcie_link_width_max", "null"}}, ""},
      {"a PCIe answer that is not a number gives nulls",
       [](ProbeSandbox& b) { b.nvidia(kPcieQuery, "[N/A], 16\n"); },
       {{"pcie_link_gen_max", "null"}, {"pcie_link_width_max", "null"}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProbeSandbox box;
    standardNvidia(box);
    box.cuda(kRtx3090);
    // Must follow the standard answers above, which would otherwise overwrite what the case
    // arranges.
    c.arrange(box);

    common::ProcessResult run = box.runProbe();
    ASSERT_TRUE(run.ok()) << run.err;
    auto members = firstDeviceMembers(run.out, nullptr);
    for (const auto& [key, value] : c.members) EXPECT_EQ(members[key], value) << key;
    if (c.stderrLine.empty())
      EXPECT_EQ(run.err, "");
    else
      EXPECT_TRUE(contains(run.err, c.stderrLine)) << run.err;
    EXPECT_TRUE(contains(run.out, c.outputPart)) << run.out;
    // Diagnostics never reach standard output: it stays one JSON document.
    EXPECT_EQ(inspect::acceptProbeOutput({run.out, ""}).failure, "");
    // An empty array would pass the check above, but it starts with "[]". Requiring a newline
    // after the bracket proves that the device is still reported despite the failed host command.
    EXPECT_EQ(run.out.rfind("[\n", 0), 0u);
  }
}

TEST(ProbeScript, MountPointWithASpaceKeepsItsFirstWord) {
  ProbeSandbox box;
  standardNvidia(box);
  box.cuda(kRtx3090);
  // The row splits into seven words and the sixth is taken as the mount point, so "disk" is
  // dropped. Extra words do no harm, unlike a row that is too short.
  box.host("df-h.txt",
           "Filesystem      Size  Used Avail Use% Mounted on\n"
           "/dev/sdb1       100G   1G   99G   1% /mnt/my disk\n");

  common::ProcessResult run = box.runProbe();
  ASSERT_TRUE(run.ok()) << run.err;
  EXPECT_TRUE(contains(run.out, "        \"mounted_on\": \"/mnt/my\"\n")) << run.out;
}

TEST(ProbeScript, RaisingFailuresEndTheProbeWithoutOutput) {
  struct Case {
    const char* name;
    std::function<void(ProbeSandbox&)> arrange;
    std::string stderrPart;
  };
  // Some of these differ only slightly from failures that are tolerated. With device_count = 2
  // there is one driver version for two devices, and reading the second raises; a missing PCIe
  // line for a second device gives nulls instead. The cuInit case passes a new configuration
  // rather than extending kRtx3090, since the script fails before it asks for any device.
  const std::vector<Case> cases = {
      {"no driver library",
       [](ProbeSandbox& b) { b.useNoLibrary(); },
       "ImportError: Could not load any of: libcuda.so, libcuda.dylib, cuda.dll"},
      {"cuInit failing",
       [](ProbeSandbox& b) { b.cuda("result.cuInit = 100\n"); },
       "RuntimeError: cuInit failed with error code 100: no CUDA-capable device is detected"},
      {"an attribute query failing",
       [](ProbeSandbox& b) { b.cuda(std::string(kRtx3090) + "result.cuDeviceGetAttribute = 999\n"); },
       "RuntimeError: cuDeviceGetAttribute failed with error code 999: unknown error"},
      {"the list query failing",
       [](ProbeSandbox& b) { b.nvidia("L.txt.rc", "9\n"); },
       "CalledProcessError: Command '['nvidia-smi', '--list-gpus']' returned non-zero exit status 9."},
      {"the driver-version query failing",
       [](ProbeSandbox& b) { b.nvidia(std::string(kDriverQuery) + ".rc", "6\n"); },
       "returned non-zero exit status 6."},
      {"fewer driver versions than devices",
       [](ProbeSandbox& b) { b.cuda(std::string(kRtx3090) + "device_count = 2\n"); },
       "IndexError: list index out of range"},
      {"no nvidia-smi", [](ProbeSandbox& b) { b.removeTool("nvidia-smi"); },
       "FileNotFoundError"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case is picked out by its name, so renaming it in the list above means changing this
    // text as well.
    if (std::string(c.name) == "no driver library") {
      // Done before the sandbox exists, to ask whether the host's loader can find a driver
      // library. If it can, the script would find it too, even with an empty library directory,
      // and the expected ImportError would not come.
      if (void* lib = ::dlopen("libcuda.so", RTLD_LAZY)) {
        ::dlclose(lib);
        continue;  // this host has a driver library of its own
      }
    }
    ProbeSandbox box;
    standardNvidia(box);
    box.cuda(kRtx3090);
    c.arrange(box);

    common::ProcessResult run = box.runProbe();
    EXPECT_TRUE(run.exited);
    EXPECT_NE(run.exitCode, 0);
    // Nothing may be printed before the failure: a half-written document on standard output would
    // look like a broken answer rather than a failed run.
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(contains(run.err, c.stderrPart)) << run.err;
  }
}

TEST(ProbeScript, ContextsAreReleasedOneAtATime) {
  ProbeSandbox box;
  box.nvidia("L.txt", test_support::fixture("nvidia-smi-L/2x-a100-pcie-40gb.txt"));
  box.nvidia(kDriverQuery, "535.104.05\n535.104.05\n");
  // Later lines win, so this lifts the refusal that kTwoA100 sets for the second device and lets
  // both devices open a context.
  box.cuda(std::string(kTwoA100) + "device.1.result.cuCtxCreate = 0\n");

  ASSERT_TRUE(box.runProbe().ok());
  std::vector<std::string> contextCalls;
  for (const auto& line : box.cudaLog())
    if (line.rfind("cuCtx", 0) == 0 || line.rfind("cuMem", 0) == 0) contextCalls.push_back(line);
  // The first context must be detached before the second is created. Creating both first, or
  // leaving one attached, would change this sequence even though the printed report could stay the
  // same.
  EXPECT_EQ(contextCalls,
            (std::vector<std::string>{"cuCtxCreate_v2 0 0", "cuMemGetInfo_v2", "cuCtxDetach 0",
                                      "cuCtxCreate_v2 0 1", "cuMemGetInfo_v2", "cuCtxDetach 1"}));
}

TEST(ProbeScript, OldDriverWithoutV2EntriesUsesThePlainOnes) {
  ProbeSandbox box;
  standardNvidia(box);
  box.cuda(kRtx3090);
  // Only the library path changes; the configuration written above still applies to the other
  // library variant.
  box.useLibraryWithoutV2();

  common::ProcessResult run = box.runProbe();
  ASSERT_TRUE(run.ok()) << run.err;
  EXPECT_EQ(firstDeviceMembers(run.out, nullptr)["total_mem_mb"], "24576.0");
  std::vector<std::string> log = box.cudaLog();
  // Whole lines are compared, so "cuCtxCreate_v2 0 0" would not satisfy this. The log may hold
  // other calls, which is why the lines are searched for instead of comparing the full list.
  EXPECT_NE(std::find(log.begin(), log.end(), "cuCtxCreate 0 0"), log.end());
  EXPECT_NE(std::find(log.begin(), log.end(), "cuMemGetInfo"), log.end());
}

TEST(ProbeScript, FailedProbeIsNotReported) {
  ProbeSandbox box;
  standardNvidia(box);
  box.cuda("result.cuInit = 100\n");

  // Runs the agent's complete path, from starting the script to judging its output. Both fields
  // must be empty, so the failed cuInit leads neither to a CUDA message nor to a failure line.
  inspect::CudaReport report = inspect::probeCudaDevices();
  EXPECT_EQ(report.output, "");
  EXPECT_EQ(report.failure, "");
}

}  // namespace
