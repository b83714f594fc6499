/*
 * Checks the encoder against whole messages that TestMessage builds from the same fields. It
 * covers the layout of each field and writing into dirty bytes without touching anything past the
 * message. It also covers refusing a buffer one byte short or a payload at the size limit, and
 * little-endian two's-complement value bytes.
 */
#include "protocol/message_encoder.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "protocol/message_type.h"
#include "protocol/wire_testing.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using wire::TestMessage;

// One row: the fields passed to encodeMessage and the whole message TestMessage builds from them.
struct Case {
  const char* name;
  std::uint16_t type;
  std::uint8_t setFlag;
  std::optional<std::int32_t> value;
  Bytes expected;
};

const Case kCases[] = {
    {"none", TALVO_MESSAGE_NONE, 0, std::nullopt, TestMessage(TALVO_MESSAGE_NONE).bytes()},
    {"connect 1", TALVO_MESSAGE_CONNECT, 1, 1,
     TestMessage(TALVO_MESSAGE_CONNECT).setFlag(1).value(1).bytes()},
    {"interval 1500", TALVO_MESSAGE_INTERVAL, 1, 1500,
     TestMessage(TALVO_MESSAGE_INTERVAL).setFlag(1).value(1500).bytes()},
    {"negative value", TALVO_MESSAGE_IMAGECOUNT, 1, -2,
     TestMessage(TALVO_MESSAGE_IMAGECOUNT).setFlag(1).value(-2).bytes()},
    {"largest value", TALVO_MESSAGE_TRIGGERCOUNT, 1, INT32_MAX,
     TestMessage(TALVO_MESSAGE_TRIGGERCOUNT).setFlag(1).value(INT32_MAX).bytes()},
    {"asks", TALVO_MESSAGE_LASERPOWER, 0, std::nullopt,
     TestMessage(TALVO_MESSAGE_LASERPOWER).bytes()},
    // The fields are taken as given, also where no peer would send them.
    {"set flag without value", TALVO_MESSAGE_CONNECT, 1, std::nullopt,
     TestMessage(TALVO_MESSAGE_CONNECT).setFlag(1).bytes()},
    {"value with set flag 0", TALVO_MESSAGE_CONNECT, 0, 7,
     TestMessage(TALVO_MESSAGE_CONNECT).value(7).bytes()},
    {"any type and flag", 0xBEEF, 0xA5, 0x01020304,
     TestMessage(0xBEEF).setFlag(0xA5).value(0x01020304).bytes()},
};

TEST(EncodeMessage, LaysOutTypeSetFlagAndValue) {
  for (const Case& c : kCases) {
    EXPECT_EQ(wire::encodeMessage(c.type, c.setFlag, c.value), c.expected) << c.name;

    // Into bytes that held something else: the reserved bytes are written
    // as zero, and nothing after the message is touched.
    Bytes out(wire::kValueMessageSize + 3, 0xEE);
    // 20 bytes of 0xEE: room for the largest message here (17) plus 3 bytes that must stay 0xEE.
    const std::size_t written = wire::encodeMessage(out, c.type, c.setFlag, c.value);
    ASSERT_EQ(written, c.expected.size()) << c.name;
    EXPECT_EQ(Bytes(out.begin(), out.begin() + written), c.expected) << c.name;
    EXPECT_EQ(Bytes(out.begin() + written, out.end()), Bytes(out.size() - written, 0xEE)) << c.name;
  }
}

TEST(EncodeMessage, WritesNothingWhereTheMessageDoesNotFit) {
  const std::optional<std::int32_t> values[] = {std::nullopt, 5};
  for (const std::optional<std::int32_t> value : values) {
    // 13 bytes for a header alone, 17 with a value; the buffer starts one byte short of that.
    const std::size_t size = value ? wire::kValueMessageSize : wire::kHeaderSize;
    Bytes out(size - 1, 0xEE);
    EXPECT_EQ(wire::encodeMessage(out, TALVO_MESSAGE_CONNECT, 1, value), 0u);
    // A refusal returns 0 and leaves every byte 0xEE.
    EXPECT_EQ(out, Bytes(size - 1, 0xEE));
    out.resize(size, 0xEE);
    EXPECT_EQ(wire::encodeMessage(out, TALVO_MESSAGE_CONNECT, 1, value), size);
  }
}

TEST(EncodeMessage, TakesPayloadsShorterThanTheLimit) {
  const Bytes largest(wire::kMaxPayloadSize - 1, 0xAB);
  Bytes out(wire::kHeaderSize + wire::kMaxPayloadSize, 0xEE);
  ASSERT_EQ(wire::encodeMessage(out, 0x42, 0, largest), wire::kHeaderSize + largest.size());
  // Trimmed to the message's own size so it can be compared whole with TestMessage.
  out.resize(wire::kHeaderSize + largest.size());
  EXPECT_EQ(out, TestMessage(0x42).payload(largest).bytes());

  // `untouched` has room for the whole message, so the 0 can only come from the payload limit: a
  // payload of exactly kMaxPayloadSize is refused.
  const Bytes tooLarge(wire::kMaxPayloadSize, 0xAB);
  Bytes untouched(wire::kHeaderSize + tooLarge.size(), 0xEE);
  EXPECT_EQ(wire::encodeMessage(untouched, 0x42, 0, tooLarge), 0u);
  EXPECT_EQ(untouched, Bytes(untouched.size(), 0xEE));
}

TEST(ValueBytes, AreLittleEndianTwosComplement) {
  // 1000 is 0x03E8, so the low byte 0xE8 comes first; INT32_MIN is 0x80000000, so 0x80 comes last.
  EXPECT_EQ(wire::valueBytes(1000), (std::array<std::uint8_t, 4>{0xE8, 0x03, 0x00, 0x00}));
  EXPECT_EQ(wire::valueBytes(-1), (std::array<std::uint8_t, 4>{0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(wire::valueBytes(INT32_MIN), (std::array<std::uint8_t, 4>{0x00, 0x00, 0x00, 0x80}));
}

}  // namespace
