/*
 * Checks the parsers of nvidia-smi text against captured and hand-written samples, then runs
 * getGPUDetails with a fake process runner in place of the program. The path under test starts
 * with "nvidia-smi -L"; a GPU line found there leads to a table query for the figures and a -q
 * query for the serial number, and the three answers are merged into one JSON record. FakeSmi has
 * to exist before getGPUDetails is called, and its recorded calls are read afterwards to prove
 * which commands ran and in what order.
 */
#include "inspect/gpu_inventory.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/process.h"
#include "tests/support/support.h"

namespace {

using inspect::GpuFigures;
using test_support::fixture;

// What nvidia-smi answers a line with.
struct Answer {
  int status = 0;
  std::string output;
};

// Stands in for nvidia-smi while it lives: answers the command lines the
// inventory hands to bash from a table, and records them.
struct FakeSmi {
  // Keyed by the exact command line, so one differing space already counts as an unknown command.
  std::map<std::string, Answer> answers;
  std::vector<std::string> calls;

  FakeSmi() {
    // The installed callback holds `this`, which is why the object cannot be copied and has to
    // take the callback out again when it dies.
    common::setProcessRunnerForTesting([this](const common::ProcessRequest& request) {
      // The command line is the last of three arguments; the middle one, the shell's option, is
      // not checked.
      EXPECT_EQ(request.argv.size(), 3u);
      EXPECT_EQ(request.argv[0], "/bin/bash");
      const std::string& line = request.argv.back();
      calls.push_back(line);
      auto it = answers.find(line);
      // A line missing from the table answers with status 6 and no output rather than ending the
      // test, so a surprising query shows up as empty fields and in `calls`.
      const Answer answer = it != answers.end() ? it->second : Answer{6, ""};
      common::ProcessResult r;
      // Both flags are set so that the exit code reads as that of a process that ran to its end.
      r.started = r.exited = true;
      r.exitCode = answer.status;
      r.out = answer.output;
      return r;
    });
  }
  // Without this, a later test that starts a process would call into a destroyed object.
  ~FakeSmi() { common::setProcessRunnerForTesting(nullptr); }
  FakeSmi(const FakeSmi&) = delete;
  FakeSmi& operator=(const FakeSmi&) = delete;

