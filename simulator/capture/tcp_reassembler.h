#ifndef TALVO_SIMULATOR_CAPTURE_TCP_REASSEMBLER_H_
#define TALVO_SIMULATOR_CAPTURE_TCP_REASSEMBLER_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

namespace sim {

// Puts one direction of a captured TCP connection back in order: segments
// come in as captured, perhaps out of order, retransmitted or overlapping,
// and the bytes come out once, in order, as soon as they follow on.
//
// Where two copies of the same stream bytes differ, the first received
// wins: bytes already given out never change, and a segment that overlaps
// segments held out of order only adds the bytes they lack.
//
// A segment that starts past the next byte expected leaves a hole: the
// bytes after it are held (at most `maxHeld` of them) until the hole fills.
// When holding a segment would pass that bound, the hole is for good: the
// direction is broken there (gap()), gives out nothing more and holds
// nothing. The owner may also declare an open hole for good (at the stream's
// end) with breakAtHole().
//
// The window is `maxHeld` bytes past the next byte expected: a segment that
// starts beyond it, or data past the FIN, is a stray (a wild sequence
// number) and is ignored, counted by strays(); it opens no hole.
class TcpReassembler {
 public:
  // A hole for good: `missing` bytes from stream offset `offset` (the first
  // data byte is offset 0).
  struct Gap {
    std::uint64_t offset = 0;
    std::uint64_t missing = 0;
  };

  explicit TcpReassembler(std::size_t maxHeld) : maxHeld_(maxHeld) {}

  // A segment of this direction: its sequence number, whether it is the
  // SYN, and its payload. The first segment fixes where the stream starts:
  // after the SYN's sequence number, or at the first byte of a stream whose
  // SYN was not captured (bytes before that are then taken for
  // retransmissions). `fin`: the segment ends the direction. Appends to
  // `out` the bytes that now follow on, and returns how many.
  std::size_t segment(std::uint32_t seq, bool syn, bool fin, std::span<const std::uint8_t> payload,
                      std::vector<std::uint8_t>& out);

  // Whether bytes are held after a hole.
  bool hasHole() const { return !held_.empty(); }
  // Breaks the direction at its hole, if any; returns the gap.
  std::optional<Gap> breakAtHole();
  const std::optional<Gap>& gap() const { return gap_; }

  // The bytes given out so far.
  std::uint64_t delivered() const { return next_; }
  std::size_t heldBytes() const { return heldBytes_; }
  // The memory the held segments take, roughly: their bytes, and a fixed
  // cost for each segment.
  std::size_t heldMemory() const { return heldBytes_ + held_.size() * kHeldSegmentCost; }
  // Whether a FIN in the window was seen.
  bool finished() const { return end_.has_value(); }
  // Segments ignored as out of the window.
  std::size_t strays() const { return strays_; }

  // What one held segment costs besides its bytes: its map node and its
  // buffer's allocation.
  static constexpr std::size_t kHeldSegmentCost = 96;

 private:
  // The stream offset of a sequence number, taken as the one nearest to
  // what is expected next (sequence numbers wrap around at 2^32).
  // Below zero: before the start.
  std::int64_t offsetOf(std::uint32_t seq) const;
  // Holds [offset, offset + bytes.size()) where nothing is held yet.
  void hold(std::uint64_t offset, std::span<const std::uint8_t> bytes);
  // Drops the held bytes from `end` on: they were sent after the FIN.
  void dropPast(std::uint64_t end);

  std::size_t maxHeld_;
  std::optional<std::uint32_t> start_;                       // sequence number of offset 0
  std::uint64_t next_ = 0;                                   // offset of the next byte expected
  std::map<std::uint64_t, std::vector<std::uint8_t>> held_;  // by offset, none overlapping
  std::size_t heldBytes_ = 0;
  std::optional<Gap> gap_;
  std::optional<std::uint64_t> end_;  // the offset of the FIN
  std::size_t strays_ = 0;
};

}  // namespace sim

#endif  // TALVO_SIMULATOR_CAPTURE_TCP_REASSEMBLER_H_
