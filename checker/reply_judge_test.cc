/*
 * Checks judgeReply against a table of replies, each built with wire::TestMessage and fed in as
 * the reads an Observation records; every case compares the problems found and whether the
 * connection stays in step. Helpers build the reads (came, slice), the grace-time cases
 * (unaskedAfter, closedAfter) and a request that was never sent (notSent). problems() flattens a
 * judgement's problems into one string to search. Further tests trace the counts and times of a
 * reply that came in three reads, a value asked back, how many bytes bytesStillNeeded waits for,
 * and the wire bytes of requests.
 */
#include "checker/reply_judge.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/message_type.h"
#include "protocol/wire_testing.h"

namespace checker {
namespace {

using Bytes = std::vector<std::uint8_t>;
using wire::TestMessage;

// A reply as the server should send it: set flag 1 and the value as a 4-byte payload, so with the
// 13-byte header it is 17 bytes, as the split cases below count.
Bytes reply(std::uint16_t type, std::int32_t value) {
  return TestMessage(type).setFlag(1).value(value).bytes();
}

// Bytes [from, to) of a message; `to` is clamped to the size, so an end past the last byte stops
// there, while `from` must not pass the size.
Bytes slice(const Bytes& bytes, std::size_t from, std::size_t to) {
  return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(from),
               bytes.begin() + static_cast<std::ptrdiff_t>(std::min(to, bytes.size())));
}

// What came: the reads, 1 ms apart, and how the wait ended.
Observation came(std::vector<Bytes> reads, Ending ending = Ending::Done) {
  Observation seen;
  double at = 0;
  for (auto& read : reads) {
    // at += 1 times the reads at 1, 2, 3 ms, so a reply made whole by its third read has wholeAtMs
    // 3.0.
    seen.reads.push_back({std::move(read), at += 1});
  }
  seen.ending = ending;
  return seen;
}

// Joins each problem as "expected: seen" with " | ", so a case can search all of them in one
// string.
std::string problems(const Judgement& judgement) {
  std::string text;
  for (const Problem& p : judgement.problems) {
    text += (text.empty() ? "" : " | ") + p.expected + ": " + p.seen;
  }
  return text;
}

struct Case {
  const char* name;
  std::uint16_t type;
  Observation seen;
  // Each text must appear among the problems, in order; none: no problem.
  std::vector<std::string> expected;
  // Whether the connection may carry the next request: false for a reply that never came whole,
  // one followed by unasked bytes, or one after which the server closed.
  bool inStep;
};

// A whole reply followed in the grace time by `extra` bytes, of which at most 16, as kShownBytes
// allows, are kept to show.
Observation unaskedAfter(Bytes whole, std::size_t extra) {
  Observation seen = came({std::move(whole)});
  seen.unaskedBytes = extra;
  seen.unaskedStart = Bytes(std::min<std::size_t>(extra, 16), 0x01);
  return seen;
}

Observation closedAfter(Bytes whole) {
  Observation seen = came({std::move(whole)});
  seen.endedAfter = Ending::Closed;
  return seen;
}

// The request could not be written, so there are no reads; the ending and the system's words tell
// why, and the expected texts quote the words in parentheses.
Observation notSent(Ending ending, std::string error) {
  Observation seen;
  seen.requestSent = false;
  seen.ending = ending;
  seen.error = std::move(error);
  return seen;
}

TEST(JudgeReply, TellsWhatTheClientWouldMakeOfEachReply) {
  const Bytes connect = reply(TALVO_MESSAGE_CONNECT, 1);
  // 600 bytes in all: a 13-byte header and 587 payload bytes, 88 more than the client's 512-byte
  // buffer takes in one receive. Its case expects only the buffer problem, not also one for coming
  // in two reads.
  const Bytes big = TestMessage(TALVO_MESSAGE_IMAGECOUNT).payload(Bytes(587, 0)).bytes();
  // A reply of the wrong type, without a value or with a value out of range still came whole with
  // nothing after it, so those cases expect the connection to stay in step.
  const Case cases[] = {
      {"whole value reply", TALVO_MESSAGE_CONNECT, came({connect}), {}, true},
      {"whole NONE reply",
       TALVO_MESSAGE_NONE,
       came({TestMessage(TALVO_MESSAGE_NONE).bytes()}),
       {},
       true},
      {"interval at its least",
       TALVO_MESSAGE_INTERVAL,
       came({reply(TALVO_MESSAGE_INTERVAL, 1000)}),
       {},
       true},
      {"count of 0",
       TALVO_MESSAGE_TRIGGERCOUNT,
       came({reply(TALVO_MESSAGE_TRIGGERCOUNT, 0)}),
       {},
       true},
      {"value payload longer than 4 bytes",
       TALVO_MESSAGE_CONNECT,
       came({TestMessage(TALVO_MESSAGE_CONNECT).payload({1, 0, 0, 0, 9, 9}).bytes()}),
       {},
       true},
      {"silence",
       TALVO_MESSAGE_CONNECT,
       came({}, Ending::TimedOut),
       {"a reply within 2000 ms: none within 2000 ms"},
       false},
      {"closed at once",
       TALVO_MESSAGE_CONNECT,
       came({}, Ending::Closed),
       {"a reply within 2000 ms: none: the server closed the connection"},
       false},
      {"reset at once",
       TALVO_MESSAGE_CONNECT,
       came({}, Ending::Reset),
       {"none: the server reset the connection"},
       false},
      {"request not sent",
       TALVO_MESSAGE_NONE,
       notSent(Ending::Failed, "send: Broken pipe"),
       {"a reply within 2000 ms: none: the request could not be sent (send: Broken pipe)"},
       false},
      {"request met a reset",
       TALVO_MESSAGE_NONE,
       notSent(Ending::Reset, "send: Connection reset by peer"),
       {"none: the server reset the connection (send: Connection reset by peer)"},
       false},
      {"magic bytes swapped",
       TALVO_MESSAGE_CONNECT,
       came({TestMessage(TALVO_MESSAGE_CONNECT).magic(0x0118).value(1).bytes()}),
       {"a reply starting with the magic number 0x1801 (bytes 01 18): it starts 18 01 00 00 02 00 "
        "00 00 00 04 00 "
        "00 00 01 00 00 ...; the client reports it as malformed"},
       false},
      {"one byte, then closed",
       TALVO_MESSAGE_NONE,
       came({{0x01}}, Ending::Closed),
       {"1 byte came (01), then the server closed the connection"},
       false},
      {"header cut short",
       TALVO_MESSAGE_CONNECT,
       came({slice(connect, 0, 7)}, Ending::TimedOut),
       {"a whole 13-byte header: 7 bytes came (01 18 00 01 02 00 00), then nothing more within "
        "2000 ms"},
       false},
      {"another type",
       TALVO_MESSAGE_CONNECT,
       came({reply(TALVO_MESSAGE_LASERPOWER, 1)}),
       {"type TALVO_MESSAGE_CONNECT (2): type TALVO_MESSAGE_LASERPOWER (5)"},
       true},
      {"a type without a name",
       TALVO_MESSAGE_CONNECT,
       came({reply(770, 1)}),
       {"type TALVO_MESSAGE_CONNECT (2): type 770"},
       true},
      // The client prints no value for a type without a name, so none is read.
      {"a type without a name, expected as such, without a value",
       7,
       came({TestMessage(7).bytes()}),
       {},
       true},
      {"payload cut short",
       TALVO_MESSAGE_CONNECT,
       came({slice(connect, 0, 15)}, Ending::TimedOut),
       {"a length equal to the payload bytes that came: length 4, 2 payload bytes came, then "
        "nothing more within 2000 ms"},
       false},
      {"no value",
       TALVO_MESSAGE_CONNECT,
       came({TestMessage(TALVO_MESSAGE_CONNECT).setFlag(1).bytes()}),
       {"a value at offset 13, where the client reads it: length 0: no value"},
       true},
      {"state out of range",
       TALVO_MESSAGE_LASERPOWER,
       came({reply(TALVO_MESSAGE_LASERPOWER, 2)}),
       {"a value of 0 or 1, as the client reports it: value 2"},
       true},
      {"interval too short",
       TALVO_MESSAGE_INTERVAL,
       came({reply(TALVO_MESSAGE_INTERVAL, 999)}),
       {"a value of 1000 or more, as the client reports it: value 999"},
       true},
      {"negative count",
       TALVO_MESSAGE_IMAGECOUNT,
       came({reply(TALVO_MESSAGE_IMAGECOUNT, -1)}),
       {"a value of 0 or more, as the client reports it: value -1"},
       true},
      {"NONE with set flag 5",
       TALVO_MESSAGE_NONE,
       came({TestMessage(TALVO_MESSAGE_NONE).setFlag(5).bytes()}),
       {"set flag 0 or 1, which the client reports as NONE: set flag 5"},
       true},
      {"split reply",
       TALVO_MESSAGE_CONNECT,
       came({slice(connect, 0, 13), slice(connect, 13, 17)}),
       {"the whole reply in the first read, as the client reads it: came in 2 reads (13 + 4 "
        "bytes); the client would report the reply in pieces"},
       true},
      {"two replies in one read",
       TALVO_MESSAGE_CONNECT,
       came({wire::joined({connect, connect})}),
       {"nothing after the reply: 17 unasked bytes followed (01 18 00 01 02 00 00 00 00 04 00 00 "
        "00 01 00 00 ...)"},
       false},
      {"unasked bytes in the grace time",
       TALVO_MESSAGE_CONNECT,
       unaskedAfter(connect, 4096),
       {"nothing after the reply: 4096 unasked bytes followed"},
       false},
      {"4 GiB announced",
       TALVO_MESSAGE_IMAGECOUNT,
       came({TestMessage(TALVO_MESSAGE_IMAGECOUNT).length(0xFFFFFFFF).value(7).bytes()}),
       {"a length equal to the payload bytes that came: length 4294967295, beyond the 1399 the "
        "format allows; 4 payload bytes came"},
       false},
      {"larger than the client's buffer",
       TALVO_MESSAGE_IMAGECOUNT,
       came({slice(big, 0, 512), slice(big, 512, 600)}),
       {"a reply of at most 512 bytes, which the client's buffer holds: 600 bytes"},
       true},
      {"closed after the reply",
       TALVO_MESSAGE_CONNECT,
       closedAfter(connect),
       {"the connection open after the reply: the server closed the connection"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case is judged with no value to compare and a 2000 ms time-out, the number the expected
    // texts quote.
    const Judgement judgement = judgeReply({c.type, std::nullopt, 2000}, c.seen);
    const std::string found = problems(judgement);
    EXPECT_EQ(judgement.problems.size(), c.expected.size()) << found;
    std::size_t at = 0;
    // Each text is searched from where the one before it was found, so the texts must appear in
    // the order given; the size check above demands exactly as many problems as texts.
    for (const std::string& text : c.expected) {
      at = found.find(text, at);
      EXPECT_NE(at, std::string::npos) << "no '" << text << "' in: " << found;
    }
    EXPECT_EQ(judgement.inStep, c.inStep);
  }
}

TEST(JudgeReply, CountsPiecesTimesAndValues) {
  const Bytes interval = reply(TALVO_MESSAGE_INTERVAL, 1500);
  // The 17-byte reply in three reads of 2, 11 and 4 bytes at 1, 2 and 3 ms. It is whole only with
  // the third read, so wholeAtMs is 3.0. Coming in pieces is a problem, yet the value 1500 is
  // still read.
  Observation seen = came({slice(interval, 0, 2), slice(interval, 2, 13), slice(interval, 13, 17)});
  const Judgement judgement = judgeReply({TALVO_MESSAGE_INTERVAL, std::nullopt, 2000}, seen);
  EXPECT_EQ(judgement.pieces, 3u);
  EXPECT_EQ(judgement.bytes, 17u);
  EXPECT_EQ(judgement.value, 1500);
  EXPECT_EQ(judgement.wholeAtMs, 3.0);
  EXPECT_TRUE(judgement.whole);
  EXPECT_NE(problems(judgement).find("came in 3 reads (2 + 11 + 4 bytes)"), std::string::npos);

  // A reply that did not come whole has no time.
  EXPECT_FALSE(judgeReply({TALVO_MESSAGE_INTERVAL, std::nullopt, 2000},
                          came({slice(interval, 0, 13)}, Ending::Closed))
                   .wholeAtMs);
}

// With an expected value, the reply's value must equal it: 0 passes against 0, while against 1 the
// only problem is "value 1: value 0".
TEST(JudgeReply, AValueAskedBackMustBeTheOneSet) {
  const Bytes lasers = reply(TALVO_MESSAGE_LASERPOWER, 0);
  EXPECT_TRUE(judgeReply({TALVO_MESSAGE_LASERPOWER, 0, 2000}, came({lasers})).ok());
  const Judgement judgement = judgeReply({TALVO_MESSAGE_LASERPOWER, 1, 2000}, came({lasers}));
  EXPECT_EQ(problems(judgement), "value 1: value 0");
}

// Empty input needs the 13-byte header, and one correct magic byte leaves 12. A CONNECT header
// announces 4 payload bytes. A wrong magic number, or a length of 1400 (one past what the format
// allows), needs nothing more, since no bytes can make a reply the client takes. Bytes after a
// whole reply are not waited for.
TEST(BytesStillNeeded, ReadsNoFurtherThanOneReply) {
  const Bytes connect = reply(TALVO_MESSAGE_CONNECT, 1);
  const struct {
    const char* name;
    Bytes received;
    std::size_t needed;
  } cases[] = {
      {"nothing", {}, 13},
      {"one byte of the magic number", {0x01}, 12},
      {"a wrong magic number", {0x18, 0x01}, 0},
      {"a header", slice(connect, 0, 13), 4},
      {"most of the payload", slice(connect, 0, 16), 1},
      {"a whole reply", connect, 0},
      {"a whole reply and more", wire::joined({connect, connect}), 0},
      {"a length the format does not allow", TestMessage(TALVO_MESSAGE_NONE).length(1400).bytes(),
       0},
      {"the largest length allowed", TestMessage(TALVO_MESSAGE_NONE).length(1399).bytes(), 1399},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bytesStillNeeded(c.received), c.needed) << c.name;
  }
}

// Without a value a request is the bare header; with one it carries set flag 1 and the 4 value
// bytes.
TEST(RequestBytes, AreTheClientsMessages) {
  EXPECT_EQ(requestBytes(TALVO_MESSAGE_IMAGECOUNT, std::nullopt),
            TestMessage(TALVO_MESSAGE_IMAGECOUNT).bytes());
  EXPECT_EQ(requestBytes(TALVO_MESSAGE_INTERVAL, 1000),
            TestMessage(TALVO_MESSAGE_INTERVAL).setFlag(1).value(1000).bytes());
}

}  // namespace
}  // namespace checker
