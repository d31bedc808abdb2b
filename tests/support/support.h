// What the C++ suites share: scratch directories, whole-file reads and
// writes, the captured fixtures, a port nothing listens on, and running a
// piece of a test as a user other than root.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace test_support {

// The source tree, the build tree and tests/fixtures. Only support.cc is
// compiled with the checkout's path, so that a clone elsewhere reuses the
// other objects from the compiler cache. Read them in tests, not in the
// initialisers of other globals.
extern const std::string kSourceDir;
extern const std::string kBinaryDir;
extern const std::string kFixturesDir;

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The whole file; empty when it cannot be read.
std::string readFile(const std::filesystem::path& path);
// Replaces the file's content, making it when missing.
void writeFile(const std::filesystem::path& path, const std::string& content);

// A captured output under tests/fixtures, by its path there; a missing one
// fails the test.
std::string fixture(const std::string& relativePath);

// A TCP port on 127.0.0.1 where nothing listens: bound and never listened
// on, so it stays closed (a connection is refused) for the object's life.
class ClosedPort {
 public:
  ClosedPort();
  ~ClosedPort();
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  uint16_t port() const { return port_; }

 private:
  int fd_;
  uint16_t port_ = 0;
};

// Runs `body` in a child process, as the user nobody when the tests run as
// root, and returns what it returned ("child failed" when it could not run).
// Files the child must reach need their directories open to others.
std::string asUnprivileged(const std::function<std::string()>& body);

}  // namespace test_support
