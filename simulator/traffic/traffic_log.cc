/*
 * Formats and parses the log's timestamps and hex bytes, describes a message from its header, and
 * fans each log line out to the sinks. Every event method first calls anyTakes, which asks each
 * sink whether it takes the next line and keeps the answers in taking_; only then is the text
 * built, and write sends it to the sinks that said yes. write relies on taking_ from the anyTakes
 * just before it. Streams given to addStream are wrapped in StreamSinks that the log owns.
 */
#include "simulator/traffic/traffic_log.h"

#include <algorithm>
#include <cstdio>
#include <optional>

#include "base/hex_bytes.h"
#include "protocol/message_type.h"
#include "protocol/wire_format.h"
#include "protocol/wire_header.h"

namespace sim {

std::string formatTimestamp(WallTime t) {
  using namespace std::chrono;
  // floor, not a cast, rounds times before the epoch down, so ms - day stays within one day and
  // the fields are never negative.
  const auto ms = floor<milliseconds>(t);
  const auto day = floor<days>(ms);
  const year_month_day date(day);
  const hh_mm_ss time(ms - day);
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", int(date.year()),
                unsigned(date.month()), unsigned(date.day()), int(time.hours().count()),
                int(time.minutes().count()), int(time.seconds().count()),
                int(time.subseconds().count()));
  return text;
}

namespace {

// The value of a run of decimal digits.
int decimal(std::string_view digits) {
  // parseTimestamp passes only checked digits, at most four of them, so the value cannot overflow.
  int value = 0;
  for (const char c : digits) {
    value = value * 10 + (c - '0');
  }
  return value;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  return -1;
}

}  // namespace

std::optional<LogTime> parseTimestamp(std::string_view text) {
  using namespace std::chrono;
  // 2024-05-01T09:30:05.123Z
  static constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:dd.dddZ";
  if (text.size() != kShape.size()) {
    return std::nullopt;
  }
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    // 'd' in the shape matches any digit; every other character must match exactly.
    if (kShape[i] == 'd' ? (text[i] < '0' || text[i] > '9') : text[i] != kShape[i]) {
      return std::nullopt;
    }
  }
  const int y = decimal(text.substr(0, 4));
  const int mo = decimal(text.substr(5, 2));
  const int d = decimal(text.substr(8, 2));
  const int h = decimal(text.substr(11, 2));
  const int mi = decimal(text.substr(14, 2));
  const int s = decimal(text.substr(17, 2));
  const int ms = decimal(text.substr(20, 3));
  const year_month_day date{year(y), month(static_cast<unsigned>(mo)),
                            day(static_cast<unsigned>(d))};
  // ok() rejects days that do not exist, such as 2023-02-29; three digits keep the milliseconds
  // within 0 to 999.
  if (!date.ok() || h > 23 || mi > 59 || s > 59) {
    return std::nullopt;
  }
  // For example, "1970-01-02T00:00:01.500Z" gives 86400000 + 1000 + 500 = 86401500 ms.
  return LogTime(sys_days(date)) + hours(h) + minutes(mi) + seconds(s) + milliseconds(ms);
}

std::string hexBytes(std::span<const std::uint8_t> bytes) {
  return base::hexBytes(bytes, base::HexCase::Upper);
}

std::optional<std::vector<std::uint8_t>> parseHexBytes(std::string_view text) {
  std::vector<std::uint8_t> bytes;
  std::size_t at = 0;
  while (true) {
    while (at < text.size() && text[at] == ' ') {
      ++at;
    }
    if (at == text.size()) {
      return bytes;
    }
    // find returns npos when no space follows, which min turns into the end of the text.
    const std::size_t end = std::min(text.find(' ', at), text.size());
    // Each token must be exactly two hexadecimal digits, so "1" and "123" are rejected; empty or
    // all-space text gives no bytes.
    if (end - at != 2 || hexDigit(text[at]) < 0 || hexDigit(text[at + 1]) < 0) {
      return std::nullopt;
    }
    // For example, "A3" is 10 << 4 | 3 = 163.
    bytes.push_back(static_cast<std::uint8_t>(hexDigit(text[at]) << 4 | hexDigit(text[at + 1])));
    at = end;
  }
}

