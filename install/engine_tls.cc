/*
 * Judges the five engine TLS paths by their characters alone, without looking at the disk. The
 * fields are tried in table order and the first one that fails decides the error text.
 */
#include "install/engine_tls.h"

#include <utility>

namespace install {

bool isUsableTlsPath(const std::string& path) {
  // At least one character must follow the slash, so "/" alone fails. The allowed set has no
  // space, quote, "$" or ";", which keeps the path one plain word to a shell: "/etc/tls/ca.pem"
  // passes and "/etc/my tls" fails.
  if (path.size() < 2 || path[0] != '/') return false;
  for (char c : path) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '-' || c == '+' || c == '/';
    if (!ok) return false;
  }
  return true;
}

common::Status checkEngineTlsPaths(const EngineTlsFiles& files) {
  const std::pair<const char*, const std::string*> fields[] = {
      {"engineTlsCaCert", &files.caCert},       {"engineTlsServerCert", &files.serverCert},
      {"engineTlsServerKey", &files.serverKey}, {"engineTlsClientCert", &files.clientCert},
      {"engineTlsClientKey", &files.clientKey},
  };
  for (const auto& [name, value] : fields) {
    if (value->empty()) return common::Status::failure(std::string(name) + " is empty");
    if (!isUsableTlsPath(*value))
      return common::Status::failure(std::string(name) + " \"" + *value +
                                     "\" is not an absolute path made of letters, digits and . _ - + /");
  }
  return {};
}

}  // namespace install
