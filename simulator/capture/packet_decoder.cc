/*
 * Decodes one captured frame down to a TCP segment. decodeFrame strips the link-layer header
 * chosen by LinkLayer and hands the rest to ipv4 or ipv6, either directly or by EtherType,
 * loopback family or version nibble. Those two check and trim the IP packet before tcp reads the
 * ports, sequence number, flags and payload. Each stage returns a DecodedFrame as soon as it meets
 * a short, malformed or non-TCP packet, so the first failure is the result. The segment's payload
 * is a span into the caller's frame and is valid only while those bytes live.
 */
#include "simulator/capture/packet_decoder.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>

namespace sim {

namespace {

// Reads two bytes in network order; callers check first that p has them.
std::uint16_t be16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         p[3];
}

constexpr std::uint16_t kEtherIpv4 = 0x0800;
constexpr std::uint16_t kEtherIpv6 = 0x86DD;
constexpr std::uint16_t kEtherVlan = 0x8100;
constexpr std::uint16_t kEtherQinQ = 0x88A8;
constexpr std::uint8_t kProtocolTcp = 6;

// Builds the message for a frame too short for what is read next: a 14-byte TCP header gives "a
// TCP header needs 20 bytes, the frame has 14 ...".
BadFrame shortBy(std::string_view what, std::size_t need, std::size_t have) {
  return {std::string(what) + " needs " + std::to_string(need) + " bytes, the frame has " +
          std::to_string(have) + " (cut by the capture's snapshot length?)"};
}

// The TCP header and payload in `bytes`, all of the IP packet's payload.
DecodedFrame tcp(std::span<const std::uint8_t> bytes, TcpEndpoint source, TcpEndpoint destination) {
  if (bytes.size() < 20) {
    return shortBy("a TCP header", 20, bytes.size());
  }
  // The data offset is the high nibble of byte 12, in 4-byte words: 0x50 gives 20, and 0xF0 gives
  // the most, 60.
  const std::size_t headerSize = static_cast<std::size_t>(bytes[12] >> 4) * 4;
  if (headerSize < 20) {
    return BadFrame{"TCP header length " + std::to_string(headerSize) + ", less than 20"};
  }
  if (bytes.size() < headerSize) {
    return shortBy("a TCP header with options", headerSize, bytes.size());
  }
  TcpSegment segment;
  // The endpoints come in with their addresses set by the IP layer; only the ports are filled
  // here.
  source.port = be16(bytes.data());
  destination.port = be16(bytes.data() + 2);
  segment.source = source;
  segment.destination = destination;
  segment.seq = be32(bytes.data() + 4);
  // Byte 13 holds the flags; PSH, URG and the others are not kept.
  const std::uint8_t flags = bytes[13];
  segment.fin = (flags & 0x01) != 0;
  segment.syn = (flags & 0x02) != 0;
  segment.rst = (flags & 0x04) != 0;
  segment.ack = (flags & 0x10) != 0;
  // Everything past the header; ipv4 and ipv6 have already trimmed trailing padding wherever the
  // IP header gives a length.
  segment.payload = bytes.subspan(headerSize);
  return segment;
}

// The IP packet's own length, against what the frame holds: the rest of the
// frame past it is padding, and a frame shorter than it was cut short.
std::optional<BadFrame> fitPacket(std::span<const std::uint8_t>& packet, std::size_t length) {
  // A length within the frame narrows the caller's span to it, dropping trailing padding; a longer
  // one means the frame was cut.
  if (length > packet.size()) {
    return shortBy("the IP packet", length, packet.size());
  }
  packet = packet.first(length);
  return std::nullopt;
}

DecodedFrame ipv4(std::span<const std::uint8_t> packet) {
  if (packet.size() < 20) {
    return shortBy("an IPv4 header", 20, packet.size());
  }
  // IHL is the low nibble of byte 0, in 4-byte words; 5 gives the smallest header, 20 bytes.
  const std::size_t headerSize = static_cast<std::size_t>(packet[0] & 0x0F) * 4;
  if (headerSize < 20 || packet.size() < headerSize) {
    return BadFrame{"bad IPv4 header length " + std::to_string(headerSize)};
  }
  // A total length of 0 is what a capture of a segmentation-offloaded send
  // shows: the frame's length is the packet's.
  if (const std::size_t total = be16(packet.data() + 2); total != 0) {
    if (total < headerSize) {
      return BadFrame{"IPv4 total length " + std::to_string(total) + " shorter than its header"};
    }
    // Trims the frame to the total length, so Ethernet padding never reaches the payload.
    if (auto bad = fitPacket(packet, total)) {
      return *bad;
    }
  }
  const std::uint16_t fragment = be16(packet.data() + 6);
  // The mask 0x3FFF keeps the more-fragments bit and the 13-bit offset but not don't-fragment, so
  // a packet marked only don't-fragment passes, while any fragment, first or later, is refused.
  if ((fragment & 0x3FFF) != 0) {
    return BadFrame{"an IPv4 fragment (reassembling fragments is not supported)"};
  }
  if (packet[9] != kProtocolTcp) {
    return NotTcp{};
  }
  TcpEndpoint source;
  TcpEndpoint destination;
  std::copy_n(packet.data() + 12, 4, source.address.begin());
  std::copy_n(packet.data() + 16, 4, destination.address.begin());
  return tcp(packet.subspan(headerSize), source, destination);
}

DecodedFrame ipv6(std::span<const std::uint8_t> packet) {
  if (packet.size() < 40) {
    return shortBy("an IPv6 header", 40, packet.size());
  }
  // Counts everything after the 40-byte fixed header, extension headers included.
  const std::size_t payloadLength = be16(packet.data() + 4);
  if (payloadLength == 0) {
    return BadFrame{"an IPv6 jumbogram or empty packet (not supported)"};
  }
  if (auto bad = fitPacket(packet, 40 + payloadLength)) {
    return *bad;
  }
  TcpEndpoint source;
  TcpEndpoint destination;
  source.ipv6 = destination.ipv6 = true;
  std::copy_n(packet.data() + 8, 16, source.address.begin());
  std::copy_n(packet.data() + 24, 16, destination.address.begin());
  // The next-header field at byte 6 starts the chain; at tracks where each following header
  // begins.
  std::uint8_t next = packet[6];
  std::size_t at = 40;
  // Every extension header takes at least 8 bytes: the loop ends.
  while (next != kProtocolTcp) {
    switch (next) {
      case 0:     // hop-by-hop options
      case 43:    // routing
      case 60:    // destination options
      case 51: {  // authentication
        // Eight bytes are needed to read the next-header and length fields, and they are the
        // smallest extension header.
        if (packet.size() < at + 8) {
          return shortBy("an IPv6 extension header", at + 8, packet.size());
        }
        // Authentication headers count their length in 4-byte units minus 2, the others in 8-byte
        // units past the first 8: a length byte of 1 gives 16 bytes, or 12 for authentication.
        const std::size_t size = next == 51 ? (std::size_t{packet[at + 1]} + 2) * 4
                                            : (std::size_t{packet[at + 1]} + 1) * 8;
        next = packet[at];
        at += size;
        // A header that runs past the packet means a cut frame, caught before tcp reads from at.
        if (at > packet.size()) {
          return shortBy("an IPv6 extension header", at, packet.size());
        }
        break;
      }
      case 44:
        return BadFrame{"an IPv6 fragment (reassembling fragments is not supported)"};
      default:
        return NotTcp{};  // another protocol, encrypted (ESP), or none
    }
  }
  return tcp(packet.subspan(at), source, destination);
}

// Maps an EtherType to its decoder; ARP and every other type are not TCP.
DecodedFrame byEtherType(std::uint16_t type, std::span<const std::uint8_t> packet) {
  switch (type) {
    case kEtherIpv4:
      return ipv4(packet);
    case kEtherIpv6:
      return ipv6(packet);
    default:
      return NotTcp{};
  }
}

DecodedFrame byVersion(std::span<const std::uint8_t> packet) {
  if (packet.empty()) {
    return shortBy("an IP header", 1, 0);
  }
  // The version is the high nibble of the first byte, for links that carry IP with no type field.
  switch (packet[0] >> 4) {
    case 4:
      return ipv4(packet);
    case 6:
      return ipv6(packet);
    default:
      return BadFrame{"IP version " + std::to_string(packet[0] >> 4) + ", expected 4 or 6"};
  }
}

// The address families that a BSD loopback header may carry.
DecodedFrame byFamily(std::uint32_t family, std::span<const std::uint8_t> packet) {
  switch (family) {
    case 2:
      return ipv4(packet);
    case 10:  // Linux
    case 24:  // NetBSD, OpenBSD
    case 28:  // FreeBSD
    case 30:  // Darwin
      return ipv6(packet);
    default:
      return NotTcp{};
  }
}

}  // namespace