  void ok(const std::string& line, const std::string& output) { answers[line] = {0, output}; }
  void fail(const std::string& line, int status) { answers[line] = {status, ""}; }
};

// Every record is one JSON object with the ten members in their order.
boost::json::object parseRecord(const std::string& record) {
  boost::system::error_code ec;
  auto value = boost::json::parse(record, ec);
  EXPECT_FALSE(ec) << record;
  // After a failed parse the caller gets an empty object, whose at() throws, so the test fails
  // there too instead of comparing made-up values.
  if (ec || !value.is_object()) return {};
  const auto& obj = value.as_object();
  const std::vector<std::string> keys = {"id", "name", "uuid", "fan", "temperature",
                                         "power_usage", "power_consumption", "memory_usage",
                                         "memory", "serialno"};
  std::vector<std::string> got;
  // Boost.JSON keeps members in the order they were parsed, so comparing the two lists checks the
  // order in the text as well as the names.
  for (const auto& kv : obj) got.emplace_back(kv.key());
  EXPECT_EQ(got, keys) << record;
  // A quoted id would parse as a string and fail here.
  EXPECT_TRUE(obj.at("id").is_int64()) << record;
  return obj;
}

TEST(GpuFiguresParse, TableLayoutsOfManyDrivers) {
  struct Case {
    const char* file;
    // In order: fan, temperature, power drawn, power limit, memory used, memory total. "N/A" is a
    // figure the table really shows, whereas an empty string means nothing was parsed.
    GpuFigures figures;  // all empty: no row matches
  };
  const Case cases[] = {
      {"8x-gtx1080ti-390.25-old-no-cuda-header.txt",
       {"53%", "75C", "223W", "250W", "10807MiB", "11178MiB"}},
      {"laptop-rtx2070-440.100-no-mig-row.txt", {"N/A", "48C", "6W", "N/A", "246MiB", "7973MiB"}},
      {"rtx2070-gtx750ti-450.57.txt", {"0%", "50C", "27W", "175W", "749MiB", "7981MiB"}},
      {"8x-a100-80g-pcie-470.141.03-partial.txt",
       {"N/A", "36C", "55W", "300W", "0MiB", "80994MiB"}},
      {"titan-v-515.65.01.txt", {"28%", "32C", "23W", "250W", "0MiB", "12288MiB"}},
      {"8x-a30-525.85.12-one-gpu-ERR-partial.txt",
       {"N/A", "26C", "29W", "165W", "0MiB", "24576MiB"}},
      {"a10-550.90.12.txt", {"0%", "33C", "15W", "150W", "1MiB", "23028MiB"}},
      {"h100sxmx8-565.57.01.txt", {"N/A", "30C", "100W", "700W", "1MiB", "81559MiB"}},
      {"h100-80gb-hbm3-590.48.01.txt", {"N/A", "41C", "69W", "700W", "0MiB", "81559MiB"}},
      {"l40s-595.80.txt", {"N/A", "64C", "242W", "350W", "0MiB", "46068MiB"}},
      {"rtx-2080-super-591.86-windows.txt", {"37%", "40C", "38W", "250W", "702MiB", "8192MiB"}},
      // Power drawn "N/A" holds a "/", so these rows do not match.
      {"quadro-p400-460.32.04-vgpu-host-cuda-NA-partial.txt", {}},
      {"gtx1050ti-535.161.07.txt", {}},
      {"gtx680-470.256.02.txt", {}},
      // With MIG enabled the utilisation reads "N/A", without "%".
      {"h100-mig-590.48.01.txt", {}},
      {"2x-a100-sxm4-80gb-mig-enabled-545.23.08-partial.txt", {}},
      {"a100-sxm4-40gb-450.80.02-mig-devices-partial.txt", {}},
      {"made-a30-525.85.12-gpu3-err-cut.txt", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const auto f = inspect::parseGpuFigures(fixture(std::string("nvidia-smi-table/") + c.file));
    // The six figures stand or fall together: in the rows listed without figures even the
    // temperature, which the table may well show, has to stay empty.
    EXPECT_EQ(f.fan, c.figures.fan);
    EXPECT_EQ(f.temperature, c.figures.temperature);
    EXPECT_EQ(f.powerUsage, c.figures.powerUsage);
    EXPECT_EQ(f.powerCap, c.figures.powerCap);
    EXPECT_EQ(f.memoryUsage, c.figures.memoryUsage);
    EXPECT_EQ(f.memory, c.figures.memory);
  }
}

TEST(GpuFiguresParse, ExtraSpacesAroundSeparators) {
  // Driver tables pad with varying widths, so runs of spaces around "/" and "|" must neither break
  // the match nor end up in a figure: "70W   /   250W" gives "70W" and "250W".
  const auto f = inspect::parseGpuFigures(
      "|  30%    41C    P2     70W   /   250W   |   100MiB   /   8000MiB   |    5%   Default |\n");
  EXPECT_EQ(f.powerUsage, "70W");
  EXPECT_EQ(f.powerCap, "250W");
  EXPECT_EQ(f.memoryUsage, "100MiB");
  EXPECT_EQ(f.memory, "8000MiB");
}

TEST(GpuSerialParse, FullQueries) {
  struct Case {
    const char* name;
    std::string text;
    // "N/A" has two sources: the query may say it itself, and it is also the fallback when the
    // text has no serial line, as with "exit status 15".
    const char* serial;
  };
  const Case cases[] = {
      {"A10", fixture("nvidia-smi-q/a10-550.90.12.txt"), "1325221009692"},
      {"GeForce", fixture("nvidia-smi-q/gtx1050ti-535.161.07.txt"), "N/A"},
      {"older key column", fixture("nvidia-smi-q/gtx960m-410.72-partial.txt"), "N/A"},
      {"590 layout", fixture("nvidia-smi-q/h100-80gb-hbm3-590.48.01.txt"), "0000000000000"},
      {"590 with MIG", fixture("nvidia-smi-q/h100-mig-590.48.01.txt"), "0000000000000"},
      {"Windows", fixture("nvidia-smi-q/rtx-2080-super-610.62-windows.txt"), "N/A"},
      {"V100 fragment", fixture("nvidia-smi-q/tesla-v100-serial-fragment-partial.txt"),
       "0324917182924"},
      {"trailing spaces kept", "    Serial Number      : 1320222043305  \n", "1320222043305  "},
      {"an empty value takes the next line",
       "    Serial Number                         : \n    GPU UUID                              : "
       "GPU-x\n",
       "GPU UUID                              : GPU-x"},
      {"no serial line", "    Product Name : NVIDIA A10\n", "N/A"},
      {"a failed query's error text", "exit status 15", "N/A"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The value runs from the first non-space character after the colon to the line's end. That
    // skip crosses line feeds, so an empty serial picks up the "GPU UUID" line below it, while
    // spaces after a serial are kept.
    EXPECT_EQ(inspect::parseGpuSerial(c.text), c.serial);
  }
}

TEST(GpuListParse, Lines) {
  struct Case {
    const char* line;
    bool matches;
    // The defaults let rows that do not match end after `false`.
    const char* id = "";
    const char* name = "";
    const char* uuid = "";
  };
  const Case cases[] = {
      {"GPU 0: NVIDIA A100-PCIE-40GB (UUID: GPU-63110aaa-3561-c8f5-e125-4ab40bbcf838)", true, "0",
       "NVIDIA A100-PCIE-40GB", "63110aaa-3561-c8f5-e125-4ab40bbcf838"},
      {"   GPU 12:\tTesla T4  (UUID:GPU-abc)", true, "12", "Tesla T4", "abc"},
      {"GPU 0: Tesla T4 (UUID: GPU-abc) (remark)", true, "0", "Tesla T4", "abc) (remark"},
      {"  MIG 3g.40gb     Device  0: (UUID: MIG-0929581a-2be6-5dec-bf34-0954c6c529a6)", false},
      {"GPU 0: NVIDIA (R) Card (UUID: GPU-abc)", false},
      {"Unable to determine the device handle for GPU 0000:0B:00.0: Unknown Error", false},
      {"No devices were found", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const auto e = inspect::parseGpuListLine(c.line);
    // The uuid loses its "GPU-" prefix and reaches to the last ")" on the line, so "(UUID:
    // GPU-abc) (remark)" gives "abc) (remark". A "(" inside the name, as in "NVIDIA (R) Card",
    // prevents the match. Leading white space and a tab after the colon are accepted.
    ASSERT_EQ(e.has_value(), c.matches);
    if (!e) continue;
    EXPECT_EQ(e->id, c.id);
    EXPECT_EQ(e->name, c.name);
    EXPECT_EQ(e->uuid, c.uuid);
  }
}

TEST(GpuListParse, RealListsMatchOnlyGpuLines) {
  struct Case {
    const char* file;
    size_t gpus;
  };
  const Case cases[] = {
      {"2x-a100-pcie-40gb.txt", 2},
      {"8x-quadro-rtx-8000.txt", 8},
      {"a100-80gb-pcie-mig-2x3g.40gb-530.30.02.txt", 1},
      {"h100-mig-590.48.01.txt", 1},
      {"made-3x-a100-mig-mixed.txt", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    std::istringstream lines(fixture(std::string("nvidia-smi-L/") + c.file));
    // Counts the matches and is also the id expected next. A MIG device line taken for a GPU would
    // therefore upset both the count and the ids after it.
    size_t gpus = 0;
    for (std::string line; std::getline(lines, line);) {
      if (auto e = inspect::parseGpuListLine(line)) {
        EXPECT_EQ(e->id, std::to_string(gpus));
        ++gpus;
      }
    }
    EXPECT_EQ(gpus, c.gpus);
  }
}

TEST(GetGPUDetails, TwoGpusQueriedInListOrder) {
  FakeSmi smi;
  // The captures are mixed on purpose of telling sources apart: names and uuids belong to A100
  // cards, while the figures and serials come from other models, so a field filled from the wrong
  // answer shows.
  smi.ok("nvidia-smi -L", fixture("nvidia-smi-L/2x-a100-pcie-40gb.txt"));
  smi.ok("nvidia-smi --id=0", fixture("nvidia-smi-table/a10-550.90.12.txt"));
  smi.ok("nvidia-smi --id=0 -q", fixture("nvidia-smi-q/a10-550.90.12.txt"));
  smi.ok("nvidia-smi --id=1", fixture("nvidia-smi-table/l40s-595.80.txt"));
  smi.ok("nvidia-smi --id=1 -q", fixture("nvidia-smi-q/gtx1050ti-535.161.07.txt"));
  const auto d = inspect::getGPUDetails();
  EXPECT_EQ(d.error, "");
  // The full list fixes the order: one listing, then per GPU the table before the -q query, with
  // GPU 0 finished before GPU 1 is asked.
  EXPECT_EQ(smi.calls, (std::vector<std::string>{"nvidia-smi -L", "nvidia-smi --id=0",
                                                 "nvidia-smi --id=0 -q", "nvidia-smi --id=1",
                                                 "nvidia-smi --id=1 -q"}));
  // Stops here on a wrong count, because the indexing below would read past the end.
  ASSERT_EQ(d.records.size(), 2u);
  // Comparing the raw text also pins what a parsed comparison would hide: no spaces between
  // members, and an id without quotes.
  EXPECT_EQ(d.records[0],
            R"({"id":0,"name":"NVIDIA A100-PCIE-40GB","uuid":"63110aaa-3561-c8f5-e125-4ab40bbcf838",)"
            R"("fan":"0%","temperature":"33C","power_usage":"15W","power_consumption":"150W",)"
            R"("memory_usage":"1MiB","memory":"23028MiB","serialno":"1325221009692"})");
  EXPECT_EQ(d.records[1],
            R"({"id":1,"name":"NVIDIA A100-PCIE-40GB","uuid":"c9bd25dc-c0c4-3ab6-8f7f-3ad16d6bde4a",)"
            R"("fan":"N/A","temperature":"64C","power_usage":"242W","power_consumption":"350W",)"
            R"("memory_usage":"0MiB","memory":"46068MiB","serialno":"N/A"})");
  for (const auto& r : d.records) parseRecord(r);
}

TEST(GetGPUDetails, EightGpus) {
  FakeSmi smi;
  smi.ok("nvidia-smi -L", fixture("nvidia-smi-L/8x-quadro-rtx-8000.txt"));
  for (int i = 0; i < 8; ++i) {
    // The eight GPUs share one table and one serial text, so the id, name and uuid are what can
    // differ between records.
    smi.ok("nvidia-smi --id=" + std::to_string(i),
           fixture("nvidia-smi-table/8x-gtx1080ti-390.25-old-no-cuda-header.txt"));
    smi.ok("nvidia-smi --id=" + std::to_string(i) + " -q",
           fixture("nvidia-smi-q/tesla-v100-serial-fragment-partial.txt"));
  }
  const auto d = inspect::getGPUDetails();
  ASSERT_EQ(d.records.size(), 8u);
  // One listing plus two queries for each of eight GPUs: 1 + 8 * 2 = 17.
  EXPECT_EQ(smi.calls.size(), 17u);
  for (int i = 0; i < 8; ++i) {
    const auto obj = parseRecord(d.records[i]);
    EXPECT_EQ(obj.at("id").as_int64(), i);
    EXPECT_EQ(obj.at("name").as_string(), "Quadro RTX 8000");
    EXPECT_EQ(obj.at("fan").as_string(), "53%");
    EXPECT_EQ(obj.at("serialno").as_string(), "0324917182924");
  }
  // The last GPU's uuid shows that it was read from that GPU's own line and not carried over from
  // the first.
  EXPECT_EQ(parseRecord(d.records[7]).at("uuid").as_string(),
            "9f690c37-bb84-1e1a-1e4a-3dbfd1b1015c");
}

TEST(GetGPUDetails, MigListQueriesEachGpuByItsOwnNumber) {
  FakeSmi smi;
  // GPU 1 and GPU 2 stand on lines 3 and 5, below MIG device lines.
  smi.ok("nvidia-smi -L", fixture("nvidia-smi-L/made-3x-a100-mig-mixed.txt"));
  // Different answers per id expose a mix-up. Counting lines from zero would ask for --id=2 on
  // behalf of GPU 1 and get GPU 2's answers, then ask for --id=4, which the table does not know.
  smi.ok("nvidia-smi --id=0", fixture("nvidia-smi-table/h100-mig-590.48.01.txt"));
  smi.ok("nvidia-smi --id=0 -q", fixture("nvidia-smi-q/h100-mig-590.48.01.txt"));
  smi.ok("nvidia-smi --id=1", fixture("nvidia-smi-table/titan-v-515.65.01.txt"));
  smi.ok("nvidia-smi --id=1 -q", fixture("nvidia-smi-q/a10-550.90.12.txt"));
  smi.ok("nvidia-smi --id=2", fixture("nvidia-smi-table/a10-550.90.12.txt"));
  smi.ok("nvidia-smi --id=2 -q", fixture("nvidia-smi-q/gtx1050ti-535.161.07.txt"));
  const auto d = inspect::getGPUDetails();
  // Seven calls for three GPUs: the MIG device lines between them cause no query of their own.
  EXPECT_EQ(smi.calls, (std::vector<std::string>{"nvidia-smi -L", "nvidia-smi --id=0",
                                                 "nvidia-smi --id=0 -q", "nvidia-smi --id=1",
                                                 "nvidia-smi --id=1 -q", "nvidia-smi --id=2",
                                                 "nvidia-smi --id=2 -q"}));
  ASSERT_EQ(d.records.size(), 3u);
  const auto gpu0 = parseRecord(d.records[0]);
  const auto gpu1 = parseRecord(d.records[1]);
  const auto gpu2 = parseRecord(d.records[2]);
  // A MIG-enabled GPU's table shows no utilisation figure, so its figures stay empty.
  EXPECT_EQ(gpu0.at("temperature").as_string(), "");
  // The serial comes from the -q query, so it survives although the table gave no figures.
  EXPECT_EQ(gpu0.at("serialno").as_string(), "0000000000000");
  EXPECT_EQ(gpu1.at("id").as_int64(), 1);
  // The uuid, from the list, and the figures and serial, from the queries, must all belong to the
  // same GPU number.
  EXPECT_EQ(gpu1.at("uuid").as_string(), "11111111-2222-3333-4444-555555555555");
  EXPECT_EQ(gpu1.at("temperature").as_string(), "32C");
  EXPECT_EQ(gpu1.at("serialno").as_string(), "1325221009692");
  EXPECT_EQ(gpu2.at("id").as_int64(), 2);
  EXPECT_EQ(gpu2.at("uuid").as_string(), "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee");
  EXPECT_EQ(gpu2.at("memory").as_string(), "23028MiB");
  EXPECT_EQ(gpu2.at("serialno").as_string(), "N/A");
}

TEST(GetGPUDetails, RealMigListOfOneGpu) {
  FakeSmi smi;
  smi.ok("nvidia-smi -L", fixture("nvidia-smi-L/h100-mig-590.48.01.txt"));
  smi.ok("nvidia-smi --id=0", fixture("nvidia-smi-table/h100-mig-590.48.01.txt"));
  smi.ok("nvidia-smi --id=0 -q", fixture("nvidia-smi-q/h100-mig-590.48.01.txt"));
  const auto d = inspect::getGPUDetails();
  // One listing and two queries.
  EXPECT_EQ(smi.calls.size(), 3u);
  ASSERT_EQ(d.records.size(), 1u);
  // A table without a matching row leaves six empty strings; the members are still written, so the
  // record keeps its shape of ten.
  EXPECT_EQ(d.records[0],
            R"({"id":0,"name":"NVIDIA H100 80GB HBM3","uuid":"00000000-0000-0000-0000-000000000000",)"
            R"("fan":"","temperature":"","power_usage":"","power_consumption":"",)"
            R"("memory_usage":"","memory":"","serialno":"0000000000000"})");
}

TEST(GetGPUDetails, FailingGpuStillGetsARecord) {
  FakeSmi smi;
  smi.ok("nvidia-smi -L", fixture("nvidia-smi-L/2x-a100-pcie-40gb.txt"));
  smi.ok("nvidia-smi --id=0", fixture("nvidia-smi-table/h100-80gb-hbm3-590.48.01.txt"));
  smi.ok("nvidia-smi --id=0 -q", fixture("nvidia-smi-q/h100-80gb-hbm3-590.48.01.txt"));
  // The table answers normally but holds no row that matches, while the -q query below fails
  // outright. Both kinds of trouble hit the same GPU.
  smi.ok("nvidia-smi --id=1", fixture("nvidia-smi-table/made-a30-525.85.12-gpu3-err-cut.txt"));
  smi.fail("nvidia-smi --id=1 -q", 15);
  const auto d = inspect::getGPUDetails();
  ASSERT_EQ(d.records.size(), 2u);
  // GPU 0's figures are unaffected by the trouble with GPU 1.
  EXPECT_EQ(parseRecord(d.records[0]).at("power_usage").as_string(), "69W");
  // What is missing differs by field: figures become "", the serial becomes "N/A". Name and uuid
  // were already known from the list.
  EXPECT_EQ(d.records[1],
            R"({"id":1,"name":"NVIDIA A100-PCIE-40GB","uuid":"c9bd25dc-c0c4-3ab6-8f7f-3ad16d6bde4a",)"
            R"("fan":"","temperature":"","power_usage":"","power_consumption":"",)"
            R"("memory_usage":"","memory":"","serialno":"N/A"})");
}

TEST(GetGPUDetails, NoGpu) {
  struct Case {
    const char* name;
    Answer list;
  };
  const Case cases[] = {
      {"nvidia-smi missing", {127, ""}},
      {"driver failure", {9, ""}},
      {"no devices", {0, "No devices were found\n"}},
      {"device handle error",
       {0, fixture("nvidia-smi-errors/device-handle-unknown-error-2015-space.txt")}},
      {"empty", {0, ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fake per case starts with no recorded calls. The previous one is destroyed before this
    // one is built; with the two overlapping, the older destructor would remove the newer
    // callback.
    FakeSmi smi;
    // Stored whole, because these cases vary the exit status as well as the output.
    smi.answers["nvidia-smi -L"] = c.list;
    const auto d = inspect::getGPUDetails();
    EXPECT_TRUE(d.records.empty());
    // Even status 127 or 9 from the listing is reported as having no GPUs, not as an error.
    EXPECT_EQ(d.error, "");
    // With no GPU line to take a number from, no further query may run.
    EXPECT_EQ(smi.calls, std::vector<std::string>{"nvidia-smi -L"});
  }
}

TEST(GetGPUDetails, RecordTextsAreEscaped) {
  FakeSmi smi;
  // A quote, a backslash and the control character 0x01 each need escaping in JSON; written raw,
  // the quote would end the string early and the control character is not allowed.
  smi.ok("nvidia-smi -L", "GPU 0: Fake \"Quoted\" \\ Card (UUID: GPU-ab\"c\x01)\n");
  smi.ok("nvidia-smi --id=0",
         "| 3\"%   41C    P2   70W / 250W |  100MiB / 8000MiB |  5%  Default |\n");
  // The carriage return does not end the line for the parser, so it stays part of the serial and
  // must be escaped too.
  smi.ok("nvidia-smi --id=0 -q", "    Serial Number : 12\"34\\5\r\n");
  const auto d = inspect::getGPUDetails();
  ASSERT_EQ(d.records.size(), 1u);
  // Parsing proves the record is valid JSON; the comparisons then prove that the escapes decode to
  // the original characters.
  const auto obj = parseRecord(d.records[0]);
  EXPECT_EQ(obj.at("name").as_string(), "Fake \"Quoted\" \\ Card");
  EXPECT_EQ(obj.at("uuid").as_string(), "ab\"c\x01");
  EXPECT_EQ(obj.at("fan").as_string(), "3\"%");
  EXPECT_EQ(obj.at("serialno").as_string(), "12\"34\\5\r");
}

// The id is a bare JSON number: "01" would make the record invalid JSON and
// the server would drop the link with every report after it.
TEST(GetGPUDetails, IdIsAlwaysAJsonNumber) {
  // Leading zeros are dropped but one digit stays: "01" gives 1 and "00" gives 0. The last case
  // has more digits than a 64-bit integer can need, yet still gives 42.
  const std::pair<const char*, const char*> cases[] = {
      {"GPU 01: Card (UUID: GPU-a)", R"({"id":1,)"},
      {"GPU 00: Card (UUID: GPU-a)", R"({"id":0,)"},
      {"GPU 0: Card (UUID: GPU-a)", R"({"id":0,)"},
      {"GPU 12: Card (UUID: GPU-a)", R"({"id":12,)"},
      {"GPU 000000000000000000000000000042: Card (UUID: GPU-a)", R"({"id":42,)"},
  };
  for (const auto& [line, prefix] : cases) {
    SCOPED_TRACE(line);
    FakeSmi smi;
    // Only the listing is answered; the other queries get status 6, and a record still has to come
    // out.
    smi.ok("nvidia-smi -L", std::string(line) + "\n");
    const auto d = inspect::getGPUDetails();
    ASSERT_EQ(d.records.size(), 1u);
    // rfind from position 0 can match nowhere but at the start. The comma in the prefix matters:
    // without it, 1 would also accept 12.
    EXPECT_EQ(d.records[0].rfind(prefix, 0), 0u) << d.records[0];
    parseRecord(d.records[0]);
  }
}

}  // namespace
