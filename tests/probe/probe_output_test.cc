// What the agent makes of the probe's output: accepted, or one line saying why not;
// and the data of the CUDA message.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "inspect/cuda_probe.h"

namespace {

TEST(AcceptProbeOutput, OnlyOneJsonValuePasses) {
  struct Case {
    const char* name;
    inspect::ScriptResult run;
    std::string failure;  // "" : accepted
    std::string output;   // what is passed on when accepted
  };
  const std::vector<Case> cases = {
      {"the usual document: passed on compact", {"[\n  {\n    \"id\": 0\n  }\n]\n", ""}, "", R"([{"id":0}])"},
      {"strings and numbers stay exact",
       {"{ \"name\" : \"NVIDIA  A10 \\\" x\" ,\r\n \"clock\": 1.50e+3, \"n\": [ 1 , -0 ] }", ""},
       "",
       R"({"name":"NVIDIA  A10 \" x","clock":1.50e+3,"n":[1,-0]})"},
      {"no devices", {"[]\n", ""}, "", "[]"},
      {"white space only: the message turns it into []", {" \n\t\n", ""}, "", " \n\t\n"},
      {"nothing at all: no message", {"", ""}, "", ""},
      {"a diagnostic line ahead of the document",
       {"Error getting RAM info: boom\n[]\n", ""},
       "CUDA probe output is not one JSON value: syntax error at offset 0", ""},
      {"two documents", {"[]\n[]\n", ""}, "CUDA probe output is not one JSON value: extra data at offset 3", ""},
      {"a cut-off document", {"[\n  {\n", ""},
       "CUDA probe output is not one JSON value: incomplete JSON at offset 6", ""},
      {"bytes that are not UTF-8", {"[\"\xff\"]\n", ""},
       "CUDA probe output is not one JSON value: syntax error at offset 2", ""},
      {"a failed run: the last line of its error report",
       {"", "error: exit status 1, stderr: Traceback (most recent call last):\n  File \"x\"\n"
            "RuntimeError: cuInit failed with error code 100: no CUDA-capable device is detected\n"},
       "CUDA probe failed: error: exit status 1, stderr: RuntimeError: cuInit failed with error "
       "code 100: no CUDA-capable device is detected", ""},
      {"a failed run with nothing on stderr",
       {"", "error: exec: \"python3\": executable file not found in $PATH, stderr: "},
       "CUDA probe failed: error: exec: \"python3\": executable file not found in $PATH, stderr: ", ""},
      {"a directory failure", {"", "mkdir /nope/cuda1: No such file or directory"},
       "CUDA probe failed: mkdir /nope/cuda1: No such file or directory", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    inspect::CudaReport report = inspect::acceptProbeOutput(c.run);
    EXPECT_EQ(report.failure, c.failure);
    EXPECT_EQ(report.output, c.output);
    EXPECT_EQ(report.failure.find('\n'), std::string::npos);
  }
}

TEST(CudaMessageData, EmptyWhiteSpaceAndTrimmed) {
  struct Case {
    std::string output;
    std::optional<std::string> data;
  };
  const std::vector<Case> cases = {
      {"", std::nullopt},
      {" \n", "[]"},
      {"[]\n", "[]"},
      {"\n[\n  {}\n]\n\n", "[\n  {}\n]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(inspect::cudaMessageData(c.output), c.data);
  }
}

}  // namespace
