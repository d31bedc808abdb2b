// The built agent's whole run, in the sandbox, against a scriptable realtime
// server: the driver's paths that a correct server shows only under load or
// never, and the installation step as the driver takes it. Each row scripts
// the server, the operator's input and the host; the run's standard output,
// its exit status, its last log line and what the server received are checked.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "apt_installer.h"
#include "common/digest.h"
#include "common/text.h"
#include "install/host_state.h"
#include "install/installer.h"
#include "messaging/messages.h"
#include "tests/install/engine_standin.h"
#include "tests/messaging/fault_server.h"
#include "tests/support/support.h"
#include "yum_installer.h"

extern char** environ;

namespace {

using messaging::ReportKind;
using messaging_test::Command;
using messaging_test::FaultServer;
using test_support::kBinaryDir;
using test_support::kSourceDir;
using test_support::readFile;
using test_support::TempDir;
using test_support::writeFile;

constexpr const char* kKey = "0f8c2d4e-1a2b-4c3d-8e9f-0123456789ab";
constexpr const char* kResetQuestion = "\nDo you want to reset your data? (yes/no): ";
constexpr const char* kComputeQuestion =
    "\nPlease select a compute type (1: model-training, 2: storage, 3: labeling-tool): ";
const std::string kStorageChosen = std::string(kComputeQuestion) + "You have selected storage.\n";
constexpr const char* kPortFatal = "Please open port 4243 on the website where you purchased the server.";
// Every run stops after the registration phase here unless a row names a family.
constexpr const char* kUnsupported = "ID=arch\n";
// A generous bound on waiting for the agent, so a hung run fails instead of
// hanging the suite. Nothing is measured against it.
constexpr auto kPatience = std::chrono::seconds(90);

std::string push(const std::string& data) {
  return R"({"push":{"channel":"w","pub":{"data":)" + data + "}}}";
}
const std::string kConfirmReset = push(R"({"type":"CONFIRM_RESET","data":"yes"})");
const std::string kComputeExistedAsks = push(R"({"type":"COMPUTE_EXISTED","data":"true"})");
const std::string kComputeTypeExisted = push(R"({"type":"COMPUTE_EXISTED","type_existed":"true"})");
// Costs the agent one plain log line once handled: everything sent before it
// on the connection has been handled too.
const std::string kUndecodable = push(R"("not an object")");
const std::string kUndecodableLine = "Error decoding publication message:";
constexpr const char* kComputeType2 = R"({"action":"","type":"COMPUTE_TYPE","data":"2", "verify": 2})";

bool publishes(const Command& c, const std::string& kind) {
  return c.method == "publish" && c.line.find("\"type\":\"" + kind + "\"") != std::string::npos;
}

// The sandboxed agent, named agent__w, with pipes on its three streams.
class AgentProcess {
 public:
  struct Options {
    std::string url;
    std::string osRelease = kUnsupported;  // the host's /etc/os-release
    std::string waitScale = "0.01";
    std::vector<std::string> env;        // more NAME=value settings
    std::string shell;                   // run through `sh -c` with the agent as "$@"
    // As the user nobody, with the sandbox's sudo: the ordinary user who may
    // use sudo. Otherwise as root.
    bool unprivileged = true;
  };

  AgentProcess(const TempDir& scratch, const Options& o) : scratch_(scratch) {
    std::filesystem::create_directories(scratch / "work");
    std::filesystem::create_directories(scratch / "bin");
    std::filesystem::copy_file(kBinaryDir + "/agent", scratch / "bin/agent__w");
    writeFile(scratch / "os-release", o.osRelease);
    if (o.unprivileged) {
      // nobody reaches the scratch directory and owns the working directory.
      std::filesystem::permissions(scratch.path(), std::filesystem::perms(0755));
      if (::chown((scratch / "work").c_str(), 65534, 65534) != 0) ADD_FAILURE() << "chown work";
    }
    std::vector<std::string> argv = {kSourceDir + "/tests/sandbox/run", "--scratch", scratch / "box",
                                     "--os-release", scratch / "os-release"};
    if (o.unprivileged) argv.push_back("--unprivileged");
    argv.insert(argv.end(), {"--", "env", "-C", scratch / "work", "AGENT_SETTINGS_FILE=/dev/null",
                             std::string("AGENT_TOKEN_SIGNING_KEY=") + kKey,
                             "AGENT_REALTIME_ENDPOINT=" + o.url, "AGENT_WAIT_SCALE=" + o.waitScale});
    argv.insert(argv.end(), o.env.begin(), o.env.end());
    if (!o.shell.empty()) argv.insert(argv.end(), {"/bin/sh", "-c", o.shell, "sh"});
    argv.insert(argv.end(), {scratch / "bin/agent__w", "", "127.0.0.1"});
    spawn(argv);
  }
  ~AgentProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    for (int fd : {in_, out_, err_})
      if (fd >= 0) ::close(fd);
  }

