/*
 * Tests the traffic log's text helpers and its writer. Timestamps are formatted as UTC with
 * milliseconds and parsed back, and bytes are written as spaced hex and parsed back. Messages are
 * described from their header and payload. Each event becomes one line in every stream or sink.
 * Each log gets a clock function, so every expected time is exact, and the tests show the clock is
 * read once per line that some output takes.
 */
#include "simulator/traffic/traffic_log.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <string_view>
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
  // WallTime{} is the clock's epoch, so it formats as midnight on 1970-01-01 with zero
  // milliseconds.
  EXPECT_EQ(formatTimestamp(WallTime{}), "1970-01-01T00:00:00.000Z");
}

TEST(TrafficLog, ReadsBackTheTimesItWrites) {
  using namespace std::chrono;
  // The third time is a leap day at its last millisecond, so February 29 must survive the round
  // trip and 999 ms must not roll over into the next day.
  for (const WallTime t : {kFixedTime, WallTime{},
                           WallTime(sys_days(year(2024) / 2 / 29)) + hours(23) + minutes(59) +
                               seconds(59) + milliseconds(999)}) {
    // The expected value is floored to milliseconds because the text keeps nothing finer; the text
    // itself is printed when the check fails.
    EXPECT_EQ(parseTimestamp(formatTimestamp(t)), floor<milliseconds>(t)) << formatTimestamp(t);
  }
  // The last representable day parses: midnight of 9999-12-31 plus 24 h minus 1 ms is
  // 23:59:59.999.
  EXPECT_EQ(parseTimestamp("9999-12-31T23:59:59.999Z"),
            LogTime(sys_days(year(9999) / 12 / 31)) + hours(24) - milliseconds(1));
  // Each rejected string breaks one rule: empty, no Z, a space for T, a trailing space, two
  // millisecond digits, a one-digit month, February 29 of 2023, month 13, day 0, hour 24, minute
  // 60, second 60, lower-case t and z, a signed year, a signed millisecond field.
  for (const char* bad :
       {"", "2024-05-01T09:30:05.123", "2024-05-01 09:30:05.123Z", "2024-05-01T09:30:05.123Z ",
        "2024-05-01T09:30:05.12Z", "2024-5-01T09:30:05.123Z", "2023-02-29T09:30:05.123Z",
        "2024-13-01T09:30:05.123Z", "2024-05-00T09:30:05.123Z", "2024-05-01T24:00:00.000Z",
        "2024-05-01T09:60:05.123Z", "2024-05-01T09:30:60.000Z", "2024-05-01t09:30:05.123z",
        "+024-05-01T09:30:05.123Z", "2024-05-01T09:30:05.-23Z"}) {
    EXPECT_EQ(parseTimestamp(bad), std::nullopt) << bad;
  }
}

TEST(TrafficLog, ReadsBackTheBytesItWrites) {
  // Every byte value from 0 to 255 once, so the round trip covers each pair of hex digits.
  const Bytes all = [] {
    Bytes bytes;
    for (int b = 0; b < 256; ++b) {
      bytes.push_back(static_cast<std::uint8_t>(b));
    }
    return bytes;
  }();
  EXPECT_EQ(parseHexBytes(hexBytes(all)), all);
  // Lower-case digits are read as well.
  EXPECT_EQ(parseHexBytes("01 18 0a ff"), (Bytes{1, 0x18, 0x0a, 0xff}));
  // Leading, trailing and repeated spaces between bytes are ignored.
  EXPECT_EQ(parseHexBytes("  01   18 "), (Bytes{1, 0x18}));
  // Empty text is an empty byte list, not a failure.
  EXPECT_EQ(parseHexBytes(""), Bytes{});
  // Rejected: an odd number of digits, a digit that is not hex, a comma or tab between bytes, a 0x
  // prefix, a sign.
  for (const char* bad : {"1", "011", "01 1", "0G", "01,18", "01\t18", "0x01", "-1"}) {
    EXPECT_EQ(parseHexBytes(bad), std::nullopt) << bad;
  }
}

