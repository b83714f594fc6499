// Captures read with libpcap: the only file that calls it.

#include <pcap/pcap.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "simulator/replay/capture_file.h"

namespace sim {

namespace {

// Maps libpcap's link types to those CaptureReader decodes; nullopt for any other, which
// readCapture refuses by name.
std::optional<LinkLayer> linkLayer(int dlt) {
  switch (dlt) {
    case DLT_NULL:
      return LinkLayer::Null;
    case DLT_LOOP:
      return LinkLayer::Loop;
    case DLT_EN10MB:
      return LinkLayer::Ethernet;
    case DLT_RAW:
      return LinkLayer::Raw;
    case DLT_IPV4:
      return LinkLayer::Ipv4;
    case DLT_IPV6:
      return LinkLayer::Ipv6;
    case DLT_LINUX_SLL:
      return LinkLayer::LinuxSll;
    case DLT_LINUX_SLL2:
      return LinkLayer::LinuxSll2;
    default:
      return std::nullopt;
  }
}

// Message text for a link type: libpcap's name, or "number N" when it has none, followed by its
// description in parentheses when there is one.
std::string linkTypeName(int dlt) {
  const char* name = pcap_datalink_val_to_name(dlt);
  const char* description = pcap_datalink_val_to_description(dlt);
  std::string text = name != nullptr ? name : "number " + std::to_string(dlt);
  if (description != nullptr) {
    text += std::string(" (") + description + ")";
  }
  return text;
}

// Where `file` is, and its size; nullopt when it cannot seek.
std::optional<std::pair<long, long>> positionAndSize(std::FILE* file) {
  const long at = std::ftell(file);
  if (at < 0 || std::fseek(file, 0, SEEK_END) != 0) {
    return std::nullopt;
  }
  const long size = std::ftell(file);
  // Seeking back leaves the file where libpcap had it, so a later read is not disturbed.
  std::fseek(file, at, SEEK_SET);
  return std::pair{at, size};
}

// Four bytes as an unsigned number in the given byte order.
std::uint32_t read32(const std::uint8_t* p, bool bigEndian) {
  return bigEndian ? (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
                         (std::uint32_t{p[2]} << 8) | p[3]
                   : (std::uint32_t{p[3]} << 24) | (std::uint32_t{p[2]} << 16) |
                         (std::uint32_t{p[1]} << 8) | p[0];
}

// The link type of the pcapng interface description block that ends where
// `file` is, if one does: libpcap stops right after reading such a block
// whose link type differs from the first interface's.
std::optional<int> interfaceBlockLinkType(std::FILE* file) {
  // An interface description block is at least 20 bytes and repeats its total length in its last
  // four, so that trailer is read first.
  const long end = std::ftell(file);
  if (end < 20 || std::fseek(file, end - 4, SEEK_SET) != 0) {
    return std::nullopt;
  }
  std::uint8_t tail[4];
  std::optional<int> linkType;
  if (std::fread(tail, 1, 4, file) == 4) {
    // Both byte orders are tried because the section's byte order is not known here.
    for (const bool bigEndian : {false, true}) {
      const std::uint32_t length = read32(tail, bigEndian);
      std::uint8_t head[10];
      if (length < 20 || length > static_cast<std::uint32_t>(end) ||
          std::fseek(file, end - static_cast<long>(length), SEEK_SET) != 0 ||
          std::fread(head, 1, sizeof head, file) != sizeof head) {
        continue;
      }
      // Block type 1, and a leading length equal to the trailing one, confirm the block; its link
      // type is the 16-bit field right after them.
      if (read32(head, bigEndian) == 1 && read32(head + 4, bigEndian) == length) {
        linkType = bigEndian ? (head[8] << 8) | head[9] : (head[9] << 8) | head[8];
        break;
      }
    }
  }
  // Whatever was found, the file goes back to where libpcap left it.
  std::fseek(file, end, SEEK_SET);
  return linkType;
}

// Closes the handle on every exit from readCapture, thrown errors included.
struct ClosePcap {
  void operator()(pcap_t* p) const { pcap_close(p); }
};

}  // namespace

PackedRecording readCapture(std::FILE* file, const std::string& name, std::uint16_t port,
                            std::vector<std::string>& warnings, CaptureLimits limits) {
  char error[PCAP_ERRBUF_SIZE] = "";
  // With nanosecond precision libpcap gives ts.tv_usec in nanoseconds for microsecond captures
  // too, which timeNs relies on.
  std::unique_ptr<pcap_t, ClosePcap> pcap(
      pcap_fopen_offline_with_tstamp_precision(file, PCAP_TSTAMP_PRECISION_NANO, error));
  if (!pcap) {
    // The handle did not open, so the file is closed here; once the handle is open, pcap_close
    // closes the file with it.
    std::fclose(file);
    throw RecordingError(name + ": cannot be read as a capture: " + error);
  }
  const int dlt = pcap_datalink(pcap.get());
  const auto link = linkLayer(dlt);
  if (!link) {
    throw RecordingError(name + ": link type " + linkTypeName(dlt) +
                         ", which is not read (Ethernet, Linux cooked, raw IP and BSD loopback "
                         "captures are)");
  }
  CaptureReader reader(name, port, limits);
  std::size_t packets = 0;
  for (;;) {
    pcap_pkthdr* header = nullptr;
    const std::uint8_t* data = nullptr;
    // Gives 1 for a packet, PCAP_ERROR_BREAK at the end of the file, and an error code for any
    // other failure.
    const int got = pcap_next_ex(pcap.get(), &header, &data);
    if (got == PCAP_ERROR_BREAK) {
      break;  // the end of the file
    }
    if (got != 1) {
      const std::string why = pcap_geterr(pcap.get());
      // A second link type is looked for before the failure is blamed on damage.
      if (const auto other = interfaceBlockLinkType(file); other && *other != dlt) {
        throw RecordingError(
            name + ": its interfaces have different link types (" + linkTypeName(dlt) + ", then " +
            linkTypeName(*other) +
            "), which this reader cannot take in one file: capture on one interface, or split the "
            "file into one per interface and replay each");
      }
      // A capture stopped while writing ends in part of a packet: libpcap
      // read to the end of the file.
      const auto position = positionAndSize(file);
      // A position equal to the size means libpcap failed at the end of the file.
      if (position && position->first == position->second) {
        warnings.push_back(name + ": warning: cut short after packet " + std::to_string(packets) +
                           " (" + why + "); the packets before it are replayed");
        break;
      }
      throw RecordingError(name + ": damaged after packet " + std::to_string(packets) + ": " + why);
    }
    ++packets;
    // A pcapng time may be any 64-bit count: kept to where time differences
    // in nanoseconds still fit.
    constexpr std::int64_t kMaxSeconds = std::numeric_limits<std::int64_t>::max() / 2'000'000'000;
    const std::int64_t seconds =
        std::clamp<std::int64_t>(header->ts.tv_sec, -kMaxSeconds, kMaxSeconds);
    const std::int64_t timeNs = seconds * 1'000'000'000 + header->ts.tv_usec;
    // caplen is the bytes present; a packet cut by the snapshot length arrives shorter than it was
    // sent.
    reader.frame(*link, timeNs, std::span<const std::uint8_t>(data, header->caplen));
  }
  return std::move(reader).finish(warnings);
}

PackedRecording loadCapture(const std::string& path, std::uint16_t port,
                            std::vector<std::string>& warnings, CaptureLimits limits) {
  std::error_code error;
  // The error code keeps is_directory from throwing; a path it cannot check goes on to fopen,
  // which reports why it fails.
  if (std::filesystem::is_directory(path, error)) {
    throw RecordingError(path + ": is a directory");
  }
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    throw RecordingError(path + ": cannot be read (" + std::strerror(errno) + ")");
  }
  // readCapture owns the file from here on and closes it on every path.
  return readCapture(file, path, port, warnings, limits);
}

}  // namespace sim
