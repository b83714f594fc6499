/*
 * Tests quote on printable, control, NUL, DEL and high bytes, and on texts at the limit kMaxQuote
 * and just past it.
 */
#include "base/quoting.h"

#include <gtest/gtest.h>

#include <string>

namespace base {
namespace {

TEST(Quote, ShowsEveryByteThatIsNotPrintableAsHex) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // Only the unprintable bytes are escaped: a terminal escape keeps its printable tail.
  const Case cases[] = {
      {"", "''"},
      {"on", "'on'"},
      {"a b~!", "'a b~!'"},
      {"set\x01x", "'set\\x01x'"},
      {std::string("st\0te", 5), "'st\\x00te'"},
      {"\r\n\t", "'\\x0d\\x0a\\x09'"},
      {"\x1b[31mred", "'\\x1b[31mred'"},
      {"\x7f", "'\\x7f'"},
      {"\x80\xff\xfe", "'\\x80\\xff\\xfe'"},
      {"caf\xc3\xa9", "'caf\\xc3\\xa9'"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(quote(c.text), c.expected);
  }
}

TEST(Quote, CutsLongTextsAfterTheLimit) {
  const std::string limit(kMaxQuote, 'a');
  // A text of exactly kMaxQuote bytes is kept whole with no mark; one byte more is cut and marked.
  EXPECT_EQ(quote(limit), "'" + limit + "'");
  EXPECT_EQ(quote(limit + "b"), "'" + limit + "...'");
  // The limit counts the bytes taken, not the characters written for them.
  std::string escaped;
  for (std::size_t i = 0; i < kMaxQuote; ++i) {
    escaped += "\\x0a";
  }
  // Forty-five line feeds give forty escapes, because the five extra bytes are dropped.
  EXPECT_EQ(quote(std::string(kMaxQuote + 5, '\n')), "'" + escaped + "...'");
}

}  // namespace
}  // namespace base
