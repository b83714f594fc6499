#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace net {

// Text as the bytes a socket sends: the same memory, no copy.
inline std::span<const std::uint8_t> bytesOf(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace net
