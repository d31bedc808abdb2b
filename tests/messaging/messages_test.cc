/*
 * Holds the message builders to their exact output: each result is compared byte for byte with a
 * literal, and the finished texts are also parsed back with Boost.JSON, so spacing and validity
 * are checked separately. A fixed host record feeds the ordinary cases, while a second one full of
 * quotes, backslashes, control bytes and a broken UTF-8 byte shows that field values cannot change
 * the structure around them. The tests share nothing mutable and may run in any order.
 */
#include "messaging/messages.h"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

namespace messaging {
namespace {

// Both sizes are larger than 32 bits can hold (4294967296 is the first value that does not fit),
// so a builder that narrowed ram or storage would print other digits and fail.
const ServerInfo kHost{"node-7", "Intel(R) Xeon(R) Gold 6230 CPU @ 2.10GHz",
                       270049116160, 1967317450752, "ext2/ext3", "ubuntu"};

// The form of verify differs by message and is part of the expected bytes: a number in
// COMPUTE_TYPE, GPU and the log form of SERVER_INFO, a quoted string in Fail, CUDA, DOCKER and the
// plain SERVER_INFO. The spaces before it differ too, so a shared formatter would have to keep
// those differences.
TEST(MessagesTest, EveryKindByteForByte) {
  struct Case {
    const char* name;
    std::string got;
    std::string want;
  };
  // The builders run while this array is initialised, before the first comparison. For cudaText,
  // value_or turns a missing text into "none", which fails the comparison instead of reading an
  // empty optional. Its cases show outer whitespace trimmed, inner spacing kept, and blank input
  // giving an empty array.
  const Case cases[] = {
      {"ip", ipAddressText("203.0.113.9"),
       R"({"action":"","type":"IP_ADDRESS","data":"203.0.113.9"})"},
      {"compute 2", computeTypeText(3, 2),
       R"({"action":"","type":"COMPUTE_TYPE","data":"3", "verify": 2})"},
      {"compute 1", computeTypeText(1, 1),
       R"({"action":"","type":"COMPUTE_TYPE","data":"1", "verify": 1})"},
      {"fail 2", failText(2),
       R"({"action":"","type":"Fail","data":"Please open port 4243 on the website where you purchased the server.", "verify": "2"})"},
      {"fail 1", failText(1),
       R"({"action":"","type":"Fail","data":"Please open port 4243 on the website where you purchased the server.", "verify": "1"})"},
      {"server info 2", serverInfoText(kHost, "203.0.113.9", 2),
       R"({"action":"","type":"SERVER_INFO","data":[{"name":"node-7","cpu":"Intel(R) Xeon(R) Gold 6230 CPU @ 2.10GHz","ram":"270049116160","storage":"1967317450752","diskType":"ext2/ext3","os":"ubuntu","serial_number":"123","ip":"203.0.113.9"}], "verify": "2"})"},
      {"server info 1", serverInfoText(kHost, "203.0.113.9", 1),
       R"({"action":"","type":"SERVER_INFO","data":[{"name":"node-7","cpu":"Intel(R) Xeon(R) Gold 6230 CPU @ 2.10GHz","ram":"270049116160","storage":"1967317450752","diskType":"ext2/ext3","os":"ubuntu","serial_number":"123","ip":"203.0.113.9"}], "verify": "1"})"},
      {"server info log 2", serverInfoLogText(kHost, "203.0.113.9", 2),
       R"({"action":"","type":"SERVER_INFO","data":[{"name":"node-7","cpu":"Intel(R) Xeon(R) Gold 6230 CPU @ 2.10GHz","ram":"270049116160","storage":"1967317450752","diskType":"ext2/ext3","os":"ubuntu","serial_number":"123","ip":"203.0.113.9"}], "verify": 2})"},
      {"server info log 1", serverInfoLogText(kHost, "203.0.113.9", 1),
       R"({"action":"","type":"SERVER_INFO","data":[{"name":"node-7","cpu":"Intel(R) Xeon(R) Gold 6230 CPU @ 2.10GHz","ram":"270049116160","storage":"1967317450752","diskType":"ext2/ext3","os":"ubuntu","serial_number":"123","ip":"203.0.113.9"}], "verify": 1})"},
      {"server info empty facts", serverInfoText(ServerInfo{}, "", 2),
       R"({"action":"","type":"SERVER_INFO","data":[{"name":"","cpu":"","ram":"0","storage":"0","diskType":"","os":"","serial_number":"123","ip":""}], "verify": "2"})"},
      {"two gpus 2", gpuText({R"({"id":0})", R"({"id":1})"}, 2),
       R"({"action":"","type":"GPU","data":[{"id":0},{"id":1}],  "verify": 2})"},
      {"one gpu 1", gpuText({R"({"id":0})"}, 1),
       R"({"action":"","type":"GPU","data":[{"id":0}],  "verify": 1})"},
      {"no gpu 1", gpuText({}, 1),
       "{\"action\":\"\",\"type\":\"GPU\",\"data\":[{\n"
       "\t\t\t\"id\": 0,\n"
       "\t\t\t\"name\": \"\",\n"
       "\t\t\t\"uuid\": \"\",\n"
       "\t\t\t\"power_consumption\": \"\",\n"
       "\t\t\t\"memory\": \"\",\n"
       "\t\t\t\"serialno\": \"\",\n"
       "\t\t\t\"power_usage\": \"\",\n"
       "\t\t\t\"memory_usage\": \"\"\n"
       "\t\t}],  \"verify\": 1}"},
      {"cuda 2", cudaText(" \n[{\"device\": 0}]\n\t", 2).value_or("none"),
       R"({"action":"","type":"CUDA","data":[{"device": 0}], "verify":"2"})"},
      {"cuda blank 1", cudaText(" \r\n\t\n", 1).value_or("none"),
       R"({"action":"","type":"CUDA","data":[], "verify":"1"})"},
      {"docker 2", dockerText(2),
       "{\"action\":\"\",\"type\":\"DOCKER\",\"data\":[{\n\t\t\"status\": \"ok\"\n\t}],\"verify\":\"2\"}"},
      {"docker 1", dockerText(1),
       "{\"action\":\"\",\"type\":\"DOCKER\",\"data\":[{\n\t\t\"status\": \"ok\"\n\t}],\"verify\":\"1\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
    // Whatever the spacing, every text is one valid JSON object.
    boost::json::error_code ec;
    // The overload with an error code reports bad JSON without throwing, so the loop goes on to
    // the remaining cases. After a failed parse the value is null, which makes the object check
    // below fail as well.
    auto v = boost::json::parse(c.got, ec);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_TRUE(v.is_object());
  }
}

TEST(MessagesTest, FixedFillerSizes) {
  // This is the length of the object in the "no gpu 1" case, from opening to closing brace with
  // its tabs and line feeds.
  EXPECT_EQ(kGpuPlaceholder.size(), 155u);
  // Counted on the docker cases: 2 bytes for the brace and line feed, 2 tabs, 14 for the status
  // member, 3 for the line feed, tab and closing brace.
  EXPECT_EQ(kEngineStatus.size(), 21u);
}

// Empty output gives no message, whereas output made of whitespace gives one with an empty array,
// as "cuda blank 1" shows.
TEST(MessagesTest, NoProbeOutputNoCudaMessage) {
  EXPECT_FALSE(cudaText("", 2).has_value());
}

// Values that would break out of their JSON string stay inside it.
TEST(MessagesTest, TextFillersAreEscaped) {
  // The name tries to close its string and add a verify member. The byte 0xff can never occur in
  // valid UTF-8, and its hex escape ends there because n is not a hex digit.
  const ServerInfo hostile{"evil\",\"verify\":\"1", "CPU \\ \"quoted\"\tmodel\n",
                           1, 2, "ext4\x01", "ubu\xffntu"};
  const std::string ip = "1.2.3.4\",\"type\":\"Fail";

  EXPECT_EQ(ipAddressText(ip),
            R"({"action":"","type":"IP_ADDRESS","data":"1.2.3.4\",\"type\":\"Fail"})");
  // The replacement character's three bytes stand in an ordinary literal between raw ones, since
  // raw literals do not process \x escapes.
  EXPECT_EQ(serverInfoText(hostile, ip, 2),
            R"({"action":"","type":"SERVER_INFO","data":[{"name":"evil\",\"verify\":\"1",)"
            R"("cpu":"CPU \\ \"quoted\"\tmodel\n","ram":"1","storage":"2",)"
            R"("diskType":"ext4\u0001","os":"ubu)" "\xEF\xBF\xBD" R"(ntu","serial_number":"123",)"
            R"("ip":"1.2.3.4\",\"type\":\"Fail"}], "verify": "2"})");

  for (const std::string& text : {ipAddressText(ip), serverInfoText(hostile, ip, 2),
                                  serverInfoLogText(hostile, ip, 1)}) {
    SCOPED_TRACE(text);
    boost::json::error_code ec;
    auto v = boost::json::parse(text, ec);
    // Stops here on failure, because as_object below needs a parsed object.
    ASSERT_FALSE(ec) << ec.message();
    const auto& o = v.as_object();
    EXPECT_EQ(o.size(), text.find("IP_ADDRESS") != std::string::npos ? 3u : 4u);
    // The address is a plain string under data, while the server info forms wrap an object in an
    // array.
    if (o.at("type") == "IP_ADDRESS") {
      EXPECT_EQ(o.at("data").as_string(), ip);
      continue;
    }
    const auto& d = o.at("data").as_array().at(0).as_object();
    // An unescaped name would have added verify as a ninth member.
    EXPECT_EQ(d.size(), 8u);
    EXPECT_EQ(d.at("name").as_string(), hostile.name);
    EXPECT_EQ(d.at("cpu").as_string(), hostile.cpu);
    // The invalid byte is replaced by U+FFFD, so unlike name and cpu this field does not come back
    // as it went in.
    EXPECT_EQ(d.at("os").as_string(), "ubu\xEF\xBF\xBDntu");
    EXPECT_EQ(d.at("ip").as_string(), ip);
  }
}

TEST(MessagesTest, NonAsciiTextPassesUnchanged) {
  ServerInfo host = kHost;
  host.name = "узел-1";
  EXPECT_NE(serverInfoText(host, "::1", 2).find(R"("name":"узел-1")"), std::string::npos);
}

}  // namespace
}  // namespace messaging
