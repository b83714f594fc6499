#include "simulator/web/state_json.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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

// Writes one JSON object's members into `out`, commas between them.
class JsonObject {
 public:
  explicit JsonObject(std::string& out) : out_(out) { out_ += '{'; }
  ~JsonObject() { out_ += '}'; }
  JsonObject(const JsonObject&) = delete;
  JsonObject& operator=(const JsonObject&) = delete;

  // The member's name and colon; the caller writes its value.
  std::string& member(std::string_view name) {
    if (!first_) {
      out_ += ',';
    }
    first_ = false;
    out_ += jsonString(name);
    out_ += ':';
    return out_;
  }
  void number(std::string_view name, std::int64_t value) { member(name) += std::to_string(value); }
  void count(std::string_view name, std::uint64_t value) { member(name) += std::to_string(value); }
  // The device's switches as the protocol carries them, 0 or 1.
  void flag(std::string_view name, bool value) { member(name) += value ? '1' : '0'; }
  void boolean(std::string_view name, bool value) { member(name) += value ? "true" : "false"; }
  void string(std::string_view name, std::string_view value) { member(name) += jsonString(value); }

 private:
  std::string& out_;
  bool first_ = true;
};

void appendDevice(std::string& out, const ConsoleState::Device& device) {
  JsonObject object(out);
  object.flag("camera", device.camera);
  object.flag("acquiring", device.acquiring);
  object.flag("lasers", device.lasers);
  object.number("interval_ms", device.intervalMs);
  object.number("frame_count", device.frameCount);
  object.number("trigger_count", device.triggerCount);
}

void appendConnection(std::string& out, const ConsoleState::Connection& connection) {
  JsonObject object(out);
  object.string("peer", connection.peer);
  object.count("requests", connection.requests);
  object.count("replies", connection.replies);
  object.count("pending_bytes", connection.pendingBytes);
  object.string("since", connection.since);
  object.member("upstream") += connection.upstream ? jsonString(*connection.upstream) : "null";
}

void appendMode(std::string& out, const ConsoleState& state) {
  JsonObject object(out);
  switch (state.mode) {
    case ConsoleState::Mode::Model:
      object.string("kind", "model");
      break;
    case ConsoleState::Mode::Proxy:
      object.string("kind", "proxy");
      object.string("upstream", state.upstream);
      break;
    case ConsoleState::Mode::Replay:
      object.string("kind", "replay");
      object.string("file", state.replayFile);
      object.count("matched", state.replayMatched);
      object.count("missed", state.replayMissed);
      break;
  }
}

// A JSON array of `items`, each written by `append`.
template <typename Item, typename Append>
void appendArray(std::string& out, const std::vector<Item>& items, Append append) {
  out += '[';
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i != 0) {
      out += ',';
    }
    append(out, items[i]);
  }
  out += ']';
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
  std::string out;
  {
    JsonObject object(out);
    if (state.device) {
      appendDevice(object.member("device"), *state.device);
    } else {
      object.member("device") += "null";
    }
    {
      JsonObject clock(object.member("clock"));
      clock.number("speed", state.clock.speed);
      clock.boolean("paused", state.clock.paused);
    }
    object.string("cable", state.cablePlugged ? "plugged" : "unplugged");
    appendArray(object.member("connections"), state.connections, appendConnection);
    appendArray(object.member("faults"), state.faults,
                [](std::string& text, const ConsoleState::Fault& fault) {
                  JsonObject entry(text);
                  entry.count("id", fault.id);
                  entry.string("text", fault.text);
                });
    appendMode(object.member("mode"), state);
  }
  return out;
}

}  // namespace sim::web
