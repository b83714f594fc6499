/*
 * Writes a Header's fields at their wire offsets into a span, refusing any span shorter than a
 * header.
 */
#include "protocol/wire_header.h"

namespace wire {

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

}  // namespace wire
