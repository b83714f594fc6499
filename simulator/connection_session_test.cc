#include "simulator/connection_session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol/wire_testing.h"
#include "simulator/faults/faults.h"

namespace sim {
namespace {

using Bytes = std::vector<std::uint8_t>;
using std::chrono::milliseconds;
using Ending = ConnectionSession::Ending;
using How = Ending::How;
using When = Ending::When;

// The bound of the simulator, unless a test needs a smaller one.
constexpr std::size_t kBound = 64 * 1024;

const Bytes kConnect1 = wire::TestMessage(2).setFlag(1).value(1).bytes();
const Bytes kLasers1 = wire::TestMessage(5).setFlag(1).value(1).bytes();
const Bytes kNone = wire::TestMessage(0).bytes();
// The device's answers to them on a fresh device.
const Bytes kConnectedReply = kConnect1;
const Bytes kLasersOnReply = kLasers1;

using wire::joined;

Bytes slice(const Bytes& bytes, std::size_t from, std::size_t to) {
  return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(from),
               bytes.begin() + static_cast<std::ptrdiff_t>(to));
}

class ConnectionSessionTest : public ::testing::Test {
 protected:
  ConnectionSession& start(std::vector<std::string> faultTexts = {}, Answering answering = {},
                           std::size_t bound = kBound) {
    for (const auto& text : faultTexts) {
      faults_.add(parseFault(text));
    }
    session_ = std::make_unique<ConnectionSession>("127.0.0.1:5000", device_, clock_, faults_, log_,
                                                   bound, answering);
    return *session_;
  }
  ConnectionSession& startRelaying(std::vector<std::string> faultTexts = {},
                                   std::size_t bound = kBound) {
    return start(std::move(faultTexts), {Answering::Source::Upstream}, bound);
  }
  SteadyTime at(int ms) const { return t0_ + milliseconds(ms); }

