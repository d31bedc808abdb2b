#include "messaging/trust_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <mutex>

namespace messaging {
namespace {

// Hashed directories, the build's default first: Debian and Ubuntu (and the
// build's own), openSUSE, the RHEL family and Fedora.
constexpr const char* kHashedDirectories[] = {
    "/etc/ssl/certs",
    "/var/lib/ca-certificates/openssl",
    "/etc/pki/ca-trust/extracted/pem/directory-hash",
};

// Bundles, the build's default first: Debian and Ubuntu, the RHEL family and
// Fedora (two paths), openSUSE, and the path several others share.
constexpr const char* kBundles[] = {
    "/etc/ssl/certs/ca-certificates.crt",
    "/etc/pki/tls/certs/ca-bundle.crt",
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
    "/etc/ssl/ca-bundle.pem",
    "/etc/ssl/cert.pem",
};

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// OpenSSL's subject-hash names: eight lower-case hex digits, a dot, a number.
bool isHashName(const char* name) {
  for (int i = 0; i < 8; ++i)
    if (!isHexDigit(name[i])) return false;
  if (name[8] != '.' || name[9] < '0' || name[9] > '9') return false;
  for (const char* p = name + 10; *p; ++p)
    if (*p < '0' || *p > '9') return false;
  return true;
}

bool servesByHash(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return false;
  bool found = false;
  while (const dirent* e = ::readdir(d)) {
    if (isHashName(e->d_name)) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

bool readableFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
  ::close(fd);
  return ok;
}

// The same directory reached by two names is looked in once.
std::string canonical(const std::string& path) {
  char buf[PATH_MAX];
  return ::realpath(path.c_str(), buf) ? std::string(buf) : path;
}

bool envSet(const char* name) {
  const char* v = std::getenv(name);
  return v && *v;
}

}  // namespace

TrustSources findTrustSources(const std::string& root, const std::string& defaultDir,
                              const std::string& defaultFile, bool environmentSet) {
  TrustSources found;
  if (environmentSet) {
    found.fromEnvironment = true;
    return found;
  }
  std::vector<std::string> seen;
  auto consider = [&](const std::string& dir) {
    std::string path = root + dir;
    std::string real = canonical(path);
    for (const auto& s : seen)
      if (s == real) return;
    seen.push_back(real);
    if (servesByHash(path)) found.directories.push_back(path);
  };
  if (!defaultDir.empty()) consider(defaultDir);
  for (const char* dir : kHashedDirectories) consider(dir);
  if (!found.directories.empty()) return found;

  if (!defaultFile.empty() && readableFile(root + defaultFile)) {
    found.bundle = root + defaultFile;
    return found;
  }
  for (const char* file : kBundles) {
    if (readableFile(root + file)) {
      found.bundle = root + file;
      break;
    }
  }
  return found;
}

std::shared_ptr<boost::asio::ssl::context> sharedClientTlsContext() {
  static std::mutex mutex;
  static std::shared_ptr<boost::asio::ssl::context> shared;
  std::lock_guard<std::mutex> lock(mutex);
  if (shared) return shared;

  auto ctx = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
  SSL_CTX* native = ctx->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  ctx->set_verify_mode(boost::asio::ssl::verify_peer);
  TrustSources sources =
      findTrustSources("", X509_get_default_cert_dir(), X509_get_default_cert_file(),
                       envSet(X509_get_default_cert_file_env()) ||
                           envSet(X509_get_default_cert_dir_env()));
  if (sources.fromEnvironment) {
    SSL_CTX_set_default_verify_paths(native);
  } else {
    for (const auto& dir : sources.directories) SSL_CTX_load_verify_dir(native, dir.c_str());
    if (!sources.bundle.empty()) SSL_CTX_load_verify_file(native, sources.bundle.c_str());
  }
  shared = std::move(ctx);
  return shared;
}

}  // namespace messaging
