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
#include <string>
#include <vector>

#include "messaging/trust_bundle.h"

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

// Bundle files whose certificates go into the context's store as a
// verification asks for their subject (see TrustIndex). The files are read at
// the first verification, not when the context is made: a run over ws:// or
// one that never connects reads none.
class LazyBundles {
 public:
  void add(std::string path) { paths_.push_back(std::move(path)); }

  // Adds the certificates named `subject` to `store`, once each.
  void load(X509_STORE* store, const X509_NAME* subject) {
    std::call_once(read_, [this] {
      for (const auto& path : paths_) index_.addBundleFile(path);
    });
    index_.load(store, subject);
  }

 private:
  std::vector<std::string> paths_;  // complete before the first verification
  std::once_flag read_;
  TrustIndex index_;
};

// The process's bundles, when any is read lazily (the TLS context is shared).
LazyBundles* lazyBundles = nullptr;

// Issuer search and trusted-certificate lookup: the bundles' certificates of
// the name asked for are put in the store first, then OpenSSL's own runs.
int getIssuer(X509** issuer, X509_STORE_CTX* ctx, X509* cert) {
  lazyBundles->load(X509_STORE_CTX_get0_store(ctx), X509_get_issuer_name(cert));
  return X509_STORE_CTX_get1_issuer(issuer, ctx, cert);
}

STACK_OF(X509)* lookupCerts(X509_STORE_CTX* ctx, const X509_NAME* name) {
  lazyBundles->load(X509_STORE_CTX_get0_store(ctx), name);
  return X509_STORE_CTX_get1_certs(ctx, name);
}

// Trusts the certificates of one more bundle file, as OpenSSL would trust the
// file, each decoded when first asked for. Called while the context is made.
void trustBundle(SSL_CTX* ctx, const std::string& path) {
  if (!readableFile(path)) return;
  if (!lazyBundles) {
    lazyBundles = new LazyBundles;  // lives as long as the process's context
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    X509_STORE_set_get_issuer(store, getIssuer);
    X509_STORE_set_lookup_certs(store, lookupCerts);
  }
  lazyBundles->add(path);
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

  // The first bundle too, beside any directory, as OpenSSL's default paths
  // take both: one stray hash link (a rehash in the bundle's directory) must
  // not hide the bundle, nor a CA appended to it without a rehash.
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
    // As OpenSSL's default paths, with the file read lazily: SSL_CERT_FILE
    // (else the default file) and SSL_CERT_DIR (else the default directory).
    const char* file = std::getenv(X509_get_default_cert_file_env());
    const char* dir = std::getenv(X509_get_default_cert_dir_env());
    SSL_CTX_load_verify_dir(native, dir && *dir ? dir : X509_get_default_cert_dir());
    trustBundle(native, file && *file ? file : X509_get_default_cert_file());
  } else {
    for (const auto& dir : sources.directories) SSL_CTX_load_verify_dir(native, dir.c_str());
    if (!sources.bundle.empty()) trustBundle(native, sources.bundle);
  }
  shared = std::move(ctx);
  return shared;
}

}  // namespace messaging
