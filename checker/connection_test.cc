/*
 * Tests how Connection opens, exchanges one request and waits for the server, against a scripted
 * network and a clock that moves only when a test or a sleep moves it. The fixture opens a
 * connection and keeps the server's end of it. onceAsked installs a poll hook that lets the server
 * act only after the request has reached it, one turn per poll. Each test checks the Observation
 * that comes back: the reads with their times, how the wait ended, and what followed a whole
 * reply. Some tests also pass it to judgeReply. With the fake clock, a 2000 ms timeout is checked
 * to the millisecond without any real wait.
 */
#include "checker/connection.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "checker/fake_clock.h"
#include "checker/scripted_network.h"
#include "protocol/message_encoder.h"
#include "protocol/message_type.h"

namespace checker {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Answer = net::FakeNetwork::Answer;

// Serves both as the connect timeout and as the reply timeout of every exchange.
constexpr int kTimeoutMs = 2000;
// What follows a whole reply is watched for this long; the grace test checks that the exchange
// returns within it.
constexpr int kGraceMs = 2;

class ConnectionTest : public testing::Test {
 protected:
  // Connects, and takes the server's end.
  Connection open() {
    // The address must be told to accept before open(), or it refuses; takeAccepted then hands
    // over the server's end, which the dereference takes to exist.
    network_.fake().answer(kServer, Answer::Accept);
    Connection connection = Connection::open(network_, clock_, {kServer}, kTimeoutMs);
    server_ = *network_.fake().takeAccepted(kServer);
    return connection;
  }

  // The server's turns once the request has come, one a poll: each turn
  // called with its number from 0.
  void onceAsked(std::function<void(int)> turn) {
    // turns and asked live in the mutable lambda's captures, so they persist from poll to poll.
    // Once asked is true, take() is no longer called, so later bytes from the client stay in the
    // server's buffer.
    network_.onPoll = [this, turn, turns = 0, asked = false]() mutable {
      // take() drains what came, so the request is not seen again. The first poll on which any
      // bytes came is turn 0.
      asked = asked || !server_.take().empty();
      if (asked) {
        turn(turns++);
      }
    };
  }

  // start_ is set before exchange(), so msSinceAsked covers the write of the request as well as
  // the wait.
  Observation ask(Connection& connection, std::uint16_t type = TALVO_MESSAGE_CONNECT) {
    start_ = clock_.now();
    return connection.exchange(requestBytes(type, std::nullopt), kTimeoutMs, kGraceMs);
  }

  double msSinceAsked() { return msBetween(start_, clock_.now()); }

  const net::Endpoint kServer{"127.0.0.1", 2020, false};
  const Bytes kReply = wire::encodeMessage(TALVO_MESSAGE_CONNECT, 0, 1);
  FakeClock clock_;
  ScriptedNetwork network_{clock_};
  net::FakeNetwork::Remote server_;
  Clock::TimePoint start_;
};

// Nothing is scripted, so only the connection's own sleeps move the clock; the timeout must land
// within [2000, 2002) ms.
TEST_F(ConnectionTest, AServerThatNeverAnswersTimesOutOnTheClockItIsGiven) {
  Connection connection = open();
  const Observation seen = ask(connection);
  EXPECT_TRUE(seen.requestSent);
  EXPECT_EQ(seen.ending, Ending::TimedOut);
  EXPECT_TRUE(seen.reads.empty());
  // No poll hook drained the server's buffer, so the request is still there to compare byte for
  // byte.
  EXPECT_EQ(server_.take(), requestBytes(TALVO_MESSAGE_CONNECT, std::nullopt));
  EXPECT_GE(msSinceAsked(), kTimeoutMs);
  EXPECT_LT(msSinceAsked(), kTimeoutMs + 2);
}

// The reply is split at byte 8. The first piece comes on the first poll after the request; the
// second comes after the clock moves 3 ms.
TEST_F(ConnectionTest, AReplyInPiecesIsReadAsItCameWithEachPiecesTime) {
  Connection connection = open();
  onceAsked([this](int turn) {
    if (turn == 0) {
      server_.send(std::span(kReply).first(8));
    } else if (turn == 1) {
      clock_.advance(3ms);
      server_.send(std::span(kReply).subspan(8));
    }
  });
  const Observation seen = ask(connection);
  ASSERT_EQ(seen.reads.size(), 2u);
  EXPECT_EQ(seen.reads[0].bytes, Bytes(kReply.begin(), kReply.begin() + 8));
  // The clock had not moved when the first piece came, so its time is 0.
  EXPECT_EQ(seen.reads[0].atMs, 0.0);
  EXPECT_EQ(seen.reads[1].bytes, Bytes(kReply.begin() + 8, kReply.end()));
  EXPECT_EQ(seen.reads[1].atMs, 3.0);
  EXPECT_EQ(seen.ending, Ending::Done);
  const Judgement judged = judgeReply({TALVO_MESSAGE_CONNECT, std::nullopt, kTimeoutMs}, seen);
  EXPECT_EQ(judged.pieces, 2u);
  EXPECT_EQ(judged.wholeAtMs, 3.0);
  // The whole reply came, but in two reads, and judgeReply counts that as a problem because the
  // client expects it in the first read.
  EXPECT_FALSE(judged.ok());
}

// onSend runs while the request is written; moving the clock 5 ms there shows that read times
// count from before the write.
TEST_F(ConnectionTest, AReplyThatCameWhileTheRequestWasWrittenCountsThatTime) {
  Connection connection = open();
  network_.onSend = [this](std::span<const std::uint8_t>) {
    clock_.advance(5ms);
    server_.take();
    server_.send(kReply);
  };
  const Observation seen = ask(connection);
  ASSERT_EQ(seen.reads.size(), 1u);
  EXPECT_EQ(seen.reads[0].atMs, 5.0);
  const Judgement judged = judgeReply({TALVO_MESSAGE_CONNECT, std::nullopt, kTimeoutMs}, seen);
  // One read held the whole reply, so the judgement has no problems.
  EXPECT_TRUE(judged.ok());
  EXPECT_EQ(judged.wholeAtMs, 5.0);
}

// After a whole reply on turn 0, turn 1 does what the case says. The ending stays Done, and
// unaskedBytes and endedAfter record what happened.
TEST_F(ConnectionTest, WhatTheServerDoesAfterAWholeReplyIsSeenInTheGraceTime) {
  struct Case {
    const char* what;
    std::function<void(net::FakeNetwork::Remote&)> after;
    std::size_t unaskedBytes;
    std::optional<Ending> endedAfter;
  };
  const Case cases[] = {
      {"nothing", [](auto&) {}, 0, std::nullopt},
      {"a second reply", [this](auto& s) { s.send(kReply); }, kReply.size(), std::nullopt},
      {"a close", [](auto& s) { s.close(); }, 0, Ending::Closed},
      {"a reset", [](auto& s) { s.reset(); }, 0, Ending::Reset},
  };
  // open() runs again for each case and replaces server_, so no case sees another's connection.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Connection connection = open();
    onceAsked([&](int turn) {
      if (turn == 0) {
        server_.send(kReply);
      } else if (turn == 1) {
        c.after(server_);
      }
    });
    const Observation seen = ask(connection);
    EXPECT_EQ(seen.ending, Ending::Done);
    ASSERT_EQ(seen.reads.size(), 1u);
    EXPECT_EQ(seen.unaskedBytes, c.unaskedBytes);
    EXPECT_EQ(seen.endedAfter, c.endedAfter);
    // The grace wait bounds the whole exchange, since the clock moved only during it.
    EXPECT_LE(msSinceAsked(), kGraceMs);
  }
}

