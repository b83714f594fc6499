#ifndef TALVO_SIMULATOR_TRAFFIC_TRAFFIC_LOG_H_
#define TALVO_SIMULATOR_TRAFFIC_TRAFFIC_LOG_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

using WallTime = std::chrono::system_clock::time_point;

// A time as the log writes it: milliseconds since the epoch, wide enough for
// any year the text can hold.
using LogTime = std::chrono::sys_time<std::chrono::milliseconds>;

// "2024-05-01T09:30:05.123Z": UTC, millisecond resolution.
std::string formatTimestamp(WallTime t);

// Reads a time written by formatTimestamp; nullopt unless `text` is exactly
// of that form and names a real date and time of day.
std::optional<LogTime> parseTimestamp(std::string_view text);

// Bytes in hexadecimal, upper case, separated by spaces: "01 18 00".
std::string hexBytes(std::span<const std::uint8_t> bytes);

// Reads bytes written by hexBytes (either case, one or more spaces between
// bytes); nullopt when a byte is not two hexadecimal digits.
std::optional<std::vector<std::uint8_t>> parseHexBytes(std::string_view text);

// A message in words: type name (or "type N" for a type without one), set
// flag, and the value or payload size. A wrong magic number is mentioned
// first; fewer than 13 bytes are "short message".
std::string describeMessage(std::span<const std::uint8_t> bytes);

// Where the traffic log's lines go: each call gets one whole line, its line
// feed included.
class LineSink {
 public:
  virtual ~LineSink() = default;
  virtual void write(std::string_view line) = 0;
  // Asked before each line is made: false, and the sink is not written
  // that line (a sink that takes only so many a second). A line that no
  // sink takes is not made at all.
  virtual bool takesLine() { return true; }
};

// One line per event, flushed at once so that a reader of the pipe sees it:
//
//   TIME PEER open
//   TIME PEER in  HEX | DECODED
//   TIME PEER out HEX | DECODED
//   TIME PEER close REASON
//
// and, for what happens to a connection besides its messages, TIME PEER
// TEXT (a proxied connection's replies losing their framing, say); bytes
// relayed without framing are an `out` line described as "N bytes
// unframed".
//
// Every line goes to each of the log's sinks (standard output and a
// recording file, say), with the same time. A log without a sink records
// nothing.
class TrafficLog {
 public:
  enum class Direction { In, Out };

  explicit TrafficLog(std::ostream* out,
                      std::function<WallTime()> clock = std::chrono::system_clock::now);
  ~TrafficLog();

  TrafficLog(const TrafficLog&) = delete;
  TrafficLog& operator=(const TrafficLog&) = delete;

  // Writes every later line to `out` as well, flushed; `out` must outlive
  // the log.
  void addStream(std::ostream& out);
  // Writes every later line to `sink` as well; `sink` must outlive the log.
  void addSink(LineSink& sink) { sinks_.push_back(&sink); }
  // Writes no more lines to `sink`, added by addSink.
  void removeSink(LineSink& sink) { std::erase(sinks_, &sink); }
  // Adds `sink` if `on` and not yet added, removes it if not `on`: for a
  // sink that is on the log only while someone reads it.
  void setSink(LineSink& sink, bool on);

  bool enabled() const { return !sinks_.empty(); }

  void opened(std::string_view peer);
  void closed(std::string_view peer, std::string_view reason);
  void message(std::string_view peer, Direction direction, std::span<const std::uint8_t> bytes);
  // Bytes sent as they came, not as a message.
  void unframed(std::string_view peer, std::span<const std::uint8_t> bytes);
  void note(std::string_view peer, std::string_view text);

 private:
  // Asks each sink whether it takes the next line; true when one does.
  bool anyTakes();
  // Writes the line to the sinks that took it.
  void write(std::string_view peer, std::string_view line);
  void line(std::string_view peer, std::string_view line);

  std::vector<LineSink*> sinks_;
  std::vector<bool> taking_;                        // by sink, for the line being made
  std::vector<std::unique_ptr<LineSink>> streams_;  // the sinks of addStream
  std::function<WallTime()> clock_;
};

}  // namespace sim

#endif  // TALVO_SIMULATOR_TRAFFIC_TRAFFIC_LOG_H_
