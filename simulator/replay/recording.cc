#include "simulator/replay/recording.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <utility>

#include "base/line_reader.h"
#include "base/quoting.h"
#include "simulator/traffic/traffic_log.h"

namespace sim {

namespace {

// The capacity `buffer` needs for `more` elements: its own while they fit,
// else half as much again, so that growing costs little time and little
// memory (at most two and a half times the contents, while copying).
template <typename T>
std::size_t grownCapacity(const std::vector<T>& buffer, std::size_t more) {
  const std::size_t needed = buffer.size() + more;
  return needed <= buffer.capacity() ? buffer.capacity()
                                     : std::max(needed, buffer.capacity() + buffer.capacity() / 2);
}

template <typename T>
void makeRoom(std::vector<T>& buffer, std::size_t more) {
  buffer.reserve(grownCapacity(buffer, more));
}

// The new buffer that adding `more` elements allocates; 0 when they fit.
template <typename T>
std::size_t growth(const std::vector<T>& buffer, std::size_t more) {
  const std::size_t capacity = grownCapacity(buffer, more);
  return capacity == buffer.capacity() ? 0 : capacity * sizeof(T);
}

// What shrinking `buffer` to its size allocates.
template <typename T>
std::size_t shrinking(const std::vector<T>& buffer) {
  return buffer.size() < buffer.capacity() ? buffer.size() * sizeof(T) : 0;
}

}  // namespace

PackedRecording::PackedRecording(const Recording& recording) {
  for (const RecordedExchange& exchange : recording.exchanges) {
    const std::size_t index = addRequest(exchange.request, exchange.connection);
    for (const RecordedReply& reply : exchange.replies) {
      addReply(index, reply.bytes, reply.delay);
    }
  }
  seal();
}

std::uint32_t PackedRecording::store(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > std::numeric_limits<std::uint32_t>::max() - bytes_.size()) {
    throw std::length_error("a recording holds at most 4 GiB of messages");
  }
  const auto at = static_cast<std::uint32_t>(bytes_.size());
  makeRoom(bytes_, bytes.size());
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  return at;
}

std::size_t PackedRecording::addRequest(std::span<const std::uint8_t> bytes,
                                        std::size_t connection) {
  const std::uint32_t at = store(bytes);
  makeRoom(exchanges_, 1);
  exchanges_.push_back(
      {at, static_cast<std::uint32_t>(bytes.size()), 0, 0, static_cast<std::uint32_t>(connection)});
  connections_ = std::max(connections_, connection + 1);
  return exchanges_.size() - 1;
}

void PackedRecording::addReply(std::size_t exchange, std::span<const std::uint8_t> bytes,
                               std::chrono::milliseconds delay) {
  const std::uint32_t at = store(bytes);
  constexpr auto kMaxMs = std::numeric_limits<std::uint32_t>::max();
  const auto ms = static_cast<std::uint32_t>(std::clamp<std::int64_t>(delay.count(), 0, kMaxMs));
  if (!replies_.empty() && replies_.back().exchange > exchange) {
    inOrder_ = false;
  }
  makeRoom(replies_, 1);
  replies_.push_back(
      {static_cast<std::uint32_t>(exchange), at, static_cast<std::uint32_t>(bytes.size()), ms});
  ++exchanges_[exchange].replyCount;
}

void PackedRecording::seal() {
  std::uint32_t first = 0;
  for (Exchange& exchange : exchanges_) {
    exchange.firstReply = first;
    first += exchange.replyCount;
  }
  // Replies come in the order they were sent, those of several connections
  // interleaved; grouped by exchange, each keeps its place among its own.
  // Each is put straight where it goes, in a buffer of their size.
  if (!inOrder_) {
    std::vector<ReplyRecord> grouped(replies_.size());
    for (const ReplyRecord& reply : replies_) {
      grouped[exchanges_[reply.exchange].firstReply++] = reply;
    }
    for (Exchange& exchange : exchanges_) {
      exchange.firstReply -= exchange.replyCount;
    }
    replies_ = std::move(grouped);
    inOrder_ = true;
  }
  bytes_.shrink_to_fit();
  exchanges_.shrink_to_fit();
  replies_.shrink_to_fit();
}

std::size_t PackedRecording::growthBytes(std::size_t size, bool request) const {
  return growth(bytes_, size) + (request ? growth(exchanges_, 1) : growth(replies_, 1));
}

std::size_t PackedRecording::sealBytes() const {
  return std::max({inOrder_ ? shrinking(replies_) : replies_.size() * sizeof(ReplyRecord),
                   shrinking(bytes_), shrinking(exchanges_)});
}

