/*
 * Turns message fields into wire bytes. Only the payload form writes. It checks the limits, zeroes
 * and fills the header, then copies the payload. The value form makes a 4-byte payload for it, and
 * the vector form calls it on bytes of its own.
 */
#include "protocol/message_encoder.h"

#include <algorithm>

#include "protocol/wire_header.h"

namespace wire {

std::array<std::uint8_t, kValueSize> valueBytes(std::int32_t value) noexcept {
  std::array<std::uint8_t, kValueSize> bytes;
  writeI32(bytes.data(), value);
  return bytes;
}

std::size_t encodeMessage(std::span<std::uint8_t> out, std::uint16_t type, std::uint8_t setFlag,
                          std::span<const std::uint8_t> payload) noexcept {
  // Both limits are checked before anything is written, so a refusal leaves `out` as it was: a
  // 4-byte payload into 16 bytes returns 0.
  if (payload.size() >= kMaxPayloadSize || out.size() < kHeaderSize + payload.size()) {
    return 0;
  }
  const std::span<std::uint8_t> header = out.first(kHeaderSize);
  // Zeroed first, so the reserved bytes are zero whatever `out` held before.
  std::fill(header.begin(), header.end(), std::uint8_t{0});
  Header{.setFlag = setFlag, .type = type, .length = static_cast<std::uint32_t>(payload.size())}
      .writeTo(header);
  std::copy(payload.begin(), payload.end(), out.begin() + kHeaderSize);
  return kHeaderSize + payload.size();
}

std::size_t encodeMessage(std::span<std::uint8_t> out, std::uint16_t type, std::uint8_t setFlag,
                          std::optional<std::int32_t> value) noexcept {
  if (!value) {
    return encodeMessage(out, type, setFlag, std::span<const std::uint8_t>());
  }
  const auto payload = valueBytes(*value);
  return encodeMessage(out, type, setFlag, std::span<const std::uint8_t>(payload));
}

std::vector<std::uint8_t> encodeMessage(std::uint16_t type, std::uint8_t setFlag,
                                        std::optional<std::int32_t> value) {
  std::vector<std::uint8_t> bytes(kValueMessageSize);
  // A value payload always fits in 17 bytes, so this shrinks the vector to 13 or 17 and never to
  // 0.
  bytes.resize(encodeMessage(std::span<std::uint8_t>(bytes), type, setFlag, value));
  return bytes;
}

}  // namespace wire
