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

#include "common/file_io.h"
#include "common/ip.h"
#include "install/host_state.h"

namespace install {
namespace {

// Nothing renews these certificates, so they outlive any plausible node.
constexpr long kValidDays = 3650;

// Turns a C free function into a deleter type without state. unique_ptr skips it for null, so a
// failed allocation needs no special care.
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

// The first step that failed, as the call reports it.
struct Failure {
  // Empty means that no step has failed so far; create relies on this before it writes.
  std::string text;
  // Records `what` as failed unless `ok`; returns `ok`.
  bool check(bool ok, const char* what) {
    if (!ok) fail(std::string("making the engine TLS material: ") + what + " failed");
    return ok;
  }
  // Keeps the first text, since later failures are often just consequences of it. Returning false
  // lets callers write "return f.fail(...)".
  bool fail(std::string what) {
    if (text.empty()) text = std::move(what);
    return false;
  }
};

Key newKey(Failure& f) {
  Key key(EVP_EC_gen("P-256"));
  f.check(key != nullptr, "key generation");
  return key;
}

// The context names the issuer and the subject certificate, from which values such as "hash" and
// "keyid:always" are computed. The public key must therefore be set before this is called.
// X509_add_ext stores a copy, so the extension is freed here whether or not it was added.
bool addExtension(Failure& f, X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!f.check(ext != nullptr, "certificate extension")) return false;
  bool added = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return f.check(added, "certificate extension");
}

// The address goes in as one name of its kind, never through a configuration
// string, so whatever it holds cannot add names of its own.
bool addAddressName(Failure& f, X509* cert, const std::string& address) {
  Names names(sk_GENERAL_NAME_new_null());
  if (!f.check(names != nullptr, "subject alternative name")) return false;
  GENERAL_NAME* name = GENERAL_NAME_new();
  if (!f.check(name != nullptr, "subject alternative name")) return false;
  // Owned by the list from here on.
  sk_GENERAL_NAME_push(names.get(), name);
  if (common::parseIp(address)) {
    ASN1_OCTET_STRING* value = a2i_IPADDRESS(address.c_str());
    if (!f.check(value != nullptr, "IP address name")) return false;
    // The set0 call gives the value to the name, and the list then frees both.
    GENERAL_NAME_set0_value(name, GEN_IPADD, value);
  } else {
    ASN1_IA5STRING* value = ASN1_IA5STRING_new();
    bool set = value != nullptr &&
               ASN1_STRING_set(value, address.data(), static_cast<int>(address.size())) == 1;
    // Until it is handed over, the string belongs to this function, so a failed set must free it.
    // Null is accepted.
    if (!set) ASN1_IA5STRING_free(value);
    if (!f.check(set, "DNS name")) return false;
    GENERAL_NAME_set0_value(name, GEN_DNS, value);
  }
  // The list is encoded into the certificate rather than kept by it, so Names still frees it on
  // return.
  return f.check(
      X509_add1_ext_i2d(cert, NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) == 1,
      "subject alternative name");
}

// Decides which extensions makeCert adds, and so what a peer will accept the certificate for.
enum class Role { kCa, kServer, kClient };

// Signs a certificate for `key`'s public half; a CA signs itself. Null on failure.
Cert makeCert(Failure& f, Role role, const char* commonName, EVP_PKEY* key, X509* issuer,
              EVP_PKEY* issuerKey, const std::string& address) {
  Cert cert(X509_new());
  if (!f.check(cert != nullptr, "certificate")) return nullptr;
  X509* c = cert.get();
  if (!f.check(X509_set_version(c, X509_VERSION_3) == 1, "certificate version")) return nullptr;
  // Random serial numbers need no record of those already used. With at most 127 bits the value is
  // never negative and fits in 16 bytes, below the 20 that X.509 allows.
  Bignum serial(BN_new());
  if (!f.check(serial && BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1 &&
                   BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(c)) != nullptr,
               "serial number"))
    return nullptr;
  // An hour of slack for a clock that runs a little behind the engine's peers.
  if (!f.check(X509_gmtime_adj(X509_getm_notBefore(c), -3600) != nullptr &&
                   X509_time_adj_ex(X509_getm_notAfter(c), kValidDays, 0, nullptr) != nullptr,
               "validity"))
    return nullptr;
  // This pointer belongs to the certificate and must not be freed. The first -1 takes the length
  // from the terminating null, and the second appends the entry at the end.
  X509_NAME* subject = X509_get_subject_name(c);
  if (!f.check(X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                          reinterpret_cast<const unsigned char*>(commonName), -1,
                                          -1, 0) == 1,
               "subject name"))
    return nullptr;
  // A null issuer means self-signed. The subject is already filled in at this point, so the issuer
  // name copied below equals it.
  if (!issuer) issuer = c;
  if (!f.check(X509_set_issuer_name(c, X509_get_subject_name(issuer)) == 1, "issuer name") ||
      !f.check(X509_set_pubkey(c, key) == 1, "public key"))
    return nullptr;

  // The order matters for the CA: its authority identifier is taken from its own subject
  // identifier, which must already be present.
  bool ok = addExtension(f, c, issuer, NID_subject_key_identifier, "hash") &&
            addExtension(f, c, issuer, NID_authority_key_identifier, "keyid:always");
  switch (role) {
    case Role::kCa:
      // A path length of 0 lets this CA sign end certificates but no further CA below it. A
      // verifier must reject a critical extension that it cannot process.
      ok = ok && addExtension(f, c, issuer, NID_basic_constraints, "critical,CA:TRUE,pathlen:0") &&
           addExtension(f, c, issuer, NID_key_usage, "critical,keyCertSign,cRLSign");
      break;
    case Role::kServer:
      // Only the server certificate carries the node's address, because that is what a connecting
      // client compares with the host it dialled.
      ok = ok && addExtension(f, c, issuer, NID_basic_constraints, "critical,CA:FALSE") &&
           addExtension(f, c, issuer, NID_key_usage, "critical,digitalSignature") &&
           addExtension(f, c, issuer, NID_ext_key_usage, "serverAuth") &&
           addAddressName(f, c, address);
      break;
    case Role::kClient:
      ok = ok && addExtension(f, c, issuer, NID_basic_constraints, "critical,CA:FALSE") &&
           addExtension(f, c, issuer, NID_key_usage, "critical,digitalSignature") &&
           addExtension(f, c, issuer, NID_ext_key_usage, "clientAuth");
      break;
  }
  // Signing comes last because the signature covers all the fields above; changing one afterwards
  // would make it invalid.
  if (!ok || !f.check(X509_sign(c, issuerKey, EVP_sha256()) > 0, "signing")) return nullptr;
  return cert;
}