// Known types print their name and unknown ones their number; a value-sized payload prints as a
// signed value, none as "no value", any other size as a byte count; a bad magic is prefixed in
// hex; too few bytes for a header give "short message".
TEST(TrafficLog, DescribesMessages) {
  struct Case {
    Bytes bytes;
    const char* expected;
  };
  using wire::TestMessage;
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

// Every line has the one fixed time, then the peer as given (an IPv6 peer keeps its brackets),
// then the event; "in" is padded to the width of "out" so the hex columns line up.
TEST(TrafficLog, WritesOneLinePerEvent) {
  std::ostringstream out;
  TrafficLog log(&out, [] { return kFixedTime; });
  const Bytes connect = wire::TestMessage(2).setFlag(1).value(1).bytes();
  log.opened("127.0.0.1:5000");
  log.message("127.0.0.1:5000", TrafficLog::Direction::In, connect);
  log.message("[::1]:6000", TrafficLog::Direction::Out, connect);
  log.closed("127.0.0.1:5000", "peer closed");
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

// The clock moves on by 1 ms each time it is read: open at .123, message at .124, close at .125.
// Both streams show the same time for a line, so the clock is read once per line, not once per
// stream.
TEST(TrafficLog, WritesEveryLineToEachOfItsStreams) {
  std::ostringstream screen;
  std::ostringstream file;
  int tick = 0;
  // Both streams get a line's single time, though the clock moves on.
  TrafficLog log(&screen, [&] { return kFixedTime + std::chrono::milliseconds(tick++); });
  log.opened("127.0.0.1:5000");
  // The file stream is added after the open, so it gets only the lines that follow.
  log.addStream(file);
  // The expected "no value" shows these 13 bytes are a header with nothing after it.
  log.message("127.0.0.1:5000", TrafficLog::Direction::In,
              Bytes{1, 0x18, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  log.closed("127.0.0.1:5000", "peer closed");
  const std::string after =
      "2024-05-01T09:30:05.124Z 127.0.0.1:5000 in  01 18 00 00 00 00 00 00 00 00 00 00 00 | "
      "TALVO_MESSAGE_NONE set=0 no value\n"
      "2024-05-01T09:30:05.125Z 127.0.0.1:5000 close peer closed\n";
  EXPECT_EQ(screen.str(), "2024-05-01T09:30:05.123Z 127.0.0.1:5000 open\n" + after);
  EXPECT_EQ(file.str(), after);

  // A log that starts without a stream records once it is given one.
  std::ostringstream only;
  // A log made with no stream reports itself disabled and drops what happens before a stream is
  // added.
  TrafficLog quiet(nullptr, [] { return kFixedTime; });
  EXPECT_FALSE(quiet.enabled());
  quiet.opened("[::1]:6000");
  quiet.addStream(only);
  EXPECT_TRUE(quiet.enabled());
  quiet.closed("[::1]:6000", "peer closed");
  EXPECT_EQ(only.str(), "2024-05-01T09:30:05.123Z [::1]:6000 close peer closed\n");
}

// A sink that takes a given number of lines and then declines the rest.
class RationedSink : public LineSink {
 public:
  // takesLine is asked before each line; it answers yes `left` times, then no.
  explicit RationedSink(int left) : left_(left) {}
  // The old value is compared: with 1 left, the first call sees 1 and says yes, leaving 0; every
  // later call says no.
  bool takesLine() override { return left_-- > 0; }
  void write(std::string_view line) override { lines.emplace_back(line); }
  std::vector<std::string> lines;

 private:
  int left_;
};

// The second message is declined by the only sink, so no line is built for it and the clock is
// read just once.
TEST(TrafficLog, ASinkThatDeclinesALineIsNotWrittenItAndNoneTakingMakesNoLine) {
  int clockReads = 0;
  TrafficLog log(nullptr, [&] {
    ++clockReads;
    return kFixedTime;
  });
  RationedSink rationed(1);
  log.addSink(rationed);
  const Bytes none{1, 0x18, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  log.message("127.0.0.1:5000", TrafficLog::Direction::In, none);
  log.message("127.0.0.1:5000", TrafficLog::Direction::Out, none);
  EXPECT_EQ(rationed.lines.size(), 1u);
  EXPECT_EQ(clockReads, 1);  // the declined line was not made

  // Beside a sink that takes everything, the declining one still gets
  // nothing more.
  std::ostringstream all;
  // A stream that takes every line joins the rationed sink, which has used its one line.
  log.addStream(all);
  log.opened("127.0.0.1:5000");
  log.closed("127.0.0.1:5000", "peer closed");
  EXPECT_EQ(rationed.lines.size(), 1u);
  EXPECT_EQ(all.str(),
            "2024-05-01T09:30:05.123Z 127.0.0.1:5000 open\n"
            "2024-05-01T09:30:05.123Z 127.0.0.1:5000 close peer closed\n");
}

}  // namespace
}  // namespace sim