  void input(const std::string& text) {
    if (in_ >= 0 && ::write(in_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
      ADD_FAILURE() << "writing the agent's input failed";
  }
  void closeInput() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }
  // Reads on until standard output (or the log) holds `text`; false when the
  // agent ended without it.
  bool waitForOutput(const std::string& text) { return readUntil([&] { return out.find(text) != std::string::npos; }); }
  bool waitForLog(const std::string& text) { return readUntil([&] { return err.find(text) != std::string::npos; }); }
  // Ends the input, reads to the end and returns the exit status (-1: killed).
  int finish() {
    closeInput();
    readUntil([] { return false; });
    if (out_ >= 0 || err_ >= 0) ::kill(pid_, SIGKILL);  // past the patience: fail, do not hang
    int status = 0;
    if (::waitpid(pid_, &status, 0) != pid_) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // The stub commands' record of what the run ran.
  std::string commands() const { return readFile(scratch_ / "box/commands.log"); }
  // Those of the installer: up to the inventory's first question to nvidia-smi,
  // without the agent's own privileged steps (sudo -n).
  std::string installerCommands() const {
    std::string all = "\n" + commands();
    all = all.substr(1, all.find("\nnvidia-smi -L\n"));
    std::string script;
    size_t start = 0;
    for (size_t end; (end = all.find('\n', start)) != std::string::npos; start = end + 1)
      if (all.compare(start, 8, "sudo -n ") != 0) script += all.substr(start, end - start + 1);
    return script;
  }

  std::string out, err;

 private:
  void spawn(const std::vector<std::string>& args) {
    ::signal(SIGPIPE, SIG_IGN);  // an agent that ended early must not end the suite
    int input[2], output[2], log[2];
    if (::pipe2(input, O_CLOEXEC) || ::pipe2(output, O_CLOEXEC) || ::pipe2(log, O_CLOEXEC)) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, input[0], 0);
    posix_spawn_file_actions_adddup2(&fa, output[1], 1);
    posix_spawn_file_actions_adddup2(&fa, log[1], 2);
    std::vector<char*> argv;
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(input[0]);
    ::close(output[1]);
    ::close(log[1]);
    in_ = input[1], out_ = output[0], err_ = log[0];
  }

  bool readUntil(const std::function<bool()>& done) {
    const auto limit = std::chrono::steady_clock::now() + kPatience;
    while (!done()) {
      if (out_ < 0 && err_ < 0) return false;
      if (std::chrono::steady_clock::now() > limit) {
        ADD_FAILURE() << "the agent did not get there:\n" << out << "\n" << err;
        return false;
      }
      pollfd p[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
      if (::poll(p, 2, 500) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        int& fd = i == 0 ? out_ : err_;
        if (fd < 0 || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char buf[4096];
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) {
          ::close(fd);
          fd = -1;
        } else {
          (i == 0 ? out : err).append(buf, static_cast<size_t>(n));
        }
      }
    }
    return true;
  }

  const TempDir& scratch_;
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
};

std::string lastLine(const std::string& text) {
  auto end = text.find_last_not_of('\n');
  if (end == std::string::npos) return "";
  auto start = text.rfind('\n', end);
  start = start == std::string::npos ? 0 : start + 1;
  return text.substr(start, end - start + 1);
}

// The plain log's line without its date and time.
std::string plain(const std::string& line) {
  static const std::regex stamp(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*))");
  std::smatch m;
  return std::regex_match(line, m, stamp) ? m[1].str() : "(not a plain log line) " + line;
}

// The publish commands the server received, by message kind, in order.
std::vector<std::string> published(FaultServer& server) {
  std::vector<std::string> kinds;
  static const std::regex kind(R"re("publish":\{"channel":"[^"]*","data":\{"action":"","type":"([A-Za-z_]+)")re");
  for (const auto& frame : server.frames())
    for (auto it = std::sregex_iterator(frame.begin(), frame.end(), kind); it != std::sregex_iterator(); ++it)
      kinds.push_back((*it)[1].str());
  return kinds;
}

// The reports of a run that got as far as `last`, in the order the run sends
// them, without the `skipped` ones (a COMPUTE_TYPE not asked, a CUDA not probed).
std::vector<std::string> reportsUpTo(ReportKind last, std::initializer_list<ReportKind> skipped = {}) {
  std::vector<std::string> kinds;
  for (const auto& row : messaging::kReportKinds) {
    if (std::find(skipped.begin(), skipped.end(), row.kind) == skipped.end())
      kinds.emplace_back(row.name);
    if (row.kind == last) break;
  }
  return kinds;
}

// Every frame the server received, one a line.
std::string allFrames(FaultServer& server) {
  std::string text;
  for (const auto& f : server.frames()) text += f + "\n";
  return text;
}

// How the run ended: its whole standard output, its status and, for a fatal
// end, its last log line.
void expectEnd(const AgentProcess& agent, int status, const std::string& out, int wantStatus,
               const std::string& fatalLine) {
  EXPECT_EQ(agent.out, out) << agent.err;
  EXPECT_EQ(status, wantStatus) << agent.err;
  if (!fatalLine.empty()) {
    EXPECT_EQ(plain(lastLine(agent.err)), fatalLine) << agent.err;
  }
}

// The leveled log's lines, each from its msg= part on (text form: the run's
// standard error is not a terminal). Plain log lines are left out.
std::vector<std::string> leveled(const std::string& err) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = err.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = err.substr(start, end - start);
    if (line.rfind("time=", 0) != 0) continue;
    const size_t at = line.find(" level=info ");
    lines.push_back(at == std::string::npos ? line : line.substr(at + 12));
  }
  return lines;
}

#define SKIP_WITHOUT_SANDBOX(agent, status)                       \
  if ((status) == 125 && (agent).out.empty())                     \
  GTEST_SKIP() << "the sandbox cannot run here: " << (agent).err

// ---------------------------------------------------------------------------
// The registration phase. The host's release is unsupported, so each run ends
// right after it with "Unsupported OS".

struct RegistrationRow {
  const char* name;
  // Frames for a command other than the correct reply; nullopt: the correct one.
  std::function<std::optional<std::vector<std::string>>(const Command&)> answer;
  // Plays the server's and the operator's part once the run has started.
  std::function<void(AgentProcess&, FaultServer&)> play;
  std::string out;                  // the whole of standard output
  int status;
  std::string lastLog;              // a fatal line: the last on standard error, without its time
  std::vector<std::string> kinds;   // the reports the server received, in order
  std::string computeType;          // the COMPUTE_TYPE text, when one is sent
  int connections;
};

TEST(AgentRun, RegistrationPhase) {
  const auto answerNothing = [](AgentProcess& a, FaultServer&) { a.closeInput(); };
  const auto answerStorage = [](AgentProcess& a, FaultServer&) { a.input("2\n"); };
  const RegistrationRow rows[] = {
      {"the platform's COMPUTE_EXISTED before the address reply asks the reset question",
       [](const Command& c) -> std::optional<std::vector<std::string>> {
         if (!publishes(c, "IP_ADDRESS")) return std::nullopt;
         auto frames = FaultServer::correctReply(c);
         frames.insert(frames.begin(), kComputeExistedAsks);
         return frames;
       },
       answerNothing, kResetQuestion, 1, "Error reading input: EOF", reportsUpTo(ReportKind::kIpAddress), "", 1},
      {"a refused IP_ADDRESS publish is fatal",
       [](const Command& c) -> std::optional<std::vector<std::string>> {
         if (!publishes(c, "IP_ADDRESS")) return std::nullopt;
         return std::vector<std::string>{R"({"id":)" + std::to_string(c.id) +
                                         R"(,"error":{"code":103,"message":"permission denied"}})"};
       },
       answerNothing, "", 1, "Failed to publish IP_ADDRESS message: 103: permission denied", reportsUpTo(ReportKind::kIpAddress), "", 1},
      {"a COMPUTE_EXISTED during the wait skips the compute question (and asks nothing)",
       [](const Command& c) -> std::optional<std::vector<std::string>> {
         if (!publishes(c, "IP_ADDRESS")) return std::nullopt;
         auto frames = FaultServer::correctReply(c);
         frames.push_back(kComputeTypeExisted);
         return frames;
       },
       answerNothing, "verify type: 2\nUnsupported OS\n", 0, "", reportsUpTo(ReportKind::kIpAddress), "", 1},
      {"no message during the wait: the compute question and COMPUTE_TYPE with verify 2",
       nullptr, answerStorage, "verify type: 2\n" + kStorageChosen + "Selected compute type: 2\nUnsupported OS\n", 0,
       "", reportsUpTo(ReportKind::kComputeType), kComputeType2, 1},
      {"a reset confirmed while the operator answers the compute question",
       nullptr,
       [](AgentProcess& a, FaultServer& server) {
         ASSERT_TRUE(a.waitForOutput(kComputeQuestion));
         server.send(kConfirmReset);
         server.send(kUndecodable);
         ASSERT_TRUE(a.waitForLog(kUndecodableLine));
         a.input("2\n");
       },
       "verify type: 2\n" + kStorageChosen + "Selected compute type: 2\nUnsupported OS\n", 0,
       "", reportsUpTo(ReportKind::kComputeType), R"({"action":"","type":"COMPUTE_TYPE","data":"2", "verify": 1})", 1},
      {"a connection dropped during the wait: the client reconnects and the phase goes on",
       [](const Command& c) -> std::optional<std::vector<std::string>> {
         // A ping after the reply: its pong shows the reply has arrived.
         if (!publishes(c, "IP_ADDRESS")) return std::nullopt;
         auto frames = FaultServer::correctReply(c);
         frames.push_back("{}");
         return frames;
       },
       [](AgentProcess& a, FaultServer& server) {
         a.input("2\n");
         for (;;) {
           auto frames = server.frames();
           if (std::find(frames.begin(), frames.end(), "{}") != frames.end()) break;
           ASSERT_TRUE(server.waitForFrames(frames.size() + 1));
         }
         server.drop();
       },
       "verify type: 2\n" + kStorageChosen + "Selected compute type: 2\nUnsupported OS\n", 0,
       "", reportsUpTo(ReportKind::kComputeType), kComputeType2, 2},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    FaultServer server;
    if (row.answer)
      server.setResponder([answer = row.answer](const Command& c) {
        if (auto frames = answer(c)) return *frames;
        return FaultServer::correctReply(c);
      });
    TempDir scratch;
    // Long enough a wait for a reconnect to finish within it.
    AgentProcess::Options options;
    options.url = server.url();
    options.waitScale = "0.1";
    AgentProcess agent(scratch, options);
    row.play(agent, server);
    const int status = agent.finish();
    SKIP_WITHOUT_SANDBOX(agent, status);
    expectEnd(agent, status, row.out, row.status, row.lastLog);
    EXPECT_EQ(published(server), row.kinds) << agent.err;
    if (!row.computeType.empty()) {
      const std::string frames = allFrames(server);
      EXPECT_NE(frames.find("\"data\":" + row.computeType), std::string::npos) << frames;
    }
    EXPECT_EQ(server.connections(), row.connections) << agent.err;
  }
}

// ---------------------------------------------------------------------------
// The installation step as the driver takes it: the real installers under real
// bash in the sandbox, with stub system commands. A run whose installation
// succeeds goes on to the engine check, which finds no engine here: the port
// line ends it.

const std::string kRegistered =
    "verify type: 2\n" + kStorageChosen + "Selected compute type: 2\n";

bool missing(std::string_view script) { return script.find("was missing at build time") != std::string_view::npos; }

std::string filled(std::string_view script) {
  return install::fillInstaller(script, {"/etc/gpu-node-agent/tls/ca.pem", "/etc/gpu-node-agent/tls/server-cert.pem",
                                         "/etc/gpu-node-agent/tls/server-key.pem", "", ""});
}

struct InstallRow {
  const char* name;
  const char* osRelease;  // under tests/fixtures/os-release; nullptr: an unsupported release
  std::vector<std::string> env;
  std::string shell;                              // see AgentProcess::Options
  std::function<void(const TempDir&)> plant;      // before the run
  std::string out;
  int status;
  std::string lastLog;                            // a fatal line, or ""
  std::string lastCommand;                        // the stubs' last line, or "" for none run
  std::function<void(const TempDir&)> check;      // after the run
  // The whole leveled log; empty: the lines of a run that installed.
  std::vector<std::string> leveled = {};
  bool asRoot = false;                            // else as nobody, with sudo
  // Lines the leveled log must hold (quoted there); when given, in place of the
  // whole log's comparison.
  std::vector<std::string> logHas = {};
};

// The leveled lines of a run that reaches the installer on `family` (the run's
// worker token is "w", its address 127.0.0.1) and goes on to the inventory.
std::vector<std::string> installedLines(const std::string& family) {
  return {"msg=\"token_worker w\"", "msg=\"ip_address: 127.0.0.1\"", "msg=\"tokenWorker: w\"",
          "msg=\"osType: " + family + "\"", "msg=\"installing docker ...\"", "msg=\"IP address: 127.0.0.1\""};
}

// Those of a run that stops before the installer.
std::vector<std::string> beforeInstalling(const std::string& family) {
  auto lines = installedLines(family);
  lines.resize(4);
  return lines;
}

// Those of a run whose installer fails (its log's path with SCRATCH for the
// scratch directory).
std::vector<std::string> fatalAfterInstalling(const std::string& family) {
  auto lines = installedLines(family);
  lines.back() = "msg=\"installer output: SCRATCH/work/install-system.log\"";
  return lines;
}

// Engine TLS files at the default paths (only their presence counts before
// the installer), so the run makes none.
void plantEngineTls(const TempDir& t) {
  for (const char* name : {"ca.pem", "server-cert.pem", "server-key.pem", "client-cert.pem", "client-key.pem"}) {
    std::filesystem::create_directories(t / "box/root/etc/gpu-node-agent/tls");
    writeFile(t / (std::string("box/root/etc/gpu-node-agent/tls/") + name), "planted\n");
  }
}

void runInstallRows(const std::vector<InstallRow>& rows) {
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    FaultServer server;
    TempDir scratch;
    std::filesystem::create_directories(scratch / "work");
    plantEngineTls(scratch);
    if (row.plant) row.plant(scratch);
    AgentProcess::Options options;
    options.unprivileged = !row.asRoot;
    options.url = server.url();
    if (row.osRelease) options.osRelease = test_support::fixture(std::string("os-release/") + row.osRelease);
    options.env = row.env;
    options.shell = row.shell;
    AgentProcess agent(scratch, options);
    agent.input("2\n");
    const int status = agent.finish();
    SKIP_WITHOUT_SANDBOX(agent, status);
    expectEnd(agent, status, row.out, row.status, row.lastLog);
    if (!row.logHas.empty()) {
      for (const auto& line : row.logHas)
        EXPECT_NE(agent.err.find("msg=\"" + line + "\"\n"), std::string::npos) << agent.err;
    } else {
      auto lines = leveled(agent.err);
      for (auto& line : lines) line = common::replaceAll(line, scratch.path(), "SCRATCH");
      EXPECT_EQ(lines, row.leveled.empty() ? installedLines(row.osRelease[0] == 'r'   ? "centos"
                                                            : row.osRelease[0] == 'd' ? "debian"
                                                                                      : "ubuntu")
                                           : row.leveled)
          << agent.err;
    }
    if (!row.lastCommand.empty()) {
      EXPECT_EQ(lastLine(agent.installerCommands()), row.lastCommand);
    } else if (row.status == 0) {
      EXPECT_EQ(agent.installerCommands(), "");  // an orderly end before the installer: nothing ran
    }
    if (row.check) row.check(scratch);
  }
}