// The data belongs to the BIO and goes away with it, so it is copied out by length.
std::string bioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

std::string certPem(Failure& f, X509* cert) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!f.check(bio && PEM_write_bio_X509(bio.get(), cert) == 1, "PEM encoding")) return "";
  return bioText(bio.get());
}

// No cipher or passphrase is given, so the key is written unencrypted and the file's mode is what
// limits who can read it.
std::string keyPem(Failure& f, EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!f.check(bio && PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr,
                                               nullptr) == 1,
               "PEM encoding"))
    return "";
  return bioText(bio.get());
}

// Needs a path with a slash, which checkEngineTlsPaths has ensured. "/ca.pem" gives "/" and
// "/etc/tls/ca.pem" gives "/etc/tls".
std::string parentOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Makes `dir` and any missing parents; the innermost gets `leafMode`.
bool makeDirs(Failure& f, const std::string& dir, mode_t leafMode) {
  // The search starts after the leading slash. For "/etc/tls" it makes "/etc" with 0755 and then
  // the whole path with leafMode. Directories that already exist keep their mode.
  for (size_t at = dir.find('/', 1);; at = dir.find('/', at + 1)) {
    std::string part = at == std::string::npos ? dir : dir.substr(0, at);
    mode_t mode = at == std::string::npos ? leafMode : 0755;
    if (::mkdir(part.c_str(), mode) != 0 && errno != EEXIST)
      return f.fail("mkdir " + part + ": " + common::errnoText(errno));
    if (at == std::string::npos) return true;
  }
}

