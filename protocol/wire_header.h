#ifndef TALVO_PROTOCOL_WIRE_HEADER_H_
#define TALVO_PROTOCOL_WIRE_HEADER_H_

#include <cstdint>
#include <optional>
#include <span>

#include "protocol/wire_format.h"

namespace wire {

// The fields of a message header, read from or written to the first 13 bytes
// of a message (the layout is in wire_format.h). The reserved bytes are not
// kept: every reader of the format ignores them.
struct Header {
  std::uint16_t magic = kMagic;
  std::uint8_t setFlag = 0;
  std::uint16_t type = 0;
  std::uint32_t length = 0;  // payload bytes that follow the header

  // The header at the start of `bytes`; nullopt when fewer than 13 bytes are
  // given. Any field values are taken: checking them is the caller's choice.
  // Defined here: framing parses every header, and an out-of-line call
  // returning the optional through memory costs more than the reads.
  static std::optional<Header> parse(std::span<const std::uint8_t> bytes) {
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

  // Writes the fields into the first 13 bytes of `bytes` and leaves the
  // reserved bytes as they are. False, with nothing written, when fewer than
  // 13 bytes are given.
  bool writeTo(std::span<std::uint8_t> bytes) const;

  bool magicOk() const { return magic == kMagic; }
  // Whether a framing reader takes this length: payloads are shorter than
  // kMaxPayloadSize.
  bool lengthOk() const { return length < kMaxPayloadSize; }
  // Header and payload together; no overflow whatever `length` says.
  std::uint64_t messageSize() const { return std::uint64_t{kHeaderSize} + length; }

  bool operator==(const Header&) const = default;
};

// The magic number at the start of `bytes` as soon as its two bytes are
// there, so that a reader can reject a foreign stream before a whole header
// has arrived; nullopt for fewer than two bytes.
inline std::optional<std::uint16_t> peekMagic(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kMagicOffset + 2) {
    return std::nullopt;
  }
  return readU16(&bytes[kMagicOffset]);
}

}  // namespace wire

#endif  // TALVO_PROTOCOL_WIRE_HEADER_H_
