#ifndef TALVO_SIMULATOR_CAPTURE_CAPTURE_READER_H_
#define TALVO_SIMULATOR_CAPTURE_CAPTURE_READER_H_

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "simulator/capture/packet_decoder.h"
#include "simulator/replay/recording.h"

namespace sim {

struct CaptureLimits {
  // Memory for the messages kept for replay, and held meanwhile (out of
  // order, or waiting for a hole in the other direction to fill): their
  // bytes, their records, room for the buffers to grow, and the table that
  // answers from them. A capture file may be far larger: its headers, and
  // the traffic of other ports, are not kept.
  std::size_t maxBytes = kMaxRecordingBytes;
  // Streams to the server's port with neither both ends closed nor a reset;
  // past it, the stream quiet the longest is taken for ended.
  std::size_t maxOpenStreams = 4096;
  // Bytes of one direction held after a hole: beyond them the hole is taken
  // for a gap that will not fill.
  std::size_t maxHeldPerDirection = 1 << 20;
  // Warnings about single streams given one by one; then one line counts
  // the others.
  std::size_t maxGapWarnings = 10;
};

// Turns the TCP streams to `port` in a capture into a recording for replay,
// packet by packet, without any I/O: the capture file's reader hands it
// each frame with its time.
//
// Each stream is a connection (numbered as their first request appears).
// The client's bytes, in order, are cut into requests by the message
// framing; the server's bytes between two requests are the replies to the
// first: the new bytes of each segment as they follow on are one reply, so
// that a reply the server sent in pieces replays in pieces. A reply's delay
// is its segment's time less the time its request became whole. Server
// bytes before the first request answer nothing and are dropped, as in a
// recording. A client stream that loses the framing is used up to there,
// with a warning.
//
// While either direction of a stream has a hole, what the other brings is
// held back, so that no reply is taken for an earlier request's. A hole
// that never fills (by the capture's end, a reset, or more bytes behind it
// than the bound) ends the stream's use where it opened, with a warning
// naming the stream; what was held back for it is used first where it
// still can be (server bytes answer a request before the hole that had no
// reply yet; requests whose replies fell in a hole of the server's are
// dropped). Segments far
// out of the window of sequence numbers expected, or past the FIN, are
// skipped with a warning. A client's SYN with a new initial sequence number
// starts a new stream.
//
// The memory kept or held is counted against the limit as it is taken:
// the recording's buffers with their room to grow and what growing them
// takes, each piece held with its record, and what the replay table built
// from the recording and sealing it will take.
class CaptureReader {
 public:
  // `name` is the file's, for messages.
  CaptureReader(std::string name, std::uint16_t port, CaptureLimits limits = {});
  ~CaptureReader();
  CaptureReader(CaptureReader&&) noexcept;

  // One captured frame; `timeNs` since any fixed point. Throws
  // RecordingError past a limit.
  void frame(LinkLayer link, std::int64_t timeNs, std::span<const std::uint8_t> bytes);

  // The recording; throws RecordingError for a capture without a stream to
  // the port, or without a request. Appends the warnings to `warnings`, each
  // "NAME: warning: ...".
  PackedRecording finish(std::vector<std::string>& warnings) &&;

 private:
  struct Stream;
  // The key of a stream: its client, then its server.
  using StreamKey = std::pair<TcpEndpoint, TcpEndpoint>;

  void segment(const TcpSegment& segment, std::int64_t timeNs);
  // Notes the server's port of a segment to another port.
  void otherPort(const TcpSegment& segment);
  // Bytes that follow on in one direction of `stream`.
  void delivered(Stream& stream, bool fromServer, std::int64_t timeNs,
                 std::span<const std::uint8_t> bytes);
  void apply(Stream& stream, bool fromServer, std::int64_t timeNs,
             std::span<const std::uint8_t> bytes);
  // Applies what was held back, in order; `atHole`: a hole is for good,
  // and it is used as far as it can be.
  void applyHeldBack(Stream& stream, bool atHole);
  // Ends the stream's use at `fromServer`'s gap.
  void broken(Stream& stream, bool fromServer);
  void stopUsing(Stream& stream, const std::string& why);
  void warn(const std::string& why);
  // Breaks the stream at its holes, and forgets it.
  void close(std::map<StreamKey, std::unique_ptr<Stream>>::iterator it);
  // Counts bytes held; throws past the limit.
  void count(std::size_t added);
  // Checks that a message of `size` bytes can be kept; throws past the limit.
  void keep(std::size_t size, bool request);
  // Throws when the memory counted and `more` pass the limit.
  void checkRoom(std::size_t more) const;
  void release(std::size_t released) { held_ -= released; }

  std::string name_;
  std::uint16_t port_;
  CaptureLimits limits_;
  PackedRecording recording_;
  std::map<StreamKey, std::unique_ptr<Stream>> open_;
  std::list<StreamKey> recent_;  // the open streams, the least recently active first
  std::size_t endedForRoom_ = 0;
  std::size_t streams_ = 0;      // to the port, ever seen
  std::size_t connections_ = 0;  // with a request
  std::size_t held_ = 0;         // memory held, besides the recording's, against limits_.maxBytes
  // What the replay table built from a recording takes for each request at
  // most, while it is built: its index (4 bytes), the index's sort (4) and,
  // when every request differs, the list of requests growing by doubling
  // and shrunk (3 times 12).
  static constexpr std::size_t kTableBytesPerRequest = 44;
  // Ports of the streams to other ports, named when none is to `port_`.
  static constexpr std::size_t kPortsNamed = 8;
  std::set<std::uint16_t> otherPorts_;
  bool morePorts_ = false;
  std::size_t badFrames_ = 0;
  std::string firstBadFrame_;
  std::size_t frames_ = 0;
  std::vector<std::string> warnings_;
  std::size_t moreWarnings_ = 0;
};

}  // namespace sim

#endif  // TALVO_SIMULATOR_CAPTURE_CAPTURE_READER_H_