struct Output {
  const std::string* path;
  std::string content;
  bool secret;
  bool client;  // read by the port check, as the agent's user
};

// Writes one file under a temporary name, then links it into place; `made`
// gets every name this call created.
bool writeOne(Failure& f, const Output& o, std::vector<std::string>& made) {
  const std::string& path = *o.path;
  std::string temp = path + ".XXXXXX";
  // The temporary name sits beside the final one because a hard link cannot cross file systems.
  // mkostemp replaces the X's in the string itself, so temp then holds the real name.
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return f.fail("create " + temp + ": " + common::errnoText(errno));
  // Noted before anything is written, so that a failure in the next steps still gets the file
  // removed.
  made.push_back(temp);
  // The mode is set explicitly and before the content goes in, so the umask has no say in it.
  int err = ::fchmod(fd, o.secret ? 0600 : 0644) == 0 ? common::writeAll(fd, o.content) : errno;
  // Some file systems report a failed write only on close, so its result counts unless an earlier
  // error is already held.
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) return f.fail("write " + temp + ": " + common::errnoText(err));
  if (::link(temp.c_str(), path.c_str()) != 0)
    return f.fail("create " + path + ": " + common::errnoText(errno));
  made.push_back(path);
  ::unlink(temp.c_str());
  return true;
}

// Writes every file or none: whatever this call made is removed on failure.
// Each file is written under a temporary name and then linked into place, so a
// reader never sees it half written, and link(2) neither follows nor replaces
// anything planted under the final name.
bool writeFiles(Failure& f, const std::vector<Output>& outputs) {
  // Collected before any directory is made, so a directory shared by a certificate and a key is
  // created with 0700 even though the certificate comes first in the list.
  std::set<std::string> keyDirs;
  for (const auto& o : outputs)
    if (o.secret) keyDirs.insert(parentOf(*o.path));
  for (const auto& o : outputs) {
    std::string dir = parentOf(*o.path);
    if (!makeDirs(f, dir, keyDirs.count(dir) ? 0700 : 0755)) return false;
  }
  std::vector<std::string> made;
  for (const auto& o : outputs) {
    if (!writeOne(f, o, made)) {
      for (const auto& path : made) ::unlink(path.c_str());
      return false;
    }
  }
  return true;
}

// The same through `sudo -n`, for a run that is not root's: the files are
// root's, but the client's certificate and key go to the agent's user, who
// runs the port check, and a directory holding the client's key is 0711 so
// that user reaches it by name. Each file travels on standard input, never on
// a command line.
bool writeFilesThroughSudo(Failure& f, const std::vector<Output>& outputs) {
  std::set<std::string> keyDirs, clientDirs;
  for (const auto& o : outputs) {
    if (o.secret) keyDirs.insert(parentOf(*o.path));
    if (o.client) clientDirs.insert(parentOf(*o.path));
  }
  for (const auto& o : outputs) {
    std::string dir = parentOf(*o.path);
    const char* mode = clientDirs.count(dir) ? "711" : keyDirs.count(dir) ? "700" : "755";
    auto made = sudoShell("mkdir " + dir,
                          "umask 022; [ -d \"$1\" ] && exit 0; p=${1%/*}; "
                          "{ [ -z \"$p\" ] || mkdir -p -- \"$p\"; } && mkdir -m \"$2\" -- \"$1\"",
                          {dir, mode});
    if (!made.ok()) return f.fail(made.error());
  }
  const std::string user = std::to_string(::getuid()) + ":" + std::to_string(::getgid());
  std::vector<std::string> made;
  for (const auto& o : outputs) {
    // Written aside, then hard-linked into place: ln -T neither follows nor
    // replaces anything at the final name.
    auto written = sudoShell(
        "create " + *o.path,
        "umask 077; t=$(mktemp -- \"$1.XXXXXX\") || exit 1; "
        "if cat >\"$t\" && chmod \"$2\" -- \"$t\" && { [ -z \"$3\" ] || chown -- \"$3\" \"$t\"; } && "
        "ln -T -- \"$t\" \"$1\"; then rm -f -- \"$t\"; else rm -f -- \"$t\"; exit 1; fi",
        {*o.path, o.secret ? "600" : "644", o.client ? user : ""}, o.content);
    if (!written.ok()) {
      if (!made.empty()) (void)sudoShell("remove", "rm -f -- \"$@\"", made);
      return f.fail(written.error());
    }
    made.push_back(*o.path);
  }
  return true;
}

