#include "agent/prompts.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <sstream>

namespace agent {
namespace {

const std::string kResetQ = "\nDo you want to reset your data? (yes/no): ";
const std::string kComputeQ =
    "\nPlease select a compute type (1: model-training, 2: storage, 3: labeling-tool): ";
const std::string kChosen = "The user has chosen to reset data.\n";
const std::string kDeclined = "The user has chosen not to reset data.\n";
const std::string kInvalid = "Invalid selection. Please enter 1, 2, or 3.\n";

// Standard input as a script of blocks, one per read, then the end of input.
// Also records how much had been written when each read happened.
struct ScriptedInput {
  std::deque<std::string> blocks;
  std::ostringstream out;
  std::vector<std::string> outputAtRead;
  // The callback captures this, so a ScriptedInput has to stay where it was built. Members are
  // initialised in the order they are declared, so the reader and the stream exist before the
  // console that takes them.
  LineReader reader{[this](char* buf, size_t size) -> ssize_t {
    // The snapshot is taken before the script is looked at, so even a read that finds the end of
    // input leaves an entry, and the number of entries is the number of reads.
    outputAtRead.push_back(out.str());
    if (blocks.empty()) return 0;
    std::string& b = blocks.front();
    // A block larger than the buffer is served in pieces and leaves the queue only once it is used
    // up: with a 1000-byte buffer, 3001 bytes would take four reads. An empty block would make one
    // read return 0, which looks like the end of input.
    size_t n = std::min(size, b.size());
    std::memcpy(buf, b.data(), n);
    b.erase(0, n);
    if (b.empty()) blocks.pop_front();
    return static_cast<ssize_t>(n);
  }};
  Console console{reader, out, {}, {}};

