// Feeds arbitrary traffic to one proxied simulator connection without a
// socket: bytes from the client and bytes from the real server, interleaved
// in pieces as the event loop would hand them over, with the faults and a
// fake clock.
//
// Input: byte 0 picks the faults and how the server's connection ends,
// byte 1 seeds the clock's steps and the drop-after count (its bits 2 and 3
// pick the bound on replies not yet sent, and its top bit makes the client
// finish sending at the end); the rest is pieces, each a byte (top bit:
// from the server; the rest: the length less one) and then its bytes. A
// piece is handed over only while the session wants it, as the server
// reads; one it does not want is dropped, as if never sent.
//
// Checked: what goes up is the client's whole requests in order, less the
// silenced ones, and nothing once the connection ends; what reaches the
// client is what the server sent, byte for byte and in order (under
// garbage, a whole reply's magic number may be swapped), all of it unless
// the connection ended early; the replies the session holds stay under the
// bound plus one piece and one reply begun before it; the replies waiting
// for their time drain by the end.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <sstream>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "protocol/frame_decoder.h"
#include "protocol/message_type.h"
#include "protocol/wire_format.h"
#include "simulator/connection_session.h"
#include "simulator/device/device_clock.h"
#include "simulator/device/device_model.h"
#include "simulator/faults/faults.h"
#include "simulator/traffic/traffic_log.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using sim::ConnectionSession;

using fuzz::require;

// The longest piece, and the longest reply that can be held back whole.
constexpr std::size_t kMaxPiece = 128;
constexpr std::size_t kMaxMessage = wire::kHeaderSize + wire::kMaxPayloadSize - 1;

bool isPrefix(const Bytes& prefix, const Bytes& whole) {
  return prefix.size() <= whole.size() && std::equal(prefix.begin(), prefix.end(), whole.begin());
}

// The whole messages at the start of `stream`, and where each begins.
struct Framed {
  std::vector<Bytes> messages;
  std::vector<std::size_t> offsets;
};

