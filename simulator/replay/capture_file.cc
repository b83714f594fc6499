#include "simulator/replay/capture_file.h"

#include <array>
#include <fstream>

namespace sim {

bool isCaptureFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::array<char, 4> head{};
  if (!in.read(head.data(), head.size())) {
    return false;
  }
  std::array<std::uint8_t, 4> bytes{};
  for (std::size_t i = 0; i < head.size(); ++i) {
    bytes[i] = static_cast<std::uint8_t>(head[i]);
  }
  return looksLikeCapture(bytes);
}

}  // namespace sim
