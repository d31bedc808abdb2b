// What the process settles before anything else runs.
//
// The agent is one static executable that runs on distributions other than
// the one it was built on. Two parts of it would still load shared objects of
// the host at run time: glibc's name service, for the modules that
// nsswitch.conf names (mdns, resolve, myhostname, sss, ...), and OpenSSL's
// configuration, for the providers and engines that openssl.cnf names. Such an
// object brings the host's own libc into a process that already carries one,
// and the process then dies in the loader or at its first call into it.
//
// This runs before every other static constructor (Asio initialises OpenSSL
// in one of them), so nothing has read either file yet, and nothing has opened
// a descriptor either.
#include <fcntl.h>
#include <nss.h>
#include <openssl/crypto.h>
#include <sys/stat.h>

namespace {

__attribute__((constructor(101))) void settleProcess() {
  // Started with standard input, output or error closed, the next descriptor
  // opened (the event loop's, a socket) would take its number: a question
  // would read it and output would go into it. The null device holds them.
  for (int fd = 0; fd <= 2; ++fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0 && ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY) != fd) break;
  }

  // Host names from /etc/hosts and the resolv.conf name servers: the two
  // sources that libc carries inside itself.
  __nss_configure_lookup("hosts", "files dns");
  // No configuration file is read, so no provider or engine is loaded; the
  // built-in default provider serves every algorithm the agent uses.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
}

}  // namespace
