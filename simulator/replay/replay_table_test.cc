#include "simulator/replay/replay_table.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "protocol/message_type.h"
#include "protocol/wire_testing.h"

namespace sim {
namespace {

using Bytes = std::vector<std::uint8_t>;
using std::chrono::milliseconds;

const Bytes kCountRequest = wire::TestMessage(TALVO_MESSAGE_IMAGECOUNT).bytes();
const Bytes kTriggerRequest = wire::TestMessage(TALVO_MESSAGE_TRIGGERCOUNT).bytes();
const Bytes kNoneRequest = wire::TestMessage(TALVO_MESSAGE_NONE).bytes();

Bytes count(std::int32_t value) {
  return wire::TestMessage(TALVO_MESSAGE_IMAGECOUNT).setFlag(1).value(value).bytes();
}

// The first reply's bytes, or nothing for a miss or an unanswered request.
std::optional<Bytes> firstReply(ReplayTable& table, const Bytes& request) {
  const auto replies = table.answer(request);
  if (!replies || replies->empty()) {
    return std::nullopt;
  }
  const auto bytes = replies->front().bytes;
  return Bytes(bytes.begin(), bytes.end());
}

TEST(ReplayTable, WalksThroughTheRecordedOccurrencesThenRepeatsTheLast) {
  // Two connections polled the count, interleaved; the trigger count was
  // asked once. Each request walks its own occurrences in recording order,
  // whichever connection asks now.
  const Bytes triggerCount =
      wire::TestMessage(TALVO_MESSAGE_TRIGGERCOUNT).setFlag(1).value(7).bytes();
  Recording recording;
  recording.exchanges = {
      {kCountRequest, {{count(10), {}}}, 0},
      {kCountRequest, {{count(20), {}}}, 1},
      {kTriggerRequest, {{triggerCount, {}}}, 1},
      {kCountRequest, {{count(30), {}}}, 0},
  };
  ReplayTable table(std::move(recording), false);
  EXPECT_EQ(firstReply(table, kCountRequest), count(10));
  EXPECT_EQ(firstReply(table, kCountRequest), count(20));
  EXPECT_EQ(firstReply(table, kTriggerRequest), triggerCount);
  EXPECT_EQ(firstReply(table, kCountRequest), count(30));
  EXPECT_EQ(firstReply(table, kCountRequest), count(30));
  EXPECT_EQ(firstReply(table, kTriggerRequest), triggerCount);
  EXPECT_EQ(firstReply(table, kCountRequest), count(30));
}

TEST(ReplayTable, TellsAMissFromARequestThatWasNotAnswered) {
  Recording recording;
  recording.exchanges = {{kNoneRequest, {}, 0}};
  ReplayTable table(std::move(recording), false);

  const auto unanswered = table.answer(kNoneRequest);
  ASSERT_TRUE(unanswered.has_value());
  EXPECT_TRUE(unanswered->empty());

  // Same type, another set flag and value: other bytes, so not recorded.
  const Bytes noneWithValue = wire::TestMessage(TALVO_MESSAGE_NONE).setFlag(1).value(0).bytes();
  for (const Bytes& request : {kCountRequest, noneWithValue, Bytes{}}) {
    EXPECT_FALSE(table.answer(request).has_value());
  }
  EXPECT_EQ(replayMissReason(kCountRequest),
            "replay miss: TALVO_MESSAGE_IMAGECOUNT set=0 no value not in the recording");
}

TEST(ReplayTable, KeepsTheRecordedDelaysOnlyWhenTimed) {
  const auto recording = [] {
    Recording r;
    r.exchanges = {{kCountRequest,
                    {{count(1), milliseconds(0)},
                     {count(2), milliseconds(250)},
                     {count(3), ReplayTable::kMaxDelay + milliseconds(1)}},
                    0}};
    return r;
  };
  const auto delays = [](ReplayTable table) {
    std::vector<milliseconds> out;
    const auto replies = table.answer(kCountRequest);
    for (const auto& reply : replies.value()) {
      out.push_back(reply.delay);
    }
    return out;
  };
  EXPECT_EQ(
      delays(ReplayTable(recording(), true)),
      (std::vector<milliseconds>{milliseconds(0), milliseconds(250), ReplayTable::kMaxDelay}));
  EXPECT_EQ(delays(ReplayTable(recording(), false)), std::vector<milliseconds>(3));
}

}  // namespace
}  // namespace sim
