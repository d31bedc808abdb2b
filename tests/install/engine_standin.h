// Helpers of the install suites: the engine stand-in as a child process, and
// engine TLS files made in a directory (the general ones: tests/support).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "install/engine_tls.h"

namespace install_test {

// tests/sandbox/engine_standin.py on 127.0.0.1 and a port the system picks.
class Standin {
 public:
  // `args` are the stand-in's options other than --port and --host.
  explicit Standin(const std::vector<std::string>& args);
  ~Standin();
  Standin(const Standin&) = delete;
  Standin& operator=(const Standin&) = delete;
  bool ready() const { return port_ != 0; }
  uint16_t port() const { return port_; }

 private:
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

// Makes a node CA and its server and client certificates under `dir` for `address`.
install::EngineTlsFiles makeMaterial(const std::string& dir, const std::string& address);

// The stand-in's TLS options for serving with `server`'s certificate while
// requiring client certificates from `clientCa`'s CA.
std::vector<std::string> standinTls(const install::EngineTlsFiles& server,
                                    const install::EngineTlsFiles& clientCa);

}  // namespace install_test
