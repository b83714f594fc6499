#ifndef TALVO_BASE_QUOTING_H_
#define TALVO_BASE_QUOTING_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

// `text` in single quotes for a message: bytes that are not printable ASCII
// (control characters, DEL, anything above 0x7f) shown as \xNN in lower-case
// hexadecimal, and a text longer than kMaxQuote bytes cut there and marked
// with "...". What a user typed or a file held can then neither break a
// reply's lines nor reach a terminal as a control sequence.
std::string quote(std::string_view text);

inline constexpr std::size_t kMaxQuote = 40;

}  // namespace base

#endif  // TALVO_BASE_QUOTING_H_
