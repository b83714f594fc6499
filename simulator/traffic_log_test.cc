/*
 * Tests timestamp formatting, message descriptions and the lines TrafficLog writes to a single
 * stream, using a clock that always returns one time so every expected line is exact.
 */
#include "simulator/traffic_log.h"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "protocol/wire_testing.h"

namespace sim {
namespace {

using Bytes = std::vector<std::uint8_t>;

// 2024-05-01T09:30:05.123Z
const WallTime kFixedTime = std::chrono::sys_days(std::chrono::year(2024) / 5 / 1) +
                            std::chrono::hours(9) + std::chrono::minutes(30) +
                            std::chrono::seconds(5) + std::chrono::milliseconds(123);

TEST(TrafficLog, FormatsTimestampsInUtcWithMilliseconds) {
  EXPECT_EQ(formatTimestamp(kFixedTime), "2024-05-01T09:30:05.123Z");
  // The default WallTime is the epoch, written as 1970-01-01 at midnight with .000.
  EXPECT_EQ(formatTimestamp(WallTime{}), "1970-01-01T00:00:00.000Z");
}

TEST(TrafficLog, DescribesMessages) {
  struct Case {
    Bytes bytes;
    const char* expected;
  };
  using wire::TestMessage;
  // Names come from the type number, unknown types print their number, and the payload size picks
  // value, no value or byte count.
  const Case cases[] = {
      {TestMessage(0).bytes(), "TALVO_MESSAGE_NONE set=0 no value"},
      {TestMessage(2).setFlag(1).value(1).bytes(), "TALVO_MESSAGE_CONNECT set=1 value=1"},
      {TestMessage(6).setFlag(1).value(-1).bytes(), "TALVO_MESSAGE_INTERVAL set=1 value=-1"},
      {TestMessage(7).bytes(), "type 7 set=0 no value"},
      {TestMessage(0x0a).setFlag(1).payload({5, 6}).bytes(),
       "TALVO_MESSAGE_TRIGGERCOUNT set=1 payload=2 bytes"},
      {TestMessage(2).setFlag(1).value(1).magic(0x0118).bytes(),
       "bad magic 0x0118 TALVO_MESSAGE_CONNECT set=1 value=1"},
      // What was sent is described, whatever the length field claims.
      {TestMessage(9).setFlag(1).value(3).length(1400).bytes(),
       "TALVO_MESSAGE_IMAGECOUNT set=1 value=3"},
      {Bytes{1, 0x18, 0}, "short message"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(describeMessage(c.bytes), c.expected);
  }
}

TEST(TrafficLog, WritesOneLinePerEvent) {
  std::ostringstream out;
  // The clock returns the same time on every read, so every line starts with the same timestamp.
  TrafficLog log(&out, [] { return kFixedTime; });
  // A connect request carrying one value, logged once in each direction.
  const Bytes connect = wire::TestMessage(2).setFlag(1).value(1).bytes();
  log.opened("127.0.0.1:5000");
  log.message("127.0.0.1:5000", TrafficLog::Direction::In, connect);
  log.message("[::1]:6000", TrafficLog::Direction::Out, connect);
  log.closed("127.0.0.1:5000", "peer closed");
  // Incoming lines read "in" plus two spaces and outgoing "out" plus one, so the hex starts in the
  // same column; hex and description are split by " | ".
  EXPECT_EQ(out.str(),
            "2024-05-01T09:30:05.123Z 127.0.0.1:5000 open\n"
            "2024-05-01T09:30:05.123Z 127.0.0.1:5000 in  "
            "01 18 00 01 02 00 00 00 00 04 00 00 00 01 00 00 00 | "
            "TALVO_MESSAGE_CONNECT set=1 value=1\n"
            "2024-05-01T09:30:05.123Z [::1]:6000 out "
            "01 18 00 01 02 00 00 00 00 04 00 00 00 01 00 00 00 | "
            "TALVO_MESSAGE_CONNECT set=1 value=1\n"
            "2024-05-01T09:30:05.123Z 127.0.0.1:5000 close peer closed\n");
}

}  // namespace
}  // namespace sim