std::string describeMessage(std::span<const std::uint8_t> bytes) {
  const std::optional<wire::Header> header = wire::Header::parse(bytes);
  if (!header) {
    return "short message";
  }
  std::string text;
  if (!header->magicOk()) {
    char hex[32];
    std::snprintf(hex, sizeof hex, "bad magic 0x%04x ", header->magic);
    text += hex;
  }
  const char* name = messageTypeName(header->type);
  text += name != nullptr ? std::string(name) : "type " + std::to_string(header->type);
  text += " set=" + std::to_string(header->setFlag);
  // What was sent, whatever the length field claims.
  const auto payload = bytes.subspan(wire::kHeaderSize);
  // The payload is judged by the bytes actually present after the header.
  if (payload.size() == wire::kValueSize) {
    text += " value=" + std::to_string(wire::readI32(payload.data()));
  } else if (payload.empty()) {
    text += " no value";
  } else {
    text += " payload=" + std::to_string(payload.size()) + " bytes";
  }
  return text;
}

namespace {

// A stream as a sink: each line flushed as it is written.
class StreamSink : public LineSink {
 public:
  explicit StreamSink(std::ostream& out) : out_(out) {}
  void write(std::string_view line) override { out_ << line << std::flush; }

 private:
  std::ostream& out_;
};

}  // namespace

TrafficLog::TrafficLog(std::ostream* out, std::function<WallTime()> clock)
    : clock_(std::move(clock)) {
  if (out != nullptr) {
    addStream(*out);
  }
}

TrafficLog::~TrafficLog() = default;

void TrafficLog::addStream(std::ostream& out) {
  // streams_ owns the sink and sinks_ only points at it; the unique_ptr keeps that address valid
  // as streams_ grows.
  streams_.push_back(std::make_unique<StreamSink>(out));
  addSink(*streams_.back());
}

void TrafficLog::opened(std::string_view peer) {
  line(peer, "open");
}

void TrafficLog::closed(std::string_view peer, std::string_view reason) {
  line(peer, "close " + std::string(reason));
}

void TrafficLog::message(std::string_view peer, Direction direction,
                         std::span<const std::uint8_t> bytes) {
  // No hex text is built when no sink takes the line.
  if (!anyTakes()) {
    return;
  }
  write(peer, std::string(direction == Direction::In ? "in  " : "out ") + hexBytes(bytes) + " | " +
                  describeMessage(bytes));
}

void TrafficLog::unframed(std::string_view peer, std::span<const std::uint8_t> bytes) {
  if (!anyTakes()) {
    return;
  }
  write(peer, "out " + hexBytes(bytes) + " | " + std::to_string(bytes.size()) + " bytes unframed");
}

void TrafficLog::note(std::string_view peer, std::string_view text) {
  line(peer, text);
}

void TrafficLog::setSink(LineSink& sink, bool on) {
  // Without this check a second add would write each line to the sink twice.
  const bool added = std::ranges::find(sinks_, &sink) != sinks_.end();
  if (on && !added) {
    addSink(sink);
  } else if (!on && added) {
    removeSink(sink);
  }
}

bool TrafficLog::anyTakes() {
  // Resized on every line because sinks may be added or removed between lines; every sink is
  // asked, none skipped once one has said yes.
  taking_.resize(sinks_.size());
  bool any = false;
  for (std::size_t i = 0; i < sinks_.size(); ++i) {
    taking_[i] = sinks_[i]->takesLine();
    any = any || taking_[i];
  }
  return any;
}

void TrafficLog::line(std::string_view peer, std::string_view line) {
  if (anyTakes()) {
    write(peer, line);
  }
}

void TrafficLog::write(std::string_view peer, std::string_view line) {
  std::string text = formatTimestamp(clock_());
  // Room for the two spaces and the line feed.
  text.reserve(text.size() + peer.size() + line.size() + 3);
  text += ' ';
  text += peer;
  text += ' ';
  text += line;
  text += '\n';
  // taking_ lines up with sinks_ because nothing changes the sinks between anyTakes and this loop.
  for (std::size_t i = 0; i < sinks_.size(); ++i) {
    if (taking_[i]) {
      sinks_[i]->write(text);
    }
  }
}

}  // namespace sim
