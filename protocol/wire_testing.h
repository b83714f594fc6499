#ifndef TALVO_PROTOCOL_WIRE_TESTING_H_
#define TALVO_PROTOCOL_WIRE_TESTING_H_

// Wire bytes for tests, fuzz targets and benchmarks. They are laid out here
// field by field from the layout in wire_format.h, not through the message
// object or the header reader, so that a fault in those shows up as a
// difference instead of being built into the expected bytes too. Every field
// can be set to any value, so malformed messages are built the same way:
//
//   wire::TestMessage(TALVO_MESSAGE_CONNECT).setFlag(1).value(1).bytes()
//   wire::TestMessage(TALVO_MESSAGE_NONE).magic(0x0118).bytes()
//   wire::TestMessage(TALVO_MESSAGE_INTERVAL).length(1400).bytes()

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <utility>
#include <vector>

#include "protocol/wire_format.h"

namespace wire {

// One message's wire bytes, set field by field.
class TestMessage {
 public:
  explicit TestMessage(std::uint16_t type) : type_(type) {}

  TestMessage& setFlag(std::uint8_t flag) {
    setFlag_ = flag;
    return *this;
  }
  // A payload of one signed 32-bit value; the set flag is not changed.
  TestMessage& value(std::int32_t v) {
    payload_.assign(kValueSize, 0);
    writeI32(payload_.data(), v);
    return *this;
  }
  // The payload bytes as given (replaces a value).
  TestMessage& payload(std::vector<std::uint8_t> bytes) {
    payload_ = std::move(bytes);
    return *this;
  }
  TestMessage& magic(std::uint16_t m) {
    magic_ = m;
    return *this;
  }
  // The `length` field, whatever the payload's size.
  TestMessage& length(std::uint32_t n) {
    length_ = n;
    return *this;
  }

  // The header, reserved bytes zero, then the payload. Unless overridden, the
  // magic number is the format's and `length` is the payload's size.
  std::vector<std::uint8_t> bytes() const {
    const std::size_t size = payload_.size();
    std::vector<std::uint8_t> out(kHeaderSize + size, 0);
    // A guarded memcpy rather than a vector copy: g++ 12 at -O2 warns falsely
    // about the latter once this is inlined into a test.
    if (size != 0) {
      std::memcpy(out.data() + kHeaderSize, payload_.data(), size);
    }
    std::uint8_t* header = out.data();
    writeU16(header + kMagicOffset, magic_);
    header[kSetFlagOffset] = setFlag_;
    writeU16(header + kTypeOffset, type_);
    writeU32(header + kLengthOffset, length_.value_or(static_cast<std::uint32_t>(size)));
    return out;
  }

 private:
  std::uint16_t type_;
  std::uint8_t setFlag_ = 0;
  std::vector<std::uint8_t> payload_;
  std::uint16_t magic_ = kMagic;
  std::optional<std::uint32_t> length_;
};

// Byte sequences one after the other, as a stream carries them.
inline std::vector<std::uint8_t> joined(std::initializer_list<std::vector<std::uint8_t>> parts) {
  std::vector<std::uint8_t> out;
  for (const auto& part : parts) {
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

}  // namespace wire

#endif  // TALVO_PROTOCOL_WIRE_TESTING_H_
