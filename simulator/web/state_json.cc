#include "simulator/web/state_json.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace sim::web {
namespace {

// The length of the well-formed UTF-8 sequence that starts `text` at `at`,
// or 0 when the bytes there are not one (a stray continuation byte, a
// truncated sequence, an overlong form, a surrogate, beyond U+10FFFF).
std::size_t utf8SequenceLength(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  // The range the second byte must fall in; it excludes the overlong forms,
  // the surrogates and code points past U+10FFFF.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    low = lead == 0xE0 ? 0xA0 : 0x80;
    high = lead == 0xED ? 0x9F : 0xBF;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    low = lead == 0xF0 ? 0x90 : 0x80;
    high = lead == 0xF4 ? 0x8F : 0xBF;
  } else {
    return 0;
  }
  if (text.size() - at < length || byte(1) < low || byte(1) > high) {
    return 0;
  }
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) {
      return 0;
    }
  }
  return length;
}

void appendNumber(std::string& out, std::string_view name, std::int64_t value) {
  out += jsonString(name);
  out += ':';
  out += std::to_string(value);
}

void appendUnsigned(std::string& out, std::string_view name, std::uint64_t value) {
  out += jsonString(name);
  out += ':';
  out += std::to_string(value);
}

void appendBool(std::string& out, std::string_view name, bool value, bool asNumber) {
  out += jsonString(name);
  out += ':';
  if (asNumber) {
    out += value ? '1' : '0';
  } else {
    out += value ? "true" : "false";
  }
}

void appendString(std::string& out, std::string_view name, std::string_view value) {
  out += jsonString(name);
  out += ':';
  out += jsonString(value);
}

void appendDevice(std::string& out, const std::optional<ConsoleState::Device>& device) {
  out += "\"device\":";
  if (!device) {
    out += "null";
    return;
  }
  // The device's switches as the protocol carries them, 0 or 1.
  out += '{';
  appendBool(out, "camera", device->camera, true);
  out += ',';
  appendBool(out, "acquiring", device->acquiring, true);
  out += ',';
  appendBool(out, "lasers", device->lasers, true);
  out += ',';
  appendNumber(out, "interval_ms", device->intervalMs);
  out += ',';
  appendNumber(out, "frame_count", device->frameCount);
  out += ',';
  appendNumber(out, "trigger_count", device->triggerCount);
  out += '}';
}

void appendConnection(std::string& out, const ConsoleState::Connection& connection) {
  out += '{';
  appendString(out, "peer", connection.peer);
  out += ',';
  appendUnsigned(out, "requests", connection.requests);
  out += ',';
  appendUnsigned(out, "replies", connection.replies);
  out += ',';
  appendUnsigned(out, "pending_bytes", connection.pendingBytes);
  out += ',';
  appendString(out, "since", connection.since);
  out += ",\"upstream\":";
  out += connection.upstream ? jsonString(*connection.upstream) : "null";
  out += '}';
}

void appendMode(std::string& out, const ConsoleState& state) {
  out += "\"mode\":{";
  switch (state.mode) {
    case ConsoleState::Mode::Model:
      appendString(out, "kind", "model");
      break;
    case ConsoleState::Mode::Proxy:
      appendString(out, "kind", "proxy");
      out += ',';
      appendString(out, "upstream", state.upstream);
      break;
    case ConsoleState::Mode::Replay:
      appendString(out, "kind", "replay");
      out += ',';
      appendString(out, "file", state.replayFile);
      out += ',';
      appendUnsigned(out, "matched", state.replayMatched);
      out += ',';
      appendUnsigned(out, "missed", state.replayMissed);
      break;
  }
  out += '}';
}

}  // namespace

std::string jsonString(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (std::size_t at = 0; at < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[at]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      ++at;
    } else if (c < 0x20 || c == 0x7F) {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
      ++at;
    } else if (c < 0x80) {
      out += static_cast<char>(c);
      ++at;
    } else if (const std::size_t length = utf8SequenceLength(text, at); length != 0) {
      out.append(text, at, length);
      at += length;
    } else {
      // A byte that is not UTF-8 (a file name in another encoding, a
      // peer's garbage) stands as the replacement character.
      out += "\\ufffd";
      ++at;
    }
  }
  out += '"';
  return out;
}

std::string stateJson(const ConsoleState& state) {
  std::string out = "{";
  appendDevice(out, state.device);
  out += ",\"clock\":{";
  appendNumber(out, "speed", state.clock.speed);
  out += ',';
  appendBool(out, "paused", state.clock.paused, false);
  out += "},";
  appendString(out, "cable", state.cablePlugged ? "plugged" : "unplugged");
  out += ",\"connections\":[";
  for (std::size_t i = 0; i < state.connections.size(); ++i) {
    if (i != 0) {
      out += ',';
    }
    appendConnection(out, state.connections[i]);
  }
  out += "],\"faults\":[";
  for (std::size_t i = 0; i < state.faults.size(); ++i) {
    if (i != 0) {
      out += ',';
    }
    out += '{';
    appendUnsigned(out, "id", state.faults[i].id);
    out += ',';
    appendString(out, "text", state.faults[i].text);
    out += '}';
  }
  out += "],";
  appendMode(out, state);
  out += '}';
  return out;
}

}  // namespace sim::web
