#include "simulator/connection_session.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "protocol/wire_testing.h"
#include "simulator/faults/faults.h"

namespace sim {
namespace {

using Bytes = std::vector<std::uint8_t>;
using std::chrono::milliseconds;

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
  ConnectionSession& start(std::vector<std::string> faultTexts = {}, Answering answering = {}) {
    for (const auto& text : faultTexts) {
      faults_.add(parseFault(text));
    }
    session_ = std::make_unique<ConnectionSession>("127.0.0.1:5000", device_, clock_, faults_, log_,
                                                   answering);
    return *session_;
  }
  ConnectionSession& startRelaying(std::vector<std::string> faultTexts = {}) {
    return start(std::move(faultTexts), {Answering::Source::Upstream});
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
    ConnectionSession::Ending ending;
    bool deviceActed;
  };
  using E = ConnectionSession::Ending;
  const Case cases[] = {
      {{}, kConnectedReply, E::None, true},
      {{"garbage"}, garbled, E::None, true},
      {{"silent"}, {}, E::None, false},
      {{"reset"}, {}, E::ResetNow, false},
      {{"drop-after=1"}, kConnectedReply, E::WhenFlushed, true},
      {{"close"}, {}, E::CloseNow, false},
      {{"truncate=5"}, slice(kConnectedReply, 0, 5), E::None, true},
      {{"truncate=0"}, {}, E::None, true},
      {{"silent,on=LASERPOWER"}, kConnectedReply, E::None, true},
      {{"reset,nth=2"}, kConnectedReply, E::None, true},
  };
  for (const Case& c : cases) {
    const std::string name = c.faults.empty() ? "no fault" : c.faults[0];
    device_ = DeviceModel();
    faults_.clear();
    ConnectionSession& session = start(c.faults);
    session.received(kConnect1, at(0));
    EXPECT_EQ(session.takeDue(at(0)), c.sent) << name;
    EXPECT_EQ(session.ending(), c.ending) << name;
    EXPECT_EQ(device_.cameraConnected(), c.deviceActed) << name;
  }
}

TEST_F(ConnectionSessionTest, AnswersSeveralMessagesFromOneReadInOrder) {
  ConnectionSession& session = start();
  const Bytes stream = joined({kConnect1, kNone, kLasers1});
  // Split across two reads, in the middle of the second header.
  session.received(slice(stream, 0, 20), at(0));
  session.received(slice(stream, 20, stream.size()), at(0));
  EXPECT_EQ(session.takeDue(at(0)), joined({kConnectedReply, kNone, kLasersOnReply}));
  EXPECT_FALSE(session.nextDue());
}

TEST_F(ConnectionSessionTest, DelayHoldsEachReplyFromItsArrival) {
  ConnectionSession& session = start({"delay=100"});
  session.received(kConnect1, at(0));
  session.received(kLasers1, at(30));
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
  session.received(joined({kConnect1, kNone}), at(0));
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
  session.received(joined({kNone, kConnect1, kLasers1}), at(0));
  EXPECT_EQ(session.takeDue(at(0)), joined({kNone, kConnectedReply}));
  EXPECT_EQ(session.ending(), ConnectionSession::Ending::WhenFlushed);
  EXPECT_EQ(session.endReason(), "fault drop-after");
  EXPECT_FALSE(device_.lasersOn());
}

TEST_F(ConnectionSessionTest, FaultsAddedOrRemovedActOnTheNextRequest) {
  ConnectionSession& session = start();
  session.received(kNone, at(0));
  EXPECT_EQ(session.takeDue(at(0)), kNone);
  const auto id = faults_.add(parseFault("delay=100,on=CONNECT"));
  session.received(joined({kNone, kConnect1, kNone}), at(10));
  // Replies keep their order: the NONE after the delayed CONNECT waits for it.
  EXPECT_EQ(session.takeDue(at(10)), kNone);
  EXPECT_EQ(session.takeDue(at(109)), Bytes{});
  EXPECT_EQ(session.takeDue(at(110)), joined({kConnectedReply, kNone}));
  faults_.remove(id);
  session.received(kConnect1, at(200));
  EXPECT_EQ(session.takeDue(at(200)), kConnectedReply);
  EXPECT_EQ(session.requestsReceived(), 5u);
  EXPECT_EQ(session.repliesSent(), 5u);
}

TEST_F(ConnectionSessionTest, CountsRequestsAndRepliesSent) {
  ConnectionSession& session = start({"silent,on=NONE", "delay=50,on=LASERPOWER"});
  session.received(joined({kNone, kConnect1, kLasers1}), at(0));
  EXPECT_EQ(session.requestsReceived(), 3u);
  EXPECT_EQ(session.takeDue(at(0)), kConnectedReply);
  EXPECT_EQ(session.repliesSent(), 1u);
  EXPECT_EQ(session.pendingBytes(), kLasersOnReply.size());
  session.takeDue(at(50));
  EXPECT_EQ(session.repliesSent(), 2u);
}

TEST_F(ConnectionSessionTest, FramingErrorEndsTheConnectionAfterTheGoodMessages) {
  ConnectionSession& session = start();
  session.received(joined({kConnect1, {0x01, 0x19, 0}}), at(0));
  EXPECT_EQ(session.ending(), ConnectionSession::Ending::CloseNow);
  EXPECT_EQ(session.endReason(), "framing error: bad magic number 0x1901");
  EXPECT_EQ(session.takeDue(at(0)), kConnectedReply);
  // Nothing more is read once the framing is lost.
  session.received(kLasers1, at(0));
  EXPECT_FALSE(device_.lasersOn());
}

TEST_F(ConnectionSessionTest, PeerFinishingStillGetsPendingReplies) {
  ConnectionSession& session = start({"delay=50"});
  session.received(kConnect1, at(0));
  session.peerFinished();
  EXPECT_EQ(session.ending(), ConnectionSession::Ending::WhenFlushed);
  EXPECT_EQ(session.endReason(), "peer closed");
  EXPECT_EQ(session.takeDue(at(50)), kConnectedReply);
}

TEST_F(ConnectionSessionTest, LogsMessagesInOnArrivalAndOutWhenTheyLeave) {
  ConnectionSession& session = start({"delay=20", "garbage"});
  session.received(kNone, at(0));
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
  session.received(kNone, at(0));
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
  session.received(joined({kConnect1, kLasers1, kCountQuestion}), at(0));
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
  EXPECT_EQ(session.ending(), ConnectionSession::Ending::None);
}

TEST_F(ConnectionSessionTest, RelaysAServersBytesUnframedOnceItsFramingIsLost) {
  ConnectionSession& session = startRelaying({"garbage"});
  session.received(joined({kNone, kCountQuestion, kCountQuestion}), at(0));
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
  using E = ConnectionSession::Ending;
  enum class How { Closed, Reset, Silent };
  struct Case {
    How how;
    bool clientFinishedFirst;
    E ending;
    std::string reason;
  };
  const Case cases[] = {
      {How::Closed, false, E::WhenFlushed, "upstream closed"},
      {How::Reset, false, E::ResetWhenFlushed, "upstream reset"},
      {How::Closed, true, E::WhenFlushed, "peer closed"},
      // The link gave up on a server silent after the client's end: the
      // close says so rather than pass for the usual end.
      {How::Silent, true, E::WhenFlushed, "upstream silent after the client's end"},
  };
  for (const Case& c : cases) {
    faults_.clear();
    ConnectionSession& session = startRelaying({"delay=50"});
    session.received(joined({kConnect1, kNone}), at(0));
    if (c.clientFinishedFirst) {
      session.peerFinished();
      EXPECT_TRUE(session.clientFinished());
      EXPECT_EQ(session.ending(), E::None) << "the server may still answer";
    }
    // One whole reply, then the server ends in the middle of the next: the
    // client gets the piece too.
    session.upstreamReceived(joined({kConnectReply7, slice(kNone, 0, 4)}), at(10));
    switch (c.how) {
      case How::Closed:
        session.upstreamEnded("upstream closed", false, at(20));
        break;
      case How::Reset:
        session.upstreamEnded("upstream reset", true, at(20));
        break;
      case How::Silent:
        session.upstreamSilent("upstream silent after the client's end", at(20));
        break;
    }
    EXPECT_EQ(session.ending(), c.ending) << c.reason;
    EXPECT_EQ(session.endReason(), c.reason);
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
      {kCountQuestion, {{count(7), milliseconds(30)}, {count(8), milliseconds(40)}}, 0},
  };
  for (const bool missToModel : {false, true}) {
    for (const bool timing : {false, true}) {
      const std::string name = std::string(missToModel ? "model" : "close") +
                               (timing ? " with timing" : " without timing");
      device_ = DeviceModel();
      ReplayTable table(recording, timing);
      ConnectionSession& session = start({}, {Answering::Source::Replay, &table, missToModel});
      session.received(joined({kCountQuestion, kNone, kCountQuestion, kCountQuestion}), at(0));
      // The count walks through its occurrences, then the last repeats.
      if (timing) {
        EXPECT_EQ(session.takeDue(at(29)), count(5)) << name;
        EXPECT_EQ(session.takeDue(at(40)), joined({count(7), count(8), count(7), count(8)}));
      } else {
        EXPECT_EQ(session.takeDue(at(0)),
                  joined({count(5), count(7), count(8), count(7), count(8)}))
            << name;
      }
      EXPECT_EQ(session.ending(), ConnectionSession::Ending::None) << name;

      // Replies to what came before a miss still go out.
      session.received(joined({kCountQuestion, kTriggerQuestion, kConnect1}), at(100));
      const Bytes recorded = joined({count(7), count(8)});
      if (missToModel) {
        EXPECT_EQ(
            session.takeDue(at(140)),
            joined({recorded, wire::TestMessage(10).setFlag(1).value(0).bytes(), kConnectedReply}))
            << name;
        EXPECT_EQ(session.ending(), ConnectionSession::Ending::None) << name;
        EXPECT_TRUE(device_.cameraConnected()) << name;
      } else {
        const std::string reason =
            "replay miss: TALVO_MESSAGE_TRIGGERCOUNT set=0 no value not in the recording";
        EXPECT_EQ(session.ending(), ConnectionSession::Ending::WhenFlushed) << name;
        EXPECT_EQ(session.endReason(), reason) << name;
        EXPECT_EQ(session.takeNotices(), std::vector<std::string>{reason + "; connection closed"});
        EXPECT_EQ(session.takeDue(at(140)), recorded) << name;
        EXPECT_FALSE(device_.cameraConnected()) << name;
      }
    }
  }
}

}  // namespace
}  // namespace sim