  explicit ScriptedInput(std::deque<std::string> input) : blocks(std::move(input)) {}
};

TEST(PromptUserConfirmationTest, Answers) {
  struct Case {
    const char* name;
    std::string line;
    std::string echo;
  };
  const Case cases[] = {
      {"yes", "yes\n", kChosen},
      {"upper case", "YES\n", kChosen},
      {"mixed case", "Yes\n", kChosen},
      {"spaces around", "  yes \t\n", kChosen},
      {"CR LF", "yes\r\n", kChosen},
      {"Unicode spaces", "\u00a0yes\u3000\n", kChosen},
      {"y", "y\n", kDeclined},
      {"yes please", "yes please\n", kDeclined},
      {"empty line", "\n", kDeclined},
      {"only spaces", " \r\n", kDeclined},
      {"no", "no\n", kDeclined},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedInput in({c.line});
    EXPECT_EQ(promptUserConfirmation(in.console).error(), "");
    EXPECT_EQ(in.out.str(), kResetQ + c.echo);
    // The question was out before the agent waited for the answer.
    ASSERT_FALSE(in.outputAtRead.empty());
    EXPECT_EQ(in.outputAtRead[0], kResetQ);
  }
}

TEST(PromptComputeTypeTest, ValidAnswers) {
  struct Case {
    std::string line;
    int type;
    std::string echo;
  };
  const Case cases[] = {
      {"1\n", 1, "You have selected model-training.\n"},
      {" 2 \n", 2, "You have selected storage.\n"},
      {"3\r\n", 3, "You have selected labeling-tool.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    ScriptedInput in({c.line});
    messaging::RunFlags flags;
    EXPECT_EQ(promptComputeType(in.console, flags).error(), "");
    EXPECT_EQ(flags.computeType.load(), c.type);
    EXPECT_EQ(in.out.str(), kComputeQ + c.echo);
  }
}

TEST(PromptComputeTypeTest, AsksAgainUntilValid) {
  ScriptedInput in({"02\n", "1.\n", "two\n", "4\n", "\n", "１\n", "2\n"});
  messaging::RunFlags flags;
  EXPECT_EQ(promptComputeType(in.console, flags).error(), "");
  EXPECT_EQ(flags.computeType.load(), 2);
  std::string want;
  for (int i = 0; i < 6; ++i) want += kComputeQ + kInvalid;
  want += kComputeQ + "You have selected storage.\n";
  EXPECT_EQ(in.out.str(), want);
}

TEST(PromptsTest, EndOfInputIsFatal) {
  struct Case {
    const char* name;
    std::deque<std::string> input;
    bool reset;  // which question is asked
    std::string output;
  };
  const Case cases[] = {
      {"nothing at the reset question", {}, true, kResetQ},
      {"unfinished line at the reset question", {"yes"}, true, kResetQ},
      {"nothing at the compute question", {}, false, kComputeQ},
      {"unfinished line after a wrong answer", {"5\n", "2"}, false,
       kComputeQ + kInvalid + kComputeQ},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedInput in(c.input);
    messaging::RunFlags flags;
    auto fatal = c.reset ? promptUserConfirmation(in.console)
                         : promptComputeType(in.console, flags);
    EXPECT_EQ(fatal.error(), "Error reading input: EOF");
    EXPECT_EQ(in.out.str(), c.output);
    EXPECT_EQ(flags.computeType.load(), 0);
  }
}

TEST(PromptsTest, FailedReadIsFatal) {
  std::ostringstream out;
  LineReader reader([](char*, size_t) -> ssize_t {
    errno = EIO;
    return -1;
  });
  Console console{reader, out, {}, {}};
  EXPECT_EQ(promptUserConfirmation(console).error(),
            "Error reading input: read standard input: input/output error");
}

// Both answers written at once, as `printf 'yes\n2\n' | agent` does: the
// second question takes the second line.
TEST(PromptsTest, TwoAnswersInOneBlock) {
  ScriptedInput in({"yes\n2\n"});
  messaging::RunFlags flags;
  EXPECT_EQ(promptUserConfirmation(in.console).error(), "");
  EXPECT_EQ(promptComputeType(in.console, flags).error(), "");
  EXPECT_EQ(flags.computeType.load(), 2);
  EXPECT_EQ(in.out.str(), kResetQ + kChosen + kComputeQ + "You have selected storage.\n");
  EXPECT_EQ(in.outputAtRead.size(), 1u);  // one read served both questions
}

// The same through a real pipe on a file descriptor.
TEST(PromptsTest, PipedAnswersOnAFileDescriptor) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const std::string input = "no\r\nthree\n3\n";
  ASSERT_EQ(write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  close(fds[1]);
  LineReader reader(fds[0]);
  std::ostringstream out;
  Console console{reader, out, {}, {}};
  messaging::RunFlags flags;
  EXPECT_EQ(promptUserConfirmation(console).error(), "");
  EXPECT_EQ(promptComputeType(console, flags).error(), "");
  EXPECT_EQ(flags.computeType.load(), 3);
  EXPECT_EQ(promptUserConfirmation(console).error(), "Error reading input: EOF");
  close(fds[0]);
  EXPECT_EQ(out.str(), kResetQ + kDeclined + kComputeQ + kInvalid + kComputeQ +
                           "You have selected labeling-tool.\n" + kResetQ);
}

TEST(LineReaderTest, LinesAcrossBlocks) {
  // The first line is joined from two blocks, and "first" has to wait in the reader for the block
  // after it. That second line is 3006 bytes long, still under the cap. Lines come back with their
  // line feed, so an empty line differs from the end of input.
  ScriptedInput in({"ye", "s\nfirst", std::string(3000, 'x') + "\n", "\n"});
  std::string line, error;
  ASSERT_TRUE(in.reader.readLine(line, error));
  EXPECT_EQ(line, "yes\n");
  ASSERT_TRUE(in.reader.readLine(line, error));
  EXPECT_EQ(line, "first" + std::string(3000, 'x') + "\n");
  ASSERT_TRUE(in.reader.readLine(line, error));
  EXPECT_EQ(line, "\n");
  EXPECT_FALSE(in.reader.readLine(line, error));
  EXPECT_EQ(error, "EOF");
  EXPECT_FALSE(in.reader.readLine(line, error));  // stays at its end
  EXPECT_EQ(error, "EOF");
}

// Input that never ends its line (a stuck pipe, a hostile feeder) is cut at
// 4 KiB; the rest of that line is dropped as it arrives, never stored.
TEST(LineReaderTest, OverLongLinesAreCutAndDropped) {
  struct Input {
    size_t fed = 0;
    size_t total = 8u << 20;  // 8 MiB without a line feed, then "2\n"
    std::string tail = "\n2\n";
  } input;
  LineReader reader([&](char* buf, size_t size) -> ssize_t {
    if (input.fed < input.total) {
      size_t n = std::min(size, input.total - input.fed);
      std::memset(buf, ' ', n);
      input.fed += n;
      return static_cast<ssize_t>(n);
    }
    size_t n = std::min(size, input.tail.size());
    std::memcpy(buf, input.tail.data(), n);
    input.tail.erase(0, n);
    return static_cast<ssize_t>(n);
  });
  std::string line, error;
  ASSERT_TRUE(reader.readLine(line, error));
  EXPECT_TRUE(reader.lastLineTooLong());
  EXPECT_EQ(line.size(), LineReader::kMaxLine);
  // This line starts after the long line's own line feed, so none of the dropped spaces leak into
  // it, and the too-long mark must be cleared again.
  ASSERT_TRUE(reader.readLine(line, error));
  EXPECT_FALSE(reader.lastLineTooLong());
  EXPECT_EQ(line, "2\n");
}

TEST(PromptComputeTypeTest, OverLongAnswerIsInvalid) {
  // White space around a valid answer is trimmed, but not past the line cap.
  ScriptedInput in({std::string(5000, ' ') + "1\n", "3\n"});
  messaging::RunFlags flags;
  EXPECT_EQ(promptComputeType(in.console, flags).error(), "");
  EXPECT_EQ(flags.computeType.load(), 3);
  EXPECT_EQ(in.out.str().rfind(kComputeQ + kInvalid + kComputeQ, 0), 0u) << in.out.str();
}

}  // namespace
// An answer given in advance writes exactly what the same answer piped in
// writes, and standard input is never read.
TEST(PromptsTest, PresetAnswersWriteWhatAPipedRunWrites) {
  struct Case {
    bool reset;
    std::string answer;
  };
  const Case cases[] = {{true, "yes"}, {true, "no"}, {false, "1"}, {false, "3"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    ScriptedInput piped({c.answer + "\n"});
    messaging::RunFlags pipedFlags;
    ScriptedInput preset({});
    messaging::RunFlags presetFlags;
    if (c.reset) {
      preset.console.resetAnswer = c.answer;
      ASSERT_EQ(promptUserConfirmation(piped.console).error(), "");
      ASSERT_EQ(promptUserConfirmation(preset.console).error(), "");
    } else {
      preset.console.computeAnswer = c.answer;
      ASSERT_EQ(promptComputeType(piped.console, pipedFlags).error(), "");
      ASSERT_EQ(promptComputeType(preset.console, presetFlags).error(), "");
    }
    EXPECT_EQ(preset.out.str(), piped.out.str());
    EXPECT_EQ(presetFlags.computeType.load(), pipedFlags.computeType.load());
    EXPECT_TRUE(preset.outputAtRead.empty()) << "standard input was read";
  }
}

}  // namespace agent
