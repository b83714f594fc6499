/*
 * Builds a quoted, escaped and length-capped copy of a text, one byte at a time.
 */
#include "base/quoting.h"

namespace base {

std::string quote(std::string_view text) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out = "'";
  // The cap counts input bytes, so escapes can make the output up to four times longer.
  for (std::size_t i = 0; i < text.size() && i < kMaxQuote; ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x20 && byte < 0x7f) {
      out += static_cast<char>(byte);
    } else {
      out += {'\\', 'x', kDigits[byte >> 4], kDigits[byte & 0x0f]};
    }
  }
  if (text.size() > kMaxQuote) {
    out += "...";
  }
  return out + "'";
}

}  // namespace base
