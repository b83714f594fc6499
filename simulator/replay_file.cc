/*
 * Decides once, at construction, whether a --replay file is a packet capture from its first four
 * bytes, then loads and describes it with the reader of that kind. A file whose head cannot be
 * read is treated as a recording, so the recording loader reports the failure.
 */
#include "simulator/replay_file.h"

#include <array>
#include <fstream>
#include <utility>

#include "simulator/capture/capture_file.h"

namespace sim {

namespace {

// A missing or short file leaves gcount below 4, and startsAsCapture returns false for fewer than
// 4 bytes.
bool fileStartsAsCapture(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::array<char, 4> head{};
  in.read(head.data(), head.size());
  // The chars are copied into unsigned bytes, the span type startsAsCapture takes.
  std::array<std::uint8_t, 4> bytes{};
  for (std::size_t i = 0; i < head.size(); ++i) {
    bytes[i] = static_cast<std::uint8_t>(head[i]);
  }
  return ReplayFile::startsAsCapture(std::span(bytes).first(static_cast<std::size_t>(in.gcount())));
}

}  // namespace

ReplayFile::ReplayFile(std::string path, std::uint16_t capturePort)
    : path_(std::move(path)), capturePort_(capturePort), capture_(fileStartsAsCapture(path_)) {}

bool ReplayFile::startsAsCapture(std::span<const std::uint8_t> head) {
  if (head.size() < 4) {
    return false;
  }
  // The magic is assembled big-endian, so a file in the other byte order shows it reversed; hence
  // the paired cases.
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
      return true;
    default:
      return false;
  }
}

PackedRecording ReplayFile::load(std::vector<std::string>& warnings) const {
  if (capture_) {
    return loadCapture(path_, capturePort_, warnings);
  }
  std::string warning;
  PackedRecording recording = loadRecording(path_, {}, &warning);
  // Only a non-empty warning is appended.
  if (!warning.empty()) {
    warnings.push_back(std::move(warning));
  }
  return recording;
}

std::string ReplayFile::summary(const PackedRecording& recording) const {
  // The port is named only for captures, the only kind read with it.
  const std::string kind = capture_ ? "a packet capture, port " + std::to_string(capturePort_)
                                    : std::string("a recording");
  return "replaying " + path_ + " (" + kind + "): " + describeRecording(recording);
}

}  // namespace sim
