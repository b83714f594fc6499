#ifndef TALVO_PROTOCOL_MESSAGE_ENCODER_H_
#define TALVO_PROTOCOL_MESSAGE_ENCODER_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "protocol/wire_format.h"

// Messages to send, from their fields to their wire bytes (the layout is in
// wire_format.h): the one place that lays out a message for the client, the
// simulator and the benchmarks. Reserved bytes are zero. Nothing here throws
// except the form that allocates its own bytes.
namespace wire {

// The size of a message that carries one value.
inline constexpr std::size_t kValueMessageSize = kHeaderSize + kValueSize;

// A value as the 4 payload bytes that carry it.
std::array<std::uint8_t, kValueSize> valueBytes(std::int32_t value) noexcept;

// Writes one message to the front of `out`: the header with the format's
// magic number, `setFlag`, `type` and the payload's size as its length, then
// the payload. Returns the bytes written, kHeaderSize + payload.size(); 0,
// with nothing written, when `out` is shorter than that or the payload is
// not shorter than kMaxPayloadSize.
std::size_t encodeMessage(std::span<std::uint8_t> out, std::uint16_t type, std::uint8_t setFlag,
                          std::span<const std::uint8_t> payload) noexcept;

// The same for a message that carries `value`, or has no payload without one.
std::size_t encodeMessage(std::span<std::uint8_t> out, std::uint16_t type, std::uint8_t setFlag,
                          std::optional<std::int32_t> value) noexcept;

// The same in bytes of their own: 13 without a value, 17 with one.
std::vector<std::uint8_t> encodeMessage(std::uint16_t type, std::uint8_t setFlag,
                                        std::optional<std::int32_t> value);

}  // namespace wire

#endif  // TALVO_PROTOCOL_MESSAGE_ENCODER_H_