// The connection ends before a whole reply; the exchange must report the end in under 1 ms instead
// of waiting out the timeout.
TEST_F(ConnectionTest, AServerThatEndsTheConnectionInsteadOfAnsweringIsTold) {
  struct Case {
    const char* what;
    std::function<void(net::FakeNetwork::Remote&)> end;
    Ending ending;
  };
  const Case cases[] = {
      {"reset", [](auto& s) { s.reset(); }, Ending::Reset},
      {"close", [](auto& s) { s.close(); }, Ending::Closed},
      {"half a reply, then reset",
       [this](auto& s) {
         // Five reply bytes before the reset still end as Reset, not as a partial reply.
         s.send(std::span(kReply).first(5));
         s.reset();
       },
       Ending::Reset},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Connection connection = open();
    onceAsked([&](int turn) {
      if (turn == 0) {
        c.end(server_);
      }
    });
    const Observation seen = ask(connection);
    EXPECT_EQ(seen.ending, c.ending);
    EXPECT_LT(msSinceAsked(), 1.0);
    if (c.ending == Ending::Reset) {
      // On a reset, the error text must say so.
      EXPECT_NE(seen.error.find("reset"), std::string::npos) << seen.error;
    }
  }
}

// kServer was not told to accept in this fresh fixture, so it refuses. The silent address never
// answers, so its full timeout passes. The message joins each address's reason with "; " in the
// order tried.
TEST_F(ConnectionTest, AConnectionNotMadeNamesEachAddressAndWhy) {
  const net::Endpoint silent{"127.0.0.1", 2021, false};
  network_.fake().answer(silent, Answer::Silence);
  const auto start = clock_.now();
  try {
    Connection::open(network_, clock_, {kServer, silent}, kTimeoutMs);
    FAIL() << "connected";
  } catch (const ConnectFailed& e) {
    EXPECT_EQ(std::string(e.what()),
              "127.0.0.1:2020: connect: Connection refused; 127.0.0.1:2021: no connection within "
              "2000 ms");
  }
  // The refusal cost no time, so the whole attempt takes about one timeout.
  EXPECT_GE(msBetween(start, clock_.now()), kTimeoutMs);
  EXPECT_LT(msBetween(start, clock_.now()), kTimeoutMs + 2);
}

// With a wait of 300 ms, nothing has come yet (TimedOut), then the sent reply (Done), then the
// close (Closed). A timeout leaves the connection usable.
TEST_F(ConnectionTest, WaitingForTheServerTakesWhatCameOrHowItEnded) {
  Connection connection = open();
  EXPECT_EQ(connection.waitForServer(300).ending, Ending::TimedOut);
  server_.send(kReply);
  const Observation answered = connection.waitForServer(300);
  EXPECT_EQ(answered.ending, Ending::Done);
  ASSERT_EQ(answered.reads.size(), 1u);
  EXPECT_EQ(answered.reads[0].bytes, kReply);
  server_.close();
  EXPECT_EQ(connection.waitForServer(300).ending, Ending::Closed);
}

}  // namespace
}  // namespace checker
