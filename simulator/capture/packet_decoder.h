#ifndef TALVO_SIMULATOR_CAPTURE_PACKET_DECODER_H_
#define TALVO_SIMULATOR_CAPTURE_PACKET_DECODER_H_

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>

namespace sim {

// The link layers a capture's frames may start with.
enum class LinkLayer {
  Null,      // a 4-byte address family in the writer's byte order (BSD loopback)
  Loop,      // the same in network byte order
  Ethernet,  // with VLAN tags or none
  Raw,       // an IPv4 or IPv6 header straight away
  Ipv4,
  Ipv6,
  LinuxSll,   // Linux "cooked" header, version 1 (captures on "any")
  LinuxSll2,  // and version 2
};

// One side of a TCP connection.
struct TcpEndpoint {
  std::array<std::uint8_t, 16> address{};  // IPv4 in the first 4 bytes
  bool ipv6 = false;
  std::uint16_t port = 0;

  friend auto operator<=>(const TcpEndpoint&, const TcpEndpoint&) = default;

  // "127.0.0.1:40000", "[::1]:2020".
  std::string text() const;
};

struct TcpSegment {
  TcpEndpoint source;
  TcpEndpoint destination;
  std::uint32_t seq = 0;
  bool syn = false;
  bool fin = false;
  bool rst = false;
  bool ack = false;
  std::span<const std::uint8_t> payload;  // into the frame
};

// A frame that carries no TCP segment (ARP, UDP, ...): nothing to say.
struct NotTcp {};

// A frame that cannot be read as it claims to be; `why` says how.
struct BadFrame {
  std::string why;
};

using DecodedFrame = std::variant<TcpSegment, NotTcp, BadFrame>;

// Reads the TCP segment in `frame`, as captured (perhaps cut short by the
// capture's snapshot length, which makes it bad when the segment's payload
// is cut). Trailing bytes after the IP packet (Ethernet padding) are not
// payload. Checksums are not checked: captures of outgoing traffic carry
// ones that the network card fills in later. IPv4 fragments and IPv6
// fragment headers are bad frames (a TCP stream to this server has no need
// of them); IPv6 hop-by-hop, routing, destination-option and authentication
// headers are skipped.
DecodedFrame decodeFrame(LinkLayer link, std::span<const std::uint8_t> frame);

}  // namespace sim

#endif  // TALVO_SIMULATOR_CAPTURE_PACKET_DECODER_H_
