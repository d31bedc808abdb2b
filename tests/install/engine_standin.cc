#include "tests/install/engine_standin.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "install/tls_material.h"
#include "tests/support/support.h"

extern char** environ;

namespace install_test {

Standin::Standin(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"python3", (test_support::kSourceDir + "/tests/sandbox/engine_standin.py"),
                                   "--host", "127.0.0.1", "--port", "0"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);

  int out[2];
  // Close-on-exec keeps both pipe ends out of the child except the copy made as its descriptor 1,
  // so the read below meets end of file if the child dies early.
  if (::pipe2(out, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  int rc = ::posix_spawnp(&pid_, "python3", &fa, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  // The pid is not defined after a failed spawn, so it is reset to keep the destructor from
  // signalling some other process.
  if (rc != 0) {
    pid_ = -1;
    ::close(out[0]);
    return;
  }
  // Waits at most 10 s for "ready <port>".
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Each poll waits at most 200 ms, so the deadline is tested again even while the child is
  // silent.
  while (got.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    char buf[256];
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  // "ready 40123\n" leaves "40123\n" after the six-character prefix, and stoi stops at the line
  // end.
  if (got.rfind("ready ", 0) == 0) port_ = static_cast<uint16_t>(std::stoi(got.substr(6)));
}

Standin::~Standin() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  // Gives the child about 2.5 s (50 waits of 50 ms) to end on SIGTERM before SIGKILL.
  for (int i = 0; i < 50; ++i) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

install::EngineTlsFiles makeMaterial(const std::string& dir, const std::string& address) {
  install::EngineTlsFiles files{dir + "/ca.pem", dir + "/server-cert.pem", dir + "/server-key.pem",
                                dir + "/client-cert.pem", dir + "/client-key.pem"};
  auto made = install::prepareEngineTlsMaterial(files, address);
  if (!made.ok) throw std::runtime_error("making TLS material: " + made.error);
  return files;
}

std::vector<std::string> standinTls(const install::EngineTlsFiles& server,
                                    const install::EngineTlsFiles& clientCa) {
  return {"--cert", server.serverCert, "--key", server.serverKey, "--ca", clientCa.caCert};
}

}  // namespace install_test
