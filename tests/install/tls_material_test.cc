#include "install/tls_material.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "common/process.h"
#include "install/engine_check.h"
#include "tests/install/engine_standin.h"
#include "tests/support/support.h"

namespace {

using install::EngineTlsFiles;
using test_support::readFile;
using test_support::TempDir;

// The braces fill EngineTlsFiles by position, so this order has to match the order in which its
// members are declared. Nothing is created here; the paths are only named.
EngineTlsFiles filesIn(const std::string& dir) {
  return {dir + "/ca.pem", dir + "/server-cert.pem", dir + "/server-key.pem", dir + "/client-cert.pem",
          dir + "/client-key.pem"};
}

std::vector<std::string> all(const EngineTlsFiles& f) {
  return {f.caCert, f.serverCert, f.serverKey, f.clientCert, f.clientKey};
}

// Uses lstat, so a symbolic link would show its own mode and not its target's. The result of the
// call is not looked at: st starts zeroed, so a path that does not exist gives 0.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// With lstat a dangling link counts as existing, where stat would follow it and report nothing
// there.
bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// `openssl verify` with the CA and extra options; true when it verifies.
bool opensslVerifies(const EngineTlsFiles& f, const std::string& cert, std::vector<std::string> options) {
  common::ProcessRequest request;
  request.argv = {"openssl", "verify", "-CAfile", f.caCert};
  // The options go before the certificate, because openssl verify takes what follows its options
  // as the files to check.
  request.argv.insert(request.argv.end(), options.begin(), options.end());
  request.argv.push_back(cert);
  request.timeout = std::chrono::seconds(20);
  return common::runProcess(request).ok();
}

TEST(TlsMaterialTest, CreatesCaServerAndClientWithRootOnlyKeys) {
  TempDir tmp;
  // None of these directories exists yet, so the preparation has to create the parents as well.
  const std::string dir = tmp / "etc/agent/tls";
  auto files = filesIn(dir);
  auto made = install::prepareEngineTlsMaterial(files, "127.0.0.1");
  ASSERT_TRUE(made.ok) << made.error;
  EXPECT_TRUE(made.created);

  EXPECT_EQ(modeOf(files.serverKey), 0600u);
  EXPECT_EQ(modeOf(files.clientKey), 0600u);
  for (const auto& cert : {files.caCert, files.serverCert, files.clientCert}) EXPECT_EQ(modeOf(cert), 0644u);
  // The mask 077 picks the bits for group and others: 0700 gives 0 and passes, while 0750 gives
  // 050 and fails.
  EXPECT_EQ(modeOf(dir) & 077, 0u) << "the directory holding the keys is the owner's alone";
  // For the parent, only writing by group or others is ruled out, since whoever can write there
  // could swap the key directory. 0755 passes, 0775 leaves 020 and fails.
  EXPECT_EQ(modeOf(tmp / "etc") & 022, 0u);

  struct Case {
    const char* name;
    std::string cert;
    std::vector<std::string> options;
    bool verifies;
  };
  // Each certificate has one case that must verify beside those that must not. The passing case
  // shows that the command and the CA work, so the failures come from the address, name or purpose
  // asked for.
  const Case cases[] = {
      {"server for its address", files.serverCert, {"-purpose", "sslserver", "-verify_ip", "127.0.0.1"}, true},
      {"server for another address", files.serverCert, {"-purpose", "sslserver", "-verify_ip", "10.0.0.1"}, false},
      {"server for a host name", files.serverCert, {"-purpose", "sslserver", "-verify_hostname", "localhost"}, false},
      {"server as a client", files.serverCert, {"-purpose", "sslclient"}, false},
      {"client", files.clientCert, {"-purpose", "sslclient"}, true},
      {"client as a server", files.clientCert, {"-purpose", "sslserver"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(opensslVerifies(files, c.cert, c.options), c.verifies);
  }
}

TEST(TlsMaterialTest, HostNameAddressGetsADnsName) {
  TempDir tmp;
  auto files = filesIn(tmp.path());
  ASSERT_TRUE(install::prepareEngineTlsMaterial(files, "node-7.example").ok);
  EXPECT_TRUE(opensslVerifies(files, files.serverCert, {"-verify_hostname", "node-7.example"}));
  // The same certificate and command with only the name changed, so this failure is due to the
  // name.
  EXPECT_FALSE(opensslVerifies(files, files.serverCert, {"-verify_hostname", "other.example"}));
}

TEST(TlsMaterialTest, EngineWithItAcceptsItsClientAndRefusesAnother) {
  TempDir tmp;
  // Two complete sets made separately, so each has a CA that the other does not know.
  auto node = install_test::makeMaterial(tmp / "node", "127.0.0.1");
  auto other = install_test::makeMaterial(tmp / "other", "127.0.0.1");
  install_test::Standin engine(install_test::standinTls(node, node));
  ASSERT_TRUE(engine.ready());
  install::EngineCheckSettings settings;
  settings.port = engine.port();
  settings.connectTimeout = settings.answerTimeout = std::chrono::seconds(10);

  auto accepted = install::checkEnginePort("127.0.0.1", node, settings);
  EXPECT_TRUE(accepted.ok) << accepted.error;

  // Keeping the node's CA lets the client still accept the engine's certificate, so what is
  // refused must be the client certificate.
  EngineTlsFiles stranger = node;  // trusts the node's CA, presents another CA's client
  stranger.clientCert = other.clientCert;
  stranger.clientKey = other.clientKey;
  auto refused = install::checkEnginePort("127.0.0.1", stranger, settings);
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.status, 0);
}

// As in a full run: the engine stand-in starts first and serves the material
// once the agent has made it.
TEST(TlsMaterialTest, EngineStartedBeforehandServesTheMaterialOnceMade) {
  TempDir tmp;
  auto files = filesIn(tmp / "tls");
  std::thread maker([&files] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    install::prepareEngineTlsMaterial(files, "127.0.0.1");
  });
  auto args = install_test::standinTls(files, files);
  args.insert(args.end(), {"--wait", "10"});
  install_test::Standin engine(args);
  // Joined before the first ASSERT, which returns from the test on failure: destroying a thread
  // that is still joinable would end the whole program. The thread also uses files by reference.
  maker.join();
  ASSERT_TRUE(engine.ready());
  install::EngineCheckSettings settings;
  settings.port = engine.port();
  auto result = install::checkEnginePort("127.0.0.1", files, settings);
  EXPECT_TRUE(result.ok) << result.error;
}

TEST(TlsMaterialTest, ExistingFilesAreUsedAsTheyAre) {
  TempDir tmp;
  auto files = filesIn(tmp.path());
  // The contents are no PEM at all, so success shows that supplied files are not parsed here. Each
  // text carries its own path, so overwritten or swapped files would show up below.
  for (const auto& path : all(files)) test_support::writeFile(path, "supplied " + path);
  auto result = install::prepareEngineTlsMaterial(files, "127.0.0.1");
  EXPECT_TRUE(result.ok) << result.error;
  EXPECT_FALSE(result.created);
  for (const auto& path : all(files)) EXPECT_EQ(readFile(path), "supplied " + path);
}

TEST(TlsMaterialTest, PartialSetIsRefusedAndLeftAlone) {
  TempDir tmp;
  auto files = filesIn(tmp.path());
  // Three of the five files are there and the client pair is not, which can be neither used as a
  // full set nor made afresh without touching what was supplied.
  test_support::writeFile(files.caCert, "supplied CA");
  test_support::writeFile(files.serverCert, "supplied server");
  test_support::writeFile(files.serverKey, "supplied key");
  auto result = install::prepareEngineTlsMaterial(files, "127.0.0.1");
  EXPECT_FALSE(result.ok);
  // The message must name both absent files and, as checked with the CA, not one that is present.
  EXPECT_NE(result.error.find(files.clientCert), std::string::npos) << result.error;
  EXPECT_NE(result.error.find(files.clientKey), std::string::npos) << result.error;
  EXPECT_EQ(result.error.find(files.caCert), std::string::npos) << result.error;
  EXPECT_FALSE(exists(files.clientCert));
  EXPECT_FALSE(exists(files.clientKey));
  EXPECT_EQ(readFile(files.caCert), "supplied CA");
}

TEST(TlsMaterialTest, PlantedLinkIsRefusedAndNothingIsLeftBehind) {
  TempDir tmp;
  auto files = filesIn(tmp.path());
  // A dangling link where the client key goes: following it would put the key
  // wherever the link points.
  ASSERT_EQ(::symlink((tmp / "elsewhere").c_str(), files.clientKey.c_str()), 0);
  auto result = install::prepareEngineTlsMaterial(files, "127.0.0.1");
  EXPECT_FALSE(result.ok);
  EXPECT_NE(result.error.find(files.clientKey), std::string::npos) << result.error;
  // The target must not have been created, which is what opening the path through the link would
  // have done.
  EXPECT_FALSE(exists(tmp / "elsewhere"));
  // Only the planted link is left: no file, no temporary.
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(tmp.path()))
    left.push_back(entry.path().string());
  // An exact comparison: the CA and server files would fail it too if they had been written before
  // the link was noticed.
  EXPECT_EQ(left, std::vector<std::string>{files.clientKey});
}

