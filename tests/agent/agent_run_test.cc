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
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "apt_installer.h"
#include "install/installer.h"
#include "tests/install/engine_standin.h"
#include "tests/messaging/fault_server.h"
#include "tests/support/support.h"
#include "yum_installer.h"

extern char** environ;

namespace {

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
  };

  AgentProcess(const TempDir& scratch, const Options& o) : scratch_(scratch) {
    std::filesystem::create_directories(scratch / "work");
    std::filesystem::create_directories(scratch / "bin");
    std::filesystem::copy_file(kBinaryDir + "/agent", scratch / "bin/agent__w");
    writeFile(scratch / "os-release", o.osRelease);
    std::vector<std::string> argv = {kSourceDir + "/tests/sandbox/run", "--scratch", scratch / "box",
                                     "--os-release", scratch / "os-release", "--",
                                     "env", "-C", scratch / "work",
                                     "AGENT_SETTINGS_FILE=/dev/null",
                                     std::string("AGENT_TOKEN_SIGNING_KEY=") + kKey,
                                     "AGENT_REALTIME_ENDPOINT=" + o.url,
                                     "AGENT_WAIT_SCALE=" + o.waitScale};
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
  // Those of the installer: up to the inventory's first question to nvidia-smi.
  std::string installerCommands() const {
    const std::string all = "\n" + commands();
    return all.substr(1, all.find("\nnvidia-smi -L\n"));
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
       answerNothing, kResetQuestion, 1, "Error reading input: EOF", {"IP_ADDRESS"}, "", 1},
      {"a refused IP_ADDRESS publish is fatal",
       [](const Command& c) -> std::optional<std::vector<std::string>> {
         if (!publishes(c, "IP_ADDRESS")) return std::nullopt;
         return std::vector<std::string>{R"({"id":)" + std::to_string(c.id) +
                                         R"(,"error":{"code":103,"message":"permission denied"}})"};
       },
       answerNothing, "", 1, "Failed to publish IP_ADDRESS message: 103: permission denied", {"IP_ADDRESS"}, "", 1},
      {"a COMPUTE_EXISTED during the wait skips the compute question (and asks nothing)",
       [](const Command& c) -> std::optional<std::vector<std::string>> {
         if (!publishes(c, "IP_ADDRESS")) return std::nullopt;
         auto frames = FaultServer::correctReply(c);
         frames.push_back(kComputeTypeExisted);
         return frames;
       },
       answerNothing, "verify type: 2\nUnsupported OS\n", 0, "", {"IP_ADDRESS"}, "", 1},
      {"no message during the wait: the compute question and COMPUTE_TYPE with verify 2",
       nullptr, answerStorage, "verify type: 2\n" + kStorageChosen + "Selected compute type: 2\nUnsupported OS\n", 0,
       "", {"IP_ADDRESS", "COMPUTE_TYPE"}, kComputeType2, 1},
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
       "", {"IP_ADDRESS", "COMPUTE_TYPE"}, R"({"action":"","type":"COMPUTE_TYPE","data":"2", "verify": 1})", 1},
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
       "", {"IP_ADDRESS", "COMPUTE_TYPE"}, kComputeType2, 2},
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
  const char* osRelease;  // under tests/fixtures/os-release
  std::vector<std::string> env;
  std::string shell;                              // see AgentProcess::Options
  std::function<void(const TempDir&)> plant;      // before the run
  std::string out;
  int status;
  std::string lastLog;                            // a fatal line, or ""
  std::string lastCommand;                        // the stubs' last line, or "" for none run
  std::function<void(const TempDir&)> check;      // after the run
};

TEST(AgentRun, InstallationStep) {
  if (missing(embedded::aptInstallerSh) || missing(embedded::yumInstallerSh))
    GTEST_SKIP() << "an installer was missing at build time";
  const std::string installer = "work/install-system.sh";
  const InstallRow rows[] = {
      {"the apt script runs to its end", "ubuntu-22.04.txt", {}, "", nullptr, kRegistered, 1, kPortFatal,
       "swapoff -a",
       [&](const TempDir& t) { EXPECT_EQ(readFile(t / installer), filled(embedded::aptInstallerSh)); }},
      {"the apt script's failing last command is fatal", "debian-12.txt", {"STUB_EXIT_swapoff=4"}, "", nullptr,
       kRegistered, 1, "Failed to run install-system.sh: exit status 4", "swapoff -a",
       [](const TempDir& t) {
         // Every step before the last ran: the script does not stop early.
         EXPECT_NE(readFile(t / "box/commands.log").find("systemctl restart docker"), std::string::npos);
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
      {"a directory in its place: an orderly end with nothing run", "ubuntu-24.04.txt", {}, "",
       [&](const TempDir& t) {
         std::filesystem::create_directories(t / installer);
         writeFile(t / (installer + "/victim"), "precious\n");
       },
       kRegistered + "remove install-system.sh: is a directory\n", 0, "", "",
       [&](const TempDir& t) { EXPECT_EQ(readFile(t / (installer + "/victim")), "precious\n"); }},
      {"a full disk: an orderly end with nothing run", "ubuntu-24.04.txt", {},
       // A small file system of the sandbox's own as the working directory, filled up.
       R"(/bin/mount -t tmpfs -o size=64k agent-full "$PWD" && cd "$PWD" &&
          (head -c 1048576 /dev/zero > filler 2>/dev/null || true) && exec "$@")",
       nullptr, kRegistered + "write install-system.sh: no space left on device\n", 0, "", "", nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    FaultServer server;
    TempDir scratch;
    std::filesystem::create_directories(scratch / "work");
    if (row.plant) row.plant(scratch);
    AgentProcess::Options options;
    options.url = server.url();
    options.osRelease = test_support::fixture(std::string("os-release/") + row.osRelease);
    options.env = row.env;
    options.shell = row.shell;
    AgentProcess agent(scratch, options);
    agent.input("2\n");
    const int status = agent.finish();
    SKIP_WITHOUT_SANDBOX(agent, status);
    expectEnd(agent, status, row.out, row.status, row.lastLog);
    if (!row.lastCommand.empty()) {
      EXPECT_EQ(lastLine(agent.installerCommands()), row.lastCommand);
    } else if (row.status == 0) {
      EXPECT_EQ(agent.commands(), "");  // an orderly end before the installer: nothing ran
    }
    if (row.check) row.check(scratch);
  }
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
  EXPECT_EQ(published(server), (std::vector<std::string>{"IP_ADDRESS", "COMPUTE_TYPE", "SERVER_INFO", "GPU", "DOCKER"}))
      << agent.err;
  const std::string frames = allFrames(server);
  // Each kind's own spelling of the verify value.
  EXPECT_NE(frames.find(R"(], "verify": "2"})"), std::string::npos) << frames;  // SERVER_INFO
  EXPECT_NE(frames.find(R"(],  "verify": 1})"), std::string::npos) << frames;   // GPU
  EXPECT_NE(frames.find(R"(],"verify":"1"})"), std::string::npos) << frames;    // DOCKER
  // The last line of the leveled log (the plain log's close of the client may follow it).
  std::string lastLeveled;
  for (size_t at = 0; (at = agent.err.find(" level=", at)) != std::string::npos; ++at)
    lastLeveled = agent.err.substr(at, agent.err.find('\n', at) - at);
  EXPECT_EQ(lastLeveled,
            R"( level=info msg="Environment installed successfully, please visit the website and follow the next steps")")
      << agent.err;
}

}  // namespace
