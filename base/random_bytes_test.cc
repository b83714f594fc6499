#include "base/random_bytes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

namespace base {
namespace {

TEST(RandomBytesTest, TwoDrawsDiffer) {
  std::array<std::uint8_t, 16> a{};
  std::array<std::uint8_t, 16> b{};
  randomBytes(a);
  randomBytes(b);
  EXPECT_NE(a, b);
}

// A source that hands out fewer bytes than asked in one call must be asked
// again: the end of a large buffer is filled too. (Zero bytes in all of the
// last 64 happen with odds of 2^-512.)
TEST(RandomBytesTest, FillsTheWholeOfALargeBuffer) {
  std::vector<std::uint8_t> bytes(3 * 256 + 3, 0);  // past what one call gives
  randomBytes(bytes);
  EXPECT_FALSE(std::all_of(bytes.end() - 64, bytes.end(), [](std::uint8_t b) { return b == 0; }));
}

}  // namespace
}  // namespace base
