/*
 * Tests BufferedConnection against a FakeNetwork whose directions each hold 1000 bytes, so small
 * payloads fill the socket. Each test accepts one connection through acceptOne and plays the peer
 * through the returned Remote: it takes what was sent, sends bytes of its own, half-closes or
 * resets. Meanwhile the connection queues, flushes, receives and ends. Polls go straight to the
 * fake network, which never waits.
 */
#include "net/buffered_connection.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "net/fake_network.h"

namespace net {
namespace {

// Byte values step by 7 from seed and wrap at 256, so a lost or reordered byte shows in a
// comparison: pattern(3) is 0, 7, 14.
std::vector<std::uint8_t> pattern(std::size_t size, std::uint8_t seed = 0) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<std::uint8_t>(seed + i * 7);
  }
  return bytes;
}

// Remembers what the last poll reported to it.
struct Recorder final : PollOwner {
  void polled(const PollEntry& entry, LoopTime) override {
    last = entry;
    ++calls;
  }
  PollEntry last;
  int calls = 0;
};

// A connection accepted from the fake network, and the test's end of it.
struct Accepted {
  FakeNetwork::Remote remote;
  BufferedConnection connection;
};

// Connecting first leaves one pending connection for accept to take; if accept finds none, the
// test is marked failed and the returned connection stays default, not open.
Accepted acceptOne(FakeNetwork& network, Listener& listener) {
  Accepted pair;
  pair.remote = network.connect(listener.address);
  auto accepted = listener.socket.accept();
  EXPECT_TRUE(accepted);
  if (accepted) {
    pair.connection = BufferedConnection(std::move(accepted->socket));
  }
  return pair;
}

class BufferedConnectionTest : public testing::Test {
 protected:
  FakeNetwork network_{1000};  // each direction holds 1000 bytes
  Listener listener_ = network_.openListener({"127.0.0.1", 0, false});
};

TEST_F(BufferedConnectionTest, SendsWhatTheSocketTakesAndKeepsTheRestInOrder) {
  Accepted pair = acceptOne(network_, listener_);
  const auto bytes = pattern(2500);
  pair.connection.queue(bytes);
  Recorder owner;
  PollEntry entry = pair.connection.pollEntry(false, owner);
  EXPECT_TRUE(entry.wantWrite);
  EXPECT_FALSE(entry.wantRead);
  EXPECT_EQ(entry.owner, &owner);

  std::vector<std::uint8_t> got;
  // With 2500 bytes queued and 1000 taken per flush, the queue empties in three rounds (1000,
  // 1000, 500); the cap of ten rounds stops a queue that never empties.
  for (int round = 0; round < 10 && pair.connection.unsentBytes() > 0; ++round) {
    const IoResult result = pair.connection.flush();
    ASSERT_EQ(result.status, IoStatus::Done) << result.error;
    EXPECT_LE(pair.remote.waiting(), 1000u);
    // The socket is full: a poll does not report it writable until the peer reads.
    entry = pair.connection.pollEntry(false, owner);
    network_.poll(std::span(&entry, 1), 0);
    // After each flush the socket reports not writable: in rounds one and two 1000 bytes wait at
    // the peer, and in round three only 500 wait but nothing is left to send.
    EXPECT_EQ(entry.writable, pair.remote.waiting() < 1000 && pair.connection.unsentBytes() > 0);
    const auto taken = pair.remote.take();
    got.insert(got.end(), taken.begin(), taken.end());
  }
  EXPECT_EQ(pair.connection.unsentBytes(), 0u);
  EXPECT_FALSE(pair.connection.pollEntry(false, owner).wantWrite);
  EXPECT_EQ(got, bytes);
}

