#include "simulator/capture/capture_reader.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <optional>
#include <utility>

#include "protocol/frame_decoder.h"
#include "simulator/capture/tcp_reassembler.h"

namespace sim {

struct CaptureReader::Stream {
  Stream(TcpEndpoint client_, TcpEndpoint server_, std::size_t maxHeld)
      : client(client_), server(server_), fromClient(maxHeld), fromServer(maxHeld) {}

  TcpReassembler& direction(bool server_) { return server_ ? fromServer : fromClient; }
  std::string text(bool server_) const {
    return server_ ? server.text() + " -> " + client.text()
                   : client.text() + " -> " + server.text();
  }

  // Bytes that followed on while the other direction had a hole.
  struct HeldBack {
    bool fromServer;
    std::int64_t timeNs;
    std::vector<std::uint8_t> bytes;
  };
  // What a piece held back costs besides its bytes: its record (in a
  // buffer that grows by doubling: three of them while it grows) and its
  // own buffer's allocation.
  static constexpr std::size_t kHeldBackCost = 3 * sizeof(HeldBack) + 32;

  TcpEndpoint client;
  TcpEndpoint server;
  TcpReassembler fromClient;
  TcpReassembler fromServer;
  wire::FrameDecoder framing;
  std::optional<std::size_t> connection;
  std::optional<std::size_t> exchange;  // the latest request's
  bool answered = false;                // the latest request has a reply
  std::int64_t requestTimeNs = 0;
  std::vector<HeldBack> heldBack;
  std::size_t heldBackCost = 0;            // their bytes and kHeldBackCost each
  std::optional<std::uint32_t> clientIsn;  // the sequence number of the client's SYN
  std::list<StreamKey>::iterator recent;   // its place in CaptureReader::recent_
  bool usedUp = false;
  bool clientFinished = false;
  bool serverFinished = false;
};

CaptureReader::CaptureReader(std::string name, std::uint16_t port, CaptureLimits limits)
    : name_(std::move(name)), port_(port), limits_(limits) {}
CaptureReader::~CaptureReader() = default;
CaptureReader::CaptureReader(CaptureReader&&) noexcept = default;

void CaptureReader::count(std::size_t added) {
  held_ += added;
  checkRoom(0);
}

void CaptureReader::keep(std::size_t size, bool request) {
  checkRoom(recording_.growthBytes(size, request) + (request ? kTableBytesPerRequest : 0));
}

void CaptureReader::checkRoom(std::size_t more) const {
  const std::size_t memory =
      held_ + recording_.memoryBytes() + recording_.size() * kTableBytesPerRequest + more;
  if (memory > limits_.maxBytes) {
    throw RecordingError(name_ + ": more than " + std::to_string(limits_.maxBytes) +
                         " bytes of memory to keep or hold the messages of the streams to port " +
                         std::to_string(port_) + ", the most a capture may take");
  }
}

void CaptureReader::frame(LinkLayer link, std::int64_t timeNs,
                          std::span<const std::uint8_t> bytes) {
  ++frames_;
  const DecodedFrame decoded = decodeFrame(link, bytes);
  if (const auto* bad = std::get_if<BadFrame>(&decoded)) {
    if (badFrames_++ == 0) {
      firstBadFrame_ = "frame " + std::to_string(frames_) + ": " + bad->why;
    }
  } else if (const auto* tcp = std::get_if<TcpSegment>(&decoded)) {
    segment(*tcp, timeNs);
  }
}

void CaptureReader::segment(const TcpSegment& segment, std::int64_t timeNs) {
  bool fromServer = false;
  StreamKey key;
  if (segment.destination.port == port_ && segment.source.port == port_) {
    // Both ends on the port: the side that sent the SYN, or else the first
    // to send, is the client.
    const StreamKey reversed{segment.destination, segment.source};
    fromServer = !open_.contains({segment.source, segment.destination}) &&
                 (open_.contains(reversed) || (segment.syn && segment.ack));
    key = fromServer ? reversed : StreamKey{segment.source, segment.destination};
  } else if (segment.destination.port == port_) {
    key = {segment.source, segment.destination};
  } else if (segment.source.port == port_) {
    fromServer = true;
    key = {segment.destination, segment.source};
  } else {
    otherPort(segment);
    return;
  }
  auto it = open_.find(key);
  // A client's SYN with another initial sequence number is a new connection
  // from the same port (one with the same number is retransmitted); without
  // the first SYN seen, one after data or a FIN.
  const bool clientSyn = segment.syn && !segment.ack && !fromServer;
  if (it != open_.end() && clientSyn) {
    const Stream& old = *it->second;
    if (old.clientIsn ? *old.clientIsn != segment.seq
                      : old.fromClient.delivered() > 0 || old.clientFinished) {
      close(it);
      it = open_.end();
    }
  }
  if (it == open_.end()) {
    if (segment.rst || (!segment.syn && segment.payload.empty())) {
      return;  // the end of, or an acknowledgement in, a stream not seen
    }
    // A full table: the stream quiet the longest is taken for ended (its
    // client gone, or its FIN or reset not captured).
    while (!open_.empty() && open_.size() >= limits_.maxOpenStreams) {
      close(open_.find(recent_.front()));
      ++endedForRoom_;
    }
    it = open_
             .emplace(key,
                      std::make_unique<Stream>(key.first, key.second, limits_.maxHeldPerDirection))
             .first;
    it->second->recent = recent_.insert(recent_.end(), key);
    ++streams_;
    if (key.first.port == key.second.port) {
      warn("stream " + it->second->text(false) + ": both ends on port " + std::to_string(port_) +
           "; the side that sent the SYN, or else the first to send, is taken for the client");
    }
  } else {
    recent_.splice(recent_.end(), recent_, it->second->recent);
  }
  Stream& stream = *it->second;
  if (clientSyn && !stream.clientIsn) {
    stream.clientIsn = segment.seq;
  }
  if (segment.rst) {
    close(it);
    return;
  }
  TcpReassembler& direction = stream.direction(fromServer);
  if (!stream.usedUp) {
    const std::size_t heldBefore = direction.heldMemory();
    std::vector<std::uint8_t> bytes;
    direction.segment(segment.seq, segment.syn, segment.fin, segment.payload, bytes);
    const std::size_t heldAfter = direction.heldMemory();
    heldAfter > heldBefore ? count(heldAfter - heldBefore) : release(heldBefore - heldAfter);
    if (!bytes.empty()) {
      delivered(stream, fromServer, timeNs, bytes);
    }
    if (direction.gap()) {
      broken(stream, fromServer);
    }
  }
  // A FIN out of the window ends nothing; once the stream is used up, any
  // FIN is taken.
  (fromServer ? stream.serverFinished : stream.clientFinished) |=
      stream.usedUp ? segment.fin : direction.finished();
  if (stream.clientFinished && stream.serverFinished && !stream.fromClient.hasHole() &&
      !stream.fromServer.hasHole()) {
    close(it);
  }
}

void CaptureReader::otherPort(const TcpSegment& segment) {
  // The server's port: where a SYN goes, where its answer comes from, or
  // else the lower one.
  const std::uint16_t port = segment.syn
                                 ? (segment.ack ? segment.source.port : segment.destination.port)
                                 : std::min(segment.source.port, segment.destination.port);
  if (otherPorts_.size() < kPortsNamed) {
    otherPorts_.insert(port);
  } else if (!otherPorts_.contains(port)) {
    morePorts_ = true;
  }
}

void CaptureReader::delivered(Stream& stream, bool fromServer, std::int64_t timeNs,
                              std::span<const std::uint8_t> bytes) {
  if (stream.usedUp) {
    return;
  }
  // Kept in the order they followed on; the bytes that fill a hole come
  // after those held back meanwhile.
  if (stream.heldBack.empty() && !stream.direction(!fromServer).hasHole()) {
    apply(stream, fromServer, timeNs, bytes);
    return;
  }
  stream.heldBack.push_back({fromServer, timeNs, {bytes.begin(), bytes.end()}});
  stream.heldBackCost += bytes.size() + Stream::kHeldBackCost;
  count(bytes.size() + Stream::kHeldBackCost);
  if (!stream.fromClient.hasHole() && !stream.fromServer.hasHole()) {
    applyHeldBack(stream, false);
  }
}

void CaptureReader::applyHeldBack(Stream& stream, bool atHole) {
  std::vector<Stream::HeldBack> heldBack = std::move(stream.heldBack);
  stream.heldBack.clear();
  release(stream.heldBackCost);
  stream.heldBackCost = 0;
  auto end = heldBack.end();
  // With a hole left in the server's bytes, the requests after the last
  // server bytes held have their replies in it, or after it: not kept.
  if (stream.fromServer.hasHole() || stream.fromServer.gap()) {
    while (end != heldBack.begin() && !std::prev(end)->fromServer) {
      --end;
    }
  }
  // At a hole for good, server bytes held back answer a request before it
  // that had no reply yet; a request answered already keeps its replies,
  // and the bytes more likely answer one lost in the hole.
  bool waiting = !atHole || !stream.answered;
  for (auto piece = heldBack.begin(); piece != end; ++piece) {
    if (!piece->fromServer) {
      const std::optional<std::size_t> before = stream.exchange;
      apply(stream, false, piece->timeNs, piece->bytes);
      waiting = waiting || stream.exchange != before;
    } else if (waiting) {
      apply(stream, true, piece->timeNs, piece->bytes);
    }
  }
}

void CaptureReader::apply(Stream& stream, bool fromServer, std::int64_t timeNs,
                          std::span<const std::uint8_t> bytes) {
  if (stream.usedUp) {
    return;  // the framing was lost in an earlier piece
  }
  if (fromServer) {
    if (stream.exchange) {
      const auto delay = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::nanoseconds(timeNs - stream.requestTimeNs));
      keep(bytes.size(), false);
      recording_.addReply(*stream.exchange, bytes, delay);
      stream.answered = true;
    }
    return;
  }
  stream.framing.append(bytes);
  while (const auto message = stream.framing.next()) {
    if (!stream.connection) {
      stream.connection = connections_++;
    }
    keep(message->bytes().size(), true);
    stream.exchange = recording_.addRequest(message->bytes(), *stream.connection);
    stream.answered = false;
    stream.requestTimeNs = timeNs;
  }
  if (stream.framing.failed()) {
    stopUsing(stream, "stream " + stream.text(false) + ": " + stream.framing.error() +
                          "; its messages after that are not replayed");
  }
}