  const SteadyTime t0_{std::chrono::seconds(50)};
  DeviceModel device_;
  DeviceClock clock_{t0_, 1};
  FaultList faults_{1};
  std::ostringstream logText_;
  TrafficLog log_{&logText_, [] { return WallTime{}; }};
  std::unique_ptr<ConnectionSession> session_;
};

TEST_F(ConnectionSessionTest, WhatOneMessageLeadsToUnderEachFault) {
  const Bytes garbled = wire::TestMessage(2).setFlag(1).value(1).magic(0x0118).bytes();
  struct Case {
    std::vector<std::string> faults;
    Bytes sent;
    std::optional<Ending> ending;
    std::string reason;
    bool deviceActed;
  };
  const Case cases[] = {
      {{}, kConnectedReply, std::nullopt, "", true},
      {{"garbage"}, garbled, std::nullopt, "", true},
      {{"silent"}, {}, std::nullopt, "", false},
      {{"reset"}, {}, Ending{How::Reset, When::Now}, "fault reset", false},
      {{"drop-after=1"},
       kConnectedReply,
       Ending{How::Close, When::AfterDue},
       "fault drop-after",
       true},
      {{"close"}, {}, Ending{How::Close, When::Now}, "fault close", false},
      {{"truncate=5"}, slice(kConnectedReply, 0, 5), std::nullopt, "", true},
      {{"truncate=0"}, {}, std::nullopt, "", true},
      {{"silent,on=LASERPOWER"}, kConnectedReply, std::nullopt, "", true},
      {{"reset,nth=2"}, kConnectedReply, std::nullopt, "", true},
  };
  for (const Case& c : cases) {
    const std::string name = c.faults.empty() ? "no fault" : c.faults[0];
    device_ = DeviceModel();
    faults_.clear();
    ConnectionSession& session = start(c.faults);
    session.received(kConnect1, at(0), 0);
    EXPECT_EQ(session.takeDue(at(0)), c.sent) << name;
    EXPECT_EQ(session.ending(), c.ending) << name;
    EXPECT_EQ(session.endReason(), c.reason) << name;
    EXPECT_EQ(device_.cameraConnected(), c.deviceActed) << name;
  }
}

TEST_F(ConnectionSessionTest, AnswersSeveralMessagesFromOneReadInOrder) {
  ConnectionSession& session = start();
  const Bytes stream = joined({kConnect1, kNone, kLasers1});
  // Split across two reads, in the middle of the second header.
  session.received(slice(stream, 0, 20), at(0), 0);
  session.received(slice(stream, 20, stream.size()), at(0), 0);
  EXPECT_EQ(session.takeDue(at(0)), joined({kConnectedReply, kNone, kLasersOnReply}));
  EXPECT_FALSE(session.nextDue());
}

TEST_F(ConnectionSessionTest, DelayHoldsEachReplyFromItsArrival) {
  ConnectionSession& session = start({"delay=100"});
  session.received(kConnect1, at(0), 0);
  session.received(kLasers1, at(30), 0);
  // The device acts on arrival; only the answer waits.
  EXPECT_TRUE(device_.lasersOn());
  EXPECT_EQ(session.nextDue(), at(100));
  EXPECT_EQ(session.takeDue(at(99)), Bytes{});
  EXPECT_EQ(session.takeDue(at(100)), kConnectedReply);
  EXPECT_EQ(session.nextDue(), at(130));
  EXPECT_EQ(session.takeDue(at(129)), Bytes{});
  EXPECT_EQ(session.takeDue(at(130)), kLasersOnReply);
  EXPECT_FALSE(session.nextDue());
}

TEST_F(ConnectionSessionTest, SplitSendsEachReplyInTwoPiecesKeepingOrder) {
  ConnectionSession& session = start({"split=5"});
  session.received(joined({kConnect1, kNone}), at(0), 0);
  EXPECT_EQ(session.pendingBytes(), 17u + 13u);
  // The second reply starts only after the first has gone out, and is
  // split in its turn.
  EXPECT_EQ(session.takeDue(at(0)), slice(kConnectedReply, 0, 8));
  EXPECT_EQ(session.pendingBytes(), 9u + 13u);
  EXPECT_EQ(session.nextDue(), at(5));
  EXPECT_EQ(session.takeDue(at(4)), Bytes{});
  EXPECT_EQ(session.takeDue(at(5)), joined({slice(kConnectedReply, 8, 17), slice(kNone, 0, 6)}));
  EXPECT_EQ(session.pendingBytes(), 7u);
  EXPECT_EQ(session.takeDue(at(10)), slice(kNone, 6, 13));
  EXPECT_FALSE(session.nextDue());
  EXPECT_EQ(session.pendingBytes(), 0u);
}

TEST_F(ConnectionSessionTest, DropAfterIgnoresWhatFollowsTheLastReply) {
  ConnectionSession& session = start({"drop-after=2"});
  session.received(joined({kNone, kConnect1, kLasers1}), at(0), 0);
  EXPECT_EQ(session.takeDue(at(0)), joined({kNone, kConnectedReply}));
  EXPECT_EQ(session.ending(), (Ending{How::Close, When::AfterDue}));
  EXPECT_EQ(session.closeReason(), CloseReason::FaultDropAfter);
  EXPECT_FALSE(device_.lasersOn());
}

TEST_F(ConnectionSessionTest, FaultsAddedOrRemovedActOnTheNextRequest) {
  ConnectionSession& session = start();
  session.received(kNone, at(0), 0);
  EXPECT_EQ(session.takeDue(at(0)), kNone);
  const auto id = faults_.add(parseFault("delay=100,on=CONNECT"));
  session.received(joined({kNone, kConnect1, kNone}), at(10), 0);
  // Replies keep their order: the NONE after the delayed CONNECT waits for it.
  EXPECT_EQ(session.takeDue(at(10)), kNone);
  EXPECT_EQ(session.takeDue(at(109)), Bytes{});
  EXPECT_EQ(session.takeDue(at(110)), joined({kConnectedReply, kNone}));
  faults_.remove(id);
  session.received(kConnect1, at(200), 0);
  EXPECT_EQ(session.takeDue(at(200)), kConnectedReply);
  EXPECT_EQ(session.requestsReceived(), 5u);
  EXPECT_EQ(session.repliesSent(), 5u);
}

TEST_F(ConnectionSessionTest, CountsRequestsAndRepliesSent) {
  ConnectionSession& session = start({"silent,on=NONE", "delay=50,on=LASERPOWER"});
  session.received(joined({kNone, kConnect1, kLasers1}), at(0), 0);
  EXPECT_EQ(session.requestsReceived(), 3u);
  EXPECT_EQ(session.takeDue(at(0)), kConnectedReply);
  EXPECT_EQ(session.repliesSent(), 1u);
  EXPECT_EQ(session.pendingBytes(), kLasersOnReply.size());
  session.takeDue(at(50));
  EXPECT_EQ(session.repliesSent(), 2u);
}

TEST_F(ConnectionSessionTest, FramingErrorEndsTheConnectionAfterTheGoodMessages) {
  const struct {
    Bytes bad;
    std::string error;
  } cases[] = {
      {{0x01, 0x19, 0}, "bad magic number 0x1901"},
      {wire::TestMessage(5).length(1400).bytes(), "payload length 1400 too large"},
  };
  for (const auto& c : cases) {
    device_ = DeviceModel();
    ConnectionSession& session = start();
    session.received(joined({kConnect1, c.bad}), at(0), 0);
    EXPECT_EQ(session.ending(), (Ending{How::Close, When::Now})) << c.error;
    EXPECT_EQ(session.closeReason(), CloseReason::FramingError) << c.error;
    EXPECT_EQ(session.endReason(), "framing error: " + c.error);
    // Standard error hears of it once; the replies already made may still go.
    EXPECT_EQ(session.takeNotices(),
              std::vector<std::string>{"framing error: " + c.error + "; connection closed"});
    EXPECT_EQ(session.takeNotices(), std::vector<std::string>{});
    EXPECT_EQ(session.takeDue(at(0)), kConnectedReply) << c.error;
    // Nothing more is read once the framing is lost.
    session.received(kLasers1, at(0), 0);
    session.work(at(0), 0);
    EXPECT_FALSE(device_.lasersOn()) << c.error;
  }
}

TEST_F(ConnectionSessionTest, PeerFinishingStillGetsPendingReplies) {
  ConnectionSession& session = start({"delay=50"});
  session.received(kConnect1, at(0), 0);
  session.peerFinished();
  EXPECT_EQ(session.ending(), (Ending{How::Close, When::AfterDue}));
  EXPECT_EQ(session.closeReason(), CloseReason::PeerClosed);
  EXPECT_EQ(session.takeDue(at(50)), kConnectedReply);
}

TEST_F(ConnectionSessionTest, LogsMessagesInOnArrivalAndOutWhenTheyLeave) {
  ConnectionSession& session = start({"delay=20", "garbage"});
  session.received(kNone, at(0), 0);
  const std::string in =
      "1970-01-01T00:00:00.000Z 127.0.0.1:5000 in  01 18 00 00 00 00 00 00 00 00 00 00 00 | "
      "TALVO_MESSAGE_NONE set=0 no value\n";
  EXPECT_EQ(logText_.str(), in);
  session.takeDue(at(20));
  EXPECT_EQ(logText_.str(),
            in + "1970-01-01T00:00:00.000Z 127.0.0.1:5000 out 18 01 00 00 00 00 00 00 00 00 00 "
                 "00 00 | bad magic 0x0118 TALVO_MESSAGE_NONE set=0 no value\n");
}

TEST_F(ConnectionSessionTest, LogsWhatATruncatedReplyPutOnTheWire) {
  ConnectionSession& session = start({"truncate=3"});
  session.received(kNone, at(0), 0);
  logText_.str("");
  EXPECT_EQ(session.takeDue(at(0)), slice(kNone, 0, 3));
  EXPECT_EQ(logText_.str(),
            "1970-01-01T00:00:00.000Z 127.0.0.1:5000 out 01 18 00 | short message\n");
}

// Relaying to a real server: values and types the device model never gives.
const Bytes kCountQuestion = wire::TestMessage(9).bytes();
const Bytes kCountReply = wire::TestMessage(9).setFlag(1).value(123456).bytes();
const Bytes kConnectReply7 = wire::TestMessage(2).setFlag(1).value(7).bytes();

TEST_F(ConnectionSessionTest, RelaysRequestsUpAndRepliesBackThroughTheirRequestsFaults) {
  ConnectionSession& session =
      startRelaying({"garbage,on=IMAGECOUNT", "delay=100,on=CONNECT", "silent,on=LASERPOWER"});
  session.received(joined({kConnect1, kLasers1, kCountQuestion}), at(0), 0);
  // A silenced request never reaches the server; the model is not asked.
  EXPECT_EQ(session.takeUpstreamBytes(), joined({kConnect1, kCountQuestion}));
  EXPECT_EQ(session.takeUpstreamBytes(), Bytes{});
  EXPECT_FALSE(device_.cameraConnected());
  EXPECT_EQ(session.takeDue(at(0)), Bytes{});

  // The replies arrive in pieces; the delay counts from the reply's arrival
  // and the count's reply keeps its place behind the delayed one.
  const Bytes replies = joined({kConnectReply7, kCountReply});
  session.upstreamReceived(slice(replies, 0, 20), at(5));
  session.upstreamReceived(slice(replies, 20, replies.size()), at(6));
  Bytes garbled = kCountReply;
  std::swap(garbled[0], garbled[1]);
  EXPECT_EQ(session.takeDue(at(104)), Bytes{});
  EXPECT_EQ(session.takeDue(at(105)), joined({kConnectReply7, garbled}));
  EXPECT_EQ(session.repliesSent(), 2u);
  EXPECT_EQ(session.ending(), std::nullopt);
}

TEST_F(ConnectionSessionTest, RelaysAServersBytesUnframedOnceItsFramingIsLost) {
  ConnectionSession& session = startRelaying({"garbage"});
  session.received(joined({kNone, kCountQuestion, kCountQuestion}), at(0), 0);
  const Bytes badMagic = wire::TestMessage(9).setFlag(1).value(5).magic(0x1234).bytes();
  session.upstreamReceived(joined({kNone, badMagic}), at(1));
  Bytes garbledNone = kNone;
  std::swap(garbledNone[0], garbledNone[1]);
  // The faults no longer touch what follows: the client gets it as it came.
  EXPECT_EQ(session.takeDue(at(1)), joined({garbledNone, badMagic}));
  session.upstreamReceived(kCountReply, at(2));
  EXPECT_EQ(session.takeDue(at(2)), kCountReply);
  EXPECT_EQ(session.takeNotices(), std::vector<std::string>{"upstream framing lost: bad magic "
                                                            "number 0x1234; relaying unframed"});
  EXPECT_EQ(session.takeNotices(), std::vector<std::string>{});
  const std::string log = logText_.str();
  EXPECT_NE(log.find(" 127.0.0.1:5000 upstream framing lost: bad magic number 0x1234; relaying "
                     "unframed\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(" out " + hexBytes(badMagic) + " | 17 bytes unframed\n"), std::string::npos)
      << log;
  EXPECT_EQ(session.repliesSent(), 1u);  // unframed bytes are not replies
}

TEST_F(ConnectionSessionTest, EndsAsTheServerDidOnceTheRepliesReceivedAreSent) {
  struct Case {
    CloseReason server;
    std::string detail;
    bool clientFinishedFirst;
    Ending ending;
    CloseReason kind;
    std::string reason;
    std::vector<std::string> notices;
  };
  const Case cases[] = {
      {CloseReason::UpstreamClosed,
       {},
       false,
       {How::Close, When::AfterDue},
       CloseReason::UpstreamClosed,
       "upstream closed",
       {"upstream closed; connection closed"}},
      {CloseReason::UpstreamReset,
       {},
       false,
       {How::Reset, When::AfterDue},
       CloseReason::UpstreamReset,
       "upstream reset",
       {"upstream reset; connection reset"}},
      {CloseReason::UpstreamLost,
       "recv: Connection timed out",
       false,
       {How::Close, When::AfterDue},
       CloseReason::UpstreamLost,
       "upstream lost: recv: Connection timed out",
       {"upstream lost: recv: Connection timed out; connection closed"}},
      // After the client's end, the server's close is the usual end, however
      // it came; standard error hears of no end of the server's then.
      {CloseReason::UpstreamClosed,
       {},
       true,
       {How::Close, When::AfterDue},
       CloseReason::PeerClosed,
       "peer closed",
       {}},
      {CloseReason::UpstreamUnreachable,
       "connect: Connection refused",
       true,
       {How::Close, When::AfterDue},
       CloseReason::PeerClosed,
       "peer closed",
       {}},
      // The server ends a client that finished by a reset: passed on as such.
      {CloseReason::UpstreamReset,
       {},
       true,
       {How::Reset, When::AfterDue},
       CloseReason::UpstreamReset,
       "upstream reset",
       {}},
      // The link gave up on a server silent after the client's end: the
      // close says so rather than pass for the usual end.
      {CloseReason::UpstreamSilent,
       {},
       true,
       {How::Close, When::AfterDue},
       CloseReason::UpstreamSilent,
       "upstream silent after the client's end",
       {}},
  };
  for (const Case& c : cases) {
    faults_.clear();
    ConnectionSession& session = startRelaying({"delay=50"});
    session.received(joined({kConnect1, kNone}), at(0), 0);
    if (c.clientFinishedFirst) {
      session.peerFinished();
      EXPECT_TRUE(session.clientFinished());
      EXPECT_EQ(session.ending(), std::nullopt) << "the server may still answer";
    }
    // One whole reply, then the server ends in the middle of the next: the
    // client gets the piece too.
    session.upstreamReceived(joined({kConnectReply7, slice(kNone, 0, 4)}), at(10));
    session.upstreamEnded(c.server, c.detail, at(20));
    EXPECT_EQ(session.ending(), c.ending) << c.reason;
    EXPECT_EQ(session.closeReason(), c.kind) << c.reason;
    EXPECT_EQ(session.endReason(), c.reason);
    EXPECT_EQ(session.takeNotices(), c.notices) << c.reason;
    EXPECT_EQ(session.takeDue(at(59)), Bytes{}) << c.reason;
    EXPECT_EQ(session.takeDue(at(60)), joined({kConnectReply7, slice(kNone, 0, 4)})) << c.reason;
    EXPECT_FALSE(session.nextDue());
    // Nothing more is relayed once it has ended.
    session.upstreamReceived(kNone, at(70));
    EXPECT_EQ(session.pendingBytes(), 0u) << c.reason;
  }
}

TEST_F(ConnectionSessionTest, ReplaysRecordedRepliesAndEndsOrAsksTheModelOnAMiss) {
  const Bytes kTriggerQuestion = wire::TestMessage(10).bytes();
  const auto count = [](std::int32_t v) {
    return wire::TestMessage(9).setFlag(1).value(v).bytes();
  };
  Recording recording;
  recording.exchanges = {
      {kCountQuestion, {{count(5), milliseconds(0)}}, 0},
      {kNone, {}, 0},  // not answered
      {kCountQuestion, {{count(7), milliseconds(70)}, {count(8), milliseconds(110)}}, 0},
  };
  // The times below are worked out for this gap: the first reply's recorded
  // delay is longer than the gap, the second's shorter than the first's plus
  // the gap.
  static_assert(ConnectionSession::kReplayGap == milliseconds(50), "the times below are for it");
  for (const bool missToModel : {false, true}) {
    for (const bool timing : {false, true}) {
      const std::string name = std::string(missToModel ? "model" : "close") +
                               (timing ? " with timing" : " without timing");
      device_ = DeviceModel();
      ReplayTable table(recording, timing);
      ConnectionSession& session = start({}, {Answering::Source::Replay, &table, missToModel});
      session.received(joined({kCountQuestion, kNone, kCountQuestion, kCountQuestion}), at(0), 0);
      // The count walks through its occurrences, then the last repeats. Each
      // request sends the replies the recording has before it at once; from
      // the first request answered in two writes on, a first reply leaves
      // apart from the bytes before it, and the second apart from the first.
      const int first = timing ? 70 : 50;
      const int second = timing ? 120 : 100;
      EXPECT_EQ(session.takeDue(at(0)), joined({count(5), count(7), count(8)})) << name;
      EXPECT_EQ(session.nextDue(), at(first)) << name;
      EXPECT_EQ(session.takeDue(at(first)), count(7)) << name;
      EXPECT_EQ(session.nextDue(), at(second)) << name;
      EXPECT_EQ(session.takeDue(at(second)), count(8)) << name;
      EXPECT_EQ(session.ending(), std::nullopt) << name;

      // Replies to what came before a miss still go out, at once; the
      // model's answers to the rest come as a first reply does once the
      // client may be a reply behind, the gap after the bytes before them,
      // and with timing not before the time the recording had for those.
      session.received(joined({kCountQuestion, kTriggerQuestion, kConnect1}), at(200), 0);
      const Bytes recorded = joined({count(7), count(8)});
      if (missToModel) {
        EXPECT_EQ(session.takeDue(at(200)), recorded) << name;
        const SteadyTime model = at(timing ? 200 + 110 : 200 + 50);
        EXPECT_EQ(session.nextDue(), model) << name;
        EXPECT_EQ(session.takeDue(model),
                  joined({wire::TestMessage(10).setFlag(1).value(0).bytes(), kConnectedReply}))
            << name;
        EXPECT_EQ(session.nextDue(), std::nullopt) << name;
        EXPECT_EQ(session.ending(), std::nullopt) << name;
        EXPECT_TRUE(device_.cameraConnected()) << name;
      } else {
        const std::string reason =
            "replay miss: TALVO_MESSAGE_TRIGGERCOUNT set=0 no value not in the recording";
        EXPECT_EQ(session.ending(), (Ending{How::Close, When::AfterDue})) << name;
        EXPECT_EQ(session.closeReason(), CloseReason::ReplayMiss) << name;
        EXPECT_EQ(session.endReason(), reason) << name;
        EXPECT_EQ(session.takeNotices(), std::vector<std::string>{reason + "; connection closed"});
        EXPECT_EQ(session.takeDue(at(200)), recorded) << name;
        EXPECT_EQ(session.nextDue(), std::nullopt) << name;
        EXPECT_FALSE(device_.cameraConnected()) << name;
      }
    }
  }
}

TEST(EndingTest, AnEndingStandsUnlessALaterOneActsSooner) {
  const struct {
    When earlier;
    When later;
    bool supersedes;
  } cases[] = {
      {When::AfterDue, When::AfterDue, false},
      {When::AfterDue, When::Now, true},
      {When::AfterDue, When::NowSendingNothing, true},
      {When::Now, When::AfterDue, false},
      {When::Now, When::Now, false},
      {When::Now, When::NowSendingNothing, true},
      {When::NowSendingNothing, When::AfterDue, false},
      {When::NowSendingNothing, When::Now, false},
      {When::NowSendingNothing, When::NowSendingNothing, false},
  };
  // A close or a reset, either way: only the time counts.
  for (const How earlierHow : {How::Close, How::Reset}) {
    for (const How laterHow : {How::Close, How::Reset}) {
      for (const auto& c : cases) {
        EXPECT_EQ((Ending{laterHow, c.later}.supersedes(Ending{earlierHow, c.earlier})),
                  c.supersedes)
            << "earlier " << static_cast<int>(earlierHow) << static_cast<int>(c.earlier)
            << ", later " << static_cast<int>(laterHow) << static_cast<int>(c.later);
      }
    }
  }
}

TEST_F(ConnectionSessionTest, TheFirstEndingStandsAgainstALaterOne) {
  // Relaying, the real server's end may come after the session has ended
  // for a reason of its own: the first reason is the one logged.
  struct Case {
    std::vector<std::string> faults;
    Bytes request;
    Ending ending;
    std::string reason;
  };
  const Case cases[] = {
      {{"drop-after=1"}, kNone, {How::Close, When::AfterDue}, "fault drop-after"},
      {{"reset"}, kNone, {How::Reset, When::Now}, "fault reset"},
      {{"close"}, {}, {How::Close, When::Now}, "fault close"},
  };
  for (const Case& c : cases) {
    for (const CloseReason serverEnd : {CloseReason::UpstreamClosed, CloseReason::UpstreamReset}) {
      faults_.clear();
      ConnectionSession& session = startRelaying(c.faults);
      session.received(c.request, at(0), 0);
      session.upstreamReceived(kNone, at(1));
      session.upstreamEnded(serverEnd, {}, at(2));
      session.upstreamEnded(CloseReason::UpstreamSilent, {}, at(3));
      EXPECT_EQ(session.ending(), c.ending) << c.reason;
      EXPECT_EQ(session.endReason(), c.reason);
      EXPECT_EQ(session.takeNotices(), std::vector<std::string>{}) << c.reason;
    }
  }
}

TEST_F(ConnectionSessionTest, AnEndOnTheSocketSendsNothingMoreAndTakesAnEarlierEndingsPlace) {
  const Ending socketEnd{How::Close, When::NowSendingNothing};
  const Bytes badMagic{0x01, 0x19, 0};
  struct Case {
    std::string name;
    std::vector<std::string> faults;
    Bytes received;
    bool peerFinished;
    CloseReason reason;
    std::string detail;
    std::string endReason;
  };
  const Case cases[] = {
      {"going on", {}, {}, false, CloseReason::ConnectionLost, {}, "connection lost"},
      {"going on",
       {},
       {},
       false,
       CloseReason::ReceiveFailed,
       "recv: Connection reset by peer",
       "recv: Connection reset by peer"},
      // The peer's end waits for the delayed reply; the socket's does not.
      {"peer finished", {"delay=50"}, kConnect1, true, CloseReason::SendFailed, {}, "send failed"},
      // Its notice goes with it: standard error agrees with the close line.
      {"framing error",
       {},
       joined({kConnect1, badMagic}),
       false,
       CloseReason::CableUnplugged,
       {},
       "cable unplugged"},
      {"fault reset", {"reset"}, kNone, false, CloseReason::Shutdown, {}, "shutdown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + ", then " + c.endReason);
    faults_.clear();
    ConnectionSession& session = start(c.faults);
    session.received(c.received, at(0), 0);
    if (c.peerFinished) {
      session.peerFinished();
    }
    session.socketEnded(c.reason, c.detail);
    EXPECT_EQ(session.ending(), socketEnd);
    EXPECT_EQ(session.closeReason(), c.reason);
    EXPECT_EQ(session.endReason(), c.endReason);
    EXPECT_EQ(session.takeNotices(), std::vector<std::string>{});
    EXPECT_EQ(session.nextDue(), std::nullopt);
    // The first end on the socket stands.
    session.socketEnded(CloseReason::Shutdown);
    EXPECT_EQ(session.endReason(), c.endReason);
  }
}

TEST(CloseReasonTest, EachReasonHasTheWordsOfTheCloseLine) {
  const struct {
    CloseReason reason;
    std::string detail;
    std::string text;
  } cases[] = {
      {CloseReason::PeerClosed, "", "peer closed"},
      {CloseReason::FaultClose, "", "fault close"},
      {CloseReason::FaultReset, "", "fault reset"},
      {CloseReason::FaultDropAfter, "", "fault drop-after"},
      {CloseReason::FramingError, "bad magic number 0x0118",
       "framing error: bad magic number 0x0118"},
      {CloseReason::ReplayMiss,
       "replay miss: TALVO_MESSAGE_NONE set=0 no value not in the recording",
       "replay miss: TALVO_MESSAGE_NONE set=0 no value not in the recording"},
      {CloseReason::CableUnplugged, "", "cable unplugged"},
      {CloseReason::ConnectionLimit, "", "connection limit"},
      {CloseReason::ConnectionLost, "", "connection lost"},
      {CloseReason::ReceiveFailed, "recv: Connection timed out", "recv: Connection timed out"},
      {CloseReason::SendFailed, "", "send failed"},
      {CloseReason::Shutdown, "", "shutdown"},
      {CloseReason::UpstreamClosed, "", "upstream closed"},
      {CloseReason::UpstreamReset, "", "upstream reset"},
      {CloseReason::UpstreamUnreachable, "connect: Connection refused",
       "upstream unreachable: connect: Connection refused"},
      {CloseReason::UpstreamLost, "send: Broken pipe", "upstream lost: send: Broken pipe"},
      {CloseReason::UpstreamSilent, "", "upstream silent after the client's end"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(closeReasonText(c.reason, c.detail), c.text);
  }
}

// A client and the server's outbox for it, as the event loop moves bytes:
// the session works with the outbox's size counted, the due replies go to
// the outbox, and the client takes at most `perTurn` bytes of it a turn.
struct Drain {
  explicit Drain(ConnectionSession& s) : session(s) {}

  ConnectionSession& session;
  Bytes outbox;
  Bytes client;
  std::size_t turns = 0;
  std::size_t largestHeld = 0;

  void turn(SteadyTime now, std::size_t perTurn) {
    ++turns;
    session.work(now, outbox.size());
    largestHeld = std::max(largestHeld, session.pendingBytes() + outbox.size());
    const Bytes due = session.takeDue(now);
    outbox.insert(outbox.end(), due.begin(), due.end());
    const auto taken = static_cast<std::ptrdiff_t>(std::min(perTurn, outbox.size()));
    client.insert(client.end(), outbox.begin(), outbox.begin() + taken);
    outbox.erase(outbox.begin(), outbox.begin() + taken);
  }
  bool idle() const { return session.pendingBytes() == 0 && outbox.empty() && !session.hasWork(0); }
};

Bytes countReply(std::int32_t value) {
  return wire::TestMessage(9).setFlag(1).value(value).bytes();
}

TEST_F(ConnectionSessionTest, ReplaysAHugeAnswerAsTheOutboxDrains) {
  // One request answered by many replies, sent many times in one read: the
  // replies are made as the client takes the earlier ones, never more than
  // the bound and one reply ahead, and all of them arrive in order.
  constexpr std::int32_t kReplies = 600;
  constexpr int kRequests = 10;
  constexpr std::size_t kSmallBound = 1000;
  Recording recording;
  recording.exchanges.push_back({kCountQuestion, {}, 0});
  Bytes answer;
  for (std::int32_t i = 0; i < kReplies; ++i) {
    recording.exchanges[0].replies.push_back({countReply(i), milliseconds(0)});
    const Bytes reply = countReply(i);
    answer.insert(answer.end(), reply.begin(), reply.end());
  }
  ReplayTable table(recording, false);
  ConnectionSession& session = start({}, {Answering::Source::Replay, &table, false}, kSmallBound);
  Bytes requests;
  Bytes expected;
  for (int i = 0; i < kRequests; ++i) {
    requests.insert(requests.end(), kCountQuestion.begin(), kCountQuestion.end());
    expected.insert(expected.end(), answer.begin(), answer.end());
  }
  session.received(requests, at(0), 0);
  EXPECT_LT(session.pendingBytes(), kSmallBound + kCountReply.size());
  EXPECT_EQ(session.requestsReceived(), 1u) << "the others wait for room";
  EXPECT_FALSE(session.wantsInput(0)) << "requests and replies wait: no more is read";

  // Time moves on: each request's replies after the first leave a little
  // after it.
  Drain drain(session);
  while (!drain.idle() && drain.turns < 10'000) {
    EXPECT_FALSE(session.wantsInput(drain.outbox.size()));
    drain.turn(at(static_cast<int>(drain.turns * ConnectionSession::kReplayGap.count())), 700);
  }
  EXPECT_LT(drain.largestHeld, kSmallBound + kCountReply.size());
  EXPECT_EQ(drain.client, expected);
  EXPECT_EQ(session.requestsReceived(), static_cast<std::uint64_t>(kRequests));
  EXPECT_EQ(session.repliesSent(), static_cast<std::uint64_t>(kRequests * kReplies));
  EXPECT_TRUE(session.wantsInput(0));
  EXPECT_EQ(session.ending(), std::nullopt);
}

TEST_F(ConnectionSessionTest, MakesReplayedRepliesThatLeaveNothingAFewAtATime) {
  // Replies that put no byte on the wire never fill the bound: the number
  // made in one call bounds the work instead. drop-after counts them all.
  constexpr std::size_t kReplies = 3 * ConnectionSession::kMaxStepsPerCall;
  Recording recording;
  recording.exchanges.push_back({kNone, {}, 0});
  recording.exchanges[0].replies.assign(kReplies, {kNone, milliseconds(0)});
  ReplayTable table(recording, false);
  ConnectionSession& session = start({"truncate=0", "drop-after=" + std::to_string(kReplies)},
                                     {Answering::Source::Replay, &table, false});
  session.received(kNone, at(0), 0);
  std::size_t calls = 1;
  while (session.hasWork(0) && calls < 100) {
    EXPECT_EQ(session.ending(), std::nullopt) << "after call " << calls;
    session.work(at(0), 0);
    ++calls;
  }
  EXPECT_GE(calls, kReplies / ConnectionSession::kMaxStepsPerCall);
  EXPECT_LE(calls, kReplies / ConnectionSession::kMaxStepsPerCall + 1);
  EXPECT_EQ(session.closeReason(), CloseReason::FaultDropAfter);
  EXPECT_EQ(session.pendingBytes(), 0u);
}

TEST_F(ConnectionSessionTest, ReplayedRepliesMadeLateKeepTheirTimeFromTheRequest) {
  Recording recording;
  recording.exchanges.push_back({kCountQuestion,
                                 {{countReply(1), milliseconds(0)},
                                  {countReply(2), milliseconds(50)},
                                  {countReply(3), milliseconds(100)}},
                                 0});
  ReplayTable table(recording, true);
  // Room for one reply at a time.
  ConnectionSession& session =
      start({}, {Answering::Source::Replay, &table, false}, kCountReply.size());
  session.received(kCountQuestion, at(0), 0);
  EXPECT_EQ(session.pendingBytes(), kCountReply.size());
  EXPECT_EQ(session.takeDue(at(0)), countReply(1));
  // Made at 60, the second reply is due at 50: it goes at once.
  session.work(at(60), 0);
  EXPECT_EQ(session.takeDue(at(60)), countReply(2));
  session.work(at(60), 0);
  EXPECT_EQ(session.nextDue(), at(100));
  EXPECT_EQ(session.takeDue(at(99)), Bytes{});
  EXPECT_EQ(session.takeDue(at(100)), countReply(3));
}

TEST_F(ConnectionSessionTest, ReplaysAReplyInPiecesInTheWritesTheClientMetThem) {
  // A count's reply in two pieces, the rest 80 ms after the first, then a
  // NONE. The client reads once per request: the first piece alone, the
  // rest at the next request, and the NONE's reply at the one after.
  const Bytes reply = countReply(1520);
  const Bytes head(reply.begin(), reply.begin() + 8);
  const Bytes rest(reply.begin() + 8, reply.end());
  Recording recording;
  recording.exchanges = {
      {kCountQuestion, {{head, milliseconds(0)}, {rest, milliseconds(80)}}, 0},
      {kNone, {{kNone, milliseconds(0)}}, 0},
  };
  static_assert(ConnectionSession::kReplayGap == milliseconds(50), "the times below are for it");
  using Writes = std::vector<std::pair<int, Bytes>>;  // when (ms), what
  struct Case {
    const char* name;
    bool timing;
    int next;  // when the NONE request comes
    Writes expected;
  };
  const Case cases[] = {
      // The rest leaves a gap after the first piece, or at its recorded
      // time; the NONE's reply a gap after its request, so that the
      // client's receive for it takes the rest alone.
      {"at the prompt", false, 200, {{0, head}, {50, rest}, {250, kNone}}},
      {"at the prompt, timed", true, 200, {{0, head}, {80, rest}, {250, kNone}}},
      // The next request sends the rest at once: the recording has it before.
      {"quick", false, 5, {{0, head}, {5, rest}, {55, kNone}}},
      {"quick, timed", true, 5, {{0, head}, {5, rest}, {55, kNone}}},
  };
  for (const Case& c : cases) {
    ReplayTable table(recording, c.timing);
    ConnectionSession& session = start({}, {Answering::Source::Replay, &table, false});
    Writes writes;
    SteadyTime now = at(0);
    const auto leave = [&](int until) {
      for (std::optional<SteadyTime> due = session.nextDue(); due && *due <= at(until);
           due = session.nextDue()) {
        now = std::max(now, *due);
        const auto ms = std::chrono::duration_cast<milliseconds>(now - at(0)).count();
        writes.emplace_back(static_cast<int>(ms), session.takeDue(now));
      }
    };
    session.received(kCountQuestion, now, 0);
    leave(c.next - 1);
    now = at(c.next);
    session.received(kNone, now, 0);
    leave(1000);
    EXPECT_EQ(writes, c.expected) << c.name;
  }
}

TEST_F(ConnectionSessionTest, ModelRepliesStayWithinTheBoundAsTheClientReads) {
  // A client that sends a lot and reads slowly, under faults that hold the
  // replies back: the session stops taking requests at the bound and reads
  // no more until there is room, and every reply still arrives in order.
  constexpr std::size_t kSmallBound = 300;
  constexpr std::size_t kRead = 4096;
  constexpr int kMessages = 1000;
  Bytes stream;
  for (int i = 0; i < kMessages; ++i) {
    stream.insert(stream.end(), kNone.begin(), kNone.end());
  }
  for (const char* fault : {"", "delay=30", "split=5", "truncate=6"}) {
    faults_.clear();
    const std::vector<std::string> faults =
        *fault ? std::vector<std::string>{fault} : std::vector<std::string>{};
    ConnectionSession& session = start(faults, {}, kSmallBound);
    Drain drain(session);
    std::size_t read = 0;
    int ms = 0;
    while ((read < stream.size() || !drain.idle()) && drain.turns < 100'000) {
      if (read < stream.size() && session.wantsInput(drain.outbox.size())) {
        const std::size_t n = std::min(kRead, stream.size() - read);
        session.received(std::span(stream).subspan(read, n), at(ms), drain.outbox.size());
        read += n;
        EXPECT_LT(session.pendingBytes() + drain.outbox.size(), kSmallBound + kNone.size())
            << fault;
      }
      drain.turn(at(ms), 40);
      ms += 1;
    }
    EXPECT_LT(drain.largestHeld, kSmallBound + kNone.size()) << fault;
    EXPECT_EQ(session.requestsReceived(), static_cast<std::uint64_t>(kMessages)) << fault;
    const std::size_t replySize = std::string_view(fault) == "truncate=6" ? 6 : kNone.size();
    EXPECT_EQ(drain.client.size(), kMessages * replySize) << fault;
    if (replySize == kNone.size()) {
      EXPECT_EQ(drain.client, stream) << fault;
    }
  }
}

TEST_F(ConnectionSessionTest, APeerThatFinishesWhileRequestsWaitHasThemAllAnswered) {
  ConnectionSession& session = start({}, {}, 100);
  Bytes stream;
  for (int i = 0; i < 50; ++i) {
    stream.insert(stream.end(), kNone.begin(), kNone.end());
  }
  session.received(stream, at(0), 0);
  session.peerFinished();
  EXPECT_EQ(session.ending(), std::nullopt) << "requests still wait";
  Drain drain(session);
  while (!drain.idle() && drain.turns < 1000) {
    drain.turn(at(0), 50);
  }
  EXPECT_EQ(drain.client, stream);
  EXPECT_EQ(session.ending(), (Ending{How::Close, When::AfterDue}));
  EXPECT_EQ(session.closeReason(), CloseReason::PeerClosed);
}

TEST_F(ConnectionSessionTest, RelayingStaysWithinTheBoundBothWays) {
  constexpr std::size_t kSmallBound = 500;
  constexpr std::size_t kRead = 256;
  ConnectionSession& session = startRelaying({}, kSmallBound);
  Bytes requests;
  Bytes replies;
  for (int i = 0; i < 200; ++i) {
    requests.insert(requests.end(), kCountQuestion.begin(), kCountQuestion.end());
    replies.insert(replies.end(), kCountReply.begin(), kCountReply.end());
  }

  // Requests: the real server takes 30 bytes a turn; the client is read
  // from only while those waiting to go up are under the bound.
  Bytes toServer;  // taken from the session, not yet sent up
  Bytes server;
  std::size_t read = 0;
  for (int turn = 0; turn < 10'000 && server.size() < requests.size(); ++turn) {
    if (read < requests.size() && session.wantsInput(0, toServer.size())) {
      const std::size_t n = std::min(kRead, requests.size() - read);
      session.received(std::span(requests).subspan(read, n), at(0), 0);
      read += n;
    }
    const Bytes up = session.takeUpstreamBytes();
    toServer.insert(toServer.end(), up.begin(), up.end());
    EXPECT_LT(toServer.size(), kSmallBound + kRead);
    const auto taken = static_cast<std::ptrdiff_t>(std::min<std::size_t>(30, toServer.size()));
    server.insert(server.end(), toServer.begin(), toServer.begin() + taken);
    toServer.erase(toServer.begin(), toServer.begin() + taken);
  }
  EXPECT_EQ(server, requests);

  // Replies: the client takes 30 bytes a turn; the server is read from only
  // while the replies waiting for the client are under the bound.
  Drain drain(session);
  std::size_t fromServer = 0;
  while ((fromServer < replies.size() || !drain.idle()) && drain.turns < 10'000) {
    if (fromServer < replies.size() && session.wantsReplies(drain.outbox.size())) {
      const std::size_t n = std::min(kRead, replies.size() - fromServer);
      session.upstreamReceived(std::span(replies).subspan(fromServer, n), at(0));
      fromServer += n;
    }
    drain.turn(at(0), 30);
  }
  EXPECT_LT(drain.largestHeld, kSmallBound + kRead);
  EXPECT_EQ(drain.client, replies);
  // The client is not read from while its replies fill the bound.
  session.upstreamReceived(replies, at(0));
  EXPECT_FALSE(session.wantsInput(0, 0));
  EXPECT_FALSE(session.wantsReplies(0));
}

}  // namespace
}  // namespace sim
