#include "install/tls_material.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string_view>
#include <vector>

namespace install {
namespace {

// Nothing renews these certificates, so they outlive any plausible node.
constexpr long kValidDays = 3650;

template <auto Free>
struct Deleter {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO_free>>;
using Bignum = std::unique_ptr<BIGNUM, Deleter<BN_free>>;
using Names = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES_free>>;

struct Error {
  std::string text;
};

std::string errnoText(int err) {
  std::string text = std::strerror(err);
  if (text.size() > 1 && std::isupper(static_cast<unsigned char>(text[0])) &&
      std::islower(static_cast<unsigned char>(text[1])))
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

[[noreturn]] void fail(const std::string& what) { throw Error{what}; }

void check(bool ok, const char* what) {
  if (!ok) fail(std::string("making the engine TLS material: ") + what + " failed");
}

Key newKey() {
  Key key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key generation");
  return key;
}

void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "certificate extension");
  bool added = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  check(added, "certificate extension");
}

// The address goes in as one name of its kind, never through a configuration
// string, so whatever it holds cannot add names of its own.
void addAddressName(X509* cert, const std::string& address) {
  Names names(sk_GENERAL_NAME_new_null());
  check(names != nullptr, "subject alternative name");
  GENERAL_NAME* name = GENERAL_NAME_new();
  check(name != nullptr, "subject alternative name");
  unsigned char ip[16];
  if (inet_pton(AF_INET, address.c_str(), ip) == 1 ||
      inet_pton(AF_INET6, address.c_str(), ip) == 1) {
    ASN1_OCTET_STRING* value = a2i_IPADDRESS(address.c_str());
    check(value != nullptr, "IP address name");
    GENERAL_NAME_set0_value(name, GEN_IPADD, value);
  } else {
    ASN1_IA5STRING* value = ASN1_IA5STRING_new();
    check(value != nullptr &&
              ASN1_STRING_set(value, address.data(), static_cast<int>(address.size())) == 1,
          "DNS name");
    GENERAL_NAME_set0_value(name, GEN_DNS, value);
  }
  sk_GENERAL_NAME_push(names.get(), name);
  check(X509_add1_ext_i2d(cert, NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) == 1,
        "subject alternative name");
}

enum class Role { kCa, kServer, kClient };

// Signs a certificate for `key`'s public half; a CA signs itself.
Cert makeCert(Role role, const char* commonName, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey,
              const std::string& address) {
  Cert cert(X509_new());
  check(cert != nullptr, "certificate");
  X509* c = cert.get();
  check(X509_set_version(c, X509_VERSION_3) == 1, "certificate version");
  Bignum serial(BN_new());
  check(serial && BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1 &&
            BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(c)) != nullptr,
        "serial number");
  // An hour of slack for a clock that runs a little behind the engine's peers.
  check(X509_gmtime_adj(X509_getm_notBefore(c), -3600) != nullptr &&
            X509_time_adj_ex(X509_getm_notAfter(c), kValidDays, 0, nullptr) != nullptr,
        "validity");
  X509_NAME* subject = X509_get_subject_name(c);
  check(X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(commonName), -1, -1,
                                   0) == 1,
        "subject name");
  if (!issuer) issuer = c;
  check(X509_set_issuer_name(c, X509_get_subject_name(issuer)) == 1, "issuer name");
  check(X509_set_pubkey(c, key) == 1, "public key");

  addExtension(c, issuer, NID_subject_key_identifier, "hash");
  addExtension(c, issuer, NID_authority_key_identifier, "keyid:always");
  switch (role) {
    case Role::kCa:
      addExtension(c, issuer, NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
      addExtension(c, issuer, NID_key_usage, "critical,keyCertSign,cRLSign");
      break;
    case Role::kServer:
      addExtension(c, issuer, NID_basic_constraints, "critical,CA:FALSE");
      addExtension(c, issuer, NID_key_usage, "critical,digitalSignature");
      addExtension(c, issuer, NID_ext_key_usage, "serverAuth");
      addAddressName(c, address);
      break;
    case Role::kClient:
      addExtension(c, issuer, NID_basic_constraints, "critical,CA:FALSE");
      addExtension(c, issuer, NID_key_usage, "critical,digitalSignature");
      addExtension(c, issuer, NID_ext_key_usage, "clientAuth");
      break;
  }
  check(X509_sign(c, issuerKey, EVP_sha256()) > 0, "signing");
  return cert;
}

std::string bioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

std::string certPem(X509* cert) {
  Bio bio(BIO_new(BIO_s_mem()));
  check(bio && PEM_write_bio_X509(bio.get(), cert) == 1, "PEM encoding");
  return bioText(bio.get());
}

std::string keyPem(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()));
  check(bio && PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "PEM encoding");
  return bioText(bio.get());
}