void CaptureReader::broken(Stream& stream, bool fromServer) {
  const auto gap = stream.direction(fromServer).gap();
  const std::string why = "stream " + stream.text(fromServer) + ": " +
                          std::to_string(gap->missing) + " bytes missing at offset " +
                          std::to_string(gap->offset) +
                          "; its messages after that are not replayed";
  // What the other direction brought meanwhile is used where it still can
  // be.
  applyHeldBack(stream, true);
  stopUsing(stream, why);
}

void CaptureReader::stopUsing(Stream& stream, const std::string& why) {
  if (stream.usedUp) {
    return;
  }
  stream.usedUp = true;
  release(stream.heldBackCost + stream.fromClient.heldMemory() + stream.fromServer.heldMemory());
  stream.heldBack.clear();
  stream.heldBackCost = 0;
  stream.fromClient.breakAtHole();
  stream.fromServer.breakAtHole();
  stream.framing.takeUnframed();
  warn(why);
}

void CaptureReader::warn(const std::string& why) {
  if (warnings_.size() < limits_.maxGapWarnings) {
    warnings_.push_back(name_ + ": warning: " + why);
  } else {
    ++moreWarnings_;
  }
}

void CaptureReader::close(std::map<StreamKey, std::unique_ptr<Stream>>::iterator it) {
  Stream& stream = *it->second;
  for (const bool fromServer : {false, true}) {
    if (!stream.usedUp && stream.direction(fromServer).hasHole()) {
      const std::size_t held = stream.direction(fromServer).heldMemory();
      stream.direction(fromServer).breakAtHole();
      release(held);
      broken(stream, fromServer);
    }
  }
  for (const bool fromServer : {false, true}) {
    if (const std::size_t strays = stream.direction(fromServer).strays(); strays > 0) {
      warn("stream " + stream.text(fromServer) + ": " + std::to_string(strays) +
           " segments far out of the sequence numbers expected, or past the FIN, are skipped");
    }
  }
  release(stream.heldBackCost + stream.fromClient.heldMemory() + stream.fromServer.heldMemory());
  recent_.erase(stream.recent);
  open_.erase(it);
}