std::string TcpEndpoint::text() const {
  const std::string port_ = std::to_string(port);
  if (!ipv6) {
    return std::to_string(address[0]) + "." + std::to_string(address[1]) + "." +
           std::to_string(address[2]) + "." + std::to_string(address[3]) + ":" + port_;
  }
  // The longest run of two or more zero groups becomes "::".
  std::array<std::uint16_t, 8> groups{};
  // Eight 16-bit groups, read big-endian from the 16 address bytes.
  for (std::size_t i = 0; i < 8; ++i) {
    groups[i] = be16(address.data() + 2 * i);
  }
  std::size_t bestAt = 8;
  // Starting at 1 means a single zero group is never shortened; bestAt 8 means no run was found.
  std::size_t bestSize = 1;
  for (std::size_t i = 0; i < 8;) {
    std::size_t j = i;
    while (j < 8 && groups[j] == 0) {
      ++j;
    }
    // Strictly greater keeps the first of equal runs.
    if (j - i > bestSize) {
      bestAt = i;
      bestSize = j - i;
    }
    // Jumps past the zero run just scanned, or steps one past a nonzero group.
    i = j == i ? i + 1 : j;
  }
  std::string text = "[";
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == bestAt) {
      text += "::";
      // Skips the rest of the run. For ::1, groups 0 to 6 are zero, so bestAt is 0 and bestSize is
      // 7; after "::" the loop goes on at group 7, giving "[::1]".
      i += bestSize - 1;
      continue;
    }
    // No colon before the first group or right after "::", which brings its own.
    if (i != 0 && i != bestAt + bestSize) {
      text += ':';
    }
    char group[8];
    // Lower-case hex with no leading zeros, at most four digits, so 8 bytes hold it.
    std::snprintf(group, sizeof group, "%x", groups[i]);
    text += group;
  }
  return text + "]:" + port_;
}

