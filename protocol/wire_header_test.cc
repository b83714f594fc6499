/*
 * Tests Header::parse and writeTo against hand-written bytes, so each field's offset and byte
 * order is pinned. It also tests the magic and length checks, overflow-free sizing, peekMagic, and
 * the TestMessage builder the other tests rely on.
 */
#include "protocol/wire_header.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "protocol/wire_testing.h"

namespace wire {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(Header, ParsesFieldsFromTheirOffsets) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::optional<Header> expected;
  };
  const Case cases[] = {
      {"connect 1 with payload",
       {0x01, 0x18, 0, 1, 2, 0, 0, 0, 0, 4, 0, 0, 0, 1, 0, 0, 0},
       Header{0x1801, 1, 2, 4}},
      {"every field wide",
       {0x34, 0x12, 0, 0xFE, 0xCD, 0xAB, 0, 0, 0, 0x78, 0x56, 0x34, 0x12},
       Header{0x1234, 0xFE, 0xABCD, 0x12345678}},
      {"reserved bytes ignored",
       {0x01, 0x18, 0xFF, 0, 9, 0, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0},
       Header{0x1801, 0, 9, 0}},
      {"twelve bytes", Bytes(12, 0), std::nullopt},
      {"nothing", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Header::parse(c.bytes), c.expected) << c.name;
  }
}

TEST(Header, WritesFieldsAndKeepsReservedBytes) {
  // Fifteen 0xEE bytes show that the reserved bytes and anything past the header stay as they
  // were.
  Bytes bytes(15, 0xEE);
  const Header header{0x1801, 1, 0x0206, 0x01020304};
  ASSERT_TRUE(header.writeTo(bytes));
  EXPECT_EQ(bytes, (Bytes{0x01, 0x18, 0xEE, 1, 0x06, 0x02, 0xEE, 0xEE, 0xEE, 0x04, 0x03, 0x02, 0x01,
                          0xEE, 0xEE}));
  EXPECT_EQ(Header::parse(bytes), header);

  // With 12 bytes the write is refused and nothing is changed.
  Bytes shortBlock(12, 0xEE);
  EXPECT_FALSE(header.writeTo(shortBlock));
  EXPECT_EQ(shortBlock, Bytes(12, 0xEE));
}

TEST(Header, ChecksMagicAndLengthAndSizesWithoutOverflow) {
  EXPECT_TRUE((Header{kMagic, 0, 0, 1399}).magicOk());
  EXPECT_FALSE((Header{0x0118, 0, 0, 0}).magicOk());
  EXPECT_TRUE((Header{kMagic, 0, 0, 1399}).lengthOk());
  EXPECT_FALSE((Header{kMagic, 0, 0, 1400}).lengthOk());
  // 0xFFFFFFFF + 13 = 0x10000000C, which would not fit in 32 bits.
  EXPECT_EQ((Header{kMagic, 0, 0, 0xFFFFFFFFu}).messageSize(), 0x10000000Cu);
}

TEST(Header, PeeksAtTheMagicOnceTwoBytesAreThere) {
  EXPECT_EQ(peekMagic(Bytes{}), std::nullopt);
  EXPECT_EQ(peekMagic(Bytes{0x01}), std::nullopt);
  // The bytes are read low byte first, so 0x18 0x01 gives 0x0118 rather than kMagic.
  EXPECT_EQ(peekMagic(Bytes{0x18, 0x01}), 0x0118);
  EXPECT_EQ(peekMagic(Bytes{0x01, 0x18, 0}), kMagic);
}

// Every other test builds its bytes with TestMessage: pin it to the layout.
TEST(TestMessage, LaysOutTheFormatAndTakesOverrides) {
  EXPECT_EQ(TestMessage(2).setFlag(1).value(-2).bytes(),
            (Bytes{0x01, 0x18, 0, 1, 2, 0, 0, 0, 0, 4, 0, 0, 0, 0xFE, 0xFF, 0xFF, 0xFF}));
  // The overrides are written as given: magic 0x0118 as 0x18 0x01, type 0x0109 as 9 1, and length
  // 0x01000000 as 0 0 0 1, although the payload is one byte.
  EXPECT_EQ(TestMessage(0x0109).magic(0x0118).length(0x01000000).payload({7}).bytes(),
            (Bytes{0x18, 0x01, 0, 0, 9, 1, 0, 0, 0, 0, 0, 0, 1, 7}));
}

}  // namespace
}  // namespace wire