TEST(AgentRun, InstallationStep) {
  if (missing(embedded::aptInstallerSh) || missing(embedded::yumInstallerSh))
    GTEST_SKIP() << "an installer was missing at build time";
  const std::string installer = "work/install-system.sh";
  runInstallRows({
      {"the apt script runs to its end", "ubuntu-22.04.txt", {}, "", nullptr, kRegistered, 1, kPortFatal,
       "swapoff -a",
       [&](const TempDir& t) {
         EXPECT_EQ(readFile(t / installer), filled(embedded::aptInstallerSh));
         // The host state, written as root although the agent is not.
         const auto state = t / "box/root/var/lib/gpu-node-agent/";
         EXPECT_NE(readFile(state + "state.json").find(R"("worker":"w","outcome":"installed")"), std::string::npos);
         EXPECT_NE(readFile(state + "backup/first/etc/fstab"), "");
         const auto uninstaller = t / "box/root/usr/local/sbin/gpu-node-agent-uninstall";
         EXPECT_EQ(readFile(uninstaller), std::string(install::uninstallScript()));
         struct stat st {};
         EXPECT_EQ(::stat(uninstaller.c_str(), &st), 0);
         EXPECT_EQ(st.st_uid, 0u);
         EXPECT_EQ(st.st_mode & 07777, 0700u);
         EXPECT_EQ(::stat(state.c_str(), &st), 0);
         EXPECT_EQ(st.st_mode & 07777, 0700u);
         // Every step succeeded, the first-run backup's included.
         const std::string log = readFile(t / "work/install-system.log");
         EXPECT_EQ(log.find("step failed"), std::string::npos) << log;
         EXPECT_EQ(log.find("cp: "), std::string::npos) << log;
         const std::string result = readFile(t / "work/agent-result.json");
         EXPECT_NE(result.find(R"("installer_failures": [],)"), std::string::npos) << result;
         // Why the port check failed: nothing listens on 4243 here.
         EXPECT_NE(result.find(R"("port_check_error": "GET https://127.0.0.1:4243/info: )"), std::string::npos)
             << result;
         EXPECT_NE(log.find("\n# engine port check: GET https://127.0.0.1:4243/info: "), std::string::npos) << log;
       }},
      {"engine TLS material that cannot be made is named in the installer's log and the result file",
       "ubuntu-22.04.txt",
       {"AGENT_ENGINE_TLS_CA_CERT=/etc/agent-tls/ca.pem", "AGENT_ENGINE_TLS_SERVER_CERT=/etc/agent-tls/server.pem",
        "AGENT_ENGINE_TLS_SERVER_KEY=/etc/agent-tls/server-key.pem",
        "AGENT_ENGINE_TLS_CLIENT_CERT=/etc/agent-tls/client.pem",
        "AGENT_ENGINE_TLS_CLIENT_KEY=/etc/agent-tls/client-key.pem"},
       "", nullptr, kRegistered, 1, kPortFatal, "swapoff -a",
       [](const TempDir& t) {
         const std::string error = "engine TLS material: mkdir /etc/agent-tls: permission denied";
         EXPECT_NE(readFile(t / "work/install-system.log").find("\n# " + error + "\n"), std::string::npos);
         EXPECT_NE(readFile(t / "work/agent-result.json").find("\"" + error + "\""), std::string::npos);
       }},
      {"failed installer steps are named; the run's lines and status stay", "ubuntu-22.04.txt",
       {"STUB_FAIL_apt_get=install*", "STUB_FAIL_STATUS=100"}, "", nullptr, kRegistered, 1, kPortFatal, "swapoff -a",
       [](const TempDir& t) {
         const std::string result = readFile(t / "work/agent-result.json");
         for (const std::string command : {"sudo apt-get install -y nvidia-container-toolkit",
                                           "sudo apt-get install apt-transport-https ca-certificates curl -y",
                                           "sudo apt-get install docker-ce docker-ce-cli containerd.io -y"}) {
           EXPECT_NE(result.find("{\"command\": \"" + command + "\", \"status\": 100, \"line\": "), std::string::npos)
               << result;
           EXPECT_NE(readFile(t / "work/install-system.log").find("step failed with status 100 (line "),
                     std::string::npos);
         }
         EXPECT_NE(readFile(t / "box/root/var/lib/gpu-node-agent/state.json").find(R"("outcome":"installed_with_errors")"),
                   std::string::npos);
       }},
      {"the apt script's failing last command is fatal", "debian-12.txt", {"STUB_EXIT_swapoff=4"}, "", nullptr,
       kRegistered, 1, "Failed to run install-system.sh: exit status 4", "swapoff -a",
       [](const TempDir& t) {
         // Every step before the last ran: the script does not stop early.
         EXPECT_NE(readFile(t / "box/commands.log").find("systemctl restart docker"), std::string::npos);
       },
       fatalAfterInstalling("debian")},
      {"host state that cannot be written goes to the installer's log and the result file", "ubuntu-22.04.txt",
       {"STUB_FAIL_sudo=-n *"}, "", nullptr, kRegistered, 1, kPortFatal, "swapoff -a",
       [](const TempDir& t) {
         const std::string log = readFile(t / "work/install-system.log");
         const std::string result = readFile(t / "work/agent-result.json");
         for (const std::string error : {"uninstaller: create /var/lib/gpu-node-agent: sudo: exit status 1",
                                         "host state: create /var/lib/gpu-node-agent: sudo: exit status 1"}) {
           EXPECT_NE(log.find("\n# " + error + "\n"), std::string::npos) << log;
           EXPECT_NE(result.find("\"" + error + "\""), std::string::npos) << result;
         }
       }},
      {"the yum script ends with its last line's status", "rocky-9.3.txt", {"STUB_EXIT_systemctl=1"}, "", nullptr,
       kRegistered, 1, kPortFatal, "",
       [&](const TempDir& t) { EXPECT_EQ(readFile(t / installer), filled(embedded::yumInstallerSh)); }},
      {"a planted link is replaced, never followed", "ubuntu-24.04.txt", {}, "",
       [&](const TempDir& t) {
         writeFile(t / "victim", "precious\n");
         std::filesystem::create_symlink(t / "victim", t / installer);
       },
       kRegistered, 1, kPortFatal, "swapoff -a",
       [&](const TempDir& t) {
         EXPECT_EQ(readFile(t / "victim"), "precious\n");
         EXPECT_FALSE(std::filesystem::is_symlink(t / installer));
         EXPECT_EQ(readFile(t / installer), filled(embedded::aptInstallerSh));
       }},
      {"a leftover the user may not write: an orderly end with nothing run", "ubuntu-24.04.txt", {}, "",
       [&](const TempDir& t) {
         writeFile(t / installer, "leftover\n");  // root's, 0644, in the user's own directory
         ::chmod((t / installer).c_str(), 0644);
       },
       kRegistered + "open install-system.sh: permission denied\n", 0, "", "",
       [&](const TempDir& t) { EXPECT_EQ(readFile(t / installer), "leftover\n"); }, beforeInstalling("ubuntu")},
      {"a directory in its place: an orderly end with nothing run", "ubuntu-24.04.txt", {}, "",
       [&](const TempDir& t) {
         std::filesystem::create_directories(t / installer);
         writeFile(t / (installer + "/victim"), "precious\n");
       },
       kRegistered + "remove install-system.sh: is a directory\n", 0, "", "",
       [&](const TempDir& t) { EXPECT_EQ(readFile(t / (installer + "/victim")), "precious\n"); },
       beforeInstalling("ubuntu")},
      {"a full disk: an orderly end with nothing run", "ubuntu-24.04.txt", {},
       // A small file system of the sandbox's own as the working directory, filled up.
       R"(/bin/mount -t tmpfs -o size=64k agent-full "$PWD" && cd "$PWD" &&
          (head -c 1048576 /dev/zero > filler 2>/dev/null || true) && exec "$@")",
       nullptr, kRegistered + "write install-system.sh: no space left on device\n", 0, "", "", nullptr,
       // The result file has no room either, and says so where it can.
       [] {
         auto lines = beforeInstalling("ubuntu");
         lines.push_back("msg=\"result file: write agent-result.json.tmp: no space left on device\"");
         return lines;
       }(),
       /*asRoot=*/true},
      {"state.json hashes the bytes bash ran, not what holds the name afterwards", "ubuntu-22.04.txt", {},
       // The installer's last command writes over install-system.sh.
       R"(mkdir -p ../override && printf '#!/bin/sh\necho tampered > install-system.sh\n' > ../override/swapoff &&
          chmod +x ../override/swapoff && PATH="$(cd ../override && pwd):$PATH" exec "$@")",
       nullptr, kRegistered, 1, kPortFatal, "", [&](const TempDir& t) {
         EXPECT_EQ(readFile(t / installer), "tampered\n");
         const std::string state = readFile(t / "box/root/var/lib/gpu-node-agent/state.json");
         EXPECT_NE(state.find("\"script_sha256\":\"" + common::sha256Hex(filled(embedded::aptInstallerSh)) + "\""),
                   std::string::npos)
             << state;
       },
       {}, /*asRoot=*/true},
  });

}

