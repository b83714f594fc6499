/*
 * Checks hexBytes in both cases on bytes with zero and letter nibbles, on a single byte, and on no
 * bytes.
 */
#include "base/hex_bytes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace base {
namespace {

TEST(HexBytes, TwoDigitsABytePerCaseSpaceSeparated) {
  const std::vector<std::uint8_t> bytes = {0x01, 0x18, 0x00, 0x0a, 0xbc, 0xff};
  EXPECT_EQ(hexBytes(bytes, HexCase::Upper), "01 18 00 0A BC FF");
  EXPECT_EQ(hexBytes(bytes, HexCase::Lower), "01 18 00 0a bc ff");
  EXPECT_EQ(hexBytes(std::vector<std::uint8_t>{0x7f}, HexCase::Upper), "7F");
  // An empty span gives an empty text, with no stray space.
  EXPECT_EQ(hexBytes({}, HexCase::Lower), "");
}

}  // namespace
}  // namespace base
