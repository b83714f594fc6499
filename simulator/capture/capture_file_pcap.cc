// Captures read with libpcap: the only file that calls it.

#include <pcap/pcap.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "simulator/capture/capture_file.h"
#include "simulator/capture/read_stream.h"

namespace sim {

namespace {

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

std::string linkTypeName(int dlt) {
  const char* name = pcap_datalink_val_to_name(dlt);
  const char* description = pcap_datalink_val_to_description(dlt);
  std::string text = name != nullptr ? name : "number " + std::to_string(dlt);
  if (description != nullptr) {
    text += std::string(" (") + description + ")";
  }
  return text;
}

// The size of `file`; nullopt when it cannot seek.
std::optional<long> sizeOf(std::FILE* file) {
  if (std::fseek(file, 0, SEEK_END) != 0) {
    return std::nullopt;
  }
  const long size = std::ftell(file);
  return size < 0 ? std::nullopt : std::optional(size);
}

std::uint32_t read32(const std::uint8_t* p, bool bigEndian) {
  return bigEndian ? (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
                         (std::uint32_t{p[2]} << 8) | p[3]
                   : (std::uint32_t{p[3]} << 24) | (std::uint32_t{p[2]} << 16) |
                         (std::uint32_t{p[1]} << 8) | p[0];
}

// libpcap's number for a link type that capture files number otherwise.
int dltOfLinkType(int linkType) {
  switch (linkType) {
    case 101:  // raw IP
      return DLT_RAW;
    case 108:  // BSD loopback in network byte order
      return DLT_LOOP;
    default:
      return linkType;
  }
}

// A capture passed on to libpcap as it is, but for the link types of a
// pcapng file's interfaces. libpcap reads only interfaces of the first
// one's type, and compares its own number for that type with each later
// interface's number in the file, which differ for raw IP (12 and 101): a
// later interface of the same type is given libpcap's number. The first of
// another type is noted, for the message that refuses the file.
class PcapngInterfaces : public ByteSource {
 public:
  explicit PcapngInterfaces(std::FILE* file) : file_(file) {}
  ~PcapngInterfaces() override { std::fclose(file_); }

  std::size_t read(std::span<std::uint8_t> into) override {
    std::size_t given = 0;
    while (given < into.size()) {
      if (headOut_ < headSize_) {
        const std::size_t n = std::min(headSize_ - headOut_, into.size() - given);
        std::copy_n(head_.begin() + static_cast<std::ptrdiff_t>(headOut_), n,
                    into.begin() + static_cast<std::ptrdiff_t>(given));
        headOut_ += n;
        given += n;
        total_ += n;
      } else if (asIs_ || bodyLeft_ > 0) {
        const std::size_t want =
            asIs_
                ? into.size() - given
                : static_cast<std::size_t>(std::min<std::uint64_t>(bodyLeft_, into.size() - given));
        const std::size_t got = std::fread(into.data() + given, 1, want, file_);
        given += got;
        total_ += got;
        bodyLeft_ -= asIs_ ? 0 : got;
        if (got < want) {
          break;  // the end of the file, or an error
        }
      } else {
        headOut_ = 0;
        headSize_ = std::fread(head_.data(), 1, head_.size(), file_);
        if (headSize_ == 0) {
          break;
        }
        block();
      }
    }
    return given;
  }

  // The bytes given out so far.
  std::uint64_t total() const { return total_; }

  // libpcap's numbers: of the first interface, and of the first of another type.
  std::optional<int> first;
  std::optional<int> other;

 private:
  // A block's head is read: its type, length and, for a section header,
  // byte order, and, for an interface, link type.
  void block() {
    constexpr std::uint32_t kSectionHeader = 0x0A0D0D0A;
    constexpr std::uint32_t kInterface = 1;
    if (headSize_ < head_.size() || (!pcapng_ && read32(head_.data(), true) != kSectionHeader)) {
      asIs_ = true;  // cut short, or no pcapng file: libpcap judges it
      return;
    }
    pcapng_ = true;
    if (read32(head_.data(), true) == kSectionHeader) {
      const std::uint32_t order = read32(head_.data() + 8, true);
      if (order != 0x1A2B3C4D && order != 0x4D3C2B1A) {
        asIs_ = true;
        return;
      }
      bigEndian_ = order == 0x1A2B3C4D;
    }
    const std::uint32_t length = read32(head_.data() + 4, bigEndian_);
    if (length < head_.size() || length % 4 != 0) {
      asIs_ = true;
      return;
    }
    bodyLeft_ = length - head_.size();
    if (read32(head_.data(), bigEndian_) != kInterface) {
      return;
    }
    std::uint8_t* type = head_.data() + 8;
    const int dlt = dltOfLinkType(bigEndian_ ? (type[0] << 8) | type[1] : (type[1] << 8) | type[0]);
    if (!first) {
      first = dlt;
    } else if (dlt == *first) {
      const auto number = static_cast<std::uint16_t>(dlt);
      type[bigEndian_ ? 0 : 1] = static_cast<std::uint8_t>(number >> 8);
      type[bigEndian_ ? 1 : 0] = static_cast<std::uint8_t>(number);
    } else if (!other) {
      other = dlt;
    }
  }

  std::FILE* file_;
  std::uint64_t total_ = 0;
  std::array<std::uint8_t, 12> head_{};  // of the latest block
  std::size_t headSize_ = 0;             // read
  std::size_t headOut_ = 0;              // given out
  std::uint64_t bodyLeft_ = 0;           // of the block after its head, to give out
  bool pcapng_ = false;
  bool bigEndian_ = false;
  bool asIs_ = false;  // the blocks cannot be followed: the rest goes as it is
};

struct ClosePcap {
  void operator()(pcap_t* p) const { pcap_close(p); }
};

}  // namespace

PackedRecording readCapture(std::FILE* file, const std::string& name, std::uint16_t port,
                            std::vector<std::string>& warnings, CaptureLimits limits) {
  auto owned = std::make_unique<PcapngInterfaces>(file);
  PcapngInterfaces& interfaces = *owned;
  std::FILE* stream = openReadStream(std::move(owned));  // closes `file` when closed
  if (stream == nullptr) {
    throw RecordingError(name + ": cannot be read (" + std::strerror(errno) + ")");
  }
  char error[PCAP_ERRBUF_SIZE] = "";
  std::unique_ptr<pcap_t, ClosePcap> pcap(
      pcap_fopen_offline_with_tstamp_precision(stream, PCAP_TSTAMP_PRECISION_NANO, error));
  if (!pcap) {
    std::fclose(stream);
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
    const int got = pcap_next_ex(pcap.get(), &header, &data);
    if (got == PCAP_ERROR_BREAK) {
      break;  // the end of the file
    }
    if (got != 1) {
      const std::string why = pcap_geterr(pcap.get());
      if (interfaces.other) {
        throw RecordingError(
            name + ": its interfaces have different link types (" +
            linkTypeName(interfaces.first.value_or(dlt)) + ", then " +
            linkTypeName(*interfaces.other) +
            "), which this reader cannot take in one file: capture on one interface, or split the "
            "file into one per interface and replay each");
      }
      // A capture stopped while writing ends in part of a packet: libpcap
      // read to the end of the file.
      const auto size = sizeOf(file);
      if (size && interfaces.total() - unreadBytes(stream) == static_cast<std::uint64_t>(*size)) {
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
    reader.frame(*link, timeNs, std::span<const std::uint8_t>(data, header->caplen));
  }
  return std::move(reader).finish(warnings);
}

PackedRecording loadCapture(const std::string& path, std::uint16_t port,
                            std::vector<std::string>& warnings, CaptureLimits limits) {
  std::error_code error;
  if (std::filesystem::is_directory(path, error)) {
    throw RecordingError(path + ": is a directory");
  }
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    throw RecordingError(path + ": cannot be read (" + std::strerror(errno) + ")");
  }
  return readCapture(file, path, port, warnings, limits);
}

}  // namespace sim
