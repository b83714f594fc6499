/*
 * Exercises FaultInjector against FaultLists parsed from fault text: which action and reply
 * changes each request gets, that random draws follow the list's seed, that list changes act at
 * once while other faults keep their counts, that shaped replies keep their order, and how close
 * and drop-after are drawn and counted per connection. Each request is summed up as an outcome
 * string, so cases compare as plain lists.
 */
#include "simulator/faults/fault_injector.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/message_type.h"
#include "protocol/wire_testing.h"

namespace sim {
namespace {

using Action = FaultInjector::Action;
using Bytes = std::vector<std::uint8_t>;
using std::chrono::milliseconds;

constexpr std::uint16_t kNone = TALVO_MESSAGE_NONE;
constexpr std::uint16_t kConnect = TALVO_MESSAGE_CONNECT;
constexpr std::uint16_t kImageCount = TALVO_MESSAGE_IMAGECOUNT;

// Reply bytes shaped in the tests: an IMAGECOUNT message with set flag 1 and value 7.
const Bytes kReply = wire::TestMessage(kImageCount).setFlag(1).value(7).bytes();

// Seed 1 unless given, so the draws of each case repeat from run to run.
FaultList listOf(const std::vector<std::string>& texts, std::uint64_t seed = 1) {
  FaultList list(seed);
  for (const auto& text : texts) {
    list.add(parseFault(text));
  }
  return list;
}

// What one request comes to, in a word: "answer", "answer delay=20 garbage",
// "ignore", "reset".
std::string outcome(const FaultInjector::Decision& d) {
  switch (d.action) {
    case Action::Reset:
      return "reset";
    case Action::Ignore:
      return "ignore";
    case Action::Answer:
      break;
  }
  // Parts come in a fixed order (delay, split, truncate, garbage) whatever order the faults were
  // listed in; a zero delay is left out.
  std::string text = "answer";
  if (d.delay.count() > 0) text += " delay=" + std::to_string(d.delay.count());
  if (d.splitGap) text += " split=" + std::to_string(d.splitGap->count());
  if (d.truncate) text += " truncate=" + std::to_string(*d.truncate);
  if (d.garbage) text += " garbage";
  return text;
}

TEST(FaultInjector, AimsFaultsAtRequests) {
  struct Case {
    std::vector<std::string> faults;
    std::vector<std::uint16_t> requests;
    std::vector<std::string> outcomes;
  };
  // In the on=IMAGECOUNT,nth=2 case only IMAGECOUNT requests count, so the second match is the
  // fourth request; where a typed and an untyped delay both match, the one listed later wins
  // however specific it is.
  const Case cases[] = {
      {{}, {kNone, kConnect}, {"answer", "answer"}},
      // Unqualified faults act on every request, as they always have.
      {{"delay=20", "split=3", "garbage"},
       {kNone, kConnect},
       {"answer delay=20 split=3 garbage", "answer delay=20 split=3 garbage"}},
      {{"reset"}, {kConnect}, {"reset"}},
      {{"silent"}, {kConnect, kNone}, {"ignore", "ignore"}},
      {{"silent", "reset"}, {kNone}, {"reset"}},
      // on=TYPE: only that type.
      {{"delay=500,on=IMAGECOUNT"},
       {kNone, kImageCount, kConnect, kImageCount},
       {"answer", "answer delay=500", "answer", "answer delay=500"}},
      {{"silent,on=7"}, {7, kNone, 7}, {"ignore", "answer", "ignore"}},
      // nth=N: only the N-th match; with on=, counted among that type.
      {{"reset,nth=3"}, {kNone, kNone, kNone, kNone}, {"answer", "answer", "reset", "answer"}},
      {{"silent,on=IMAGECOUNT,nth=2"},
       {kImageCount, kNone, kNone, kImageCount, kImageCount},
       {"answer", "answer", "answer", "ignore", "answer"}},
      // p=0 never acts, p=1 always does.
      {{"garbage,p=0"}, {kNone, kNone, kNone}, {"answer", "answer", "answer"}},
      {{"garbage,p=1"},
       {kNone, kNone, kNone},
       {"answer garbage", "answer garbage", "answer garbage"}},
      {{"truncate=4,on=CONNECT,p=1"}, {kConnect, kNone}, {"answer truncate=4", "answer"}},
      // Of one kind, the newest fault that acts wins.
      {{"delay=10", "delay=20"}, {kNone}, {"answer delay=20"}},
      {{"delay=10", "delay=20,on=IMAGECOUNT"},
       {kNone, kImageCount},
       {"answer delay=10", "answer delay=20"}},
      {{"delay=20,on=IMAGECOUNT", "delay=10"}, {kImageCount}, {"answer delay=10"}},
      {{"delay=10", "delay=20,p=0"}, {kNone}, {"answer delay=10"}},
      // Connection faults leave requests alone.
      {{"drop-after=5", "close,p=0"}, {kNone}, {"answer"}},
  };
  for (const Case& c : cases) {
    FaultList list = listOf(c.faults);
    // One injector per case, so nth counts start from zero each time.
    FaultInjector injector(list);
    std::vector<std::string> outcomes;
    for (const std::uint16_t type : c.requests) {
      outcomes.push_back(outcome(injector.onMessage(type)));
    }
    EXPECT_EQ(outcomes, c.outcomes) << list.describe();
  }
}

TEST(FaultInjector, DrawsFromTheSeededGenerator) {
  const auto run = [](std::uint64_t seed) {
    // p=0.5 ignores about half the requests; delay=100~40 spreads the rest from 60 to 140 ms.
    FaultList list = listOf({"silent,p=0.5", "delay=100~40"}, seed);
    FaultInjector injector(list);
    std::vector<std::string> outcomes;
    for (int i = 0; i < 200; ++i) {
      outcomes.push_back(outcome(injector.onMessage(kNone)));
    }
    return outcomes;
  };
  const auto first = run(1234);
  EXPECT_EQ(run(1234), first);
  // A different seed changes at least one of the 200 outcomes.
  EXPECT_NE(run(1235), first);

  int ignored = 0;
  std::int64_t shortest = 1000;
  std::int64_t longest = 0;
  for (const auto& text : first) {
    if (text == "ignore") {
      ++ignored;
      continue;
    }
    ASSERT_TRUE(text.starts_with("answer delay=")) << text;
    // Skips the 13 characters of "answer delay=".
    const std::int64_t ms = std::stoll(text.substr(13));
    shortest = std::min(shortest, ms);
    longest = std::max(longest, ms);
  }
  // Loose bounds around the expected 100 of 200 ignored requests.
  EXPECT_GT(ignored, 60);
  EXPECT_LT(ignored, 140);
  EXPECT_GE(shortest, 60);
  EXPECT_LE(longest, 140);
  EXPECT_LT(shortest, 70);  // the draws spread over the range
  EXPECT_GT(longest, 130);
}

TEST(FaultInjector, ListChangesActAtOnceAndKeepOtherFaultsCounts) {
  FaultList list = listOf({"silent,nth=3"});
  FaultInjector injector(list);
  EXPECT_EQ(outcome(injector.onMessage(kNone)), "answer");
  // Added after one request: its own count starts now.
  const auto garbage = list.add(parseFault("garbage,nth=2"));
  EXPECT_EQ(outcome(injector.onMessage(kNone)), "answer");
  // The second match of garbage also falls here, but silent makes the outcome ignore.
  EXPECT_EQ(outcome(injector.onMessage(kNone)), "ignore");  // the 3rd for silent
  list.remove(garbage);
  const auto split = list.add(parseFault("split=7,nth=1"));
  // split=7 added with nth=1 acts on the first request after it is added.
  EXPECT_EQ(outcome(injector.onMessage(kNone)), "answer split=7");
  // Removing a fault and adding it again makes a new fault, counting anew.
  list.remove(split);
  list.add(parseFault("split=7,nth=1"));
  EXPECT_EQ(outcome(injector.onMessage(kNone)), "answer split=7");
  // With no faults left, requests are answered plainly.
  list.clear();
  EXPECT_EQ(outcome(injector.onMessage(kNone)), "answer");
}

TEST(FaultInjector, ShapesRepliesInOrder) {
  FaultList list(1);
  FaultInjector injector(list);
  const SteadyTime t0{std::chrono::seconds(10)};
  const auto decide = [](milliseconds delay, std::optional<std::size_t> truncate = std::nullopt,
                         bool garbage = false) {
    FaultInjector::Decision d;
    d.delay = delay;
    d.truncate = truncate;
    d.garbage = garbage;
    return d;
  };

  // One piece, since there is no split; garbage swaps the magic's bytes first, then truncate=5
  // keeps the first five bytes.
  auto pieces = injector.shape(kReply, decide(milliseconds(100), 5, true), t0);
  ASSERT_EQ(pieces.size(), 1u);
  EXPECT_EQ(pieces[0].bytes, (Bytes{0x18, 1, 0, 1, 9}));
  EXPECT_EQ(pieces[0].reply, pieces[0].bytes);  // logged as sent
  EXPECT_EQ(pieces[0].due, t0 + milliseconds(100));

  // A later reply with a shorter delay still leaves after the first.
  pieces = injector.shape(kReply, decide(milliseconds(10)), t0 + milliseconds(1));
  ASSERT_EQ(pieces.size(), 1u);
  EXPECT_EQ(pieces[0].bytes, kReply);
  // It would be due at t0+11 ms, but is held to the first reply's t0+100 ms.
  EXPECT_EQ(pieces[0].due, t0 + milliseconds(100));

  // truncate=0 leaves no bytes, so there are no pieces.
  EXPECT_TRUE(injector.shape(kReply, decide(milliseconds(0), 0), t0).empty());
  // A reply no longer than the truncation goes whole.
  EXPECT_EQ(injector.shape(kReply, decide(milliseconds(0), 17), t0)[0].bytes, kReply);
}

TEST(FaultInjector, ConnectionFaultsAreDrawnOncePerConnection) {
  struct Case {
    std::vector<std::string> faults;
    bool closed;
  };
  // With close,p=0 listed before a plain close, the plain one still closes: any drawn close is
  // enough.
  const Case cases[] = {
      {{}, false},
      {{"close"}, true},
      {{"close,p=1"}, true},
      {{"close,p=0"}, false},
      {{"close,p=0", "close"}, true},
      {{"silent"}, false},
  };
  for (const Case& c : cases) {
    FaultList list = listOf(c.faults);
    // A temporary injector per case; only the draw at construction matters.
    EXPECT_EQ(FaultInjector(list).closeOnAccept(), c.closed) << list.describe();
  }

  // With p=0.5, about half of the connections are closed.
  FaultList list = listOf({"close,p=0.5"}, 99);
  int closed = 0;
  for (int i = 0; i < 400; ++i) {
    // Each new injector draws again from the same list's generator, so connections differ.
    closed += FaultInjector(list).closeOnAccept() ? 1 : 0;
  }
  EXPECT_GT(closed, 150);
  EXPECT_LT(closed, 250);
}

TEST(FaultInjector, DropAfterCountsRepliesSinceItWasInForce) {
  const SteadyTime t0{};
  const auto replies = [&](FaultInjector& injector, int n) {
    for (int i = 0; i < n; ++i) {
      // A default Decision has no delay, split or truncation; only the drop-after counting in
      // shape matters here.
      injector.shape(kReply, {}, t0);
    }
  };
  FaultList list(1);
  FaultInjector injector(list);
  // These are made before any drop-after exists, so they count for none.
  replies(injector, 5);
  list.add(parseFault("drop-after=2"));
  replies(injector, 1);
  EXPECT_FALSE(injector.repliesExhausted());
  replies(injector, 1);
  EXPECT_TRUE(injector.repliesExhausted());
  // Exhausted, so the next request is ignored.
  EXPECT_EQ(outcome(injector.onMessage(kNone)), "ignore");

  // The newest drop-after this connection drew decides; p=0 never drops.
  FaultList drawn = listOf({"drop-after=1", "drop-after=3"});
  FaultInjector three(drawn);
  // Both drop-afters count, but the newer limit of 3 decides, so two replies are not enough.
  replies(three, 2);
  EXPECT_FALSE(three.repliesExhausted());
  replies(three, 1);
  EXPECT_TRUE(three.repliesExhausted());

  FaultList never = listOf({"drop-after=1,p=0"});
  FaultInjector kept(never);
  // p=0 was drawn as not taken at construction, so no reply counts toward it.
  replies(kept, 10);
  EXPECT_FALSE(kept.repliesExhausted());
}

}  // namespace
}  // namespace sim
