// The engine's TLS files: the three the engine's TCP listener uses and the
// client pair the port check presents. Paths are absolute; the installer puts
// the engine's three into the daemon's command line.
#pragma once

#include <string>

#include "common/status.h"

namespace install {

struct EngineTlsFiles {
  std::string caCert;      // trusted by both sides
  std::string serverCert;  // the engine's certificate, for the node's address
  std::string serverKey;
  std::string clientCert;  // presented by the port check
  std::string clientKey;
};

// A path that goes into a root shell script and a systemd command line unquoted
// and unchanged: absolute, and made only of letters, digits and . _ - + /.
bool isUsableTlsPath(const std::string& path);

// Fails, naming the setting, unless every path is usable.
common::Status checkEngineTlsPaths(const EngineTlsFiles& files);

}  // namespace install
