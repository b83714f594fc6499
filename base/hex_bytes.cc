/*
 * Writes each byte as two hex digits from the chosen table, high nibble first.
 */
#include "base/hex_bytes.h"

namespace base {

std::string hexBytes(std::span<const std::uint8_t> bytes, HexCase letters) {
  const char* const digits = letters == HexCase::Upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 3);
  for (const std::uint8_t b : bytes) {
    // A space goes before every byte but the first, so there is none at either end.
    if (!text.empty()) {
      text += ' ';
    }
    text += digits[b >> 4];
    text += digits[b & 0x0f];
  }
  return text;
}

}  // namespace base
