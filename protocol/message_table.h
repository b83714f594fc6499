#ifndef TALVO_PROTOCOL_MESSAGE_TABLE_H_
#define TALVO_PROTOCOL_MESSAGE_TABLE_H_

#include <array>
#include <cstdint>
#include <limits>
#include <string_view>

#include "protocol/message_type.h"

namespace wire {

// The smallest interval, in milliseconds, the client sends and the camera takes.
inline constexpr std::int32_t kMinIntervalMs = 1000;

// The words for a two-state type's 1 and 0; empty for the other types.
struct StateWords {
  std::string_view on;
  std::string_view off;
};

// What every program knows of one named message type.
struct MessageTypeInfo {
  MessageType code;
  std::string_view constantName;  // "TALVO_MESSAGE_CONNECT", as the client prints it
  std::string_view shortName;     // "CONNECT", the constant without its prefix
  // Whether a set request and every reply carry one signed 32-bit value.
  bool carriesValue;
  bool twoState;  // the value is a state, 0 or 1
  std::int32_t minValue;
  std::int32_t maxValue;
  std::string_view rangeText;  // the range in words: "0 or 1", "1000 or more"
  StateWords reported;         // as the client reports a reply: "Camera Connected"
  StateWords summed;           // as the checker sums up a state: "camera connected"
};

inline constexpr std::string_view kConstantPrefix = "TALVO_MESSAGE_";

namespace table_detail {
inline constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
}  // namespace table_detail

// The named types in code order.
inline constexpr std::array<MessageTypeInfo, 7> kMessageTypes = {{
    {TALVO_MESSAGE_NONE, "TALVO_MESSAGE_NONE", "NONE", false, false, 0, 0, "", {}, {}},
    {TALVO_MESSAGE_CONNECT,
     "TALVO_MESSAGE_CONNECT",
     "CONNECT",
     true,
     true,
     0,
     1,
     "0 or 1",
     {"Camera Connected", "Camera NOT Connected"},
     {"camera connected", "camera not connected"}},
    {TALVO_MESSAGE_ACQUISITION,
     "TALVO_MESSAGE_ACQUISITION",
     "ACQUISITION",
     true,
     true,
     0,
     1,
     "0 or 1",
     {"Camera Logging", "Camera NOT Logging"},
     {"acquisition running", "acquisition stopped"}},
    {TALVO_MESSAGE_LASERPOWER,
     "TALVO_MESSAGE_LASERPOWER",
     "LASERPOWER",
     true,
     true,
     0,
     1,
     "0 or 1",
     {"Lasers on", "Lasers off"},
     {"lasers on", "lasers off"}},
    {TALVO_MESSAGE_INTERVAL,
     "TALVO_MESSAGE_INTERVAL",
     "INTERVAL",
     true,
     false,
     kMinIntervalMs,
     table_detail::kMax,
     "1000 or more",
     {},
     {}},
    {TALVO_MESSAGE_IMAGECOUNT,
     "TALVO_MESSAGE_IMAGECOUNT",
     "IMAGECOUNT",
     true,
     false,
     0,
     table_detail::kMax,
     "0 or more",
     {},
     {}},
    {TALVO_MESSAGE_TRIGGERCOUNT,
     "TALVO_MESSAGE_TRIGGERCOUNT",
     "TRIGGERCOUNT",
     true,
     false,
     0,
     table_detail::kMax,
     "0 or more",
     {},
     {}},
}};

// The entry for `code`, or nullptr for a code without a name.
constexpr const MessageTypeInfo* findMessageType(std::uint16_t code) {
  for (const MessageTypeInfo& info : kMessageTypes) {
    if (info.code == code) {
      return &info;
    }
  }
  return nullptr;
}

// The entry whose short name is `shortName` ("IMAGECOUNT"), or nullptr.
constexpr const MessageTypeInfo* findMessageTypeNamed(std::string_view shortName) {
  for (const MessageTypeInfo& info : kMessageTypes) {
    if (info.shortName == shortName) {
      return &info;
    }
  }
  return nullptr;
}

// Whether `code` is a named type that carries a value; false for unnamed codes.
constexpr bool carriesValue(std::uint16_t code) {
  const MessageTypeInfo* info = findMessageType(code);
  return info != nullptr && info->carriesValue;
}

// Whether `value` lies in the range of the named type `code`; false for unnamed codes.
constexpr bool valueInRange(std::uint16_t code, std::int32_t value) {
  const MessageTypeInfo* info = findMessageType(code);
  return info != nullptr && info->carriesValue && value >= info->minValue &&
         value <= info->maxValue;
}

}  // namespace wire

#endif  // TALVO_PROTOCOL_MESSAGE_TABLE_H_
