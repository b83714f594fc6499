/*
 * Keeps appended text in one buffer and hands out lines as views into it. next() looks for a line
 * feed from start_, finish() takes whatever is left, and both pass the line through take(). Once
 * stop() runs, every member returns nullopt or does nothing.
 */
#include "base/line_reader.h"

namespace base {

void LineReader::append(std::string_view text) {
  if (tooLong_) {
    return;
  }
  if (start_ > 0) {
    // Erasing the lines already taken moves the buffer's bytes, which is why a returned view lasts
    // only until the next call.
    buffer_.erase(0, start_);
    start_ = 0;
  }
  buffer_ += text;
}

std::optional<std::string_view> LineReader::next() {
  if (tooLong_) {
    return std::nullopt;
  }
  const std::size_t end = buffer_.find('\n', start_);
  if (end == std::string::npos) {
    // An unfinished line may still end in a carriage return before its line feed.
    const std::size_t held = buffer_.size() - start_;
    const bool mayDrop = carriageReturn_ == CarriageReturn::Drop;
    // With maxLine 4 and Drop, 'abcd\r' (5 bytes held) may still become a 4-byte line, but 'abcde'
    // cannot.
    if (held > maxLine_ + 1 || (held == maxLine_ + 1 && !(mayDrop && buffer_.back() == '\r'))) {
      ++lineNumber_;
      stop();
    }
    return std::nullopt;
  }
  const std::size_t start = start_;
  start_ = end + 1;
  return take(start, end);
}

std::optional<std::string_view> LineReader::finish() {
  if (tooLong_ || start_ == buffer_.size()) {
    return std::nullopt;
  }
  const std::size_t start = start_;
  start_ = buffer_.size();
  return take(start, buffer_.size());
}

std::optional<std::string_view> LineReader::take(std::size_t start, std::size_t end) {
  std::string_view line(buffer_.data() + start, end - start);
  if (carriageReturn_ == CarriageReturn::Drop && line.ends_with('\r')) {
    line.remove_suffix(1);
  }
  ++lineNumber_;
  if (line.size() > maxLine_) {
    stop();
    return std::nullopt;
  }
  return line;
}

void LineReader::stop() {
  tooLong_ = true;
  buffer_.clear();
  buffer_.shrink_to_fit();
  start_ = 0;
}

}  // namespace base
