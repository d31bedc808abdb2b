// What the agent makes of the probe's output: accepted, refused with one line, or
// (for a failed run) nothing at all; and the data of the CUDA message.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "inspect/cuda_probe.h"
#include "messaging/messages.h"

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
      // A failed run is not reported: no CUDA message and no line.
      {"a failed run",
       {"", "error: exit status 1, stderr: Traceback (most recent call last):\n  File \"x\"\n"
            "RuntimeError: cuInit failed with error code 100: no CUDA-capable device is detected\n"},
       "", ""},
      {"a failed run with output before it failed", {"[]\n", "error: signal: killed, stderr: "}, "", ""},
      {"a directory failure", {"", "mkdir /nope/cuda1: no such file or directory"}, "", ""},
      // Killed by the agent: a line, still no message.
      {"a run killed at its time limit", {"", "error: signal: killed, stderr: ", "it ran past its 300 s limit"},
       "CUDA probe killed: it ran past its 300 s limit; no CUDA report", ""},
      {"a run killed for its output", {"", "error: output over its limit: killed, stderr: ", "its output passed 16 MiB"},
       "CUDA probe killed: its output passed 16 MiB; no CUDA report", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    inspect::CudaReport report = inspect::acceptProbeOutput(c.run);
    EXPECT_EQ(report.failure, c.failure);
    EXPECT_EQ(report.output, c.output);
    EXPECT_EQ(report.failure.find('\n'), std::string::npos);
  }
}

// The data of the CUDA message, as the message builder derives it from the output.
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
  const std::string prefix = R"({"action":"","type":"CUDA","data":)";
  const std::string suffix = R"(, "verify":"2"})";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    std::optional<std::string> text = messaging::cudaText(c.output, 2);
    std::optional<std::string> data;
    if (text) {
      ASSERT_EQ(text->substr(0, prefix.size()), prefix);
      ASSERT_GE(text->size(), prefix.size() + suffix.size());
      ASSERT_EQ(text->substr(text->size() - suffix.size()), suffix);
      data = text->substr(prefix.size(), text->size() - prefix.size() - suffix.size());
    }
    EXPECT_EQ(data, c.data);
  }
}

}  // namespace
