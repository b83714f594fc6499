#ifndef TALVO_BASE_HEX_BYTES_H_
#define TALVO_BASE_HEX_BYTES_H_

#include <cstdint>
#include <span>
#include <string>

namespace base {

enum class HexCase { Upper, Lower };

// Bytes in hexadecimal, two digits each, separated by one space: "01 18 0A"
// (or "01 18 0a"); an empty text for no bytes.
std::string hexBytes(std::span<const std::uint8_t> bytes, HexCase letters);

}  // namespace base

#endif  // TALVO_BASE_HEX_BYTES_H_