PackedRecording CaptureReader::finish(std::vector<std::string>& warnings) && {
  while (!open_.empty()) {
    close(open_.begin());
  }
  const std::string port = std::to_string(port_);
  if (streams_ == 0) {
    std::string why = name_ + ": no TCP stream to port " + port;
    if (otherPorts_.empty()) {
      why += "; it has no TCP segment";
    } else {
      why += otherPorts_.size() == 1 && !morePorts_ ? "; its TCP streams are on port "
                                                    : "; its TCP streams are on ports ";
      std::size_t left = otherPorts_.size();
      for (const std::uint16_t other : otherPorts_) {
        why += std::to_string(other);
        --left;
        why += left > 1 || (left == 1 && morePorts_) ? ", " : left == 1 ? " and " : "";
      }
      why +=
          std::string(morePorts_ ? " and others" : "") + " (give the server's with --replay-port)";
    }
    if (badFrames_ > 0) {
      why +=
          " (" + std::to_string(badFrames_) + " frames could not be read; " + firstBadFrame_ + ")";
    }
    throw RecordingError(why);
  }
  if (recording_.size() == 0) {
    throw RecordingError(name_ + ": no request in the " + std::to_string(streams_) +
                         " TCP streams to port " + port);
  }
  if (badFrames_ > 0) {
    warnings.push_back(name_ + ": warning: " + std::to_string(badFrames_) +
                       " frames could not be read and are skipped; " + firstBadFrame_);
  }
  warnings.insert(warnings.end(), warnings_.begin(), warnings_.end());
  if (moreWarnings_ > 0) {
    warnings.push_back(name_ + ": warning: " + std::to_string(moreWarnings_) +
                       " more warnings about streams like those");
  }
  if (endedForRoom_ > 0) {
    warnings.push_back(name_ + ": warning: " + std::to_string(endedForRoom_) +
                       " streams were taken for ended, without their FINs or a reset, to keep at "
                       "most " +
                       std::to_string(limits_.maxOpenStreams) + " open at once");
  }
  checkRoom(recording_.sealBytes());
  recording_.seal();
  return std::move(recording_);
}

}  // namespace sim
