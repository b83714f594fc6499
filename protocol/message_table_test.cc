/*
 * Checks the message table against itself. Codes are unique, each entry is found by its code and
 * its short name, and unnamed codes find nothing. Range text and state words agree with the
 * numeric range, and valueInRange holds at each range edge.
 */
#include "protocol/message_table.h"

#include <gtest/gtest.h>

#include <limits>
#include <set>
#include <string>

namespace {

using wire::findMessageType;
using wire::MessageTypeInfo;

constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();

// Checked at compile time, since findMessageType is constexpr; the INTERVAL floor must come from
// kMinIntervalMs.
static_assert(findMessageType(TALVO_MESSAGE_INTERVAL)->minValue == wire::kMinIntervalMs);
static_assert(findMessageType(3) == nullptr);

TEST(MessageTable, EachEntryIsFoundByItsCodeAndItsShortName) {
  std::set<std::uint16_t> codes;
  for (const MessageTypeInfo& info : wire::kMessageTypes) {
    SCOPED_TRACE(std::string(info.constantName));
    // insert reports false for a code already in the set.
    EXPECT_TRUE(codes.insert(info.code).second) << "code listed twice";
    EXPECT_EQ(findMessageType(info.code), &info);
    EXPECT_EQ(wire::findMessageTypeNamed(info.shortName), &info);
    EXPECT_EQ(std::string(info.constantName),
              std::string(wire::kConstantPrefix) + std::string(info.shortName));
  }
  // Codes with no entry; each finds nothing and carries no value.
  for (std::uint16_t unnamed : {1, 3, 7, 8, 11, 0xFFFF}) {
    EXPECT_EQ(findMessageType(unnamed), nullptr) << unnamed;
    EXPECT_FALSE(wire::carriesValue(unnamed)) << unnamed;
  }
  // Short names only, in the case the log writes them.
  EXPECT_EQ(wire::findMessageTypeNamed("TALVO_MESSAGE_IMAGECOUNT"), nullptr);
  // The lookup compares whole names exactly, so a lowercase name or the empty name finds nothing.
  EXPECT_EQ(wire::findMessageTypeNamed("imagecount"), nullptr);
  EXPECT_EQ(wire::findMessageTypeNamed(""), nullptr);
}

// The range in words says what the numbers say, and only states have words.
TEST(MessageTable, RangeTextAndStateWordsMatchTheRange) {
  for (const MessageTypeInfo& info : wire::kMessageTypes) {
    SCOPED_TRACE(std::string(info.constantName));
    // Three kinds. No value means no range text and no states. Two-state means exactly 0 to 1. Any
    // other runs from its minimum to the largest int32, written as "N or more".
    if (!info.carriesValue) {
      EXPECT_TRUE(info.rangeText.empty());
      EXPECT_FALSE(info.twoState);
    } else if (info.twoState) {
      EXPECT_EQ(info.minValue, 0);
      EXPECT_EQ(info.maxValue, 1);
      EXPECT_EQ(info.rangeText, "0 or 1");
    } else {
      EXPECT_EQ(info.maxValue, kMax);
      EXPECT_EQ(std::string(info.rangeText), std::to_string(info.minValue) + " or more");
    }
    for (const wire::StateWords& words : {info.reported, info.summed}) {
      EXPECT_EQ(words.on.empty(), !info.twoState);
      EXPECT_EQ(words.off.empty(), !info.twoState);
      if (info.twoState) {
        EXPECT_NE(words.on, words.off);
      }
    }
  }
}

TEST(MessageTable, ValueInRangeAtTheEdges) {
  struct Case {
    std::uint16_t type;
    std::int32_t value;
    bool inRange;
  };
  // Edge pairs: INTERVAL 999 is one below kMinIntervalMs and fails while 1000 passes; code 7 has
  // no entry, so even 0 is out of range.
  const Case cases[] = {
      {TALVO_MESSAGE_NONE, 0, false},           {TALVO_MESSAGE_CONNECT, 0, true},
      {TALVO_MESSAGE_CONNECT, 1, true},         {TALVO_MESSAGE_ACQUISITION, 2, false},
      {TALVO_MESSAGE_LASERPOWER, -1, false},    {TALVO_MESSAGE_INTERVAL, 999, false},
      {TALVO_MESSAGE_INTERVAL, 1000, true},     {TALVO_MESSAGE_INTERVAL, kMax, true},
      {TALVO_MESSAGE_IMAGECOUNT, -1, false},    {TALVO_MESSAGE_IMAGECOUNT, 0, true},
      {TALVO_MESSAGE_TRIGGERCOUNT, kMax, true}, {7, 0, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(wire::valueInRange(c.type, c.value), c.inRange) << c.type << " " << c.value;
  }
  EXPECT_FALSE(wire::carriesValue(TALVO_MESSAGE_NONE));
  EXPECT_TRUE(wire::carriesValue(TALVO_MESSAGE_TRIGGERCOUNT));
}

}  // namespace