bool create(Failure& f, const EngineTlsFiles& files, const std::string& address) {
  std::set<std::string> distinct = {files.caCert, files.serverCert, files.serverKey,
                                    files.clientCert, files.clientKey};
  if (distinct.size() != 5) return f.fail("the five engine TLS paths must name five different files");
  if (address.empty()) return f.fail("no node address for the engine's certificate");

  Key caKey = newKey(f), serverKey = newKey(f), clientKey = newKey(f);
  if (!caKey || !serverKey || !clientKey) return false;
  Cert ca = makeCert(f, Role::kCa, "gpu-node-agent engine CA", caKey.get(), nullptr, caKey.get(),
                     address);
  if (!ca) return false;
  Cert server = makeCert(f, Role::kServer, "gpu-node-agent engine", serverKey.get(), ca.get(),
                         caKey.get(), address);
  Cert client = makeCert(f, Role::kClient, "gpu-node-agent port check", clientKey.get(), ca.get(),
                         caKey.get(), address);
  if (!server || !client) return false;
  std::vector<Output> outputs = {
      {&files.caCert, certPem(f, ca.get()), false, false},
      {&files.serverCert, certPem(f, server.get()), false, false},
      {&files.serverKey, keyPem(f, serverKey.get()), true, false},
      {&files.clientCert, certPem(f, client.get()), false, true},
      {&files.clientKey, keyPem(f, clientKey.get()), true, true},
  };
  if (!f.text.empty()) return false;
  return ::geteuid() == 0 ? writeFiles(f, outputs) : writeFilesThroughSudo(f, outputs);
}

}  // namespace

TlsMaterialResult prepareEngineTlsMaterial(const EngineTlsFiles& files,
                                           const std::string& address) {
  TlsMaterialResult result;
  if (auto usable = checkEngineTlsPaths(files); !usable.ok()) {
    result.error = usable.error();
    return result;
  }
  std::vector<std::string> present, missing;
  for (const std::string* path :
       {&files.caCert, &files.serverCert, &files.serverKey, &files.clientCert, &files.clientKey}) {
    struct stat st;
    // stat follows links, so a link to an existing file counts as present. Only ENOENT counts as
    // missing; after another error, such as a denied directory, it is unknown whether the file
    // exists, so the call ends.
    if (::stat(path->c_str(), &st) == 0) {
      present.push_back(*path);
    } else if (errno == ENOENT) {
      missing.push_back(*path);
    } else {
      result.error = "stat " + *path + ": " + common::errnoText(errno);
      return result;
    }
  }
  // Existing files are accepted by presence, without reading them. created stays false, which
  // tells the caller that nothing was made.
  if (missing.empty()) {
    result.ok = true;
    return result;
  }
  // A partial set cannot be completed here: new files would come from a new CA, which the ones
  // already present would not match.
  if (!present.empty()) {
    std::string list;
    for (const auto& path : missing) list += (list.empty() ? "" : ", ") + path;
    result.error =
        "engine TLS material is incomplete (missing " + list + "); supply all five files or none";
    return result;
  }
  Failure failure;
  if (!create(failure, files, address)) {
    result.error = failure.text;
    return result;
  }
  result.ok = result.created = true;
  return result;
}

}  // namespace install
