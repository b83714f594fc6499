#include "simulator/replay/recording.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <utility>

#include "simulator/replay/traffic_log.h"
#include "simulator/text/quoting.h"

namespace sim {

namespace {

// The text up to the next space, taken off the front of `rest`.
std::string_view takeField(std::string_view& rest) {
  const std::size_t space = rest.find(' ');
  const std::string_view field = rest.substr(0, space);
  rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
  return field;
}

class RecordingReader {
 public:
  explicit RecordingReader(std::string_view name) : name_(name) {}

  void line(std::string_view text, std::size_t number) {
    std::string_view rest = text;
    const std::string_view time = takeField(rest);
    const std::string_view peer = takeField(rest);
    const std::string_view kind = takeField(rest);
    if (kind == "in" || kind == "out") {
      message(time, peer, kind == "in", rest, number);
    } else if ((kind == "open" || kind == "close") && !peer.empty() && parseTimestamp(time)) {
      // A new connection from this peer text starts with its next message.
      open_.erase(std::string(peer));
    }
  }

  Recording finish() && {
    if (recording_.exchanges.empty()) {
      throw RecordingError(name_ + ": no request recorded");
    }
    return std::move(recording_);
  }

  [[noreturn]] void fail(std::size_t number, const std::string& what) const {
    throw RecordingError(name_ + ":" + std::to_string(number) + ": " + what);
  }

 private:
  struct Connection {
    std::size_t number;
    std::optional<std::size_t> exchange;  // the latest request's, if any
    LogTime requestTime;
  };

  void message(std::string_view timeText, std::string_view peer, bool request,
               std::string_view rest, std::size_t number) {
    const auto time = parseTimestamp(timeText);
    if (!time) {
      fail(number, "bad time " + quote(timeText) + ", expected one like 2024-05-01T09:30:05.123Z");
    }
    if (peer.empty()) {
      fail(number, "no peer before the direction");
    }
    // The bytes, then " | " and the message in words, which is not read.
    std::string_view hex = rest.substr(0, rest.find('|'));
    hex.remove_prefix(std::min(hex.find_first_not_of(' '), hex.size()));
    hex.remove_suffix(hex.size() - (hex.find_last_not_of(' ') + 1));
    auto bytes = parseHexBytes(hex);
    if (!bytes) {
      fail(number, "bad message bytes " + quote(hex) + ", expected hexadecimal bytes like 01 18");
    }
    if (bytes->empty()) {
      fail(number, std::string(request ? "in" : "out") + " line without message bytes");
    }

    auto found = open_.find(peer);
    if (found == open_.end()) {
      found = open_.emplace(std::string(peer), Connection{recording_.connections++, {}, {}}).first;
    }
    Connection& connection = found->second;
    if (request) {
      recording_.exchanges.push_back({std::move(*bytes), {}, connection.number});
      connection.exchange = recording_.exchanges.size() - 1;
      connection.requestTime = *time;
    } else if (connection.exchange) {
      const auto delay = std::max(*time - connection.requestTime, LogTime::duration::zero());
      recording_.exchanges[*connection.exchange].replies.push_back({std::move(*bytes), delay});
    }
  }

  std::string name_;
  Recording recording_;
  std::map<std::string, Connection, std::less<>> open_;
};

}  // namespace

Recording readRecording(std::istream& in, std::string_view name, RecordingLimits limits) {
  RecordingReader reader(name);
  std::streambuf& buffer = *in.rdbuf();
  std::string line;
  std::size_t number = 1;
  std::size_t total = 0;
  for (int c = buffer.sbumpc(); c != std::char_traits<char>::eof(); c = buffer.sbumpc()) {
    if (++total > limits.maxBytes) {
      throw RecordingError(std::string(name) + ": larger than " + std::to_string(limits.maxBytes) +
                           " bytes");
    }
    if (c == '\n') {
      if (line.ends_with('\r')) {
        line.pop_back();
      }
      reader.line(line, number++);
      line.clear();
    } else if (line.size() == limits.maxLineBytes) {
      reader.fail(number, "line longer than " + std::to_string(limits.maxLineBytes) + " bytes");
    } else {
      line.push_back(static_cast<char>(c));
    }
  }
  if (!line.empty()) {
    reader.line(line, number);
  }
  return std::move(reader).finish();
}

Recording loadRecording(const std::string& path, RecordingLimits limits) {
  std::error_code error;
  if (std::filesystem::is_directory(path, error)) {
    throw RecordingError(path + ": is a directory");
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw RecordingError(path + ": cannot be read (" + std::strerror(errno) + ")");
  }
  return readRecording(in, path, limits);
}

}  // namespace sim