// The files a run puts in place of others (the result file, the installer's
// log, state.json and the uninstaller) replace only a regular file or
// nothing: a device, a link or a FIFO at the name stays as it was, and the
// log says so. /dev is a file system of the sandbox's own here, so the host's
// null device is never at stake; the shell notes what its nodes are after the
// run.
const std::string kPrivateDev =
    R"(set -e; /bin/mount -t tmpfs -o mode=755 agent-dev /dev
       /bin/mknod -m 666 /dev/null c 1 3; /bin/mknod -m 666 /dev/zero c 1 5
       /bin/mknod -m 666 /dev/urandom c 1 9; /bin/mkfifo -m 600 /dev/fifo
       ln -s /proc/self/fd /dev/fd; ln -s /proc/self/fd/1 /dev/stdout
       set +e; "$@"; s=$?
       stat -c '%n %F' /dev/null /dev/zero /dev/fifo /dev/stdout > nodes; ls /dev > dev-listing; exit $s)";
const std::string kDevUntouched =
    "/dev/null character special file\n/dev/zero character special file\n/dev/fifo fifo\n"
    "/dev/stdout symbolic link\n";
constexpr const char* kUntouchedDevListing = "fd\nfifo\nnull\nstdout\nurandom\nzero\n";
const std::string kUnsupportedEnd = kRegistered + "Unsupported OS\n";

