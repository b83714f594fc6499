/*
 * Tells a replay file's kind from its first four bytes. It reads them big-endian as one number and
 * matches that against the pcap and pcapng magic numbers. The path overload reads those bytes from
 * the file and passes them to the span overload.
 */
#include "simulator/replay/capture_file.h"

#include <array>
#include <fstream>

namespace sim {

ReplayFileKind replayFileKind(std::span<const std::uint8_t> head) {
  // Fewer than four bytes, as from an empty or unreadable file, cannot hold a magic number, so the
  // recording reader gets the file and reports on it.
  if (head.size() < 4) {
    return ReplayFileKind::Recording;
  }
  const std::uint32_t magic = (std::uint32_t{head[0]} << 24) | (std::uint32_t{head[1]} << 16) |
                              (std::uint32_t{head[2]} << 8) | head[3];
  switch (magic) {
    case 0xA1B2C3D4:  // pcap, microseconds, either byte order
    case 0xD4C3B2A1:
    case 0xA1B23C4D:  // pcap, nanoseconds
    case 0x4D3CB2A1:
    case 0xA1B2CD34:  // pcap, the modified format
    case 0x34CDB2A1:
    case 0x0A0D0D0A:  // pcapng: its section header block
      return ReplayFileKind::Capture;
    default:
      return ReplayFileKind::Recording;
  }
}

ReplayFileKind replayFileKind(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::array<char, 4> head{};
  in.read(head.data(), head.size());
  std::array<std::uint8_t, 4> bytes{};
  for (std::size_t i = 0; i < head.size(); ++i) {
    bytes[i] = static_cast<std::uint8_t>(head[i]);
  }
  // gcount trims the span to the bytes actually read, so a two-byte file gives a two-byte span and
  // counts as a recording.
  return replayFileKind(std::span(bytes).first(static_cast<std::size_t>(in.gcount())));
}

}  // namespace sim
