#include "protocol/wire_header.h"

namespace wire {

std::optional<Header> Header::parse(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kHeaderSize) {
    return std::nullopt;
  }
  Header header;
  header.magic = readU16(&bytes[kMagicOffset]);
  header.setFlag = bytes[kSetFlagOffset];
  header.type = readU16(&bytes[kTypeOffset]);
  header.length = readU32(&bytes[kLengthOffset]);
  return header;
}

bool Header::writeTo(std::span<std::uint8_t> bytes) const {
  if (bytes.size() < kHeaderSize) {
    return false;
  }
  writeU16(&bytes[kMagicOffset], magic);
  bytes[kSetFlagOffset] = setFlag;
  writeU16(&bytes[kTypeOffset], type);
  writeU32(&bytes[kLengthOffset], length);
  return true;
}

std::optional<std::uint16_t> peekMagic(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kMagicOffset + 2) {
    return std::nullopt;
  }
  return readU16(&bytes[kMagicOffset]);
}

}  // namespace wire
