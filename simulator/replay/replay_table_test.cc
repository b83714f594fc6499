/*
 * Tests ReplayTable: that each distinct request walks its recorded occurrences and then repeats
 * the last, whichever connection asks; that a recorded but unanswered request differs from a miss
 * and both are counted; that delays are kept and capped only with timing; and that lookup finds
 * each of many requests of mixed lengths. Requests and replies are built as wire test messages.
 */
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
  // answer() advances the request's cursor, so repeated calls move through the occurrences.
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
  // The count request occurs in exchanges 0, 1 and 3, with values 10, 20 and 30; the table ignores
  // the connection numbers.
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
  // After the third count occurrence the cursor stays, so 30 repeats. The trigger count, recorded
  // once, repeats from its first answer.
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
  // An empty Replies has begin and end both at index 0, so they compare equal.
  EXPECT_EQ(unanswered->begin(), unanswered->end());
  EXPECT_TRUE(ReplayTable::Replies().empty());

  // Same type, another set flag and value: other bytes, so not recorded.
  const Bytes noneWithValue = wire::TestMessage(TALVO_MESSAGE_NONE).setFlag(1).value(0).bytes();
  for (const Bytes& request : {kCountRequest, noneWithValue, Bytes{}}) {
    EXPECT_FALSE(table.answer(request).has_value());
  }
  // A recorded request left unanswered is matched all the same.
  EXPECT_EQ(table.matched(), 1u);
  // The three misses are the count request, the none request with a set flag and value, and the
  // empty request.
  EXPECT_EQ(table.missed(), 3u);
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
  // The table is taken by value because answer() is not const and moves the cursor.
  const auto delays = [](ReplayTable table) {
    std::vector<milliseconds> out;
    const auto replies = table.answer(kCountRequest);
    for (const auto& reply : replies.value()) {
      out.push_back(reply.delay);
    }
    return out;
  };
  // With timing, the third delay, 1 ms over kMaxDelay, is capped to kMaxDelay; without timing, all
  // three are zero.
  EXPECT_EQ(
      delays(ReplayTable(recording(), true)),
      (std::vector<milliseconds>{milliseconds(0), milliseconds(250), ReplayTable::kMaxDelay}));
  EXPECT_EQ(delays(ReplayTable(recording(), false)), std::vector<milliseconds>(3));
}

TEST(ReplayTable, FindsEachOfManyRequestsAndGivesItsRepliesByIndexAndInOrder) {
  // Requests of different lengths and bytes, in no order; each answered by
  // its own bytes with one added, then by as many more replies as its
  // first byte says.
  Recording recording;
  std::vector<Bytes> requests;
  for (unsigned i = 0; i < 500; ++i) {
    // 7919 shares no factor with 500, so n takes each value from 0 to 499 once, in shuffled order.
    // Length 1 + n % 5 and byte n / 5 then give 500 distinct requests, so each lookup meets the
    // first and only occurrence of its request. Exchange n has n % 4 + 1 replies, each the request
    // plus the reply's index, delayed that many milliseconds.
    const unsigned n = (i * 7919) % 500;
    Bytes request(1 + n % 5, static_cast<std::uint8_t>(n / 5));
    RecordedExchange exchange{request, {}, n % 3};
    for (unsigned r = 0; r <= n % 4; ++r) {
      Bytes reply = request;
      reply.push_back(static_cast<std::uint8_t>(r));
      exchange.replies.push_back({reply, milliseconds(r)});
    }
    recording.exchanges.push_back(exchange);
    requests.push_back(request);
  }
  ReplayTable table(recording, true);
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const auto replies = table.answer(requests[i]);
    ASSERT_TRUE(replies.has_value()) << i;
    const auto& expected = recording.exchanges[i].replies;
    ASSERT_EQ(replies->size(), expected.size()) << i;
    std::size_t r = 0;
    for (const auto& reply : *replies) {
      EXPECT_EQ(Bytes(reply.bytes.begin(), reply.bytes.end()), expected[r].bytes);
      EXPECT_EQ(Bytes((*replies)[r].bytes.begin(), (*replies)[r].bytes.end()), expected[r].bytes);
      EXPECT_EQ(reply.delay, expected[r].delay);
      ++r;
    }
  }
  // No request is 6 bytes long, and request bytes only reach n / 5, at most 99, so neither of
  // these is recorded.
  EXPECT_FALSE(table.answer(Bytes(6, 0)).has_value());
  EXPECT_FALSE(table.answer(Bytes{0xff}).has_value());
}

}  // namespace
}  // namespace sim