Framed frame(const Bytes& stream) {
  wire::FrameDecoder decoder;
  decoder.append(stream);
  Framed framed;
  std::size_t at = 0;
  while (auto message = decoder.next()) {
    framed.offsets.push_back(at);
    at += message->bytes().size();
    framed.messages.push_back(message->bytes());
  }
  return framed;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) {
    return 0;
  }
  const std::uint8_t mode = data[0];
  const std::uint8_t seed = data[1];

  using Kind = sim::Fault::Kind;
  const bool garbage = (mode & 0x01) != 0;
  const bool silent = (mode & 0x08) != 0;
  const bool dropAfter = (mode & 0x10) != 0;
  const bool reset = (mode & 0x20) != 0;
  const bool serverEnds = (mode & 0x40) != 0;
  const bool serverResets = (mode & 0x80) != 0;
  const bool clientFinishes = (seed & 0x80) != 0;
  std::vector<sim::Fault> faultList;
  if (garbage) faultList.push_back({.kind = Kind::Garbage});
  if ((mode & 0x02) != 0)
    faultList.push_back({.kind = Kind::Split, .ms = sim::Fault::kDefaultSplitGap});
  if ((mode & 0x04) != 0)
    faultList.push_back({.kind = Kind::Delay,
                         .ms = std::chrono::milliseconds(250),
                         .onType = TALVO_MESSAGE_IMAGECOUNT});
  if (silent) faultList.push_back({.kind = Kind::Silent, .onType = TALVO_MESSAGE_NONE});
  if (dropAfter) faultList.push_back({.kind = Kind::DropAfter, .count = 1u + seed % 4});
  if (reset) faultList.push_back({.kind = Kind::Reset, .onType = TALVO_MESSAGE_TRIGGERCOUNT});
  sim::FaultList faults(seed, faultList);
  const std::size_t bounds[] = {64, 200, 1000, 64 * 1024};
  const std::size_t bound = bounds[(seed >> 2) & 3];

  const sim::SteadyTime start{std::chrono::hours(1)};
  const sim::DeviceClock clock(start, 1);
  sim::DeviceModel device;
  std::ostringstream logText;
  sim::TrafficLog log(&logText, [] { return sim::WallTime{}; });
  ConnectionSession session("127.0.0.1:5000", device, clock, faults, log, bound,
                            {sim::Answering::Source::Upstream});

  Bytes fromClient;        // every byte the client sent
  Bytes fromServer;        // every byte the server sent while the connection lasted
  Bytes wentUp;            // what the session passed on to the server
  Bytes toClient;          // what the session let out to the client
  bool clientCut = false;  // the connection ended while the client still sent
  sim::SteadyTime now = start;
  std::uint64_t step = seed;
  for (std::size_t at = 2; at < size;) {
    const std::uint8_t head = data[at++];
    const std::size_t length = std::min<std::size_t>((head & 0x7f) + 1u, size - at);
    const std::span<const std::uint8_t> piece(data + at, length);
    at += length;
    const bool ended = session.ending().has_value();
    if ((head & 0x80) != 0) {
      if (session.wantsReplies(0)) {
        if (!ended) {
          fromServer.insert(fromServer.end(), piece.begin(), piece.end());
        }
        session.upstreamReceived(piece, now);
      }
    } else if (session.wantsInput(0, 0)) {
      fromClient.insert(fromClient.end(), piece.begin(), piece.end());
      clientCut = clientCut || ended;
      session.received(piece, now, 0);
    }
    session.work(now, 0);
    require(session.pendingBytes() < bound + kMaxPiece + kMaxMessage);
    const Bytes up = session.takeUpstreamBytes();
    wentUp.insert(wentUp.end(), up.begin(), up.end());
    const Bytes due = session.takeDue(now);
    toClient.insert(toClient.end(), due.begin(), due.end());
    logText.str("");
    step = step * 6364136223846793005u + 1442695040888963407u;
    now += std::chrono::milliseconds(step >> 55);  // 0 to 511 ms
  }
  if (clientFinishes) {
    session.peerFinished();
    require(session.clientFinished());
  }
  if (serverEnds) {
    using How = ConnectionSession::Ending::How;
    const bool wasOpen = !session.ending();
    const How how = serverResets ? How::Reset : How::Close;
    session.upstreamEnded(
        serverResets ? sim::CloseReason::UpstreamReset : sim::CloseReason::UpstreamClosed, {}, now);
    require(!wasOpen || session.ending() == ConnectionSession::Ending{
                                                how, ConnectionSession::Ending::When::AfterDue});
  }
  const Bytes rest = session.takeDue(now + std::chrono::hours(1));
  toClient.insert(toClient.end(), rest.begin(), rest.end());
  require(!session.nextDue());
  require(session.pendingBytes() == 0);

  const auto& ending = session.ending();
  const bool endedEarly = ending && (ending->when == ConnectionSession::Ending::When::Now ||
                                     session.closeReason() == sim::CloseReason::FaultDropAfter);

  // Up: the client's whole requests, less the silenced ones.
  Bytes requests;
  for (const Bytes& request : frame(fromClient).messages) {
    if (!silent || wire::Header::parse(request)->type != TALVO_MESSAGE_NONE) {
      requests.insert(requests.end(), request.begin(), request.end());
    }
  }
  require(isPrefix(wentUp, requests));
  require(endedEarly || clientCut || wentUp == requests);

  // Down: the server's bytes. Garbage swaps the magic number of the whole
  // replies that a waiting request matched; those it did not match pass
  // untouched, so either order is taken and put back.
  if (garbage) {
    for (const std::size_t offset : frame(fromServer).offsets) {
      if (offset + 1 < toClient.size() && toClient[offset] == fromServer[offset + 1] &&
          toClient[offset + 1] == fromServer[offset]) {
        std::swap(toClient[offset], toClient[offset + 1]);
      }
    }
  }
  require(isPrefix(toClient, fromServer));
  // Without an early end every byte arrives, a reply left incomplete only
  // when the server ended.
  if (!endedEarly) {
    const Framed replies = frame(fromServer);
    const std::size_t whole =
        replies.offsets.empty() ? 0 : replies.offsets.back() + replies.messages.back().size();
    const bool lost = [&] {
      wire::FrameDecoder decoder;
      decoder.append(fromServer);
      while (decoder.next()) {
      }
      return decoder.failed();
    }();
    require(toClient.size() == (lost || serverEnds ? fromServer.size() : whole));
  }
  return 0;
}
