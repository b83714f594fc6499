/*
 * Tests the reader of traffic-log recordings: how it pairs each request with the replies that
 * follow on its own connection, that it reads back what TrafficLog writes, the errors and warnings
 * it gives with file and line, its size and open-connection limits, how small its packed form is,
 * and loading from a path. The helpers read from a string stream under the name rec.log, so every
 * expected message begins with that name.
 */
#include "simulator/replay/recording.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "protocol/message_type.h"
#include "protocol/wire_testing.h"
#include "simulator/traffic/traffic_log.h"

namespace sim {
namespace {

using Bytes = std::vector<std::uint8_t>;
using std::chrono::milliseconds;

// Reads the packed form through readRecording and unpacks it into a Recording, whose exchanges
// compare field by field; a RecordingError passes through to the caller.
Recording read(const std::string& text, RecordingLimits limits = {}) {
  std::istringstream in(text);
  return readRecording(in, "rec.log", limits).unpack();
}

// The error reading `text` gives; empty when it reads.
std::string errorOf(const std::string& text, RecordingLimits limits = {}) {
  // The result is dropped: only whether reading throws, and with what text, matters here.
  try {
    read(text, limits);
  } catch (const RecordingError& e) {
    return e.what();
  }
  return "";
}

TEST(Recording, PairsEachRequestWithTheRepliesOfItsConnectionUntilItsNextRequest) {
  // The reader does not look inside the messages, so short made-up byte
  // strings stand for requests (0x) and replies (1x, 2x, 3x).
  const std::string text =
      "talvoW6Sim listening on 127.0.0.1:2020 [::1]:2020\n"
      "2024-05-01T09:30:05.000Z 127.0.0.1:5000 open\n"
      "2024-05-01T09:30:05.010Z 127.0.0.1:5000 out 0F | before any request: answers nothing\n"
      "2024-05-01T09:30:05.100Z 127.0.0.1:5000 in  0A 01 | A\n"
      "2024-05-01T09:30:05.150Z [::1]:6000 in  0B | B, from a connection without an open line\n"
      "2024-05-01T09:30:05.170Z [::1]:6000 out 1B | B's first reply, before A's\n"
      "2024-05-01T09:30:05.160Z 127.0.0.1:5000 out 1A 01 | A's reply\r\n"
      "2024-05-01T09:30:05.171Z [::1]:6000 out 2B | B's second reply\n"
      "2024-05-01T09:30:05.200Z 127.0.0.1:5000 in  0C | C, not answered\n"
      "some other line in the middle\n"
      "2024-05-01T09:30:05.300Z 127.0.0.1:5000 in  0D | D\n"
      "2024-05-01T09:30:05.250Z 127.0.0.1:5000 out 1D | the clock went back\n"
      "2024-05-01T09:30:05.400Z 127.0.0.1:5000 close peer closed\n"
      "2024-05-01T09:30:06.000Z 127.0.0.1:5000 open\n"
      "2024-05-01T09:30:06.100Z 127.0.0.1:5000 in  0A 01 | A again, on a new connection\n"
      "2024-05-01T09:30:06.150Z 127.0.0.1:5000 out 3A | its reply\n";
  const Recording recording = read(text);
  // Delays are reply time minus request time: A at .100 and its reply at .160 give 60 ms, and B's
  // replies at .170 and .171 after .150 give 20 and 21. D's reply is stamped before D and gets 0
  // rather than a negative delay. The reply before any request, the foreign line and the open and
  // close lines add no exchange. C stays, with no replies. Connections are numbered as they
  // appear, so the peer that closes and opens again becomes connection 2, for 3 in all.
  const std::vector<RecordedExchange> expected = {
      {{0x0A, 0x01}, {{{0x1A, 0x01}, milliseconds(60)}}, 0},
      {{0x0B}, {{{0x1B}, milliseconds(20)}, {{0x2B}, milliseconds(21)}}, 1},
      {{0x0C}, {}, 0},
      {{0x0D}, {{{0x1D}, milliseconds(0)}}, 0},
      {{0x0A, 0x01}, {{{0x3A}, milliseconds(50)}}, 2},
  };
  EXPECT_EQ(recording.exchanges, expected);
  EXPECT_EQ(recording.connections, 3u);
}

TEST(Recording, ReadsBackWhatTheTrafficLogWrites) {
  using wire::TestMessage;
  const Bytes countRequest = TestMessage(TALVO_MESSAGE_IMAGECOUNT).bytes();
  const Bytes connectRequest = TestMessage(TALVO_MESSAGE_CONNECT).setFlag(1).value(1).bytes();
  const Bytes count = TestMessage(TALVO_MESSAGE_IMAGECOUNT).setFlag(1).value(1520).bytes();
  const Bytes unknown = TestMessage(77).bytes();
  const WallTime start = std::chrono::sys_days(std::chrono::year(2024) / 12 / 31) +
                         std::chrono::hours(23) + std::chrono::minutes(59) +
                         std::chrono::seconds(59) + milliseconds(990);
  WallTime now = start;
  std::ostringstream text;
  text << "talvoW6Sim listening on [::1]:2020\n";
  // The log's clock is this lambda over `now`, so the test sets every timestamp exactly.
  TrafficLog log(&text, [&] { return now; });
  using Direction = TrafficLog::Direction;
  log.opened("[::1]:40000");
  log.opened("[::1]:40001");
  log.message("[::1]:40000", Direction::In, countRequest);
  log.message("[::1]:40001", Direction::In, connectRequest);
  now += milliseconds(7);
  log.message("[::1]:40001", Direction::Out, connectRequest);
  // Both requests were logged at start, the connect reply 7 ms later; 18 more puts both count
  // replies 25 ms after their request. Start is 10 ms before the minute turns, so 25 ms carries
  // the delay across the day and the year.
  now += milliseconds(18);  // across midnight and the new year
  log.message("[::1]:40000", Direction::Out, count);
  log.message("[::1]:40000", Direction::Out, unknown);
  log.closed("[::1]:40001", "peer closed");
  log.closed("[::1]:40000", "peer reset");

  const Recording recording = read(text.str());
  // Exchanges follow request order, not reply order. The count request was logged first, so it is
  // exchange 0 even though its replies come last. The echoed connect request counts as a reply
  // because it goes out.
  const std::vector<RecordedExchange> expected = {
      {countRequest, {{count, milliseconds(25)}, {unknown, milliseconds(25)}}, 0},
      {connectRequest, {{connectRequest, milliseconds(7)}}, 1},
  };
  EXPECT_EQ(recording.exchanges, expected);
}

TEST(Recording, NamesTheFileAndLineOfAMalformedLine) {
  const std::string before =
      "talvoW6Sim listening on 127.0.0.1:2020\n"
      "2024-05-01T09:30:05.100Z 127.0.0.1:5000 in  0A | fine\n";
  struct Case {
    const char* line;
    const char* error;
  };
  const Case cases[] = {
      {"2024-05-01T09:30:05Z 127.0.0.1:5000 in  0A | x",
       "rec.log:3: bad time '2024-05-01T09:30:05Z', expected one like 2024-05-01T09:30:05.123Z"},
      {"yesterday 127.0.0.1:5000 out 0A",
       "rec.log:3: bad time 'yesterday', expected one like 2024-05-01T09:30:05.123Z"},
      {"2024-05-01T09:30:05.100Z 127.0.0.1:5000 out 0A 1 | x",
       "rec.log:3: bad message bytes '0A 1', expected hexadecimal bytes like 01 18"},
      {"2024-05-01T09:30:05.100Z 127.0.0.1:5000 in  01 18 ZZ",
       "rec.log:3: bad message bytes '01 18 ZZ', expected hexadecimal bytes like 01 18"},
      // A control sequence in the file reaches the terminal escaped.
      {"2024-05-01T09:30:05.100Z 127.0.0.1:5000 in  01 \x1b[2J\t18",
       "rec.log:3: bad message bytes '01 \\x1b[2J\\x0918', expected hexadecimal bytes like 01 18"},
      {"2024-05-01T09:30:05.100Z 127.0.0.1:5000 in   | short message",
       "rec.log:3: in line without message bytes"},
      {"2024-05-01T09:30:05.100Z 127.0.0.1:5000 out", "rec.log:3: out line without message bytes"},
      {"2024-05-01T09:30:05.100Z  in 0A", "rec.log:3: no peer before the direction"},
  };
  for (const Case& c : cases) {
    // The trailing "more" line gives the bad line a line end, which makes the reader refuse it
    // rather than skip it as a cut last line.
    EXPECT_EQ(errorOf(before + c.line + "\n" + "more\n"), c.error) << c.line;
  }
}

TEST(Recording, RefusesTextsOverItsLimitsAndTextsWithoutARequest) {
  const std::string line = "2024-05-01T09:30:05.100Z 127.0.0.1:5000 in  0A\n";  // 47 bytes
  EXPECT_EQ(errorOf(line + line, {.maxBytes = 94, .maxLineBytes = 46}), "");
  EXPECT_EQ(errorOf(line + line + "\n", {.maxBytes = 94, .maxLineBytes = 46}),
            "rec.log: more than 94 bytes, the most a recording may have");
  EXPECT_EQ(errorOf("short\n" + line, {.maxBytes = 94, .maxLineBytes = 45}),
            "rec.log:2: line longer than 45 bytes");
  // Connections still open count against the limit; closed ones do not.
  const std::string opened =
      "2024-05-01T09:30:05.100Z a in  0A\n"
      "2024-05-01T09:30:05.100Z b in  0A\n"
      "2024-05-01T09:30:05.100Z a close peer closed\n"
      "2024-05-01T09:30:05.100Z c in  0A\n";
  EXPECT_EQ(errorOf(opened, {.maxOpenConnections = 2}), "");
  EXPECT_EQ(errorOf(opened + "2024-05-01T09:30:05.100Z d in  0A\n", {.maxOpenConnections = 2}),
            "rec.log:5: more than 2 connections open at once (with messages, and no close line "
            "yet)");
  // Text without a line of the traffic log is no recording; a log without
  // a request is an empty one.
  const std::string neither =
      "rec.log: neither a recording nor a packet capture: no line of a traffic log in it, and its "
      "first bytes are not a pcap or pcapng file's";
  EXPECT_EQ(errorOf(""), neither);
  // Empty text and a line in another tool's packet-dump format both lack a traffic-log line. The
  // header line alone, or a log whose only message goes out, has such lines but no request.
  EXPECT_EQ(errorOf("1 18:00:00.000 IP 127.0.0.1.40000 > 127.0.0.1.2020: Flags [S]\n"), neither);
  EXPECT_EQ(errorOf("talvoW6Sim listening on 127.0.0.1:2020\n"), "rec.log: no request recorded");
  EXPECT_EQ(errorOf("talvoW6Sim listening on 127.0.0.1:2020\n"
                    "2024-05-01T09:30:05.100Z 127.0.0.1:5000 open\n"
                    "2024-05-01T09:30:05.100Z 127.0.0.1:5000 out 0A | x\n"),
            "rec.log: no request recorded");
}

TEST(Recording, SkipsALastLineWithoutItsLineEndWhateverItHoldsAndSaysSo) {
  const std::string whole =
      "2024-05-01T09:30:05.100Z 127.0.0.1:5000 in  0A | A\n"
      "2024-05-01T09:30:05.150Z 127.0.0.1:5000 out 1A | its reply\n";
  const std::vector<RecordedExchange> wholeExchanges = {{{0x0A}, {{{0x1A}, milliseconds(50)}}, 0}};
  struct Case {
    std::string last;
    const char* why;  // after "it is skipped"
  };
  const Case cases[] = {
      {"2024-05-01T09:30:05.160Z 127.0.0.1:5000 out 1",
       " (bad message bytes '1', expected hexadecimal bytes like 01 18)"},
      {"2024-05-01T09:30:05.160Z 127.0.0.1:5000 out", " (out line without message bytes)"},
      // As a file-size limit leaves a recording: cut in its first byte.
      {"2024-05-01T09:30:05.160Z 127.0.0.1:5000 in  0",
       " (bad message bytes '0', expected hexadecimal bytes like 01 18)"},
      // Cut between two bytes, or after its words: it reads, and may still
      // have lost bytes.
      {"2024-05-01T09:30:05.160Z 127.0.0.1:5000 out 01 18 00 01 06 00 00 00 ",
       " (it reads as an out line of 8 bytes, perhaps fewer than were logged)"},
      {"2024-05-01T09:30:05.160Z 127.0.0.1:5000 in  0B | B",
       " (it reads as an in line of 1 byte, perhaps fewer than were logged)"},
      // Not a message at all.
      {"2024-05-01T09:30:05.160Z 127.0.0.1:5000 clo", ""},
      {"2024-05-01T09:30:05.16", ""},
      {"2024-05-01T09:30:05.160Z 127.0.0.1:5000 in  0B\r",
       " (it reads as an in line of 1 byte, "
       "perhaps fewer than were logged)"},
  };
  for (const Case& c : cases) {
    std::istringstream in(whole + c.last);
    std::string warning;
    // Passing a warning string lets the reader report the skipped line in it.
    const Recording recording = readRecording(in, "rec.log", {}, &warning).unpack();
    EXPECT_EQ(recording.exchanges, wholeExchanges) << c.last;
    EXPECT_EQ(warning,
              "rec.log:3: warning: the last line has no line end: cut short, it is skipped" +
                  std::string(c.why))
        << c.last;
  }
  // With its line end, a line is whole: read, or refused when bad, as anywhere else.
  EXPECT_EQ(read(whole + "2024-05-01T09:30:05.160Z 127.0.0.1:5000 out 2A\n").exchanges,
            (std::vector<RecordedExchange>{
                {{0x0A}, {{{0x1A}, milliseconds(50)}, {{0x2A}, milliseconds(60)}}, 0}}));
  // The same bad bytes, now with a line end, make an error instead of a warning.
  EXPECT_EQ(errorOf(whole + "2024-05-01T09:30:05.160Z 127.0.0.1:5000 out 1\n"),
            "rec.log:3: bad message bytes '1', expected hexadecimal bytes like 01 18");
  // A file that ends in its line end, or in a lone carriage return, skips nothing.
  for (const std::string end : {"", "\r"}) {
    std::istringstream in(whole + end);
    std::string warning;
    EXPECT_EQ(readRecording(in, "rec.log", {}, &warning).unpack().exchanges, wholeExchanges);
    EXPECT_EQ(warning, "");
  }
  // Nothing but a cut line is no recording.
  EXPECT_EQ(errorOf("2024-05-01T09:30:05.160Z 127.0.0.1:5000 in 0A"),
            "rec.log: neither a recording nor a packet capture: no line of a traffic log in it, "
            "and its first bytes are not a pcap or pcapng file's");
}

TEST(Recording, PacksInAFractionOfItsText) {
  // A day of a command a second: the count asked, the count answered.
  std::ostringstream text;
  text << "talvoW6Sim listening on 127.0.0.1:2020\n";
  WallTime now = std::chrono::sys_days(std::chrono::year(2024) / 5 / 1);
  TrafficLog log(&text, [&] { return now; });
  const Bytes request = wire::TestMessage(TALVO_MESSAGE_IMAGECOUNT).bytes();
  // 86,400 exchanges are one a second for a day: each reply 3 ms after its request and the next
  // request 997 ms later, so every delay, the last included, is 3 ms. Replies carry i, so their
  // bytes differ.
  constexpr int kExchanges = 86'400;
  log.opened("127.0.0.1:50412");
  for (int i = 0; i < kExchanges; ++i) {
    log.message("127.0.0.1:50412", TrafficLog::Direction::In, request);
    now += milliseconds(3);
    log.message("127.0.0.1:50412", TrafficLog::Direction::Out,
                wire::TestMessage(TALVO_MESSAGE_IMAGECOUNT).setFlag(1).value(i).bytes());
    now += milliseconds(997);
  }
  std::istringstream in(text.str());
  // readRecording returns the packed form directly; only read() unpacks it.
  const PackedRecording recording = readRecording(in, "day.log");
  ASSERT_EQ(recording.size(), std::size_t{kExchanges});
  EXPECT_EQ(recording.reply(kExchanges - 1, 0).delay, milliseconds(3));
  // Its messages' bytes and a few numbers for each: under a quarter of the text.
  EXPECT_LT(recording.memoryBytes(), text.str().size() / 4);
  EXPECT_LT(text.str().size(), kMaxRecordingBytes / 8);
}

TEST(Recording, LoadsAFileAndSaysWhyItCannot) {
  const auto dir = std::filesystem::path(testing::TempDir()) / "recording_test";
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "session.log").string();
  // CR LF line ends are accepted. The timestamps 1 ms apart give the 1 ms delay. Each line is 46
  // bytes of text plus 2 of line end, so the file has 96 bytes, which the size-limit case below
  // relies on.
  std::ofstream(path, std::ios::binary) << "2024-05-01T09:30:05.100Z 127.0.0.1:5000 in  0A\r\n"
                                           "2024-05-01T09:30:05.101Z 127.0.0.1:5000 out 1A\r\n";
  const Recording recording = loadRecording(path).unpack();
  EXPECT_EQ(recording.exchanges,
            (std::vector<RecordedExchange>{{{0x0A}, {{{0x1A}, milliseconds(1)}}, 0}}));

  const std::string missing = (dir / "missing.log").string();
  try {
    loadRecording(missing);
    ADD_FAILURE() << "read a missing file";
  } catch (const RecordingError& e) {
    // What follows the parenthesis comes from the system and is not compared.
    EXPECT_TRUE(std::string(e.what()).starts_with(missing + ": cannot be read (")) << e.what();
  }
  try {
    loadRecording(dir.string());
    ADD_FAILURE() << "read a directory";
  } catch (const RecordingError& e) {
    EXPECT_EQ(e.what(), dir.string() + ": is a directory");
  }
  // Too large a file is refused before it is read, naming its size.
  try {
    // 96 bytes against a limit of 95: the error names both numbers and comes from the file's size
    // alone.
    loadRecording(path, {.maxBytes = 95});
    ADD_FAILURE() << "read a file over the limit";
  } catch (const RecordingError& e) {
    EXPECT_EQ(e.what(), path + ": 96 bytes, more than the 95 a recording may have");
  }
}

}  // namespace
}  // namespace sim
