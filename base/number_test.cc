/*
 * Tests parseNumber for each type: the texts every type refuses, the range limits of the two
 * integer types, and double forms including infinity and NaN.
 */
#include "base/number.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace base {
namespace {

// One text and what parseNumber should give for it, or nullopt for a refusal.
template <typename T>
struct Case {
  std::string text;
  std::optional<T> expected;
};

template <typename T>
void expectAll(std::initializer_list<Case<T>> cases) {
  for (const Case<T>& c : cases) {
    EXPECT_EQ(parseNumber<T>(c.text), c.expected) << "'" << c.text << "'";
  }
}

// What every type refuses: nothing, or more than the number.
const std::string kNotANumber[] = {
    "", " ", "1 ", " 1", "+1", "1x", "x1", "1\n", "0x10", "1,5", std::string("1\0", 2), "--1",
};

// Every text here is refused by all three types. from_chars takes no leading space or plus sign,
// and it stops before a space, 'x', comma or NUL, which leaves bytes over.
TEST(ParseNumber, TakesOnlyTheWholeText) {
  for (const std::string& text : kNotANumber) {
    EXPECT_EQ(parseNumber<std::int64_t>(text), std::nullopt) << "'" << text << "'";
    EXPECT_EQ(parseNumber<std::uint64_t>(text), std::nullopt) << "'" << text << "'";
    EXPECT_EQ(parseNumber<double>(text), std::nullopt) << "'" << text << "'";
  }
}

TEST(ParseNumber, SignedIntegers) {
  // The limits are exact: one past the int64 maximum overflows, and '1.0' and '1e3' leave bytes
  // after the integer part.
  expectAll<std::int64_t>({
      {"0", 0},
      {"007", 7},
      {"-1", -1},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775808", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"-", std::nullopt},
      {"1.0", std::nullopt},
      {"1e3", std::nullopt},
  });
}

TEST(ParseNumber, UnsignedIntegers) {
  // '-0' is refused too, because from_chars reads no minus sign into an unsigned type.
  expectAll<std::uint64_t>({
      {"0", 0},
      {"65535", 65535},
      {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
      {"18446744073709551616", std::nullopt},
      {"-1", std::nullopt},
      {"-0", std::nullopt},
      {"1.5", std::nullopt},
  });
}

TEST(ParseNumber, Doubles) {
  // '1e999' is outside double's range, and 'e3' has no digits before its exponent.
  expectAll<double>({
      {"0", 0.0},
      {"1", 1.0},
      {"0.25", 0.25},
      {".5", 0.5},
      {"1e-3", 0.001},
      {"-0.5", -0.5},
      {"inf", std::numeric_limits<double>::infinity()},
      {"1e999", std::nullopt},
      {"0.5.", std::nullopt},
      {"e3", std::nullopt},
  });
  // NaN compares unequal to itself: read, and left for the caller to refuse.
  const auto nan = parseNumber<double>("nan");
  ASSERT_TRUE(nan.has_value());
  EXPECT_TRUE(std::isnan(*nan));
}

}  // namespace
}  // namespace base
