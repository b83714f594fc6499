#ifndef TALVO_SIMULATOR_REPLAY_RECORDING_H_
#define TALVO_SIMULATOR_REPLAY_RECORDING_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <istream>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "simulator/traffic/recording_size.h"

namespace sim {

// A reply as recorded, and how long after its request it left.
struct RecordedReply {
  std::vector<std::uint8_t> bytes;
  std::chrono::milliseconds delay{0};

  friend bool operator==(const RecordedReply&, const RecordedReply&) = default;
};

// One request and the replies its connection sent before its next request
// (none: the server did not answer).
struct RecordedExchange {
  std::vector<std::uint8_t> request;
  std::vector<RecordedReply> replies;
  std::size_t connection = 0;  // connections are numbered from 0 as they appear

  friend bool operator==(const RecordedExchange&, const RecordedExchange&) = default;
};

// A recording written out exchange by exchange, as a test builds one.
struct Recording {
  std::vector<RecordedExchange> exchanges;
  std::size_t connections = 0;
};

// A recording packed for replay: the bytes of every message one after the
// other in one buffer, and for each exchange and each reply a record of a
// few numbers saying where its bytes are. It takes a fraction of the memory
// of its text, and no allocation per message.
class PackedRecording {
 public:
  struct Reply {
    std::span<const std::uint8_t> bytes;
    std::chrono::milliseconds delay{0};
  };

  PackedRecording() = default;
  explicit PackedRecording(const Recording& recording);

  // Appends a request of connection `connection` (numbered from 0) and
  // returns the index of its exchange. Its replies follow with addReply;
  // after the last, seal().
  std::size_t addRequest(std::span<const std::uint8_t> bytes, std::size_t connection);
  // Appends a reply to exchange `exchange`, after the replies it has. A
  // delay below zero counts as zero.
  void addReply(std::size_t exchange, std::span<const std::uint8_t> bytes,
                std::chrono::milliseconds delay);
  // Puts each exchange's replies side by side and gives back spare memory.
  // The members below read a sealed recording only.
  void seal();

  std::size_t size() const { return exchanges_.size(); }
  // The replies of every exchange.
  std::size_t replyTotal() const { return replies_.size(); }
  // One more than the highest connection number of a request.
  std::size_t connections() const { return connections_; }
  std::span<const std::uint8_t> request(std::size_t exchange) const;
  std::size_t connection(std::size_t exchange) const { return exchanges_[exchange].connection; }
  std::size_t replyCount(std::size_t exchange) const { return exchanges_[exchange].replyCount; }
  // Reply `i` of exchange `exchange`.
  Reply reply(std::size_t exchange, std::size_t i) const;

  // Caps every reply's delay at `max`.
  void capDelays(std::chrono::milliseconds max);

  // The exchanges one by one, as written out by hand.
  Recording unpack() const;

  // The memory its buffers take, room to grow included.
  std::size_t memoryBytes() const;
  // What adding a message of `size` bytes, as a request or as a reply,
  // takes besides memoryBytes() while it is added: the new buffer of each
  // that must grow, which the old one is copied into. A buffer grows by
  // half its size.
  std::size_t growthBytes(std::size_t size, bool request) const;
  // The most that seal() takes besides memoryBytes() at any one time.
  std::size_t sealBytes() const;
  // What each request and each reply takes besides its bytes.
  static constexpr std::size_t requestRecordBytes() { return sizeof(Exchange); }
  static constexpr std::size_t replyRecordBytes() { return sizeof(ReplyRecord); }

 private:
  struct Exchange {
    std::uint32_t requestAt;
    std::uint32_t requestSize;
    std::uint32_t firstReply;
    std::uint32_t replyCount;
    std::uint32_t connection;
  };
  struct ReplyRecord {
    std::uint32_t exchange;
    std::uint32_t at;
    std::uint32_t size;
    std::uint32_t delayMs;
  };

  // Appends `bytes` to the buffer; returns where they start.
  std::uint32_t store(std::span<const std::uint8_t> bytes);

  std::vector<std::uint8_t> bytes_;
  std::vector<Exchange> exchanges_;
  std::vector<ReplyRecord> replies_;  // sealed: grouped by exchange, in order
  std::size_t connections_ = 0;
  bool inOrder_ = true;  // every reply so far is for the latest exchange with replies
};

// What `recording` holds, in words: "2 connections, 1234 requests, 1240
// replies".
std::string describeRecording(const PackedRecording& recording);

// A recording that cannot be read; the message names the file and, for a bad
// line, its number ("session.log:12: bad time '...'").
class RecordingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct RecordingLimits {
  std::size_t maxBytes = kMaxRecordingBytes;
  std::size_t maxLineBytes = 64 * 1024;
  // Connections with messages and no close line yet (the simulator serves
  // 64 at once).
  std::size_t maxOpenConnections = 4096;
};

// Reads a traffic log as TrafficLog writes it. Only `in` and `out` lines
// carry data; every other line (the listening line, `open` and `close`
// lines, anything else) is skipped, except that `open` and `close` tell
// apart two connections from the same peer text. An `in` or `out` line needs
// a valid time and at least one byte; an `out` line before a connection's
// first request answers nothing and is dropped. A reply logged before its
// request (the clock went back) counts as sent at once. `name` is the file
// name used in errors. Throws RecordingError, also for a text over
// `limits` or one without any request.
//
// A last line that no line end ends and that cannot be read was cut short
// (a full disk, a run killed while writing): it is skipped, and `warning`,
// when given, gets "NAME:LINE: warning: ..." saying so.
PackedRecording readRecording(std::istream& in, std::string_view name, RecordingLimits limits = {},
                              std::string* warning = nullptr);

// Reads the recording in the file at `path`; a file over limits.maxBytes is
// refused before it is read. Throws RecordingError.
PackedRecording loadRecording(const std::string& path, RecordingLimits limits = {},
                              std::string* warning = nullptr);

}  // namespace sim

#endif  // TALVO_SIMULATOR_REPLAY_RECORDING_H_
