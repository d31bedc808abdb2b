/*
 * Runs word lists through runCommand with a real shell and compares the outcome with a table. A
 * case names either the full output or the error text, and `ok` tells which of the two `text` is.
 */
#include "inspect/command.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using inspect::runCommand;

TEST(RunCommand, OutputsAndErrors) {
  struct Case {
    const char* name;
    std::vector<std::string> words;
    bool ok;
    const char* text;  // the output when ok, else the error
  };
  const Case cases[] = {
      {"standard output in full", {"printf", "'a\\nb\\n'"}, true, "a\nb\n"},
      {"words joined unquoted, the shell splits them", {"echo", "x", "'y  z'", "$((6*7))"}, true,
       "x y  z 42\n"},
      {"standard error is not output", {"echo", "out;", "echo", "err", ">&2"}, true, "out\n"},
      {"standard input is empty", {"cat"}, true, ""},
      {"exit status", {"echo", "dropped;", "exit", "3"}, false, "exit status 3"},
      {"missing program", {"no-such-program-anywhere", "-L"}, false, "exit status 127"},
      {"killed by a signal", {"kill", "-9", "$$"}, false, "signal: killed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = runCommand(c.words);
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(r.ok ? r.output : r.error, c.text);
    // The other field must be empty: "echo dropped; exit 3" did print, yet its output is not
    // handed over with the error.
    EXPECT_EQ(r.ok ? r.error : r.output, "");
  }
}

}  // namespace
