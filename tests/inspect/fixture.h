// Reads the captured outputs under tests/fixtures.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace inspect_test {

// Binary mode keeps carriage returns as captured. EXPECT is used because ASSERT cannot return from
// a non-void function; a missing file yields "".
inline std::string fixture(const std::string& relativePath) {
  const std::string path = std::string(AGENT_FIXTURES_DIR) + "/" + relativePath;
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << "missing fixture " << path;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace inspect_test
