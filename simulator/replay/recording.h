#ifndef TALVO_SIMULATOR_REPLAY_RECORDING_H_
#define TALVO_SIMULATOR_REPLAY_RECORDING_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <istream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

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

// A traffic log read back: its exchanges in the order of their requests.
struct Recording {
  std::vector<RecordedExchange> exchanges;
  std::size_t connections = 0;
};

// A recording that cannot be read; the message names the file and, for a bad
// line, its number ("session.log:12: bad time '...'").
class RecordingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct RecordingLimits {
  std::size_t maxBytes = 32 * 1024 * 1024;
  std::size_t maxLineBytes = 64 * 1024;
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
Recording readRecording(std::istream& in, std::string_view name, RecordingLimits limits = {});

// Reads the recording in the file at `path`. Throws RecordingError.
Recording loadRecording(const std::string& path, RecordingLimits limits = {});

}  // namespace sim

#endif  // TALVO_SIMULATOR_REPLAY_RECORDING_H_
