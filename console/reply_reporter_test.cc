/*
 * Tests the report processTalvoMessage prints for each reply: the length line, then a line for no
 * value, for a two-state value or for an interval or count. Each reply is built with
 * wire::TestMessage and placed at the start of a zeroed buffer. The cases cover values outside 0
 * and 1, type codes with no report, a wrong magic, and length claims whose unsigned 32-bit total
 * with the 13-byte header wraps.
 */
#include "console/reply_reporter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/wire_testing.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// A reply as the console loop hands it over: at the start of a zeroed
// 512-byte buffer.
std::string report(const Bytes& reply) {
  // Bytes past the reply read as zero, so a header-only reply has a value of 0, and an empty reply
  // gives a zero header whose magic does not match.
  std::uint8_t buffer[512] = {};
  std::copy(reply.begin(), reply.end(), buffer);
  testing::internal::CaptureStdout();
  processTalvoMessage(buffer);
  return testing::internal::GetCapturedStdout();
}

using wire::TestMessage;

// A reply that carries a value, as the server sends it.
Bytes state(std::uint16_t type, std::int32_t v) {
  return TestMessage(type).setFlag(1).value(v).bytes();
}

const std::string kMalformed = "processTalvoMessage(): ERROR, Malformed message received.\n";
const std::string k17 = "Got Message this long: 17\n";
const std::string kPrefix = "processTalvoMessage(): received TALVO_MESSAGE_";

TEST(ProcessTalvoMessage, ReportsReplies) {
  struct Case {
    const char* name;
    Bytes reply;
    std::string printed;
  };
  // Totals are the length claim plus 13: 100 gives 113; 0x7FFFFFFF gives 0x8000000C, which prints
  // as -2147483636; 0xFFFFFFF3 wraps to 0, which cannot be borrowed and so reads as malformed;
  // 0xFFFFFFFF wraps to 12. Type 0x0102 is looked up as a whole, so its low byte 2 does not report
  // it as CONNECT.
  const Case cases[] = {
      {"none", TestMessage(0).bytes(), "Got Message this long: 13\n" + kPrefix + "NONE\n"},
      {"none with set flag 1", TestMessage(0).setFlag(1).bytes(),
       "Got Message this long: 13\n" + kPrefix + "NONE\n"},
      {"none with set flag 2", TestMessage(0).setFlag(2).bytes(), "Got Message this long: 13\n"},
      {"connected", state(2, 1), k17 + kPrefix + "CONNECT // Camera Connected.\n"},
      {"not connected", state(2, 0), k17 + kPrefix + "CONNECT // Camera NOT Connected.\n"},
      {"logging", state(4, 1), k17 + kPrefix + "ACQUISITION // Camera Logging.\n"},
      {"not logging", state(4, 0), k17 + kPrefix + "ACQUISITION // Camera NOT Logging.\n"},
      {"lasers on", state(5, 1), k17 + kPrefix + "LASERPOWER // Lasers on.\n"},
      {"lasers off", state(5, 0), k17 + kPrefix + "LASERPOWER // Lasers off.\n"},
      {"laser state 2", state(5, 2), k17},
      {"connect state -1", state(2, -1), k17},
      {"interval", state(6, 1000), k17 + kPrefix + "INTERVAL // Period is 1000 ms.\n"},
      {"negative interval", state(6, -5), k17 + kPrefix + "INTERVAL // Period is -5 ms.\n"},
      {"image count", state(9, 2147483647),
       k17 + kPrefix + "IMAGECOUNT // Count is at 2147483647.\n"},
      {"trigger count", state(10, 42), k17 + kPrefix + "TRIGGERCOUNT // Count is at 42.\n"},
      {"type 3", state(3, 1), k17},
      {"type 11", state(11, 1), k17},
      {"type above 255 is not its low byte", state(0x0102, 1), k17},
      // The value is read whatever length and set flag say; missing bytes read as zero.
      {"count without payload", TestMessage(9).bytes(),
       "Got Message this long: 13\n" + kPrefix + "IMAGECOUNT // Count is at 0.\n"},
      {"length claim, not bytes received", TestMessage(0).length(100).bytes(),
       "Got Message this long: 113\n" + kPrefix + "NONE\n"},
      {"huge length prints as signed",
       TestMessage(6).setFlag(1).value(1000).length(0x7FFFFFFF).bytes(),
       "Got Message this long: -2147483636\n" + kPrefix + "INTERVAL // Period is 1000 ms.\n"},
      {"magic byte-swapped", TestMessage(2).setFlag(1).value(1).magic(0x0118).bytes(), kMalformed},
      {"all zero", Bytes{}, kMalformed},
      {"total wraps to zero", TestMessage(2).setFlag(1).value(1).length(0xFFFFFFF3u).bytes(),
       kMalformed},
      {"total wraps to 12, magic right", TestMessage(0).length(0xFFFFFFFFu).bytes(),
       "Got Message this long: 12\n" + kPrefix + "NONE\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(report(c.reply), c.printed) << c.name;
  }
}

// The null check comes before any byte is read, so no header is parsed.
TEST(ProcessTalvoMessage, NullReplyIsMalformed) {
  testing::internal::CaptureStdout();
  processTalvoMessage(nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), kMalformed);
}

}  // namespace
