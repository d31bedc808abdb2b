// The engine's TLS material on the node. When none of the five files exists,
// a node CA is made and signs a server certificate for the node's address and a
// client certificate for the port check; the CA's key is not kept, so nothing
// else can be signed with it. When all exist they are used as they are (a
// deployment may supply material signed by its own CA). A partial set is an
// error and nothing is written, since new certificates could not match the
// files already there.
#pragma once

#include <string>

#include "install/engine_tls.h"

namespace install {

struct TlsMaterialResult {
  bool ok = false;
  bool created = false;  // the files were made by this call
  std::string error;     // set when !ok
};

// Keys are written with mode 0600, certificates 0644; missing directories are
// made, 0700 when they hold a key and 0755 otherwise. A run that is not root's
// writes them as root through `sudo -n` (the default paths are root's), with
// the client's certificate and key its own and their directory 0711. Each file
// appears whole (written aside, then linked into place); nothing under a final
// name is ever followed or replaced, so a link planted there meanwhile fails
// the call.
// `address` is an IP address (IP subject-alternative name) or a host name (DNS).
TlsMaterialResult prepareEngineTlsMaterial(const EngineTlsFiles& files, const std::string& address);

}  // namespace install
