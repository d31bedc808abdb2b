#include "messaging/trust_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string_view>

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

// The tag and length of the DER element at `at`; false when it does not fit.
bool derElement(std::string_view der, size_t at, size_t* header, size_t* length) {
  if (at + 2 > der.size()) return false;
  size_t n = static_cast<unsigned char>(der[at + 1]);
  *header = 2;
  if (n & 0x80) {
    size_t bytes = n & 0x7f;
    if (bytes == 0 || bytes > 4 || at + 2 + bytes > der.size()) return false;
    n = 0;
    for (size_t i = 0; i < bytes; ++i) n = (n << 8) | static_cast<unsigned char>(der[at + 2 + i]);
    *header += bytes;
  }
  *length = n;
  return at + *header + n <= der.size();
}

// The subject of a DER certificate, as its bytes: Certificate is a SEQUENCE
// whose first element, the TBSCertificate, holds an optional [0] version, the
// serial number, the signature algorithm, the issuer, the validity and then
// the subject.
std::string_view certificateSubject(std::string_view der) {
  size_t header = 0, length = 0;
  if (!derElement(der, 0, &header, &length) || der[0] != 0x30) return {};
  size_t at = header;  // the TBSCertificate
  if (!derElement(der, at, &header, &length) || der[at] != 0x30) return {};
  at += header;
  if (at < der.size() && static_cast<unsigned char>(der[at]) == 0xa0) {  // version
    if (!derElement(der, at, &header, &length)) return {};
    at += header + length;
  }
  for (int skip = 0; skip < 4; ++skip) {  // serial, algorithm, issuer, validity
    if (!derElement(der, at, &header, &length)) return {};
    at += header + length;
  }
  if (!derElement(der, at, &header, &length) || der[at] != 0x30) return {};
  return der.substr(at, header + length);
}

// A bundle of PEM certificates whose certificates are decoded only when a
// verification asks for their subject. Reading every certificate of a system
// bundle up front (about 150) costs tens of milliseconds in OpenSSL 3.0, most
// of it decoding public keys that no handshake uses; the names alone are
// cheap. What is loaded goes into the context's store, where OpenSSL's own
// issuer search and checks work on it as on any trusted certificate.
class LazyBundle {
 public:
  explicit LazyBundle(std::string path) : path_(std::move(path)) {}
  ~LazyBundle() {
    for (Entry& e : entries_) X509_NAME_free(e.subject);
  }

  // Adds the bundle's certificates named `subject` to `store`, once each.
  void load(X509_STORE* store, const X509_NAME* subject) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!indexed_) index();
    for (Entry& e : entries_) {
      if (e.loaded || X509_NAME_cmp(e.subject, subject) != 0) continue;
      e.loaded = true;
      const auto* p = reinterpret_cast<const unsigned char*>(e.der.data());
      long size = static_cast<long>(e.der.size());
      X509* cert = e.trusted ? d2i_X509_AUX(nullptr, &p, size) : d2i_X509(nullptr, &p, size);
      if (!cert) continue;
      X509_STORE_add_cert(store, cert);
      X509_free(cert);
    }
  }

 private:
  struct Entry {
    X509_NAME* subject;
    std::string der;
    bool trusted;  // "TRUSTED CERTIFICATE": trust settings follow the certificate
    bool loaded = false;
  };

  void index() {
    indexed_ = true;
    std::ifstream in(path_, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    const std::string pem = text.str();
    for (size_t at = 0; (at = pem.find("-----BEGIN ", at)) != std::string::npos;) {
      size_t labelEnd = pem.find("-----", at + 11);
      if (labelEnd == std::string::npos) break;
      std::string label = pem.substr(at + 11, labelEnd - at - 11);
      size_t body = labelEnd + 5;
      size_t end = pem.find("-----END " + label + "-----", body);
      if (end == std::string::npos) break;
      at = end;
      if (label != "CERTIFICATE" && label != "TRUSTED CERTIFICATE" && label != "X509 CERTIFICATE")
        continue;
      std::string der = decodeBase64(std::string_view(pem).substr(body, end - body));
      std::string_view name = certificateSubject(der);
      const auto* p = reinterpret_cast<const unsigned char*>(name.data());
      X509_NAME* subject = name.empty() ? nullptr : d2i_X509_NAME(nullptr, &p, static_cast<long>(name.size()));
      if (!subject) continue;
      entries_.push_back({subject, std::move(der), label == "TRUSTED CERTIFICATE"});
    }
  }

  static std::string decodeBase64(std::string_view text) {
    std::string out(text.size() * 3 / 4 + 3, '\0');
    EVP_ENCODE_CTX* ctx = EVP_ENCODE_CTX_new();
    int total = 0, n = 0;
    EVP_DecodeInit(ctx);
    bool ok = EVP_DecodeUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                               reinterpret_cast<const unsigned char*>(text.data()),
                               static_cast<int>(text.size())) >= 0;
    total = n;
    ok = ok && EVP_DecodeFinal(ctx, reinterpret_cast<unsigned char*>(out.data()) + total, &n) > 0;
    EVP_ENCODE_CTX_free(ctx);
    out.resize(ok ? static_cast<size_t>(total + n) : 0);
    return out;
  }

  const std::string path_;
  std::mutex mutex_;
  bool indexed_ = false;
  std::vector<Entry> entries_;
};

// The process's bundle, when one is read lazily (the TLS context is shared).
LazyBundle* lazyBundle = nullptr;

// Issuer search and trusted-certificate lookup: the bundle's certificates of
// the name asked for are put in the store first, then OpenSSL's own runs.
int getIssuer(X509** issuer, X509_STORE_CTX* ctx, X509* cert) {
  lazyBundle->load(X509_STORE_CTX_get0_store(ctx), X509_get_issuer_name(cert));
  return X509_STORE_CTX_get1_issuer(issuer, ctx, cert);
}

STACK_OF(X509)* lookupCerts(X509_STORE_CTX* ctx, const X509_NAME* name) {
  lazyBundle->load(X509_STORE_CTX_get0_store(ctx), name);
  return X509_STORE_CTX_get1_certs(ctx, name);
}

// Trusts the certificates of a bundle file, each decoded when first asked for.
void trustBundle(SSL_CTX* ctx, const std::string& path) {
  if (!readableFile(path)) return;
  lazyBundle = new LazyBundle(path);  // lives as long as the process's context
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  X509_STORE_set_get_issuer(store, getIssuer);
  X509_STORE_set_lookup_certs(store, lookupCerts);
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
