/*
 * Turns connection events into timestamped text lines. formatTimestamp writes UTC times to the
 * millisecond. hexBytes and describeMessage render a message's raw bytes and a summary read from
 * its wire header. TrafficLog joins them into one line per open, message or close, and every event
 * passes through line(). line() does nothing while the log is disabled and reads the injected
 * clock once per line.
 */
#include "simulator/traffic_log.h"

#include <cstdio>
#include <optional>

#include "protocol/message_type.h"
#include "protocol/wire_format.h"
#include "protocol/wire_header.h"

namespace sim {

std::string formatTimestamp(WallTime t) {
  using namespace std::chrono;
  // floor, not round: 05.1239 s shows as .123, and a time before the epoch still falls into its
  // own earlier day.
  const auto ms = floor<milliseconds>(t);
  const auto day = floor<days>(ms);
  const year_month_day date(day);
  // ms - day is the time since midnight, under 24 h; since it is in milliseconds, subseconds()
  // gives whole milliseconds.
  const hh_mm_ss time(ms - day);
  // The 24 characters and terminator fit; snprintf cuts a longer text short instead of writing
  // past the array.
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", int(date.year()),
                unsigned(date.month()), unsigned(date.day()), int(time.hours().count()),
                int(time.minutes().count()), int(time.seconds().count()),
                int(time.subseconds().count()));
  return text;
}

std::string hexBytes(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  // Two digits per byte plus one space between bytes stays within three characters per byte.
  text.reserve(bytes.size() * 3);
  for (const std::uint8_t b : bytes) {
    // A space goes only between bytes, so no bytes give "" and there is never a trailing space.
    if (!text.empty()) {
      text += ' ';
    }
    text += kDigits[b >> 4];
    text += kDigits[b & 0x0f];
  }
  return text;
}

std::string describeMessage(std::span<const std::uint8_t> bytes) {
  const std::optional<wire::Header> header = wire::Header::parse(bytes);
  if (!header) {
    return "short message";
  }
  std::string text;
  if (!header->magicOk()) {
    char hex[32];
    // A bad magic is shown but the message is still described, so a corrupt message stays
    // readable.
    std::snprintf(hex, sizeof hex, "bad magic 0x%04x ", header->magic);
    text += hex;
  }
  const char* name = messageTypeName(header->type);
  // A type with no name prints its decimal number, such as "type 7".
  text += name != nullptr ? std::string(name) : "type " + std::to_string(header->type);
  text += " set=" + std::to_string(header->setFlag);
  // What was sent, whatever the length field claims.
  const auto payload = bytes.subspan(wire::kHeaderSize);
  // A payload of exactly one value's size is read as a signed 32-bit number, so all 0xFF bytes
  // print as "value=-1".
  if (payload.size() == wire::kValueSize) {
    text += " value=" + std::to_string(wire::readI32(payload.data()));
  } else if (payload.empty()) {
    text += " no value";
  } else {
    text += " payload=" + std::to_string(payload.size()) + " bytes";
  }
  return text;
}

void TrafficLog::opened(std::string_view peer) {
  line(peer, "open");
}

void TrafficLog::closed(std::string_view peer, std::string_view reason) {
  line(peer, "close " + std::string(reason));
}

void TrafficLog::message(std::string_view peer, Direction direction,
                         std::span<const std::uint8_t> bytes) {
  // Checked before the hex and description are built, so a disabled log does no formatting.
  if (!enabled()) {
    return;
  }
  line(peer, std::string(direction == Direction::In ? "in  " : "out ") + hexBytes(bytes) + " | " +
                 describeMessage(bytes));
}

void TrafficLog::line(std::string_view peer, std::string_view text) {
  // opened and closed rely on this check. When enabled, time, peer and text go out separated by
  // spaces, and std::endl flushes each line as it is written.
  if (!enabled()) {
    return;
  }
  *out_ << formatTimestamp(clock_()) << ' ' << peer << ' ' << text << std::endl;
}

}  // namespace sim