TEST(TlsMaterialTest, UnusablePathsAreRefusedBeforeAnythingIsWritten) {
  TempDir tmp;
  struct Case {
    const char* name;
    // A pointer to member, so that each case spoils one path in a set that is otherwise usable.
    std::string EngineTlsFiles::*field;
    std::string value;
    const char* setting;
  };
  // The last column is text the error must contain: the name of the setting at fault, or the rule
  // for duplicates. In the final case the client key gets the path that filesIn already gave to
  // the server key.
  const Case cases[] = {
      {"empty", &EngineTlsFiles::serverKey, "", "engineTlsServerKey"},
      {"relative", &EngineTlsFiles::caCert, "tls/ca.pem", "engineTlsCaCert"},
      {"space", &EngineTlsFiles::serverCert, tmp / "server cert.pem", "engineTlsServerCert"},
      {"shell", &EngineTlsFiles::serverKey, tmp / "k$(id).pem", "engineTlsServerKey"},
      {"systemd specifier", &EngineTlsFiles::caCert, tmp / "ca%n.pem", "engineTlsCaCert"},
      {"same file twice", &EngineTlsFiles::clientKey, tmp / "server-key.pem", "five different files"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto files = filesIn(tmp.path());
    files.*c.field = c.value;
    auto result = install::prepareEngineTlsMaterial(files, "127.0.0.1");
    EXPECT_FALSE(result.ok);
    EXPECT_NE(result.error.find(c.setting), std::string::npos) << result.error;
    // The cases share one directory, so a file left by one would also fail those after it.
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
  }
}

}  // namespace