TEST_F(BufferedConnectionTest, FinishesItsStreamOnlyAfterTheQueueAndStillReads) {
  Accepted pair = acceptOne(network_, listener_);
  pair.connection.queue(pattern(1500));
  pair.connection.finishSending();
  // The socket takes 1000 of the 1500 bytes; with 500 still queued, the stream must not end yet.
  ASSERT_EQ(pair.connection.flush().status, IoStatus::Done);
  EXPECT_FALSE(pair.connection.finishedSending());
  EXPECT_FALSE(pair.remote.ended());

  EXPECT_EQ(pair.remote.take().size(), 1000u);
  // Once the peer has taken 1000, the last 500 fit, and the requested half-close happens in the
  // same flush.
  ASSERT_EQ(pair.connection.flush().status, IoStatus::Done);
  EXPECT_TRUE(pair.connection.finishedSending());
  EXPECT_EQ(pair.remote.take().size(), 500u);
  EXPECT_TRUE(pair.remote.ended());
  EXPECT_FALSE(pair.remote.closed());

  // The peer goes on sending after the half-close, then ends too.
  const std::vector<std::uint8_t> late{1, 2, 3};
  pair.remote.send(late);
  pair.remote.finishSending();
  std::array<std::uint8_t, 16> buffer{};
  const IoResult read = pair.connection.receive(buffer);
  ASSERT_EQ(read.status, IoStatus::Done);
  EXPECT_EQ(std::vector(buffer.begin(), buffer.begin() + 3), late);
  EXPECT_FALSE(pair.connection.inputEnded());
  // The peer's 3 bytes are read before its end is reported; only the next read, with nothing left,
  // is Closed.
  EXPECT_EQ(pair.connection.receive(buffer).status, IoStatus::Closed);
  EXPECT_TRUE(pair.connection.inputEnded());
}

TEST_F(BufferedConnectionTest, EndsByCloseOrByResetAndDropsWhatWaits) {
  for (const bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "close");
    Accepted pair = acceptOne(network_, listener_);
    pair.connection.queue(pattern(1500));
    // This leaves 500 of the 1500 bytes queued, for close or reset to drop.
    ASSERT_EQ(pair.connection.flush().status, IoStatus::Done);
    if (reset) {
      pair.connection.reset();
    } else {
      pair.connection.close();
    }
    EXPECT_FALSE(pair.connection.isOpen());
    EXPECT_EQ(pair.connection.unsentBytes(), 0u);
    pair.connection.queue(pattern(10));
    EXPECT_EQ(pair.connection.unsentBytes(), 0u);
    EXPECT_EQ(pair.connection.flush().status, IoStatus::Done);
    EXPECT_TRUE(pair.remote.closed());
    EXPECT_EQ(pair.remote.wasReset(), reset);
    // The peer sent nothing, so close is orderly and the peer sees its stream end; after a reset
    // it sees no end.
    EXPECT_EQ(pair.remote.ended(), !reset);
  }
}

TEST_F(BufferedConnectionTest, DiscardsUnreadInputBeforeClosingWithinABound) {
  // What the peer sent and nobody read would turn the close into a reset;
  // the reads that drop it are bounded, so a peer that sends more is reset.
  std::array<std::uint8_t, 64> scratch{};
  // Four reads of 64 bytes make 256. With 246 sent, the reads drain everything and the close is
  // orderly; with 266 sent, 10 bytes stay unread and the close becomes a reset.
  const std::size_t bound = BufferedConnection::kDiscardReads * scratch.size();
  for (const std::size_t sent : {bound - 10, bound + 10}) {
    SCOPED_TRACE(sent);
    Accepted pair = acceptOne(network_, listener_);
    pair.remote.send(pattern(sent));
    pair.connection.discardInputAndClose(scratch);
    EXPECT_FALSE(pair.connection.isOpen());
    EXPECT_TRUE(pair.remote.closed());
    EXPECT_EQ(pair.remote.wasReset(), sent > bound);
  }
}

TEST_F(BufferedConnectionTest, ReportsAFailedSendAndAResetPeer) {
  Accepted pair = acceptOne(network_, listener_);
  // The peer's reset makes the next send and the next receive both fail with reset set.
  pair.remote.reset();
  pair.connection.queue(pattern(10));
  const IoResult sent = pair.connection.flush();
  EXPECT_EQ(sent.status, IoStatus::Failed);
  EXPECT_TRUE(sent.reset) << sent.error;
  EXPECT_TRUE(pair.connection.isOpen());  // its owner decides how it ends
  std::array<std::uint8_t, 16> buffer{};
  const IoResult read = pair.connection.receive(buffer);
  EXPECT_EQ(read.status, IoStatus::Failed);
  EXPECT_TRUE(read.reset) << read.error;
}

}  // namespace
}  // namespace net
