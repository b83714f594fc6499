#ifndef TALVO_BASE_LINE_READER_H_
#define TALVO_BASE_LINE_READER_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace base {

// Cuts text that arrives in pieces of any size into lines. A line feed ends
// each line; with CarriageReturn::Drop, a carriage return right before the
// line feed (or right before the end of the input) is not part of the line.
// A line longer than `maxLine` bytes (its line end not counted) stops the
// reader for good: tooLong(). The reader holds at most `maxLine` + 1 bytes of
// a line that has not ended, plus what one append brings.
class LineReader {
 public:
  enum class CarriageReturn { Keep, Drop };

  LineReader(std::size_t maxLine, CarriageReturn carriageReturn)
      : maxLine_(maxLine), carriageReturn_(carriageReturn) {}

  void append(std::string_view text);
  void append(std::span<const std::uint8_t> bytes) {
    append(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }

  // The next complete line, or nullopt when none has ended (or the reader
  // has stopped). Call it until nullopt after each append. The text stays
  // valid until the next call of any member.
  std::optional<std::string_view> next();

  // At the end of the input: the last line, which no line feed ended;
  // nullopt when there is none (or the reader has stopped). Call it once,
  // after next() has returned nullopt.
  std::optional<std::string_view> finish();

  bool tooLong() const { return tooLong_; }

  // The number, from 1, of the line next() or finish() returned last or, once
  // tooLong(), of the line that was too long.
  std::size_t lineNumber() const { return lineNumber_; }

  std::size_t maxLine() const { return maxLine_; }

 private:
  // The line [start, end) without its carriage return, checked for length.
  std::optional<std::string_view> take(std::size_t start, std::size_t end);
  void stop();

  std::size_t maxLine_;
  CarriageReturn carriageReturn_;
  std::string buffer_;
  std::size_t start_ = 0;  // first byte of the line being received
  std::size_t lineNumber_ = 0;
  bool tooLong_ = false;
};

}  // namespace base

#endif  // TALVO_BASE_LINE_READER_H_
