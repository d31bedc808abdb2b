/*
 * Checks the facts gathered about a machine: CPU model, memory, OS word, filesystem type, storage
 * and host name. The text parsers and the filesystem table are tested first on their own, then the
 * uname run with its retries against a fake process runner, then collectSystemFacts with
 * replaceable sources and a temporary directory in place of /proc. The last test uses the real
 * machine and therefore checks shapes rather than exact values. Across these tests a source that
 * fails gives an empty or zero fact and does not stop the others.
 */
#include "inspect/system_facts.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <iterator>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "common/process.h"
#include "tests/support/support.h"
#include "inspect/fs_types.h"

namespace {

using test_support::fixture;

// uname is handed an input it never reads; writing it after uname has gone
// must not end the test process (the agent ignores SIGPIPE the same way).
const bool kPipeSignalIgnored = (std::signal(SIGPIPE, SIG_IGN), true);

TEST(Cpuinfo, RealFiles) {
  struct Case {
    const char* file;
    const char* model;
  };
  const Case cases[] = {
      {"intel-core-i5-m560-4cpu-full.txt", "Intel(R) Core(TM) i5 CPU       M 560  @ 2.67GHz"},
      {"intel-i5-7360u-1cpu-vm.txt", "Intel(R) Core(TM) i5-7360U CPU @ 2.30GHz"},
      {"intel-i5-8279u-2cpu-vm.txt", "Intel(R) Core(TM) i5-8279U CPU @ 2.40GHz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // Spaces inside the model name are kept as captured, as the run before "M 560" shows; only the
    // ends are trimmed.
    EXPECT_EQ(inspect::cpuModelFromCpuinfo(fixture(std::string("proc-cpuinfo/") + c.file)),
              c.model);
  }
}

TEST(Cpuinfo, Rules) {
  struct Case {
    const char* name;
    const char* text;
    // An empty string is a different answer: a record was complete but named no model.
    std::optional<std::string> model;  // nullopt: no complete record
  };
  const Case cases[] = {
      {"white space around the colon", "processor\t: 0\nmodel name\t\t:  Xeon E5  \n", "Xeon E5"},
      {"a second colon cuts the value", "processor : 0\nmodel name : AMD EPYC: 7451\n", "AMD EPYC"},
      {"cpu key (POWER)", "processor : 0\ncpu : POWER9, altivec supported\n",
       "POWER9, altivec supported"},
      {"a later model line replaces", "processor : 0\ncpu : first\nmodel name : second\n", "second"},
      {"only the first record counts", "processor : 0\nmodel name : A\nprocessor : 1\nmodel name : B\n",
       "A"},
      {"no model line", "processor : 0\nvendor_id : GenuineIntel\n", ""},
      {"capital Processor gives the default",
       "Processor : ARMv7 Processor rev 10 (v7l)\nprocessor : 0\nBogoMIPS : 38.40\n",
       "ARMv7 Processor rev 10 (v7l)"},
      {"model lines before the first record do nothing", "model name : early\nprocessor : 0\n", ""},
      {"keys are exact", "processor : 0\ncpu family : 6\ncpu MHz : 1199.000\nModel name : x\n", ""},
      {"line without a colon skipped", "processor : 0\nflags\nmodel name : X\n", "X"},
      {"a last line without a line feed is not read", "processor : 0\nmodel name : X", ""},
      {"no processor line", "model name : X\n", std::nullopt},
      {"empty text", "", std::nullopt},
      {"numbers that read", "processor : +0\nstepping : 5\ncache size : 3072 KB\nrevision : 1.2\n"
       "CPU revision : 4\nmodel name : X\n", "X"},
      {"bad stepping in the open record stops", "processor : 0\nmodel name : X\nstepping : unknown\n",
       std::nullopt},
      {"bad stepping after a closed record", "processor : 0\nmodel name : X\nprocessor : 1\n"
       "stepping : unknown\n", "X"},
      {"bad processor number", "processor : zero\nmodel name : X\n", std::nullopt},
      {"bad processor number closes the record before it",
       "processor : 0\nmodel name : X\nprocessor : one\n", "X"},
      {"bad cache size", "processor : 0\nmodel name : X\ncache size : 3 MB\n", std::nullopt},
      {"bad revision", "processor : 0\nmodel name : X\nrevision : r1.2\n", std::nullopt},
      {"bad CPU revision", "processor : 0\nmodel name : X\nCPU revision : 0x1\n", std::nullopt},
      {"number too large", "processor : 9223372036854775808\nmodel name : X\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A lower-case "processor" line opens a record, and the next one or the end of the text closes
    // it. A number that does not read gives nullopt while the first record is open, but does no
    // harm once that record is closed: "stepping : unknown" under processor 1 still leaves "X".
    // The number in the last case is 2^63, one more than a signed 64-bit integer holds.
    EXPECT_EQ(inspect::cpuModelFromCpuinfo(c.text), c.model);
  }
}

TEST(Meminfo, TotalAndFailures) {
  // The file counts in kB and the result is in bytes, hence the factor of 1024.
  EXPECT_EQ(inspect::memTotalFromMeminfo(fixture("proc-meminfo/ubuntu-17.10-x86.txt")),
            4042048ull * 1024);
  struct Case {
    const char* name;
    const char* text;
    // nullopt means the whole text is refused, even when a good MemTotal was read before the bad
    // line.
    std::optional<uint64_t> total;
  };
  const Case cases[] = {
      {"padded value", "MemTotal:       16303420 kB\nMemFree:  1 kB\n", 16694702080ull},
      {"counts without a unit", "MemTotal: 8 kB\nHugePages_Total:       0\n", 8192},
      {"other keys are not read", "MemTotal: 8 kB\nNotACounter: many\n", 8192},
      {"lines with two colons are skipped", "MemTotal: 8 kB\nCached: x: y\n", 8192},
      {"no MemTotal", "MemFree: 1 kB\n", std::nullopt},
      {"empty", "", std::nullopt},
      {"a counter that is not a number", "MemTotal: 8 kB\nMemFree: lots\n", std::nullopt},
      {"before MemTotal too", "Buffers: -1 kB\nMemTotal: 8 kB\n", std::nullopt},
      {"a bad huge page count", "MemTotal: 8 kB\nHugePages_Surp: ?\n", std::nullopt},
      {"MemTotal as megabytes", "MemTotal: 8 MB\n", std::nullopt},
      {"a last line without a line feed is not read", "MemFree: 1 kB\nMemTotal: 8 kB",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A known counter must be an unsigned number, with or without " kB": "-1 kB", "lots" and "8
    // MB" all fail, wherever they stand. Unknown keys are passed over unread. The padded case
    // works out as 16303420 * 1024 = 16694702080.
    EXPECT_EQ(inspect::memTotalFromMeminfo(c.text), c.total);
  }
}

TEST(Uname, FourthWord) {
  struct Case {
    const char* output;
    const char* os;
  };
  // The first three are -srio lines of the uname -a captures in the fixtures;
  // the fourth is this kind of machine's own.
  const Case cases[] = {
      {"Linux 3.10.0-1062.1.2.el7.x86_64 x86_64 GNU/Linux\n", "GNU/Linux"},
      {"Linux 4.15.0-65-generic x86_64 GNU/Linux\n", "GNU/Linux"},
      {"Linux 2.6.18-194.e15PAE i386 GNU/Linux\n", "GNU/Linux"},
      {"Linux 6.18.44-fc-v2633 unknown GNU/Linux\n", "GNU/Linux"},
      {"Linux  5.10.0 x86_64 GNU/Linux\n", "x86_64"},  // the double space gives an empty word
      {"Linux 5.10.0 x86_64\n", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    // The text is split at single spaces and the fourth piece is the answer, without the line
    // feed. "Linux  5.10.0 x86_64 GNU/Linux" splits into "Linux", "", "5.10.0", "x86_64", so the
    // extra space moves the result to "x86_64". Fewer than four pieces give "".
    EXPECT_EQ(inspect::osWordFromUname(c.output), c.os);
  }
}

TEST(FsTypes, TableShapeAndTellingRows) {
  const auto table = inspect::fsTypeTable();
  EXPECT_EQ(table.size(), 91u);
  std::set<std::string_view> names;
  std::set<int64_t> numbers;
  for (const auto& row : table) {
    names.insert(row.name);
    numbers.insert(row.type);
  }
  // Three rows are called "isofs" and two "ufs", so 91 rows carry 91 - 2 - 1 = 88 different names.
  EXPECT_EQ(names.size(), 88u);
  // The numbers do not repeat, so a lookup by number has at most one answer and does not depend on
  // the row order.
  EXPECT_EQ(numbers.size(), 91u);

  const std::vector<std::string_view> expectedOrder = {
      "adfs", "affs", "afs", "anon-inode FS", "aufs", "befs", "bdevfs", "bfs", "binfmt_misc",
      "btrfs", "ceph", "cgroupfs", "cifs", "coda", "coh", "cramfs", "debugfs", "devfs", "devpts",
      "ecryptfs", "efs", "ext", "ext2/ext3", "ext2", "fat", "fhgfs", "fuseblk", "fusectl",
      "futexfs", "gfs/gfs2", "gpfs", "hfs", "hfsplus", "hpfs", "hugetlbfs", "inodefs",
      "inotifyfs", "isofs", "isofs", "isofs", "jffs", "jffs2", "jfs", "k-afs", "lustre", "minix",
      "minix (30 char.)", "minix v2", "minix v2 (30 char.)", "minix3", "mqueue", "msdos",
      "novell", "nfs", "nfsd", "nilfs", "ntfs", "openprom", "ocfs2", "panfs", "pipefs", "proc",
      "pstorefs", "qnx4", "qnx6", "ramfs", "reiserfs", "romfs", "rpc_pipefs", "securityfs",
      "selinux", "smb", "sockfs", "squashfs", "sysfs", "sysv2", "sysv4", "tmpfs", "udf", "ufs",
      "ufs", "usbdevfs", "v9fs", "vmhgfs", "vxfs", "vzfs", "xenfs", "xenix", "xfs", "xia", "zfs"};
  std::vector<std::string_view> order;
  for (const auto& row : table) order.push_back(row.name);
  // The table's order is fixed as well, and it is not strictly alphabetical: "ext2/ext3" precedes
  // "ext2", and "openprom" precedes "ocfs2".
  EXPECT_EQ(order, expectedOrder);

  struct Row {
    int64_t type;
    const char* name;
  };
  const Row telling[] = {
      {0xEF53, "ext2/ext3"}, {0xEF51, "ext2"},        {0x137D, "ext"},
      {0x58465342, "xfs"},   {0x9123683E, "btrfs"},   {0x2FC12FC1, "zfs"},
      {0x01021994, "tmpfs"}, {0x858458F6, "ramfs"},   {0x6969, "nfs"},
      {0xFF534D42, "cifs"},  {0x517B, "smb"},         {0x65735546, "fuseblk"},
      {0x73717368, "squashfs"}, {0x9FA0, "proc"},     {0x4006, "fat"},
      {0x4D44, "msdos"},     {0x5346544E, "ntfs"},    {0x9660, "isofs"},
      {0x4004, "isofs"},     {0x4000, "isofs"},       {0x00011954, "ufs"},
      {0x54190100, "ufs"},   {0x61756673, "aufs"},    {0x00C36400, "ceph"},
      {0x0BD00BD0, "lustre"}, {0x47504653, "gpfs"},
      // Not in the table: overlay, and a type number read as negative.
      {0x794C7630, ""},      {-0x1000, ""},
  };
  for (const auto& r : telling) {
    SCOPED_TRACE(r.type);
    // An unknown number gives an empty name, not an error. The type is signed, so a negative value
    // has to be looked up without matching a row.
    EXPECT_EQ(inspect::fsTypeName(r.type), r.name);
  }
}

TEST(SystemFacts, ProcRoot) {
  EXPECT_EQ(inspect::procRootFrom(nullptr), "/proc");
  // A variable that is set but empty counts as unset.
  EXPECT_EQ(inspect::procRootFrom(""), "/proc");
  EXPECT_EQ(inspect::procRootFrom("/host/proc"), "/host/proc");
}

class UnameRuns : public ::testing::Test {
 protected:
  void TearDown() override { common::setProcessRunnerForTesting(nullptr); }
  // Answers each run with the next output, repeating the last.
  void answer(std::vector<std::string> outputs) {
    common::setProcessRunnerForTesting([this, outputs](const common::ProcessRequest& request) {
      // Recorded before the output is chosen, because the count of requests selects it.
      requests_.push_back(request);
      common::ProcessResult r;
      r.started = r.exited = true;
      r.exitCode = 0;
      // With two outputs, run 1 takes index min(1, 2) - 1 = 0, run 2 takes 1, and run 3 takes
      // min(3, 2) - 1 = 1 again. `outputs` must not be empty, or the index would wrap below zero.
      r.out = outputs[std::min(requests_.size(), outputs.size()) - 1];
      return r;
    });
  }
  std::string run() {
    // The pause function only records the requested time, so the retry tests do not wait.
    return inspect::readUnameOutput([this](std::chrono::milliseconds pause) {
      pauses_.push_back(pause);
    });
  }

  std::vector<common::ProcessRequest> requests_;
  std::vector<std::chrono::milliseconds> pauses_;
};

TEST_F(UnameRuns, OneRunWithInput) {
  answer({"Linux 6.1.0 x86_64 GNU/Linux\n"});
  EXPECT_EQ(run(), "Linux 6.1.0 x86_64 GNU/Linux\n");
  ASSERT_EQ(requests_.size(), 1u);
  EXPECT_EQ(requests_[0].argv, (std::vector<std::string>{"uname", "-srio"}));
  // Input must be supplied even though uname reads none: writing it is what can produce the broken
  // pipe handled in the next tests.
  EXPECT_TRUE(requests_[0].input.has_value());
  EXPECT_TRUE(pauses_.empty());
}

TEST_F(UnameRuns, BrokenPipeIsRetried) {
  // The broken pipe is recognised by the text of the output; the fake reports exit code 0 in both
  // runs.
  answer({"write |1: broken pipe", "Linux 6.1.0 x86_64 GNU/Linux\n"});
  EXPECT_EQ(run(), "Linux 6.1.0 x86_64 GNU/Linux\n");
  EXPECT_EQ(requests_.size(), 2u);
  // One retry, so one pause of 500 ms before it.
  EXPECT_EQ(pauses_, std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(500)});
}

TEST_F(UnameRuns, RetriesAreBounded) {
  answer({"write |1: broken pipe"});
  // Once the retries are used up, the error text is not passed on as if it were uname's answer.
  EXPECT_EQ(run(), "");
  // The first run is not a retry, hence the 1 added here, while the pauses match the retries
  // alone.
  EXPECT_EQ(requests_.size(), 1u + inspect::kUnameRetries);
  EXPECT_EQ(pauses_.size(), static_cast<size_t>(inspect::kUnameRetries));
}

class CollectFacts : public ::testing::Test {
 protected:
  void put(const char* name, const std::string& text) { test_support::writeFile(root_ / name, text); }
  inspect::FactSources fake() {
    inspect::FactSources s;
    s.workingDirectory = [] { return std::string("/work/here"); };
    s.statFs = [this](const std::string& path) -> std::optional<inspect::FsUsage> {
      // Kept so that a test can check which directory was asked about.
      statPath_ = path;
      return inspect::FsUsage{0xEF53, 25600000, 4096};
    };
    s.hostName = [] { return std::string("gpu-node-7"); };
    s.unameOutput = [] { return std::string("Linux 5.15.0-91-generic x86_64 GNU/Linux\n"); };
    // The trailing slash checks that file names are joined correctly to a root that already ends
    // in one; another test uses a root without it.
    s.procRoot = root_.path() + "/";
    return s;
  }

  test_support::TempDir root_;
  std::string statPath_;
};

TEST_F(CollectFacts, EveryFactFromItsSource) {
  put("cpuinfo", fixture("proc-cpuinfo/intel-i5-7360u-1cpu-vm.txt"));
  put("meminfo", fixture("proc-meminfo/ubuntu-17.10-x86.txt"));
  const auto f = inspect::collectSystemFacts(fake());
  // Storage and filesystem type describe the working directory, not the root directory.
  EXPECT_EQ(statPath_, "/work/here");
  // The product of the two sizes from the fake: 25600000 * 4096 = 104857600000 bytes.
  EXPECT_EQ(f.storage, 104857600000ull);
  EXPECT_EQ(f.diskType, "ext2/ext3");
  EXPECT_EQ(f.os, "GNU/Linux");
  EXPECT_EQ(f.name, "gpu-node-7");
  EXPECT_EQ(f.cpu, "Intel(R) Core(TM) i5-7360U CPU @ 2.30GHz");
  EXPECT_EQ(f.ram, 4042048ull * 1024);
}

TEST_F(CollectFacts, FallbacksAtEveryLimit) {
  auto s = fake();
  s.workingDirectory = [] { return std::string(); };
  s.statFs = [](const std::string&) { return std::optional<inspect::FsUsage>(); };
  s.hostName = [] { return std::string(); };
  s.unameOutput = [] { return std::string(); };
  // MemTotal itself is fine, but the unreadable MemFree refuses the whole text, so the memory
  // figure falls back to 0.
  put("meminfo", "MemTotal: 8 kB\nMemFree: ?\n");  // no cpuinfo at all
  const auto f = inspect::collectSystemFacts(s);
  EXPECT_EQ(f.storage, 0u);
  EXPECT_EQ(f.diskType, "");
  EXPECT_EQ(f.os, "");
  EXPECT_EQ(f.name, "");
  EXPECT_EQ(f.cpu, "");
  EXPECT_EQ(f.ram, 0u);
}

TEST_F(CollectFacts, UnknownFilesystemType) {
  auto s = fake();
  s.statFs = [](const std::string&) {
    return std::optional<inspect::FsUsage>(inspect::FsUsage{0x794C7630, 10, 512});  // overlay
  };
  const auto f = inspect::collectSystemFacts(s);
  // An unknown type loses just its name; the storage is still computed, 10 * 512 = 5120.
  EXPECT_EQ(f.diskType, "");
  EXPECT_EQ(f.storage, 5120u);
}

TEST_F(CollectFacts, HostProcPointsTheReads) {
  put("cpuinfo", "processor : 0\nmodel name : From the host\n");
  put("meminfo", "MemTotal: 2 kB\n");
  const char* old = std::getenv("HOST_PROC");
  // Copied, since the pointer from getenv may no longer be valid after setenv changes the
  // variable.
  const std::string saved = old ? old : "";
  ::setenv("HOST_PROC", root_.path().c_str(), 1);
  // The variable is read during this call, so it can be put back right after, before the checks
  // and for the tests that follow.
  const auto s = inspect::FactSources::system();
  if (old)
    ::setenv("HOST_PROC", saved.c_str(), 1);
  else
    ::unsetenv("HOST_PROC");
  EXPECT_EQ(s.procRoot, root_.path());
  auto sources = fake();
  // Only the root is taken from the real sources; the rest stays fake, so the result does not
  // depend on this machine.
  sources.procRoot = s.procRoot;
  const auto f = inspect::collectSystemFacts(sources);
  EXPECT_EQ(f.cpu, "From the host");
  // 2 kB from the file in the temporary root, as 2 * 1024 bytes.
  EXPECT_EQ(f.ram, 2048u);
}

TEST(SystemFactsOnThisMachine, SaneShape) {
  const char* hostProc = std::getenv("HOST_PROC");
  // With the variable set, the facts could describe another root than the /proc that is read
  // below.
  if (hostProc && *hostProc) GTEST_SKIP() << "HOST_PROC is set";
  const auto f = inspect::collectSystemFacts();
  EXPECT_FALSE(f.name.empty());
  EXPECT_FALSE(f.os.empty());
  EXPECT_EQ(f.os.find('\n'), std::string::npos);
  // More than 1 MiB: a loose bound that would still catch a total left in kB on a very small scale
  // or a fallback of 0.
  EXPECT_GT(f.ram, 1024u * 1024);
  EXPECT_GT(f.storage, 0u);
  std::ifstream cpuinfo("/proc/cpuinfo");
  const std::string text{std::istreambuf_iterator<char>(cpuinfo), {}};
  // Not every processor's cpuinfo has a "model name" line, so a model is demanded only where the
  // text appears.
  if (text.find("model name") != std::string::npos) {
    EXPECT_FALSE(f.cpu.empty());
  }
  // Real statfs calls through the same sources.
  const auto sources = inspect::FactSources::system();
  auto proc = sources.statFs("/proc");
  ASSERT_TRUE(proc.has_value());
  // Ties the number from a real statfs call to the table, through a filesystem whose type is known
  // beforehand.
  EXPECT_EQ(inspect::fsTypeName(proc->type), "proc");
  // A failed call gives nullopt, which the collecting code turns into zero storage and an empty
  // type.
  EXPECT_FALSE(sources.statFs("/no/such/dir").has_value());
}

}  // namespace
