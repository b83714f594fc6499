/*
 * Tests the frame decoder and CaptureReader by building IP, Ethernet and other link-layer frames
 * byte by byte, playing scripted TCP connections into a reader through Conn, and comparing the
 * recording's exchanges, delays and warnings with what the script implies. Global operator new and
 * delete are replaced so that every heap block carries its size; the running total and its peak
 * then measure what reading, sealing and tabling a capture really takes. Each reader test feeds
 * its frames in time order and then calls finish once, since finish consumes the reader.
 */
#include "simulator/capture/capture_reader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <variant>
#include <vector>

#include "protocol/message_type.h"
#include "protocol/wire_testing.h"
#include "simulator/capture/packet_decoder.h"
#include "simulator/replay/replay_table.h"

// The heap in use and its peak, kept by the operator new and delete below:
// what a capture's replay really takes.
namespace {
// Updated from every allocation in the process, including gtest's own; a test reads them as a
// difference from a base it takes first.
std::atomic<std::size_t> heapInUse{0};
std::atomic<std::size_t> heapPeak{0};
constexpr std::size_t kSizeField = 16;  // before each block: its size, and alignment kept
}  // namespace

// Every replaced form of new ends here: the requested size is written in the first bytes of a
// larger block, and the caller gets the block 16 bytes in, so delete can find the size again.
void* operator new(std::size_t size) {
  auto* block = static_cast<unsigned char*>(std::malloc(size + kSizeField));
  if (block == nullptr) {
    throw std::bad_alloc();
  }
  std::memcpy(block, &size, sizeof size);
  const std::size_t now = heapInUse += size;
  std::size_t peak = heapPeak;
  // On failure compare_exchange_weak reloads `peak`, so the loop stops once the stored peak is at
  // least `now`, whether this thread stored it or another stored a higher one.
  while (now > peak && !heapPeak.compare_exchange_weak(peak, now)) {
  }
  return block + kSizeField;
}
// The array form forwards so that its blocks carry the same size field and can be freed by the
// same delete.
void* operator new[](std::size_t size) {
  return operator new(size);
}
// Valid only for pointers from the replaced new: it steps back 16 bytes to read the size stored
// there.
void operator delete(void* p) noexcept {
  if (p == nullptr) {
    return;
  }
  auto* block = static_cast<unsigned char*>(p) - kSizeField;
  std::size_t size = 0;
  std::memcpy(&size, block, sizeof size);
  heapInUse -= size;
  std::free(block);
}
void operator delete[](void* p) noexcept {
  operator delete(p);
}
// The size the library passes is ignored; the one stored in the block is used, so both kinds of
// delete subtract the same amount.
void operator delete(void* p, std::size_t) noexcept {
  operator delete(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  operator delete(p);
}
// The library's temporary buffers (std::stable_sort's) come from these: they
// must carry the size field too, or a sanitizer's own would be freed above.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  // The nothrow forms turn the throwing allocation's bad_alloc into a null return, as their
  // contract requires.
  try {
    return operator new(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return operator new(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  operator delete(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  operator delete(p);
}

namespace sim {
namespace {

using Bytes = std::vector<std::uint8_t>;
using std::chrono::milliseconds;
using Exchanges = std::vector<RecordedExchange>;
using Lines = std::vector<std::string>;

// A free function so that EXPECT_PRED2 prints both strings when it fails.
bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// Bit values of the TCP header's flag byte.
constexpr std::uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kAck = 0x10;

// Big-endian, as the header fields are written in network order.
void put16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}
void put32(Bytes& b, std::uint32_t v) {
  put16(b, static_cast<std::uint16_t>(v >> 16));
  put16(b, static_cast<std::uint16_t>(v));
}

// A loopback IPv4 address whose last byte varies.
TcpEndpoint v4(std::uint8_t last, std::uint16_t port) {
  TcpEndpoint e;
  e.address = {127, 0, 0, last};
  e.port = port;
  return e;
}
// All address bytes zero but the last, so v6(1, port) is ::1, as the endpoint text test shows.
TcpEndpoint v6(std::uint8_t last, std::uint16_t port) {
  TcpEndpoint e;
  e.address[15] = last;
  e.ipv6 = true;
  e.port = port;
  return e;
}

// An IP packet (the family of `from`) holding one TCP segment; `extension`
// puts an IPv6 hop-by-hop header in front of it.
Bytes ipPacket(const TcpEndpoint& from, const TcpEndpoint& to, std::uint32_t seq,
               std::uint8_t flags, const Bytes& payload, bool extension = false) {
  // A 20-byte TCP header: ports, sequence number, a zero acknowledgment number, the data offset of
  // five 32-bit words, flags and a full window. The checksum is left zero, and the decoding tests
  // still expect a segment from it.
  Bytes tcp;
  put16(tcp, from.port);
  put16(tcp, to.port);
  put32(tcp, seq);
  put32(tcp, 0);
  tcp.push_back(0x50);
  tcp.push_back(flags);
  put16(tcp, 65535);
  put32(tcp, 0);  // checksum, urgent pointer
  tcp.insert(tcp.end(), payload.begin(), payload.end());
  Bytes ip;
  if (!from.ipv6) {
    // A 20-byte IPv4 header (version 4, five words long) whose total length counts itself and the
    // segment, for example 20 + 20 + 3 = 43 for a 3-byte payload; TTL 64, protocol 6 for TCP,
    // checksum zero.
    ip = {0x45, 0};
    put16(ip, static_cast<std::uint16_t>(20 + tcp.size()));
    put32(ip, 0x00004000);  // identification; don't fragment
    ip.insert(ip.end(), {64, 6, 0, 0});
    ip.insert(ip.end(), from.address.begin(), from.address.begin() + 4);
    ip.insert(ip.end(), to.address.begin(), to.address.begin() + 4);
  } else {
    // The 40-byte IPv6 header, whose payload length also covers the 8-byte extension when there is
    // one; its next-header field names the hop-by-hop header or TCP directly.
    ip = {0x60, 0, 0, 0};
    put16(ip, static_cast<std::uint16_t>(tcp.size() + (extension ? 8 : 0)));
    ip.insert(ip.end(), {static_cast<std::uint8_t>(extension ? 0 : 6), 64});
    ip.insert(ip.end(), from.address.begin(), from.address.end());
    ip.insert(ip.end(), to.address.begin(), to.address.end());
    if (extension) {
      // The extension's own next header is TCP; the rest is a padding option filling it to 8
      // bytes.
      ip.insert(ip.end(), {6, 0, 1, 4, 0, 0, 0, 0});
    }
  }
  ip.insert(ip.end(), tcp.begin(), tcp.end());
  return ip;
}

Bytes cat(Bytes head, const Bytes& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

Bytes ethernet(std::uint16_t type, const Bytes& packet, bool vlan = false) {
  // Twelve bytes of addresses the decoder does not read, then an optional 802.1Q tag with VLAN id
  // 5, then the EtherType.
  Bytes frame(12, 0xAA);
  if (vlan) {
    frame.insert(frame.end(), {0x81, 0x00, 0x00, 0x05});
  }
  put16(frame, type);
  return cat(frame, packet);
}

TEST(PacketDecoder, ReadsTheSegmentBehindEachLinkLayer) {
  const TcpEndpoint c4 = v4(1, 40000), s4 = v4(2, 2020), c6 = v6(1, 40001), s6 = v6(1, 2020);
  const Bytes data = {1, 2, 3};
  const Bytes p4 = ipPacket(c4, s4, 7, kAck, data);
  const Bytes p6 = ipPacket(c6, s6, 7, kAck, data);
  // A Linux cooked header: 14 bytes, then the protocol in the two bytes each case appends. The v2
  // header is 20 bytes with its protocol first.
  const Bytes sll(14, 0);
  Bytes sll2 = {0x86, 0xDD};
  sll2.resize(20, 0);
  struct Case {
    std::string name;
    LinkLayer link;
    Bytes frame;
    bool ipv6;
  };
  // The VLAN case appends three bytes past the IP packet; the payload check below shows the
  // decoder stops at the length the IP header gives. The BSD null cases write the family once
  // little-endian and once big-endian, so both byte orders must be read.
  const std::vector<Case> cases = {
      {"Ethernet", LinkLayer::Ethernet, ethernet(0x0800, p4), false},
      {"Ethernet, VLAN tag, padding", LinkLayer::Ethernet,
       cat(ethernet(0x86DD, p6, true), {0, 0, 0}), true},
      {"Linux cooked", LinkLayer::LinuxSll, cat(cat(sll, {0x08, 0x00}), p4), false},
      {"Linux cooked v2", LinkLayer::LinuxSll2, cat(sll2, p6), true},
      {"raw IPv4", LinkLayer::Raw, p4, false},
      {"raw IPv6 with a hop-by-hop header", LinkLayer::Raw, ipPacket(c6, s6, 7, kAck, data, true),
       true},
      {"IPv6", LinkLayer::Ipv6, p6, true},
      {"BSD null, little-endian", LinkLayer::Null, cat({2, 0, 0, 0}, p4), false},
      {"BSD null, big-endian IPv6", LinkLayer::Null, cat({0, 0, 0, 30}, p6), true},
      {"BSD loop", LinkLayer::Loop, cat({0, 0, 0, 24}, p6), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DecodedFrame decoded = decodeFrame(c.link, c.frame);
    const auto* segment = std::get_if<TcpSegment>(&decoded);
    ASSERT_NE(segment, nullptr);
    EXPECT_EQ(segment->source, c.ipv6 ? c6 : c4);
    EXPECT_EQ(segment->destination, c.ipv6 ? s6 : s4);
    EXPECT_EQ(segment->seq, 7u);
    EXPECT_TRUE(segment->ack);
    EXPECT_FALSE(segment->syn || segment->fin || segment->rst);
    // The payload is compared as bytes; the decoded span points into the frame, which outlives
    // this loop body.
    EXPECT_EQ(Bytes(segment->payload.begin(), segment->payload.end()), data);
  }
}

TEST(PacketDecoder, SaysWhyAFrameCannotBeRead) {
  // p4 is 20 + 20 + 3 = 43 bytes; the first case drops one, which gives the message's 43 and 42.
  const Bytes p4 = ipPacket(v4(1, 40000), v4(2, 2020), 7, kAck, {1, 2, 3});
  Bytes fragment = p4;
  // Byte 6 holds the IPv4 flags; 0x20 is the more-fragments bit.
  fragment[6] = 0x20;  // more fragments
  Bytes v6fragment = ipPacket(v6(1, 1), v6(1, 2020), 7, kAck, {1}, true);
  v6fragment[40] = 6;
  // The IPv6 next-header field now names a fragment header, so the extension is read as one.
  v6fragment[6] = 44;
  Bytes udp = p4;
  // Protocol 17 is UDP, which the decoder reports as NotTcp rather than BadFrame.
  udp[9] = 17;
  struct Case {
    std::string name;
    LinkLayer link;
    Bytes frame;
    std::string why;  // empty: not TCP
  };
  // Prefixing 0x50 puts version 5 in the first nibble. A short Ethernet frame of 10 bytes is under
  // the 14-byte header.
  const std::vector<Case> cases = {
      {"cut by the snapshot length", LinkLayer::Raw, Bytes(p4.begin(), p4.end() - 1),
       "the IP packet needs 43 bytes, the frame has 42"},
      {"IPv4 fragment", LinkLayer::Raw, fragment, "an IPv4 fragment"},
      {"IPv6 fragment", LinkLayer::Raw, v6fragment, "an IPv6 fragment"},
      {"IP version 5", LinkLayer::Raw, cat({0x50}, p4), "IP version 5"},
      {"short Ethernet", LinkLayer::Ethernet, Bytes(10, 0), "an Ethernet header needs 14"},
      {"ARP", LinkLayer::Ethernet, ethernet(0x0806, Bytes(28, 0)), ""},
      {"UDP", LinkLayer::Raw, udp, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DecodedFrame decoded = decodeFrame(c.link, c.frame);
    if (c.why.empty()) {
      EXPECT_TRUE(std::holds_alternative<NotTcp>(decoded));
    } else {
      ASSERT_TRUE(std::holds_alternative<BadFrame>(decoded));
      EXPECT_PRED2(contains, std::get<BadFrame>(decoded).why, c.why);
    }
  }
}

TEST(PacketDecoder, WritesEndpointsAsTheLogDoes) {
  TcpEndpoint e = v6(1, 2020);
  EXPECT_EQ(e.text(), "[::1]:2020");
  // The groups are 2001, db8, 0, 0, 1, 0, 0, 1: of the two equal runs of zeros, only the first is
  // written as ::.
  e.address = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1};
  EXPECT_EQ(e.text(), "[2001:db8::1:0:0:1]:2020");
  EXPECT_EQ(v4(9, 40000).text(), "127.0.0.9:40000");
}

// One scripted TCP connection, its frames fed to a reader as raw IP.
class Conn {
 public:
  // The server's initial sequence number is 0xFFFFFF00, so its sequence numbers wrap after 255
  // bytes of data; the tests therefore cross the 2^32 boundary in the server's direction.
  Conn(CaptureReader& reader, TcpEndpoint client, TcpEndpoint server,
       std::uint32_t clientIsn = 1000)
      : reader_(reader), client_(client), server_(server), clientIsn_(clientIsn) {}

  // SYN and SYN-ACK only; the reader needs no final ACK for the stream to start.
  void open(double ms) {
    syn(ms);
    send(true, ms, kSyn | kAck, serverIsn_, {});
  }
  void syn(double ms) { send(false, ms, kSyn, clientIsn_, {}); }
  // Data at `offset` of a direction.
  void data(bool fromServer, double ms, std::uint32_t offset, const Bytes& bytes) {
    // The SYN takes one sequence number, so a direction's byte at `offset` has sequence number ISN
    // + 1 + offset, wrapping modulo 2^32.
    send(fromServer, ms, kAck, (fromServer ? serverIsn_ : clientIsn_) + 1 + offset, bytes);
  }
  void flags(bool fromServer, double ms, std::uint8_t flags, std::uint32_t offset) {
    // Every flag segment after the SYN carries ACK, as a real FIN or RST would.
    send(fromServer, ms, flags | kAck, (fromServer ? serverIsn_ : clientIsn_) + 1 + offset, {});
  }

 private:
  void send(bool fromServer, double ms, std::uint8_t flags, std::uint32_t seq, const Bytes& b) {
    const Bytes packet = fromServer ? ipPacket(server_, client_, seq, flags, b)
                                    : ipPacket(client_, server_, seq, flags, b);
    // Milliseconds become nanoseconds, so 30.4 ms is 30'400'000 ns.
    reader_.frame(LinkLayer::Raw, static_cast<std::int64_t>(ms * 1e6), packet);
  }

  CaptureReader& reader_;
  TcpEndpoint client_;
  TcpEndpoint server_;
  std::uint32_t clientIsn_;
  std::uint32_t serverIsn_ = 0xFFFFFF00;
};

// The offsets in the tests take kAsk as 13 bytes, and kCount5 and kConnect as 17 bytes each.
const Bytes kAsk = wire::TestMessage(TALVO_MESSAGE_IMAGECOUNT).bytes();
const Bytes kCount5 = wire::TestMessage(TALVO_MESSAGE_IMAGECOUNT).setFlag(1).value(5).bytes();
const Bytes kConnect = wire::TestMessage(TALVO_MESSAGE_CONNECT).setFlag(1).value(1).bytes();

Recording finish(CaptureReader& reader, std::vector<std::string>& warnings) {
  // finish is callable only on an rvalue, so the reader is moved; unpack gives a Recording the
  // tests can compare.
  return std::move(reader).finish(warnings).unpack();
}

TEST(CaptureReader, TwoStreamsGiveTheirRequestsAndRepliesWithDelays) {
  CaptureReader reader("cap.pcap", 2020);
  Conn a(reader, v4(1, 40000), v4(1, 2020));
  Conn b(reader, v6(1, 40001), v6(1, 2020));
  Conn other(reader, v4(1, 40002), v4(1, 8080));
  // The stream to port 8080 is ignored and gives no warning.
  a.open(0);
  b.open(1);
  other.open(1);
  other.data(false, 2, 0, kAsk);
  // Stream a's request in two segments, its reply in two: it replays in two.
  a.data(false, 10, 0, Bytes(kConnect.begin(), kConnect.begin() + 5));
  a.data(false, 12, 5, Bytes(kConnect.begin() + 5, kConnect.end()));
  b.data(false, 13, 0, kAsk);
  a.data(true, 15, 0, Bytes(kConnect.begin(), kConnect.begin() + 13));
  b.data(true, 16, 0, kCount5);
  // a's request became whole at 12 ms (its second piece), so replies at 15 and 20 ms replay 3 and
  // 8 ms after it; b's request at 13 answered at 16 is 3 ms.
  a.data(true, 20, 13, Bytes(kConnect.begin() + 13, kConnect.end()));
  a.data(true, 21, 0, kConnect);  // retransmitted: nothing new
  // Two requests in one segment: the replies follow the second.
  b.data(false, 30, 13, cat(kAsk, kAsk));
  // Both requests became whole at 30 ms; the 0.4 ms delay is recorded as 0 ms, and the first
  // request of the pair gets no reply.
  b.data(true, 30.4, 17, kCount5);
  // Each FIN comes after the 17 bytes its direction sent, and ends the stream with no warning.
  a.flags(false, 40, kFin, 17);
  a.flags(true, 40, kFin, 17);

  std::vector<std::string> warnings;
  const Recording recording = finish(reader, warnings);
  EXPECT_EQ(warnings, Lines{});
  EXPECT_EQ(recording.connections, 2u);
  const Bytes head(kConnect.begin(), kConnect.begin() + 13),
      tail(kConnect.begin() + 13, kConnect.end());
  EXPECT_EQ(
      recording.exchanges,
      (Exchanges{RecordedExchange{kConnect, {{head, milliseconds(3)}, {tail, milliseconds(8)}}, 0},
                 RecordedExchange{kAsk, {{kCount5, milliseconds(3)}}, 1},
                 RecordedExchange{kAsk, {}, 1},
                 RecordedExchange{kAsk, {{kCount5, milliseconds(0)}}, 1}}));
}

TEST(CaptureReader, OutOfOrderRequestIsWholeWhenItsLastPieceArrives) {
  CaptureReader reader("cap.pcap", 2020);
  Conn a(reader, v4(1, 40000), v4(1, 2020));
  a.open(0);
  // Bytes 5 to 13 arrive first; the request is whole at 11 ms, when bytes 0 to 5 arrive, so the
  // reply at 14 ms is 3 ms after it.
  a.data(false, 10, 5, Bytes(kAsk.begin() + 5, kAsk.end()));
  a.data(false, 11, 0, Bytes(kAsk.begin(), kAsk.begin() + 5));
  a.data(true, 14, 0, kCount5);
  std::vector<std::string> warnings;
  EXPECT_EQ(finish(reader, warnings).exchanges,
            (Exchanges{RecordedExchange{kAsk, {{kCount5, milliseconds(3)}}, 0}}));
}

TEST(CaptureReader, RepliesThatArriveWhileARequestHasAHoleWaitForIt) {
  CaptureReader reader("cap.pcap", 2020);
  Conn a(reader, v4(1, 40000), v4(1, 2020));
  a.open(0);
  a.data(false, 1, 0, kAsk);
  // Requests at offsets 0 and 26 with a hole at 13; the reply at 3 ms is held until the hole fills
  // at 4 ms, so it answers the first request and not the third.
  a.data(false, 2, 26, kAsk);  // the second request is missing yet
  a.data(true, 3, 0, kCount5);
  a.data(false, 4, 13, kAsk);
  a.data(true, 5, 17, kCount5);
  std::vector<std::string> warnings;
  const Recording recording = finish(reader, warnings);
  ASSERT_EQ(recording.exchanges.size(), 3u);
  EXPECT_EQ(recording.exchanges[0].replies.size(), 1u);
  EXPECT_EQ(recording.exchanges[2].replies.size(), 1u);
}

TEST(CaptureReader, AGapEndsTheStreamWhereItOpenedWithAWarning) {
  // A gap by the capture's end, by a reset, and by more held than the bound.
  for (const char* end : {"capture end", "reset", "bound"}) {
    SCOPED_TRACE(end);
    // The bound of 40 held bytes is reached only in the "bound" case: 13 bytes at offset 20 and 30
    // more at 33 make 43 behind the hole.
    CaptureReader reader("cap.pcap", 2020, {.maxHeldPerDirection = 40});
    Conn a(reader, v4(1, 40000), v4(1, 2020));
    Conn b(reader, v4(1, 40001), v4(1, 2020));
    a.open(0);
    b.open(0);
    a.data(false, 1, 0, kAsk);
    a.data(true, 2, 0, kCount5);
    // Offsets 13 to 20 are missing: the 7 bytes the warning names.
    a.data(false, 3, 20, kAsk);  // 7 bytes missing before it
    // The second reply is held back; since the client's hole never fills, it is dropped with the
    // requests lost in the hole.
    a.data(true, 4, 17, kCount5);
    b.data(false, 5, 0, kAsk);
    if (std::string(end) == "reset") {
      // The reset at offset 33 makes the hole one that will not fill.
      a.flags(false, 6, kRst, 33);
    } else if (std::string(end) == "bound") {
      a.data(false, 6, 33, Bytes(30, 1));
      // Bytes filling the hole after the stream was used up change nothing.
      a.data(false, 7, 13, Bytes(7, 0));  // too late: the stream is used up
    }
    std::vector<std::string> warnings;
    const Recording recording = finish(reader, warnings);
    EXPECT_EQ(warnings, Lines{"cap.pcap: warning: stream 127.0.0.1:40000 -> "
                              "127.0.0.1:2020: 7 bytes missing at offset 13; its "
                              "messages after that are not replayed"});
    // The request before the hole had its reply: the server bytes held
    // back answer a request lost in it.
    EXPECT_EQ(recording.exchanges,
              (Exchanges{RecordedExchange{kAsk, {{kCount5, milliseconds(1)}}, 0},
                         RecordedExchange{kAsk, {}, 1}}));
  }
}

TEST(CaptureReader, WhatWasHeldBackForAHoleForGoodIsUsedWhereItCanBe) {
  CaptureReader reader("cap.pcap", 2020);
  // a: the first half of its second request is missing; the reply to the
  // first, which had none yet, comes after the second half.
  Conn a(reader, v4(1, 40000), v4(1, 2020));
  a.open(0);
  a.data(false, 1, 0, kAsk);
  // The last 11 bytes of kConnect at offset 19 leave bytes 13 to 19 missing, the 6 the warning
  // names; the client's FIN at 30 follows them.
  a.data(false, 2, 19, Bytes(kConnect.begin() + 6, kConnect.end()));
  // Held behind the client's hole; when the FIN makes that hole final, this reply answers the
  // first request, 2 ms after it became whole at 1 ms.
  a.data(true, 3, 0, kCount5);
  a.flags(false, 4, kFin, 30);
  a.flags(true, 4, kFin, 17);
  // b: the end of a reply is missing; a request sent meanwhile has its
  // reply in the hole or after it, and is dropped.
  Conn b(reader, v4(1, 40001), v4(1, 2020));
  b.open(10);
  b.data(false, 11, 0, kAsk);
  b.data(true, 12, 0, Bytes(kCount5.begin(), kCount5.begin() + 4));
  // Server offset 17 after only 4 bytes leaves 13 missing at offset 4.
  b.data(true, 13, 17, kConnect);
  // This request's reply would fall in or after the server's hole, so it is dropped, and the first
  // request keeps only the 4 bytes it got, 1 ms after it.
  b.data(false, 14, 13, kConnect);
  std::vector<std::string> warnings;
  const Recording recording = finish(reader, warnings);
  EXPECT_EQ(
      warnings,
      (Lines{"cap.pcap: warning: stream 127.0.0.1:40000 -> 127.0.0.1:2020: 6 bytes missing at "
             "offset 13; its messages after that are not replayed",
             "cap.pcap: warning: stream 127.0.0.1:2020 -> 127.0.0.1:40001: 13 bytes missing "
             "at offset 4; its messages after that are not replayed"}));
  EXPECT_EQ(
      recording.exchanges,
      (Exchanges{RecordedExchange{kAsk, {{kCount5, milliseconds(2)}}, 0},
                 RecordedExchange{
                     kAsk, {{Bytes(kCount5.begin(), kCount5.begin() + 4), milliseconds(1)}}, 1}}));
}

TEST(CaptureReader, StraySegmentsAreSkippedAndANewSynIsANewStream) {
  CaptureReader reader("cap.pcap", 2020);
  // A segment far ahead, one that looks ahead after the wrap, and data past
  // the FIN open no hole. The client's sequence numbers wrap in its request.
  Conn a(reader, v4(1, 40000), v4(1, 2020), 0xFFFFFFF8);
  a.open(0);
  a.data(false, 1, 0x7FFFFF9C, Bytes(100, 'x'));
  a.data(false, 2, 0, kAsk);
  a.data(true, 4, 0, kCount5);
  a.data(true, 4, 0x80000005, Bytes(10, 'y'));
  a.flags(false, 5, kFin, 13);
  // The FIN came at offset 13, so these bytes are past it and skipped, giving the client's second
  // skipped segment.
  a.data(false, 5, 13, kAsk);
  a.flags(true, 6, kFin, 17);
  // b: an unanswered SYN, retransmitted, then a new connection from the same
  // port with another initial sequence number.
  Conn lost(reader, v4(1, 40001), v4(1, 2020));
  // The SYN is retransmitted with the same initial sequence number and stays one stream; it has no
  // request, so it is not a connection.
  lost.syn(10);
  lost.syn(11);
  // The same endpoints with another initial sequence number start a new stream, which becomes
  // connection 1.
  Conn b(reader, v4(1, 40001), v4(1, 2020), 5'000'000);
  b.open(12);
  b.data(false, 13, 0, kConnect);
  b.data(true, 14, 0, kConnect);
  std::vector<std::string> warnings;
  const Recording recording = finish(reader, warnings);
  // Each warning names its direction's sender first, so the server's skipped segment is reported
  // as 2020 -> 40000.
  EXPECT_EQ(warnings,
            (Lines{"cap.pcap: warning: stream 127.0.0.1:40000 -> 127.0.0.1:2020: 2 segments far "
                   "out of the sequence numbers expected, or past the FIN, are skipped",
                   "cap.pcap: warning: stream 127.0.0.1:2020 -> 127.0.0.1:40000: 1 segments far "
                   "out of the sequence numbers expected, or past the FIN, are skipped"}));
  EXPECT_EQ(recording.exchanges,
            (Exchanges{RecordedExchange{kAsk, {{kCount5, milliseconds(2)}}, 0},
                       RecordedExchange{kConnect, {{kConnect, milliseconds(1)}}, 1}}));
}

TEST(CaptureReader, AFullTableEndsTheStreamQuietTheLongest) {
  CaptureReader reader("cap.pcap", 2020, {.maxOpenStreams = 2});
  Conn a(reader, v4(1, 40000), v4(1, 2020));
  Conn synOnly(reader, v4(1, 40001), v4(1, 2020));
  Conn b(reader, v4(1, 40002), v4(1, 2020));
  a.open(0);
  synOnly.syn(1);
  a.data(false, 2, 0, kAsk);
  // With two streams open, the SYN-only stream, quiet since 1 ms, is ended before a, which was
  // active at 2 ms.
  b.open(3);  // the SYN-only stream makes room
  a.data(true, 4, 0, kCount5);
  b.data(false, 5, 0, kConnect);
  b.data(true, 6, 0, kConnect);
  Conn c(reader, v4(1, 40003), v4(1, 2020));
  // At 7 ms a was last active at 4 ms and b at 6 ms, so a is ended; its exchange was already
  // complete.
  c.open(7);  // a makes room: its FINs were not captured
  c.data(false, 8, 0, kAsk);
  c.data(true, 9, 0, kCount5);
  std::vector<std::string> warnings;
  const Recording recording = finish(reader, warnings);
  // A single count line covers both streams ended for room, including the one with only a SYN.
  EXPECT_EQ(warnings, Lines{"cap.pcap: warning: 2 streams were taken for ended, without their "
                            "FINs or a reset, to keep at most 2 open at once"});
  EXPECT_EQ(recording.exchanges,
            (Exchanges{RecordedExchange{kAsk, {{kCount5, milliseconds(2)}}, 0},
                       RecordedExchange{kConnect, {{kConnect, milliseconds(1)}}, 1},
                       RecordedExchange{kAsk, {{kCount5, milliseconds(1)}}, 2}}));
}

TEST(CaptureReader, AStreamWithoutItsStartAndOneThatLosesTheFraming) {
  CaptureReader reader("cap.pcap", 2020);
  Conn a(reader, v4(1, 40000), v4(1, 2020));
  Conn b(reader, v4(1, 40001), v4(1, 2020));
  // Without a SYN the stream starts at the first bytes seen in each direction, so offsets 100 and
  // 50 replay as if they were 0.
  a.data(false, 1, 100, kAsk);  // captured from the middle: no SYN
  a.data(true, 2, 50, kCount5);
  b.open(3);
  // The second message's magic number is bad: the stream is used up to the first request, and the
  // later request at 26 is not read.
  b.data(false, 4, 0, cat(kAsk, wire::TestMessage(TALVO_MESSAGE_NONE).magic(0x0118).bytes()));
  b.data(false, 5, 26, kAsk);
  std::vector<std::string> warnings;
  const Recording recording = finish(reader, warnings);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_PRED2(contains, warnings[0], "stream 127.0.0.1:40001 -> 127.0.0.1:2020: bad magic number");
  EXPECT_EQ(recording.exchanges, (Exchanges{RecordedExchange{kAsk, {{kCount5, milliseconds(1)}}, 0},
                                            RecordedExchange{kAsk, {}, 1}}));
}

TEST(CaptureReader, RefusesCapturesWithoutAStreamOrARequestAndPastItsLimits) {
  std::vector<std::string> warnings;
  {
    CaptureReader reader("cap.pcap", 2020);
    Conn(reader, v4(1, 40000), v4(1, 8080)).open(0);
    // A one-byte frame cannot hold an IPv4 header; frames count from 1, so after the SYN and
    // SYN-ACK it is frame 3.
    reader.frame(LinkLayer::Raw, 0, Bytes{0x45});
    // The catch checks the message and rethrows so that EXPECT_THROW still sees the type.
    EXPECT_THROW(
        {
          try {
            finish(reader, warnings);
          } catch (const RecordingError& e) {
            EXPECT_STREQ(e.what(),
                         "cap.pcap: no TCP stream to port 2020; its TCP streams are on port 8080 "
                         "(give the server's with --replay-port) (1 frames could not be read; "
                         "frame 3: an IPv4 header needs 20 bytes, the frame has 1 (cut by the "
                         "capture's snapshot length?))");
            throw;
          }
        },
        RecordingError);
  }
  {
    CaptureReader reader("cap.pcap", 2020);
    // A handshake alone is one stream to the port but no request.
    Conn(reader, v4(1, 40000), v4(1, 2020)).open(0);
    EXPECT_THROW(
        {
          try {
            finish(reader, warnings);
          } catch (const RecordingError& e) {
            EXPECT_STREQ(e.what(), "cap.pcap: no request in the 1 TCP streams to port 2020");
            throw;
          }
        },
        RecordingError);
  }
  {
    // Each reply counts its record besides its bytes: one byte a segment
    // costs more than 17 times its bytes.
    CaptureReader reader("cap.pcap", 2020, {.maxBytes = 200});
    Conn c(reader, v4(1, 40000), v4(1, 2020));
    c.open(0);
    c.data(false, 1, 0, kAsk);
    try {
      // kCount5 sent one byte per segment: 17 replies, each costing its record besides its byte.
      for (std::uint32_t at = 0; at < kCount5.size(); ++at) {
        c.data(true, 2, at, Bytes{kCount5[at]});
      }
      ADD_FAILURE() << "no refusal";
    } catch (const RecordingError& e) {
      EXPECT_PRED2(contains, e.what(), "more than 200 bytes of memory");
    }
  }
  {
    // Held bytes count too: ten streams, each with 10 bytes behind a hole.
    CaptureReader reader("cap.pcap", 2020, {.maxBytes = 95});
    try {
      for (std::uint16_t port = 40000; port < 40010; ++port) {
        Conn c(reader, v4(1, port), v4(1, 2020));
        c.open(0);
        // Each stream holds 10 bytes behind a 5-byte hole; ten streams hold 100 bytes before any
        // record, past 95.
        c.data(false, 1, 5, Bytes(10, 1));
      }
      ADD_FAILURE() << "no refusal";
    } catch (const RecordingError& e) {
      EXPECT_PRED2(contains, e.what(), "more than 95 bytes of memory");
    }
  }
}

TEST(CaptureReader, TheMemoryAReplayTakesStaysWithinTheLimit) {
  // The shapes that cost the most for their bytes: replies one byte a
  // segment (a record each), and requests that all differ (a record and a
  // place in the replay table each). Each is read to the limit's refusal,
  // then, with fewer messages, to the replay table; the heap's peak, the
  // reader's own few structures aside, stays within the limit throughout.
  constexpr std::size_t kLimit = 1 << 20;
  // What the reader needs beyond the counted memory: its maps, list and per-stream structures.
  constexpr std::size_t kReaderOwn = 64 << 10;
  const Bytes kSetInterval = wire::TestMessage(TALVO_MESSAGE_INTERVAL).setFlag(1).value(0).bytes();
  struct Shape {
    const char* name;
    // Sends the `i`-th message of the shape, from 0.
    std::function<void(Conn&, std::uint32_t)> send;
    std::size_t leastCost;  // a message's bytes and its record
    Bytes request;          // one of its requests
  };
  const Shape shapes[] = {
      {"one-byte replies",
       [](Conn& c, std::uint32_t i) {
         if (i == 0) {
           c.data(false, 1, 0, kAsk);
         }
         // All but the first message are one-byte replies to the single request at offset i, so
         // each adds a reply record.
         c.data(true, 2, i, Bytes{0x18});
       },
       1 + PackedRecording::replyRecordBytes(), kAsk},
      {"different requests",
       [](Conn& c, std::uint32_t i) {
         // Each request carries its index as its value, so all differ and each takes its own place
         // in the replay table.
         c.data(false, 1, i * 17,
                wire::TestMessage(TALVO_MESSAGE_INTERVAL).setFlag(1).value(i).bytes());
       },
       17 + PackedRecording::requestRecordBytes(), kSetInterval},
  };
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    std::uint32_t refusedAt = 0;
    // The heap already in use is the base; the peak is reset to it so that only this phase is
    // measured.
    std::size_t base = heapInUse;
    heapPeak = base;
    {
      CaptureReader reader("cap.pcap", 2020, {.maxBytes = kLimit});
      Conn c(reader, v4(1, 40000), v4(1, 2020));
      c.open(0);
      try {
        for (; refusedAt < kLimit; ++refusedAt) {
          shape.send(c, refusedAt);
        }
        ADD_FAILURE() << "no refusal";
      } catch (const RecordingError& e) {
        EXPECT_PRED2(contains, e.what(), "more than 1048576 bytes of memory");
      }
    }
    EXPECT_LE(heapPeak - base, kLimit + kReaderOwn);
    // The refusal came before the messages' bare bytes and records alone reached the limit,
    // because the reader also counts buffer growth and the table to come.
    EXPECT_LT(refusedAt, kLimit / shape.leastCost);
    // A little less, read whole, sealed and made into a table.
    base = heapInUse;
    heapPeak = base;
    {
      CaptureReader reader("cap.pcap", 2020, {.maxBytes = kLimit});
      Conn c(reader, v4(1, 40000), v4(1, 2020));
      c.open(0);
      // Ninety percent of the count that was refused, so finish and the table should succeed and
      // stay within the limit.
      for (std::uint32_t i = 0; i < refusedAt * 9 / 10; ++i) {
        shape.send(c, i);
      }
      std::vector<std::string> warnings;
      // Building the table from the sealed recording is the last peak the reader had to count in
      // advance.
      ReplayTable table(std::move(reader).finish(warnings), false);
      EXPECT_TRUE(table.answer(shape.request));
    }
    EXPECT_LE(heapPeak - base, kLimit + kReaderOwn);
  }
}

TEST(CaptureReader, WithoutAStreamToThePortNamesTheServersPortsFound) {
  // A stream's server port is where its SYN goes, where the SYN's answer
  // comes from, or, without either captured, the lower of its two.
  const auto errorOf = [](const std::function<void(CaptureReader&)>& traffic) {
    CaptureReader reader("cap.pcap", 2020);
    traffic(reader);
    std::vector<std::string> warnings;
    try {
      finish(reader, warnings);
    } catch (const RecordingError& e) {
      return std::string(e.what());
    }
    // "read" marks a capture that was accepted, so a missing refusal shows in the comparison.
    return std::string("read");
  };
  const std::string none = "cap.pcap: no TCP stream to port 2020";
  EXPECT_EQ(errorOf([](CaptureReader&) {}), none + "; it has no TCP segment");
  EXPECT_EQ(errorOf([](CaptureReader& r) {
              Conn(r, v4(1, 50000), v4(2, 60000)).syn(0);
              // No SYN on either side: the server is taken to be the lower port, 9000, not 40000.
              Conn(r, v4(1, 40000), v4(2, 9000)).data(true, 1, 0, kCount5);
              Conn(r, v4(1, 40001), v4(2, 3000)).flags(true, 2, kSyn, 0);  // the SYN's answer
            }),
            none +
                "; its TCP streams are on ports 3000, 9000 and 60000 (give the server's with "
                "--replay-port)");
  EXPECT_EQ(errorOf([](CaptureReader& r) {
              for (std::uint16_t port = 8000; port < 8010; ++port) {
                // Ten ports, but kPortsNamed caps the list at eight, then "and others".
                Conn(r, v4(1, 40000), v4(2, port)).open(0);
              }
            }),
            none +
                "; its TCP streams are on ports 8000, 8001, 8002, 8003, 8004, 8005, 8006, 8007 "
                "and others (give the server's with --replay-port)");
}

TEST(CaptureReader, AStreamWithBothEndsOnThePortTakesTheOpenerForTheClient) {
  // Opened by the second end: its SYN, not its address, makes it the client.
  for (const bool handshake : {true, false}) {
    SCOPED_TRACE(handshake ? "with its SYN" : "without its SYN: the first to send");
    CaptureReader reader("cap.pcap", 2020);
    Conn c(reader, v4(9, 2020), v4(1, 2020));
    if (handshake) {
      c.open(0);
    }
    c.data(false, 1, 0, kAsk);
    c.data(true, 2, 0, kCount5);
    c.data(false, 3, 13, kConnect);
    c.data(true, 4, 17, kConnect);
    std::vector<std::string> warnings;
    // Both exchanges are connection 0, so the stream was not split by the ambiguity, and the
    // warning is given once.
    EXPECT_EQ(finish(reader, warnings).exchanges,
              (Exchanges{RecordedExchange{kAsk, {{kCount5, milliseconds(1)}}, 0},
                         RecordedExchange{kConnect, {{kConnect, milliseconds(1)}}, 0}}));
    EXPECT_EQ(warnings, Lines{"cap.pcap: warning: stream 127.0.0.9:2020 -> 127.0.0.1:2020: both "
                              "ends on port 2020; the side that sent the SYN, or else the first "
                              "to send, is taken for the client"});
  }
}

}  // namespace
}  // namespace sim
