/*
 * Feeds ReplyDecisions sequences of requests and replies, then checks which decision each reply
 * took, telling decisions apart by their delay alone.
 */
#include "simulator/faults/reply_decisions.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "protocol/message_type.h"

namespace sim {
namespace {

using std::chrono::milliseconds;

// A decision told apart from the others by its delay.
FaultInjector::Decision delayed(int ms) {
  // Only the delay is set, so the action stays at its default, which the tests expect to be
  // Answer.
  FaultInjector::Decision decision;
  decision.delay = milliseconds(ms);
  return decision;
}

TEST(ReplyDecisions, EachReplyTakesTheDecisionOfTheOldestWaitingRequestOfItsType) {
  constexpr std::uint16_t kCount = TALVO_MESSAGE_IMAGECOUNT;
  constexpr std::uint16_t kConnect = TALVO_MESSAGE_CONNECT;
  constexpr std::uint16_t kUnknown = 42;
  struct Pushed {
    std::uint16_t type;
    int delayMs;
  };
  struct Case {
    std::string name;
    std::vector<Pushed> requests;
    std::vector<std::uint16_t> replies;
    std::vector<int> delaysTaken;  // 0: a decision without faults
    std::size_t waitingAfter;
  };
  // waitingAfter counts the requests still queued after every reply; it is 2 when only the first
  // of three is answered and the two behind it stay.
  const Case cases[] = {
      {"one reply per request, in order",
       {{kConnect, 10}, {kCount, 20}, {kCount, 30}},
       {kConnect, kCount, kCount},
       {10, 20, 30},
       0},
      {"a request left unanswered is skipped and forgotten",
       {{kConnect, 10}, {kCount, 20}, {kConnect, 30}},
       {kCount, kConnect},
       {20, 30},
       0},
      {"a reply nobody asked for gets no fault and takes nothing",
       {{kCount, 20}},
       {kUnknown, kCount},
       {0, 20},
       0},
      {"a second reply to one request gets no fault", {{kCount, 20}}, {kCount, kCount}, {20, 0}, 0},
      {"requests after the one answered keep waiting",
       {{kCount, 20}, {kConnect, 10}, {kCount, 30}},
       {kCount},
       {20},
       2},
  };
  for (const Case& c : cases) {
    ReplyDecisions decisions;
    for (const Pushed& p : c.requests) {
      decisions.push(p.type, delayed(p.delayMs));
    }
    std::vector<int> taken;
    for (const std::uint16_t type : c.replies) {
      const FaultInjector::Decision decision = decisions.take(type);
      // take leaves the action as it is, whether it returns a stored decision or a fresh one.
      EXPECT_EQ(decision.action, FaultInjector::Action::Answer) << c.name;
      taken.push_back(static_cast<int>(decision.delay.count()));
    }
    EXPECT_EQ(taken, c.delaysTaken) << c.name;
    EXPECT_EQ(decisions.waiting(), c.waitingAfter) << c.name;
  }
}

TEST(ReplyDecisions, ForgetsTheOldestBeyondItsBound) {
  ReplyDecisions decisions;
  // The loop runs kMaxWaiting + 1 times, pushing types 0 to kMaxWaiting with delays from 1 upward,
  // so the last push evicts the first.
  for (std::size_t i = 0; i <= ReplyDecisions::kMaxWaiting; ++i) {
    decisions.push(static_cast<std::uint16_t>(i), delayed(static_cast<int>(i) + 1));
  }
  EXPECT_EQ(decisions.waiting(), ReplyDecisions::kMaxWaiting);
  // The entry for type 0 was evicted, so take finds no match and returns a decision with zero
  // delay.
  EXPECT_EQ(decisions.take(0).delay, milliseconds(0));  // the first was dropped
  // Type 1 is now the oldest, pushed with a delay of 2, and taking it erases only itself.
  EXPECT_EQ(decisions.take(1).delay, milliseconds(2));
}

}  // namespace
}  // namespace sim