std::string parentOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Makes `dir` and any missing parents; the innermost gets `leafMode`.
void makeDirs(const std::string& dir, mode_t leafMode) {
  for (size_t at = dir.find('/', 1);; at = dir.find('/', at + 1)) {
    std::string part = at == std::string::npos ? dir : dir.substr(0, at);
    mode_t mode = at == std::string::npos ? leafMode : 0755;
    if (::mkdir(part.c_str(), mode) != 0 && errno != EEXIST)
      fail("mkdir " + part + ": " + errnoText(errno));
    if (at == std::string::npos) break;
  }
}

struct Output {
  const std::string* path;
  std::string content;
  bool secret;
};

// Writes all of `content`; 0 or the errno of the failure.
int writeWhole(int fd, std::string_view content) {
  while (!content.empty()) {
    ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? errno : EIO;
    content.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

// Writes every file or none: whatever this call made is removed on failure.
// Each file is written under a temporary name and then linked into place, so a
// reader never sees it half written, and link(2) neither follows nor replaces
// anything planted under the final name.
void writeAll(const std::vector<Output>& outputs) {
  std::set<std::string> keyDirs;
  for (const auto& o : outputs)
    if (o.secret) keyDirs.insert(parentOf(*o.path));
  for (const auto& o : outputs) {
    std::string dir = parentOf(*o.path);
    makeDirs(dir, keyDirs.count(dir) ? 0700 : 0755);
  }
  std::vector<std::string> made;
  try {
    for (const auto& o : outputs) {
      const std::string& path = *o.path;
      std::string temp = path + ".XXXXXX";
      int fd = ::mkostemp(temp.data(), O_CLOEXEC);
      if (fd < 0) fail("create " + temp + ": " + errnoText(errno));
      made.push_back(temp);
      int err = ::fchmod(fd, o.secret ? 0600 : 0644) == 0 ? writeWhole(fd, o.content) : errno;
      if (::close(fd) != 0 && err == 0) err = errno;
      if (err != 0) fail("write " + temp + ": " + errnoText(err));
      if (::link(temp.c_str(), path.c_str()) != 0) fail("create " + path + ": " + errnoText(errno));
      made.push_back(path);
      ::unlink(temp.c_str());
    }
  } catch (const Error&) {
    for (const auto& path : made) ::unlink(path.c_str());
    throw;
  }
}

void create(const EngineTlsFiles& files, const std::string& address) {
  std::set<std::string> distinct = {files.caCert, files.serverCert, files.serverKey,
                                    files.clientCert, files.clientKey};
  if (distinct.size() != 5) fail("the five engine TLS paths must name five different files");
  if (address.empty()) fail("no node address for the engine's certificate");

  Key caKey = newKey(), serverKey = newKey(), clientKey = newKey();
  Cert ca =
      makeCert(Role::kCa, "gpu-node-agent engine CA", caKey.get(), nullptr, caKey.get(), address);
  Cert server = makeCert(Role::kServer, "gpu-node-agent engine", serverKey.get(), ca.get(),
                         caKey.get(), address);
  Cert client = makeCert(Role::kClient, "gpu-node-agent port check", clientKey.get(), ca.get(),
                         caKey.get(), address);
  writeAll({
      {&files.caCert, certPem(ca.get()), false},
      {&files.serverCert, certPem(server.get()), false},
      {&files.serverKey, keyPem(serverKey.get()), true},
      {&files.clientCert, certPem(client.get()), false},
      {&files.clientKey, keyPem(clientKey.get()), true},
  });
}

}  // namespace

TlsMaterialResult prepareEngineTlsMaterial(const EngineTlsFiles& files,
                                           const std::string& address) {
  TlsMaterialResult result;
  if (std::string bad = checkEngineTlsPaths(files); !bad.empty()) {
    result.error = bad;
    return result;
  }
  std::vector<std::string> present, missing;
  for (const std::string* path :
       {&files.caCert, &files.serverCert, &files.serverKey, &files.clientCert, &files.clientKey}) {
    struct stat st;
    if (::stat(path->c_str(), &st) == 0) {
      present.push_back(*path);
    } else if (errno == ENOENT) {
      missing.push_back(*path);
    } else {
      result.error = "stat " + *path + ": " + errnoText(errno);
      return result;
    }
  }
  if (missing.empty()) {
    result.ok = true;
    return result;
  }
  if (!present.empty()) {
    std::string list;
    for (const auto& path : missing) list += (list.empty() ? "" : ", ") + path;
    result.error =
        "engine TLS material is incomplete (missing " + list + "); supply all five files or none";
    return result;
  }
  try {
    create(files, address);
  } catch (const Error& e) {
    result.error = e.text;
    return result;
  }
  result.ok = result.created = true;
  return result;
}

}  // namespace install