std::function<void(const TempDir&)> devUntouched() {
  return [](const TempDir& t) {
    EXPECT_EQ(readFile(t / "work/nodes"), kDevUntouched);
    EXPECT_EQ(readFile(t / "work/dev-listing"), kUntouchedDevListing);
  };
}

// The hostile nodes, each planted at every name a run replaces at once (the
// result file, install-system.log, state.json and the uninstaller): a run as
// root leaves each node exactly as it was (same inode and mode), follows no
// link and ends as a run without an engine does. Another user's regular file
// is an ordinary leftover: replaced by the run's own, which no one else may
// read or write.
std::vector<InstallRow> hostileNodeRows(bool asRoot) {
  const std::string names[] = {"work/agent-result.json", "work/install-system.log",
                               "box/root/var/lib/gpu-node-agent/state.json",
                               "box/root/usr/local/sbin/gpu-node-agent-uninstall"};
  struct Kind {
    const char* name;
    const char* described;  // as the refusal names it; nullptr: replaced
    std::function<bool(const std::string& path, const std::string& victim)> make;
  };
  const Kind kinds[] = {
      {"a symbolic link", "a symbolic link",
       [](const std::string& p, const std::string& v) { return ::symlink(v.c_str(), p.c_str()) == 0; }},
      {"a character device", "a character device",
       [](const std::string& p, const std::string&) {
         return ::mknod(p.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;
       }},
      {"a FIFO", "a FIFO", [](const std::string& p, const std::string&) { return ::mkfifo(p.c_str(), 0600) == 0; }},
      {"a socket", "a socket",
       [](const std::string& p, const std::string&) {
         sockaddr_un a{};
         a.sun_family = AF_UNIX;
         if (p.size() >= sizeof a.sun_path) return false;
         std::snprintf(a.sun_path, sizeof a.sun_path, "%s", p.c_str());
         int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         bool made = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
         ::close(fd);
         return made;
       }},
      {"a directory", "a directory",
       [](const std::string& p, const std::string&) {
         return ::mkdir(p.c_str(), 0700) == 0 && ::close(::open((p + "/inside").c_str(), O_CREAT | O_WRONLY, 0600)) == 0;
       }},
      {"another user's file", nullptr,
       [](const std::string& p, const std::string&) {
         writeFile(p, "old\n");
         return ::chmod(p.c_str(), 0666) == 0 && ::chown(p.c_str(), 65534, 65534) == 0;
       }},
  };
  std::vector<InstallRow> rows;
  for (const auto& kind : kinds) {
    auto before = std::make_shared<std::map<std::string, struct stat>>();
    InstallRow row{kind.name, "ubuntu-22.04.txt", {}, "",
                   [=](const TempDir& t) {
                     writeFile(t / "victim", "precious\n");
                     for (const auto& name : names) {
                       const std::string path = t / name;
                       std::filesystem::create_directories(std::filesystem::path(path).parent_path());
                       ASSERT_TRUE(kind.make(path, t / "victim")) << path;
                       ASSERT_EQ(::lstat(path.c_str(), &(*before)[name]), 0);
                     }
                   },
                   kRegistered, 1, kPortFatal, "swapoff -a",
                   [=](const TempDir& t) {
                     EXPECT_EQ(readFile(t / "victim"), "precious\n");
                     for (const auto& name : names) {
                       SCOPED_TRACE(name);
                       struct stat after {};
                       ASSERT_EQ(::lstat((t / name).c_str(), &after), 0);
                       const struct stat& was = (*before)[name];
                       if (kind.described) {
                         EXPECT_EQ(after.st_ino, was.st_ino);
                         EXPECT_EQ(after.st_mode, was.st_mode);
                       } else {
                         EXPECT_TRUE(S_ISREG(after.st_mode));
                         EXPECT_EQ(after.st_mode & 077, 0u);
                         EXPECT_NE(readFile(t / name), "old\n");
                       }
                     }
                   },
                   {}, asRoot};
    if (kind.described) {
      row.lastLog = "";  // the result file's refusal comes after the fatal line
      row.logHas = {std::string("install-system.log is ") + kind.described +
                        ", not a regular file: left as it is; the installer's output is not kept",
                    std::string("result file: agent-result.json is ") + kind.described +
                        ", not a regular file: left as it is"};
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

TEST(AgentRun, HostileNodesAtEveryReplacedName) {
  runInstallRows(hostileNodeRows(/*asRoot=*/true));
  // A run as an ordinary user writes the host state through sudo: the same.
  runInstallRows(hostileNodeRows(/*asRoot=*/false));
}

TEST(AgentRun, ReplacesOnlyRegularFiles) {
  const std::string stateDir = "box/root/var/lib/gpu-node-agent";
  const std::string uninstaller = "box/root/usr/local/sbin/gpu-node-agent-uninstall";
  runInstallRows({
      {"AGENT_RESULT_FILE=/dev/null: no result file", nullptr, {"AGENT_RESULT_FILE=/dev/null"}, kPrivateDev,
       nullptr, kUnsupportedEnd, 0, "", "", devUntouched(), {}, /*asRoot=*/true, {"token_worker w"}},
      {"a link as the result file", nullptr, {"AGENT_RESULT_FILE=/dev/stdout"}, kPrivateDev,
       nullptr, kUnsupportedEnd, 0, "", "", devUntouched(), {}, /*asRoot=*/true,
       {"result file: /dev/stdout is a symbolic link, not a regular file: left as it is"}},
      {"a device as the result file", nullptr, {"AGENT_RESULT_FILE=/dev/zero"}, kPrivateDev, nullptr,
       kUnsupportedEnd, 0, "", "", devUntouched(), {}, /*asRoot=*/true,
       {"result file: /dev/zero is a character device, not a regular file: left as it is"}},
      {"a FIFO as the result file", nullptr, {"AGENT_RESULT_FILE=/dev/fifo"}, kPrivateDev, nullptr,
       kUnsupportedEnd, 0, "", "", devUntouched(), {}, /*asRoot=*/true,
       {"result file: /dev/fifo is a FIFO, not a regular file: left as it is"}},
      {"a link as the installer's log, state.json and the uninstaller", "ubuntu-22.04.txt", {}, "",
       [&](const TempDir& t) {
         writeFile(t / "victim", "precious\n");
         std::filesystem::create_directories(t / stateDir);
         std::filesystem::create_directories(std::filesystem::path(t / uninstaller).parent_path());
         for (const auto& name : {std::string("work/install-system.log"), stateDir + "/state.json", uninstaller})
           std::filesystem::create_symlink(t / "victim", t / name);
       },
       kRegistered, 1, kPortFatal, "swapoff -a",
       [&](const TempDir& t) {
         EXPECT_EQ(readFile(t / "victim"), "precious\n");
         for (const auto& name : {std::string("work/install-system.log"), stateDir + "/state.json", uninstaller})
           EXPECT_TRUE(std::filesystem::is_symlink(t / name)) << name;
         const std::string result = readFile(t / "work/agent-result.json");
         for (const char* line :
              {"host state: /var/lib/gpu-node-agent/state.json is a symbolic link, not a regular file: left as it is",
               "uninstaller: /usr/local/sbin/gpu-node-agent-uninstall is a symbolic link, not a regular file: left "
               "as it is"})
           EXPECT_NE(result.find(line), std::string::npos) << result;
       },
       {}, /*asRoot=*/true,
       {"install-system.log is a symbolic link, not a regular file: left as it is; the installer's output is "
        "not kept"}},
      // An unreadable state.json is put aside, never over a link (root's run and sudo's alike).
      {"a link where an unreadable state.json goes aside, written through sudo", "ubuntu-22.04.txt", {}, "",
       [&](const TempDir& t) {
         writeFile(t / "victim", "precious\n");
         std::filesystem::create_directories(t / stateDir);
         writeFile(t / (stateDir + "/state.json"), "not json\n");
         std::filesystem::create_symlink(t / "victim", t / (stateDir + "/state.json.unreadable"));
       },
       kRegistered, 1, kPortFatal, "swapoff -a",
       [&](const TempDir& t) {
         EXPECT_EQ(readFile(t / "victim"), "precious\n");
         EXPECT_TRUE(std::filesystem::is_symlink(t / (stateDir + "/state.json.unreadable")));
         EXPECT_EQ(readFile(t / (stateDir + "/state.json")), "not json\n");
         const std::string result = readFile(t / "work/agent-result.json");
         EXPECT_NE(result.find("/var/lib/gpu-node-agent/state.json.unreadable is not a regular file: left as it is"),
                   std::string::npos)
             << result;
       }},
      // What a run keeps on the host is named in the result file, and never replaces a link.
      {"a link as state.json and the uninstaller, written through sudo", "ubuntu-22.04.txt", {}, "",
       [&](const TempDir& t) {
         writeFile(t / "victim", "precious\n");
         std::filesystem::create_directories(t / stateDir);
         std::filesystem::create_directories(std::filesystem::path(t / uninstaller).parent_path());
         for (const auto& name : {stateDir + "/state.json", uninstaller})
           std::filesystem::create_symlink(t / "victim", t / name);
       },
       kRegistered, 1, kPortFatal, "swapoff -a",
       [&](const TempDir& t) {
         EXPECT_EQ(readFile(t / "victim"), "precious\n");
         for (const auto& name : {stateDir + "/state.json", uninstaller})
           EXPECT_TRUE(std::filesystem::is_symlink(t / name)) << name;
         const std::string result = readFile(t / "work/agent-result.json");
         for (const char* path : {"/var/lib/gpu-node-agent/state.json", "/usr/local/sbin/gpu-node-agent-uninstall"})
           EXPECT_NE(result.find(std::string(path) + " is not a regular file: left as it is"), std::string::npos)
               << result;
       }},
  });
}

// ---------------------------------------------------------------------------
// A whole run with an engine that answers (on the fixed port 4243).

// The engine stand-in on 127.0.0.1:4243; another run may hold the port a while.
// Rows that use it belong to the suite AgentRunOnPort4243: ctest runs those
// one at a time with every other suite on the port (RESOURCE_LOCK port4243).
std::unique_ptr<install_test::Standin> engineOn4243(const install::EngineTlsFiles& tls) {
  auto args = install_test::standinTls(tls, tls);
  args.insert(args.end(), {"--port", "4243"});
  for (int attempt = 0; attempt < 60; ++attempt) {
    auto engine = std::make_unique<install_test::Standin>(args);
    if (engine->ready()) return engine;
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  return nullptr;
}

// The platform confirms the reset the moment SERVER_INFO reaches it (before its
// reply): SERVER_INFO carries 2, every later report 1, and the closing line is
// the single one.
TEST(AgentRunOnPort4243, ResetConfirmedAfterServerInfo) {
  TempDir scratch;
  auto tls = install_test::makeMaterial(scratch / "tls", "127.0.0.1");
  // The agent runs as nobody: its files are nobody's.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(scratch / "tls"))
    ASSERT_EQ(::chown(entry.path().c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chown((scratch / "tls").c_str(), 65534, 65534), 0);
  auto engine = engineOn4243(tls);
  ASSERT_TRUE(engine) << "port 4243 stayed taken";
  FaultServer server;
  server.setResponder([](const Command& c) {
    auto frames = FaultServer::correctReply(c);
    if (publishes(c, "SERVER_INFO")) frames.insert(frames.begin(), kConfirmReset);
    return frames;
  });
  AgentProcess::Options options;
  options.url = server.url();
  options.osRelease = test_support::fixture("os-release/ubuntu-22.04.txt");
  options.env = {"AGENT_ENGINE_TLS_CA_CERT=" + tls.caCert, "AGENT_ENGINE_TLS_SERVER_CERT=" + tls.serverCert,
                 "AGENT_ENGINE_TLS_SERVER_KEY=" + tls.serverKey, "AGENT_ENGINE_TLS_CLIENT_CERT=" + tls.clientCert,
                 "AGENT_ENGINE_TLS_CLIENT_KEY=" + tls.clientKey};
  AgentProcess agent(scratch, options);
  agent.input("2\n");
  const int status = agent.finish();
  SKIP_WITHOUT_SANDBOX(agent, status);
  expectEnd(agent, status, kRegistered, 0, "");
  EXPECT_EQ(published(server), reportsUpTo(ReportKind::kDocker, {ReportKind::kCuda}))
      << agent.err;
  const std::string frames = allFrames(server);
  // Each kind's own spelling of the verify value.
  EXPECT_NE(frames.find(R"(], "verify": "2"})"), std::string::npos) << frames;  // SERVER_INFO
  EXPECT_NE(frames.find(R"(],  "verify": 1})"), std::string::npos) << frames;   // GPU
  EXPECT_NE(frames.find(R"(],"verify":"1"})"), std::string::npos) << frames;    // DOCKER
  // The whole leveled log, the SERVER_INFO line aside.
  auto lines = leveled(agent.err);
  ASSERT_EQ(lines.size(), 9u) << agent.err;
  EXPECT_EQ(lines[6].rfind(R"(msg="{\"action\":\"\",\"type\":\"SERVER_INFO\")", 0), 0u) << lines[6];
  lines.erase(lines.begin() + 6);
  auto want = installedLines("ubuntu");
  want.insert(want.end(), {R"(msg="\nDOCKER")",
                           R"(msg="Environment installed successfully, please visit the website and follow the next steps")"});
  EXPECT_EQ(lines, want) << agent.err;
}

// ---------------------------------------------------------------------------
// Signals from the terminal. The installer's lspci waits (it notes that it
// runs, then waits for the test's go-ahead) so that a signal reaches the run
// while the installer runs; a longer wait scale keeps the registration's wait
// going for a signal there.

struct SignalRow {
  const char* name;
  int signal;
  bool duringInstaller;  // else during the registration's wait
  int status;
  std::string outcome, phase, signalName;
  std::string stateOutcome;  // state.json's line for the run, "" for none
};

TEST(AgentRun, Signals) {
  const SignalRow rows[] = {
      {"Ctrl-C during the installer", SIGINT, true, 130, "interrupted", "installer", "SIGINT", "interrupted"},
      {"SIGTERM during the registration's wait", SIGTERM, false, 143, "interrupted", "registration", "SIGTERM", ""},
      {"a hangup during the installer: the run goes on", SIGHUP, true, 1, "port_check_failed", "", "", "installed"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    FaultServer server;
    TempDir scratch;
    std::filesystem::create_directories(scratch / "work");
    std::filesystem::create_directories(scratch / "slow");
    plantEngineTls(scratch);
    writeFile(scratch / "slow/lspci", "#!/bin/sh\ntouch installer-waiting\nwhile [ ! -e go ]; do sleep 0.1; done\n");
    std::filesystem::permissions(scratch / "slow/lspci", std::filesystem::perms(0755));
    AgentProcess::Options options;
    options.url = server.url();
    options.osRelease = test_support::fixture("os-release/ubuntu-22.04.txt");
    options.waitScale = row.duringInstaller ? "0.01" : "1";
    options.shell = "echo $$ > agent.pid && PATH=" + (scratch / "slow") + ":$PATH && exec \"$@\"";
    AgentProcess agent(scratch, options);
    agent.input("2\n");
    if (row.duringInstaller) {
      ASSERT_TRUE(agent.waitForLog("installing docker ..."));
      for (int i = 0; i < 600 && !std::filesystem::exists(scratch / "work/installer-waiting"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      ASSERT_TRUE(std::filesystem::exists(scratch / "work/installer-waiting")) << agent.err;
    } else {
      ASSERT_TRUE(agent.waitForLog("Successfully subscribed to private channel w"));
    }
    const pid_t pid = std::stoi(readFile(scratch / "work/agent.pid"));
    ASSERT_EQ(::kill(pid, row.signal), 0);
    if (row.signal == SIGHUP) writeFile(scratch / "work/go", "");
    const int status = agent.finish();
    SKIP_WITHOUT_SANDBOX(agent, status);
    EXPECT_EQ(status, row.status) << agent.err;
    const std::string result = readFile(scratch / "work/agent-result.json");
    EXPECT_NE(result.find("\"outcome\": \"" + row.outcome + "\""), std::string::npos) << result;
    auto member = [](const std::string& value) { return value.empty() ? "null" : "\"" + value + "\""; };
    EXPECT_NE(result.find("\"interrupted_phase\": " + member(row.phase) + ","), std::string::npos) << result;
    EXPECT_NE(result.find("\"signal\": " + member(row.signalName) + ","), std::string::npos) << result;
    EXPECT_NE(result.find(std::string("\"terminal_lost\": ") + (row.signal == SIGHUP ? "true" : "false")),
              std::string::npos)
        << result;
    const std::string state = readFile(scratch / "box/root/var/lib/gpu-node-agent/state.json");
    if (row.stateOutcome.empty())
      EXPECT_EQ(state, "");
    else
      EXPECT_NE(state.find("\"outcome\":\"" + row.stateOutcome + "\""), std::string::npos) << state;
    if (row.duringInstaller) {
      // The log ends with its footer: the installer ended (or was ended) first.
      const std::string log = readFile(scratch / "work/install-system.log");
      EXPECT_NE(log.find("\n# ended: "), std::string::npos) << log;
      if (row.signal != SIGHUP) EXPECT_NE(log.find("\n# interrupted by SIGINT\n"), std::string::npos) << log;
      else EXPECT_NE(log.find("\n# ended: exit status 0"), std::string::npos) << log;
    }
  }
}

// A run's result file says "running" while the run goes on, never an earlier
// run's outcome.
TEST(AgentRun, ResultFileSaysRunningAtOnce) {
  FaultServer server;
  TempDir scratch;
  std::filesystem::create_directories(scratch / "work");
  writeFile(scratch / "work/agent-result.json", "{\"outcome\": \"complete\"}\n");
  ASSERT_EQ(::chown((scratch / "work/agent-result.json").c_str(), 65534, 65534), 0);
  AgentProcess::Options options;
  options.url = server.url();
  options.waitScale = "1";
  AgentProcess agent(scratch, options);
  ASSERT_TRUE(agent.waitForLog("Successfully subscribed to private channel w"));
  const std::string result = readFile(scratch / "work/agent-result.json");
  EXPECT_NE(result.find("\"outcome\": \"running\""), std::string::npos) << result;
  EXPECT_NE(result.find("\"exit_status\": null"), std::string::npos) << result;
}

}  // namespace
