/*
 * Checks where the TLS trust store is looked for on different distributions, and that the process
 * shares one TLS context. Each layout is built as real files and links under a scratch root, which
 * is passed to findTrustSources along with the default paths, so the machine's own store plays no
 * part in those tests. The results are compared as full paths under that root. The last test calls
 * sharedClientTlsContext directly and uses no layout.
 */
#include "messaging/trust_store.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/support.h"

namespace fs = std::filesystem;

namespace {

// The body is not valid base64, so the rows below also require that sources are chosen without
// decoding a certificate.
constexpr char kPem[] = "-----BEGIN CERTIFICATE-----\n...\n-----END CERTIFICATE-----\n";

// A distribution's trust store laid out under a scratch root. Entries are
// "path" (a certificate file), "path=" (an empty file) or "path->target" (a
// relative symbolic link).
class Layout {
 public:
  explicit Layout(std::initializer_list<std::string> entries) {
    for (const std::string& e : entries) {
      auto arrow = e.find("->");
      // The leading slash is cut off because joining an absolute path would discard root_. For
      // "/a->b" the arrow is at 2, so one character from position 1 is taken: "a".
      fs::path path = root_ / e.substr(1, arrow == std::string::npos ? std::string::npos : arrow - 1);
      fs::create_directories(path.parent_path());
      if (arrow != std::string::npos) {
        // The target is resolved from the link's own directory: from /usr/lib/ssl,
        // "../../../etc/ssl/certs" climbs to the scratch root and stays inside it. It need not
        // exist yet, so entries may come in any order.
        fs::create_directory_symlink(e.substr(arrow + 2), path);
      } else if (e.back() == '=') {
        // Here path still ends in the "=" marker, which is removed to get the file's real name.
        test_support::writeFile(path.string().substr(0, path.string().size() - 1), "");
      } else {
        test_support::writeFile(path, kPem);
      }
    }
  }
  std::string root() const { return dir_.path(); }

 private:
  test_support::TempDir dir_;
  // Has to stay below dir_: members are initialized in the order they are declared, and this one
  // reads dir_.
  const fs::path root_ = dir_.path();
};

const char* kDefaultDir = "/usr/lib/ssl/certs";
const char* kDefaultFile = "/usr/lib/ssl/cert.pem";

TEST(TrustSources, EachFamilysStoreIsFound) {
  struct Case {
    const char* name;
    std::initializer_list<std::string> layout;
    std::vector<std::string> directories;  // relative to the root
    std::string bundle;
  };
  // Directories and the bundle are found separately, and a row may expect both. A directory counts
  // once it holds a hash-named entry such as 5ad8a5d6.0; a README does not qualify it. When two
  // paths lead to the same directory, it is listed once.
  const Case cases[] = {
      {"debian: the default directory, reached through its link, serves once",
       {"/etc/ssl/certs/ca-certificates.crt", "/etc/ssl/certs/5ad8a5d6.0",
        "/usr/lib/ssl/certs->../../../etc/ssl/certs"},
       {"/usr/lib/ssl/certs"},
       "/etc/ssl/certs/ca-certificates.crt"},
      {"rhel 8: bundles only, /etc/ssl/certs links to them",
       {"/etc/pki/tls/certs/ca-bundle.crt", "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
        "/etc/ssl/certs->../pki/tls/certs"},
       {},
       "/etc/pki/tls/certs/ca-bundle.crt"},
      {"rhel 9 and fedora: the hashed directory of the extracted store",
       {"/etc/pki/tls/certs/ca-bundle.crt",
        "/etc/pki/ca-trust/extracted/pem/directory-hash/5ad8a5d6.0"},
       {"/etc/pki/ca-trust/extracted/pem/directory-hash"},
       "/etc/pki/tls/certs/ca-bundle.crt"},
      {"only the extracted bundle",
       {"/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem"},
       {},
       "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem"},
      {"opensuse: its hashed directory",
       {"/etc/ssl/ca-bundle.pem", "/var/lib/ca-certificates/openssl/5ad8a5d6.0"},
       {"/var/lib/ca-certificates/openssl"},
       "/etc/ssl/ca-bundle.pem"},
      // `openssl rehash` run in /etc/pki/tls/certs: one stray link beside the bundle.
      {"a stray hash link hides no bundle",
       {"/etc/pki/tls/certs/ca-bundle.crt", "/etc/pki/tls/certs/5ad8a5d6.0",
        "/etc/ssl/certs->../pki/tls/certs"},
       {"/etc/ssl/certs"},
       "/etc/pki/tls/certs/ca-bundle.crt"},
      {"opensuse without hashes: its bundle", {"/etc/ssl/ca-bundle.pem"}, {}, "/etc/ssl/ca-bundle.pem"},
      {"the shared cert.pem", {"/etc/ssl/cert.pem"}, {}, "/etc/ssl/cert.pem"},
      {"the build's default file comes first", {"/usr/lib/ssl/cert.pem", "/etc/ssl/cert.pem"}, {},
       "/usr/lib/ssl/cert.pem"},
      {"an empty bundle and a directory without hashes are passed over",
       {"/etc/pki/tls/certs/ca-bundle.crt=", "/etc/ssl/certs/README", "/etc/ssl/cert.pem"},
       {},
       "/etc/ssl/cert.pem"},
      {"a directory named like a bundle is not one", {"/etc/ssl/cert.pem/x"}, {}, ""},
      {"nothing at all", {}, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Layout layout(c.layout);
    messaging::TrustSources found =
        messaging::findTrustSources(layout.root(), kDefaultDir, kDefaultFile, false);
    EXPECT_FALSE(found.fromEnvironment);
    std::vector<std::string> expectedDirs;
    for (const auto& d : c.directories) expectedDirs.push_back(layout.root() + d);
    EXPECT_EQ(found.directories, expectedDirs);
    // No bundle must come back as an empty string, not as the bare root.
    EXPECT_EQ(found.bundle, c.bundle.empty() ? "" : layout.root() + c.bundle);
  }
}

TEST(TrustSources, TheEnvironmentDecidesWhenSet) {
  // Both a hashed directory and a bundle are there to be found, so the empty results below show
  // that the flag alone stops the search.
  Layout layout({"/etc/ssl/certs/5ad8a5d6.0", "/etc/ssl/cert.pem"});
  messaging::TrustSources found =
      messaging::findTrustSources(layout.root(), kDefaultDir, kDefaultFile, true);
  EXPECT_TRUE(found.fromEnvironment);
  EXPECT_TRUE(found.directories.empty());
  EXPECT_TRUE(found.bundle.empty());
}

TEST(TrustSources, OneContextForTheProcess) {
  auto first = messaging::sharedClientTlsContext();
  auto second = messaging::sharedClientTlsContext();
  // Two null pointers would also compare equal, so the first is checked before the comparison.
  ASSERT_TRUE(first);
  EXPECT_EQ(first.get(), second.get());
}

}  // namespace
