/*
 * Feeds raw JSON text to decodeMessage and handlePublication and checks what they make of it.
 * decodeMessage returns either a Message or an error text, so its tests look into the variant.
 * handlePublication is judged by its effects: the values in a RunFlags object, the number and the
 * latest value of its stop signals, and the log lines that a capture object collects. Each
 * handling case starts from fresh flags, so an expected value equal to the default means that the
 * message changed nothing.
 */
#include "messaging/inbound.h"

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <vector>

#include "common/log.h"
#include "messaging/messages.h"

namespace messaging {
namespace {

// Collects the plain-log lines written during a test.
class LogCapture {
 public:
  // The writer keeps a pointer to this object, so the object must stay where it is while the
  // writer is set. The hook is process-wide: a second capture made meanwhile would take the lines
  // over.
  LogCapture() {
    common::setLogWriterForTesting([this](std::string_view line) { lines.emplace_back(line); });
  }
  ~LogCapture() { common::setLogWriterForTesting({}); }
  std::vector<std::string> lines;
};

// What a message decodes to: its text members and its data as JSON, "-" when absent.
struct Decoded {
  // An absent text member and an empty one look alike here, both "". For data the two differ: "-"
  // is no data at all, "null" is a JSON null.
  std::string action, type, data, typeExisted;
};

TEST(DecodeMessageTest, Accepted) {
  struct Case {
    const char* name;
    std::string input;
    Decoded want;
  };
  const Case cases[] = {
      {"plain", R"({"action":"a","type":"CONFIRM_RESET","data":"yes"})",
       {"a", "CONFIRM_RESET", R"("yes")", ""}},
      {"white space around", " \r\n\t{\"type\":\"T\"}\n ", {"", "T", "-", ""}},
      {"keys in other cases", R"({"TYPE":"X","Data":1,"ACTION":"b","tYpE_eXiStEd":"t"})",
       {"b", "X", "1", "t"}},
      {"field name as key", R"({"Type_existed":"yes"})", {"", "", "-", "yes"}},
      {"json member name", R"({"type_existed":"no"})", {"", "", "-", "no"}},
      {"long s folds to s", "{\"type_exi\xC5\xBFted\":\"x\",\"\\u017fata\":0}",
       {"", "", "-", "x"}},
      {"escaped key", R"({"\u0074ype":"T"})", {"", "T", "-", ""}},
      {"later key wins", R"({"type":"first","TYPE":"second","type":"third"})",
       {"", "third", "-", ""}},
      {"later data wins", R"({"data":"yes","DATA":[1,2]})", {"", "", "[1,2]", ""}},
      {"null leaves a text", R"({"type":"CONFIRM_RESET","Type":null,"action":null})",
       {"", "CONFIRM_RESET", "-", ""}},
      {"null data is kept as null", R"({"data":"yes","data":null})", {"", "", "null", ""}},
      {"unknown keys skipped", R"({"extra":{"type":"inner"},"type":"outer","x":[{"data":1}]})",
       {"", "outer", "-", ""}},
      {"nested data kept", R"({"data":{"a":[true,{"b":null}],"c":"d"}})",
       {"", "", R"({"a":[true,{"b":null}],"c":"d"})", ""}},
      {"data of any kind", R"({"data":false,"type":"COMPUTE_EXISTED"})",
       {"", "COMPUTE_EXISTED", "false", ""}},
      {"top-level null", " null ", {"", "", "-", ""}},
      {"empty object", "{}", {"", "", "-", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = decodeMessage(c.input);
    const Message* m = std::get_if<Message>(&result);
    // The streamed part is evaluated only when the assertion fails. On success the variant holds a
    // Message, and asking it for the string would throw.
    ASSERT_NE(m, nullptr) << std::get<std::string>(result);
    EXPECT_EQ(m->Action, c.want.action);
    EXPECT_EQ(m->Type, c.want.type);
    EXPECT_EQ(m->Data ? boost::json::serialize(*m->Data) : "-", c.want.data);
    EXPECT_EQ(m->Type_existed, c.want.typeExisted);
  }
}

TEST(DecodeMessageTest, Rejected) {
  struct Case {
    const char* name;
    std::string input;
    std::string error;  // empty: any error text
  };
  // The error uses the member's own name, not the spelling in the input: "ACTION" is reported as
  // "action", and type_existed as "Type_existed". In the row with a second object, the first one
  // takes up 12 bytes, offsets 0 to 11, so the extra data begins at offset 12.
  const Case cases[] = {
      {"type is a number", R"({"type":1})",
       R"(cannot decode a JSON number into the text member "type")"},
      {"action is a boolean", R"({"type":"CONFIRM_RESET","ACTION":true})",
       R"(cannot decode a JSON boolean into the text member "action")"},
      {"type_existed is an array", R"({"type_existed":["true"]})",
       R"(cannot decode a JSON array into the text member "Type_existed")"},
      {"type is an object", R"({"type":{}})",
       R"(cannot decode a JSON object into the text member "type")"},
      {"top-level array", R"([{"type":"CONFIRM_RESET"}])", "cannot decode a JSON array into a message"},
      {"top-level string", R"("CONFIRM_RESET")", "cannot decode a JSON string into a message"},
      {"top-level number", "42", "cannot decode a JSON number into a message"},
      {"top-level boolean", "true", "cannot decode a JSON boolean into a message"},
      {"text after the object", R"({"type":"CONFIRM_RESET","data":"yes"} x)", ""},
      {"second object", R"({"type":"A"}{})", "extra data at offset 12"},
      {"text after null", "null x", ""},
      {"not json", "hello", "syntax error at offset 0"},
      {"empty", "", ""},
      {"only white space", " \n", ""},
      {"trailing comma", R"({"type":"A",})", ""},
      {"unterminated", R"({"type":"A")", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = decodeMessage(c.input);
    const std::string* err = std::get_if<std::string>(&result);
    ASSERT_NE(err, nullptr);
    // Rows without a fixed text still need some reason, since the error is what ends up in the
    // log.
    EXPECT_FALSE(err->empty());
    if (!c.error.empty()) {
      EXPECT_EQ(*err, c.error);
    }
  }
}

// Long strings with escapes reach the decoder in several pieces.
TEST(DecodeMessageTest, LongEscapedStrings) {
  std::string longText, escaped;
  // Each round adds 3 characters to longText and their 5-character escaped form to escaped, which
  // makes 9000 and 15000 in the end.
  for (int i = 0; i < 3000; ++i) longText += "a\"\n", escaped += "a\\\"\\n";
  // The long text also serves as a key. The last key ends in "type", so a decoder that compared
  // only the final piece of a key would overwrite Type with "not the type".
  const std::string input = "{\"" + escaped + "\":1,\"type\":\"" + escaped +
                            "\",\"data\":[\"" + escaped + "\"],\"ty\\u0070e_existed\":\"" +
                            escaped + "\",\"" + escaped + "type\":\"not the type\"}";
  auto result = decodeMessage(input);
  const Message* m = std::get_if<Message>(&result);
  ASSERT_NE(m, nullptr) << std::get<std::string>(result);
  // Compared without printing: a mismatch would dump 12 kB.
  EXPECT_TRUE(m->Type == longText) << m->Type.size() << " bytes";
  EXPECT_TRUE(m->Type_existed == longText) << m->Type_existed.size() << " bytes";
  ASSERT_TRUE(m->Data && m->Data->is_array());
  EXPECT_TRUE(m->Data->as_array().at(0).as_string() == longText);
}

// The flags a test looks at after one publication.
struct After {
  // The defaults describe a message without effect, so a row with empty braces expects it to be
  // ignored.
  int verifyType = 2;
  bool computeTypeExisted = false;
  bool shouldPromptForConfirmation = false;
  std::vector<bool> stops;  // values raised, in order
  bool logged = false;      // the decode line was written
};

TEST(HandlePublicationTest, Reactions) {
  struct Case {
    const char* name;
    std::string input;
    After want;
    // Starting from true tells "left alone" from "set to false", which look the same when the flag
    // starts as false.
    bool existedBefore = false;
  };
  // For CONFIRM_RESET only the exact text "yes" confirms: verifyType becomes 1 and the stop signal
  // is raised with true. Any other data, or none, raises it with false. For COMPUTE_EXISTED the
  // texts are trimmed, Unicode spaces included, and compared without case: type_existed sets the
  // flag to true or false and is otherwise ignored, data "false" raises a stop with true, and data
  // "true" asks for the prompt. Data must be a text, so the boolean true does nothing.
  const Case cases[] = {
      {"reset confirmed", R"({"action":"","type":"CONFIRM_RESET","data":"yes"})",
       {1, false, false, {true}}},
      {"reset answered YES", R"({"type":"CONFIRM_RESET","data":"YES"})", {2, false, false, {false}}},
      {"reset answered with a space", R"({"type":"CONFIRM_RESET","data":" yes"})",
       {2, false, false, {false}}},
      {"reset answered true", R"({"type":"CONFIRM_RESET","data":true})", {2, false, false, {false}}},
      {"reset without data", R"({"type":"CONFIRM_RESET"})", {2, false, false, {false}}},
      {"reset with null data", R"({"type":"CONFIRM_RESET","data":null})",
       {2, false, false, {false}}},
      {"reset in lower case", R"({"type":"confirm_reset","data":"yes"})", {}},
      {"type key in capitals", R"({"TYPE":"CONFIRM_RESET","DATA":"yes"})", {1, false, false, {true}}},
      {"existed TRUE with spaces", R"({"type":"COMPUTE_EXISTED","type_existed":" TRUE "})",
       {2, true, false, {}}},
      {"existed key in capitals", R"({"type":"COMPUTE_EXISTED","TYPE_EXISTED":"true"})",
       {2, true, false, {}}},
      {"existed with Unicode spaces",
       "{\"type\":\"COMPUTE_EXISTED\",\"type_existed\":\"\\u00a0\\u0085True\\u3000\\u2029\"}",
       {2, true, false, {}}},
      {"existed false", R"({"type":"COMPUTE_EXISTED","type_existed":"False"})",
       {2, false, false, {}}, true},
      {"existed neither", R"({"type":"COMPUTE_EXISTED","type_existed":"yes"})",
       {2, true, false, {}}, true},
      {"existed empty", R"({"type":"COMPUTE_EXISTED","type_existed":""})", {2, true, false, {}}, true},
      {"data False", R"({"type":"COMPUTE_EXISTED","data":"False"})", {2, false, false, {true}}},
      {"data true", R"({"type":"COMPUTE_EXISTED","data":"true"})", {2, false, true, {}}},
      {"data TRUE with CR LF", "{\"type\":\"COMPUTE_EXISTED\",\"data\":\" TRUE\\r\\n\"}",
       {2, false, true, {}}},
      {"data boolean true", R"({"type":"COMPUTE_EXISTED","data":true})", {}},
      {"data other text", R"({"type":"COMPUTE_EXISTED","data":"maybe"})", {}},
      {"both members", R"({"type":"COMPUTE_EXISTED","type_existed":"true","data":"true"})",
       {2, true, true, {}}},
      {"no type_existed keeps it", R"({"type":"COMPUTE_EXISTED","data":"false"})",
       {2, true, false, {true}}, true},
      {"type compared exactly", R"({"type":" COMPUTE_EXISTED","data":"true"})", {}},
      {"empty type", R"({"data":"yes"})", {}},
      {"top-level null", "null", {}},
      {"type is a number", R"({"type":7,"data":"yes"})", {2, false, false, {}, true}},
      {"wrong member type voids the message",
       R"({"type":"CONFIRM_RESET","data":"yes","action":1})", {2, false, false, {}, true}},
      {"not json", "CONFIRM_RESET yes", {2, false, false, {}, true}},
      {"object then more text", R"({"type":"CONFIRM_RESET","data":"yes"}])",
       {2, false, false, {}, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunFlags flags;
    flags.computeTypeExisted = c.existedBefore;
    After want = c.want;
    LogCapture log;
    handlePublication(c.input, flags);
    EXPECT_EQ(flags.verifyType.load(), want.verifyType);
    EXPECT_EQ(flags.computeTypeExisted.load(), want.computeTypeExisted);
    EXPECT_EQ(flags.shouldPromptForConfirmation.load(), want.shouldPromptForConfirmation);
    // No row expects a change here: publications leave computeType alone.
    EXPECT_EQ(flags.computeType.load(), 0);
    // The signal offers only a count and its latest value. As no row expects more than one raise,
    // the two together check the whole sequence.
    EXPECT_EQ(flags.stop.raises(), want.stops.size());
    if (!want.stops.empty()) {
      EXPECT_EQ(flags.stop.latest(), want.stops.back());
    }
    ASSERT_EQ(log.lines.size(), want.logged ? 1u : 0u);
    if (want.logged) {
      const std::string& line = log.lines[0];
      // The space in front shows that the text follows something else on the line, so it is
      // searched for and not compared from the start.
      EXPECT_NE(line.find(" Error decoding publication message: "), std::string::npos) << line;
      EXPECT_EQ(line.back(), '\n');
    }
  }
}

TEST(HandlePublicationTest, DecodeLineCarriesTheError) {
  RunFlags flags;
  LogCapture log;
  handlePublication(R"({"type":1})", flags);
  ASSERT_EQ(log.lines.size(), 1u);
  const std::string want =
      "Error decoding publication message: cannot decode a JSON number into the text member "
      "\"type\"\n";
  // Guards the subtraction below: with a shorter line the unsigned difference would wrap round and
  // substr would throw. Only the end is compared, since what precedes the message is not fixed
  // here.
  ASSERT_GE(log.lines[0].size(), want.size());
  EXPECT_EQ(log.lines[0].substr(log.lines[0].size() - want.size()), want);
}

// The server delivers the agent's own publications back on the channel.
TEST(HandlePublicationTest, OwnMessagesAreIgnored) {
  ServerInfo host{"n", "c", 1, 2, "ext4", "ubuntu"};
  const std::string own[] = {
      ipAddressText("10.0.0.1"), computeTypeText(2, 2), failText(2),
      serverInfoText(host, "10.0.0.1", 2), gpuText({}, 2), gpuText({R"({"id":0})"}, 2),
      *cudaText("[]", 2), dockerText(2)};
  // One set of flags takes all eight messages in turn, so an effect of any of them would remain
  // visible at the end. The empty log shows that they were decoded and passed over, not rejected
  // as malformed.
  RunFlags flags;
  LogCapture log;
  for (const auto& text : own) handlePublication(text, flags);
  EXPECT_TRUE(log.lines.empty());
  EXPECT_EQ(flags.verifyType.load(), 2);
  EXPECT_FALSE(flags.computeTypeExisted.load());
  EXPECT_FALSE(flags.shouldPromptForConfirmation.load());
  EXPECT_EQ(flags.stop.raises(), 0u);
}

// verifyType only goes from 2 to 1; a later refusal does not undo it.
TEST(HandlePublicationTest, ConfirmedResetStays) {
  RunFlags flags;
  handlePublication(R"({"type":"CONFIRM_RESET","data":"yes"})", flags);
  handlePublication(R"({"type":"CONFIRM_RESET","data":"no"})", flags);
  EXPECT_EQ(flags.verifyType.load(), 1);
  EXPECT_EQ(flags.stop.raises(), 2u);
  // The refusal is still signalled, so the latest stop value and verifyType now disagree: false
  // here, while verifyType stays 1.
  EXPECT_EQ(flags.stop.latest(), false);
}

TEST(StopSignalTest, RaisingWithoutReaderReturns) {
  StopSignal stop;
  EXPECT_FALSE(stop.latest().has_value());
  // Nothing else runs in this test, so a raise that waited for a reader would hang here.
  stop.raise(true);
  stop.raise(false);
  EXPECT_EQ(stop.raises(), 2u);
  // Only the newest value is kept, so the earlier true is gone. An empty optional does not compare
  // equal to false, so this also shows that a value is present.
  EXPECT_EQ(stop.latest(), false);
}

}  // namespace
}  // namespace messaging
