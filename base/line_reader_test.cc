/*
 * Feeds texts to LineReader in pieces of several sizes through readAll. readAll drains next()
 * after each append and calls finish() once. Each run is compared with an expected Result: the
 * lines, the last line, whether the reader stopped and the line number. The cases cover empty
 * input, carriage returns inside lines and at their ends, lines at and over the limit, and a line
 * that never ends.
 */
#include "base/line_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace base {
namespace {

using CarriageReturn = LineReader::CarriageReturn;
using Lines = std::vector<std::string>;

// What a reader makes of `text` given in pieces of `piece` bytes: the lines
// next() returns, then the one finish() returns, if any.
struct Result {
  Lines lines;
  std::optional<std::string> last;
  bool tooLong = false;
  std::size_t lineNumber = 0;

  friend bool operator==(const Result&, const Result&) = default;
};

// Prints a Result, so a failing EXPECT_EQ shows the lines, the last line, whether the reader
// stopped and the line number.
std::ostream& operator<<(std::ostream& out, const Result& r) {
  out << "{";
  for (const auto& line : r.lines) {
    out << '"' << line << "\" ";
  }
  return out << "last " << (r.last ? '"' + *r.last + '"' : "none") << ", tooLong " << r.tooLong
             << ", line " << r.lineNumber << "}";
}

Result readAll(std::string_view text, std::size_t piece, std::size_t maxLine, CarriageReturn cr) {
  LineReader reader(maxLine, cr);
  Result result;
  // substr clamps the last piece to the bytes that are left, so a text whose length is not a
  // multiple of piece still arrives whole.
  for (std::size_t at = 0; at < text.size(); at += piece) {
    reader.append(text.substr(at, piece));
    // Every complete line is taken before the next append, as the reader requires.
    while (const auto line = reader.next()) {
      result.lines.emplace_back(*line);
    }
  }
  if (const auto last = reader.finish()) {
    result.last = std::string(*last);
  }
  result.tooLong = reader.tooLong();
  result.lineNumber = reader.lineNumber();
  return result;
}

TEST(LineReader, CutsLinesWhateverThePiecesAndHandlesCarriageReturnsAsAsked) {
  struct Case {
    const char* text;
    CarriageReturn cr;
    Result expected;
  };
  constexpr auto Drop = CarriageReturn::Drop;
  constexpr auto Keep = CarriageReturn::Keep;
  const Case cases[] = {
      {"", Drop, {{}, std::nullopt, false, 0}},
      {"\n", Drop, {{""}, std::nullopt, false, 1}},
      {"one\ntwo\n", Drop, {{"one", "two"}, std::nullopt, false, 2}},
      {"one\r\n\r\ntwo", Drop, {{"one", ""}, "two", false, 3}},
      // Only the carriage return right before the line's end goes.
      {"a\rb\r\r\nc\r", Drop, {{"a\rb\r"}, "c", false, 2}},
      {"a\rb\r\r\nc\r", Keep, {{"a\rb\r\r"}, "c\r", false, 2}},
      {"one\r\ntwo\r", Keep, {{"one\r"}, "two\r", false, 2}},
  };
  for (const Case& c : cases) {
    // Sizes 1, 2 and 3 split lines and carriage-return pairs across appends; 100 sends each text
    // at once.
    for (const std::size_t piece : {1u, 2u, 3u, 100u}) {
      // A maxLine of 8 is longer than any line here, so none of these cases stops the reader.
      EXPECT_EQ(readAll(c.text, piece, 8, c.cr), c.expected)
          << '"' << c.text << "\" in pieces of " << piece;
    }
  }
}

TEST(LineReader, StopsForGoodAtTheFirstLineOverItsLimit) {
  struct Case {
    std::string text;
    CarriageReturn cr;
    Result expected;
  };
  constexpr auto Drop = CarriageReturn::Drop;
  constexpr auto Keep = CarriageReturn::Keep;
  const Case cases[] = {
      // Four bytes at most, the line end not counted.
      {"abcd\nabcd\r\n", Drop, {{"abcd", "abcd"}, std::nullopt, false, 2}},
      {"abcd\r", Drop, {{}, "abcd", false, 1}},  // cut before its line feed
      {"abcd\r\n", Keep, {{}, std::nullopt, true, 1}},
      {"ok\nabcde\nok\n", Drop, {{"ok"}, std::nullopt, true, 2}},
      {"ok\nabcd\r\r\nok\n", Drop, {{"ok"}, std::nullopt, true, 2}},
      // A line that has not ended is stopped as soon as it cannot fit.
      {"ok\nabcdefgh", Drop, {{"ok"}, std::nullopt, true, 2}},
      {"ok\nabcd\rx", Drop, {{"ok"}, std::nullopt, true, 2}},
      {"ok\nabcde", Keep, {{"ok"}, std::nullopt, true, 2}},
  };
  for (const Case& c : cases) {
    for (const std::size_t piece : {1u, 4u, 100u}) {
      EXPECT_EQ(readAll(c.text, piece, 4, c.cr), c.expected)
          << '"' << c.text << "\" in pieces of " << piece;
    }
  }
}

TEST(LineReader, HoldsLittleOfALineThatNeverEnds) {
  LineReader reader(1024, CarriageReturn::Drop);
  const std::string chunk(256, 'a');
  int appended = 0;
  while (!reader.tooLong() && appended < 100) {
    reader.append(chunk);
    ++appended;
    EXPECT_FALSE(reader.next());
  }
  EXPECT_EQ(appended, 5);  // 1280 bytes: over 1024 + 1
  reader.append("\n");
  // Once the reader has stopped, a line feed no longer completes the line: the buffer was cleared
  // and append ignores new text.
  EXPECT_FALSE(reader.next());
  EXPECT_FALSE(reader.finish());
}

}  // namespace
}  // namespace base