std::span<const std::uint8_t> PackedRecording::request(std::size_t exchange) const {
  const Exchange& e = exchanges_[exchange];
  return {bytes_.data() + e.requestAt, e.requestSize};
}

PackedRecording::Reply PackedRecording::reply(std::size_t exchange, std::size_t i) const {
  const ReplyRecord& r = replies_[exchanges_[exchange].firstReply + i];
  return {{bytes_.data() + r.at, r.size}, std::chrono::milliseconds(r.delayMs)};
}

void PackedRecording::capDelays(std::chrono::milliseconds max) {
  const auto cap = static_cast<std::uint32_t>(
      std::clamp<std::int64_t>(max.count(), 0, std::numeric_limits<std::uint32_t>::max()));
  for (ReplyRecord& reply : replies_) {
    reply.delayMs = std::min(reply.delayMs, cap);
  }
}

Recording PackedRecording::unpack() const {
  Recording recording;
  recording.connections = connections_;
  for (std::size_t e = 0; e < size(); ++e) {
    const auto bytes = request(e);
    RecordedExchange& exchange = recording.exchanges.emplace_back(
        RecordedExchange{{bytes.begin(), bytes.end()}, {}, connection(e)});
    for (std::size_t i = 0; i < replyCount(e); ++i) {
      const Reply r = reply(e, i);
      exchange.replies.push_back({{r.bytes.begin(), r.bytes.end()}, r.delay});
    }
  }
  return recording;
}

std::size_t PackedRecording::memoryBytes() const {
  return bytes_.capacity() + exchanges_.capacity() * sizeof(Exchange) +
         replies_.capacity() * sizeof(ReplyRecord);
}

namespace {

std::string counted(std::size_t n, std::string_view one, std::string_view many) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

}  // namespace

std::string describeRecording(const PackedRecording& recording) {
  return counted(recording.connections(), "connection", "connections") + ", " +
         counted(recording.size(), "request", "requests") + ", " +
         counted(recording.replyTotal(), "reply", "replies");
}

namespace {

// The text up to the next space, taken off the front of `rest`.
std::string_view takeField(std::string_view& rest) {
  const std::size_t space = rest.find(' ');
  const std::string_view field = rest.substr(0, space);
  rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
  return field;
}

// Why a line cannot be read.
struct BadLine {
  std::string why;
};

class RecordingReader {
 public:
  explicit RecordingReader(std::size_t maxOpen) : maxOpen_(maxOpen) {}

  // Reads one line; throws BadLine.
  void line(std::string_view text) {
    if (text.starts_with("talvoW6Sim listening on ")) {
      logLines_ = true;  // the first line of --log's output
      return;
    }
    const Line read = parse(text);
    if (read.kind == Line::Message) {
      message(read);
    } else if (read.kind == Line::OpenOrClose) {
      logLines_ = true;
      // A new connection from this peer text starts with its next message.
      if (const auto found = open_.find(read.peer); found != open_.end()) {
        open_.erase(found);
      }
    }
  }

  // What a last line that no line end ends held, for the warning that
  // skips it: why it cannot be read, or the message it reads as (bytes may
  // be missing from its end).
  static std::string describeCut(std::string_view text) {
    try {
      const Line read = parse(text);
      if (read.kind == Line::Message) {
        return " (it reads as " + std::string(read.request ? "an in" : "an out") + " line of " +
               counted(read.bytes.size(), "byte", "bytes") + ", perhaps fewer than were logged)";
      }
      return "";
    } catch (const BadLine& bad) {
      return " (" + bad.why + ")";
    }
  }

  PackedRecording finish(std::string_view name) && {
    if (recording_.size() == 0 && !logLines_) {
      throw RecordingError(std::string(name) +
                           ": neither a recording nor a packet capture: no line of a traffic "
                           "log in it, and its first bytes are not a pcap or pcapng file's");
    }
    if (recording_.size() == 0) {
      throw RecordingError(std::string(name) + ": no request recorded");
    }
    recording_.seal();
    return std::move(recording_);
  }

 private:
  struct Connection {
    std::size_t number;
    std::optional<std::size_t> exchange;  // the latest request's, if any
    LogTime requestTime;
  };

  // A line as read: a message, an open or close line, or any other line.
  struct Line {
    enum Kind { Message, OpenOrClose, Other } kind = Other;
    std::string_view peer;
    LogTime time{};
    bool request = false;
    std::vector<std::uint8_t> bytes;
  };