DecodedFrame decodeFrame(LinkLayer link, std::span<const std::uint8_t> frame) {
  switch (link) {
    case LinkLayer::Null:
    case LinkLayer::Loop: {
      if (frame.size() < 4) {
        return shortBy("a loopback header", 4, frame.size());
      }
      // In the writer's byte order for Null, which is not known: a family
      // is a small number, so the order that gives one is the right one.
      std::uint32_t family = be32(frame.data());
      // Bytes 02 00 00 00 read big-endian give 0x02000000, too large for a family, so they are
      // re-read little-endian as 2; Loop is never re-read.
      if (link == LinkLayer::Null && family > 0xFFFF) {
        family = std::uint32_t{frame[0]} | (std::uint32_t{frame[1]} << 8) |
                 (std::uint32_t{frame[2]} << 16) | (std::uint32_t{frame[3]} << 24);
      }
      return byFamily(family, frame.subspan(4));
    }
    case LinkLayer::Ethernet: {
      // The EtherType follows the two 6-byte MAC addresses.
      std::size_t at = 12;
      for (int tags = 0;; ++tags) {
        if (frame.size() < at + 2) {
          return shortBy("an Ethernet header", at + 2, frame.size());
        }
        const std::uint16_t type = be16(frame.data() + at);
        // Each 802.1Q or 802.1ad tag puts 4 bytes before the real EtherType; after two tags, a
        // third tag's type falls to byEtherType, which gives NotTcp.
        if ((type == kEtherVlan || type == kEtherQinQ) && tags < 2) {
          at += 4;
          continue;
        }
        return byEtherType(type, frame.subspan(at + 2));
      }
    }
    case LinkLayer::Raw:
      return byVersion(frame);
    case LinkLayer::Ipv4:
      return ipv4(frame);
    case LinkLayer::Ipv6:
      return ipv6(frame);
    case LinkLayer::LinuxSll:
      if (frame.size() < 16) {
        return shortBy("a Linux cooked header", 16, frame.size());
      }
      // Version 1 headers are 16 bytes, with the protocol in the last two.
      return byEtherType(be16(frame.data() + 14), frame.subspan(16));
    case LinkLayer::LinuxSll2:
      if (frame.size() < 20) {
        return shortBy("a Linux cooked header", 20, frame.size());
      }
      // Version 2 headers are 20 bytes, with the protocol first.
      return byEtherType(be16(frame.data()), frame.subspan(20));
  }
  // Reached only for a LinkLayer value outside the named ones.
  return NotTcp{};
}

}  // namespace sim
