// The installation step as the agent's run takes it, for the sandboxed tests:
//   install_step FAMILY  (engine TLS paths from AGENT_ENGINE_TLS_* or fixed ones)
// An orderly end prints the error's text on standard output and exits 0; a
// failed script run writes the fatal line on the plain log and exits 1.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/log.h"
#include "install/installer.h"
#include "install/texts.h"

namespace {

std::string envOr(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value && *value ? value : fallback;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: install_step FAMILY\n");
    return 2;
  }
  install::EngineTlsFiles tls{envOr("AGENT_ENGINE_TLS_CA_CERT", "/etc/gpu-node-agent/tls/ca.pem"),
                              envOr("AGENT_ENGINE_TLS_SERVER_CERT", "/etc/gpu-node-agent/tls/server-cert.pem"),
                              envOr("AGENT_ENGINE_TLS_SERVER_KEY", "/etc/gpu-node-agent/tls/server-key.pem"),
                              envOr("AGENT_ENGINE_TLS_CLIENT_CERT", "/etc/gpu-node-agent/tls/client-cert.pem"),
                              envOr("AGENT_ENGINE_TLS_CLIENT_KEY", "/etc/gpu-node-agent/tls/client-key.pem")};
  auto result = install::installEnvironment(argv[1], tls);
  switch (result.outcome) {
    case common::Outcome::kGoOn:
      return 0;
    case common::Outcome::kOrderlyEnd:
      std::printf("%s\n", result.error.c_str());
      std::fflush(stdout);
      return 0;
    case common::Outcome::kFatal:
      common::plainLog(std::string(install::texts::kInstallerFailedPrefix) + result.error);
      _exit(1);
    case common::Outcome::kStop:  // never an installer's outcome
      break;
  }
  return 3;
}