  // Reads a line without recording it; throws BadLine.
  static Line parse(std::string_view text) {
    std::string_view rest = text;
    const std::string_view timeText = takeField(rest);
    Line read;
    read.peer = takeField(rest);
    const std::string_view kind = takeField(rest);
    const auto time = parseTimestamp(timeText);
    if (kind == "open" || kind == "close") {
      read.kind = !read.peer.empty() && time ? Line::OpenOrClose : Line::Other;
      return read;
    }
    if (kind != "in" && kind != "out") {
      return read;
    }
    read.kind = Line::Message;
    read.request = kind == "in";
    if (!time) {
      throw BadLine{"bad time " + base::quote(timeText) +
                    ", expected one like 2024-05-01T09:30:05.123Z"};
    }
    read.time = *time;
    if (read.peer.empty()) {
      throw BadLine{"no peer before the direction"};
    }
    // The bytes, then " | " and the message in words, which is not read.
    std::string_view hex = rest.substr(0, rest.find('|'));
    hex.remove_prefix(std::min(hex.find_first_not_of(' '), hex.size()));
    hex.remove_suffix(hex.size() - (hex.find_last_not_of(' ') + 1));
    auto bytes = parseHexBytes(hex);
    if (!bytes) {
      throw BadLine{"bad message bytes " + base::quote(hex) +
                    ", expected hexadecimal bytes like 01 18"};
    }
    if (bytes->empty()) {
      throw BadLine{std::string(kind) + " line without message bytes"};
    }
    read.bytes = std::move(*bytes);
    return read;
  }

  void message(const Line& read) {
    logLines_ = true;
    const std::string_view peer = read.peer;
    const bool request = read.request;

    auto found = open_.find(peer);
    if (found == open_.end()) {
      if (open_.size() == maxOpen_) {
        throw BadLine{"more than " + std::to_string(maxOpen_) +
                      " connections open at once (with messages, and no close line yet)"};
      }
      found = open_.emplace(std::string(peer), Connection{connections_++, {}, {}}).first;
    }
    Connection& connection = found->second;
    if (request) {
      connection.exchange = recording_.addRequest(read.bytes, connection.number);
      connection.requestTime = read.time;
    } else if (connection.exchange) {
      recording_.addReply(*connection.exchange, read.bytes, read.time - connection.requestTime);
    }
  }

  std::size_t maxOpen_;
  PackedRecording recording_;
  std::size_t connections_ = 0;
  std::map<std::string, Connection, std::less<>> open_;
  bool logLines_ = false;  // a line of a traffic log was read: the text is a recording
};

}  // namespace

PackedRecording readRecording(std::istream& in, std::string_view name, RecordingLimits limits,
                              std::string* warning) {
  const auto where = [&](std::size_t number) {
    return std::string(name) + ":" + std::to_string(number) + ": ";
  };
  RecordingReader reader(limits.maxOpenConnections);
  base::LineReader lines(limits.maxLineBytes, base::LineReader::CarriageReturn::Drop);
  std::array<char, 64 * 1024> chunk;
  std::size_t total = 0;
  try {
    while (in) {
      in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
      const auto got = static_cast<std::size_t>(in.gcount());
      total += got;
      if (total > limits.maxBytes) {
        throw RecordingError(std::string(name) + ": more than " + std::to_string(limits.maxBytes) +
                             " bytes, the most a recording may have");
      }
      lines.append(std::string_view(chunk.data(), got));
      while (const auto line = lines.next()) {
        reader.line(*line);
      }
      if (lines.tooLong()) {
        throw RecordingError(where(lines.lineNumber()) + "line longer than " +
                             std::to_string(limits.maxLineBytes) + " bytes");
      }
    }
  } catch (const BadLine& bad) {
    throw RecordingError(where(lines.lineNumber()) + bad.why);
  }
  if (in.bad()) {
    throw RecordingError(std::string(name) + ": cannot be read to its end");
  }
  // The recorder ends every line it writes: a last line without its line
  // end was cut short (a full disk, a run killed while writing), whatever
  // it holds.
  if (const auto last = lines.finish(); last && !last->empty() && warning != nullptr) {
    *warning = where(lines.lineNumber()) +
               "warning: the last line has no line end: cut short, it is skipped" +
               RecordingReader::describeCut(*last);
  }
  return std::move(reader).finish(name);
}

PackedRecording loadRecording(const std::string& path, RecordingLimits limits,
                              std::string* warning) {
  std::error_code error;
  if (std::filesystem::is_directory(path, error)) {
    throw RecordingError(path + ": is a directory");
  }
  if (const auto size = std::filesystem::file_size(path, error); !error && size > limits.maxBytes) {
    throw RecordingError(path + ": " + std::to_string(size) + " bytes, more than the " +
                         std::to_string(limits.maxBytes) + " a recording may have");
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw RecordingError(path + ": cannot be read (" + std::strerror(errno) + ")");
  }
  return readRecording(in, path, limits, warning);
}

}  // namespace sim
