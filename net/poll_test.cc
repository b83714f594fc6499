/*
 * Checks that dispatchPolled skips an entry without an owner and calls each owner once per owned
 * entry, in the entries' order, with the same loop time.
 */
#include "net/poll.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace net {
namespace {

// Keeps each entry handed to it, in the order of the calls.
struct PollRecorder final : PollOwner {
  void polled(const PollEntry& entry, LoopTime now) override {
    seen.push_back(entry);
    times.push_back(now);
  }
  std::vector<PollEntry> seen;
  std::vector<LoopTime> times;
};

TEST(DispatchPolled, HandsEachResultToItsOwnerWhateverItsPlace) {
  PollRecorder ownerA;
  PollRecorder ownerB;
  // Socket 7 has no owner, so no recorder may see it; owner B's two entries sit on both sides of
  // owner A's one.
  const std::vector<PollEntry> entries{
      {.socket = 7, .wantRead = true, .readable = true},  // the loop's own
      {.socket = 8, .wantRead = true, .owner = &ownerB},
      {.socket = 9, .wantRead = true, .owner = &ownerA, .readable = true},
      {.socket = 10, .wantWrite = true, .owner = &ownerB, .writable = true}};
  const LoopTime now = LoopTime{} + std::chrono::seconds(5);
  dispatchPolled(entries, now);

  ASSERT_EQ(ownerA.seen.size(), 1u);
  EXPECT_EQ(ownerA.seen[0].socket, NativeSocket{9});
  EXPECT_TRUE(ownerA.seen[0].readable);
  ASSERT_EQ(ownerB.seen.size(), 2u);
  EXPECT_EQ(ownerB.seen[0].socket, NativeSocket{8});
  // Results reach the owner as the entry holds them: socket 8 was never marked readable.
  EXPECT_FALSE(ownerB.seen[0].readable);
  EXPECT_EQ(ownerB.seen[1].socket, NativeSocket{10});
  EXPECT_TRUE(ownerB.seen[1].writable);
  // Every call gets the one time passed in.
  EXPECT_EQ(ownerA.times, std::vector<LoopTime>{now});
  EXPECT_EQ(ownerB.times, (std::vector<LoopTime>{now, now}));
}

}  // namespace
}  // namespace net
