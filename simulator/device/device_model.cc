/*
 * Implements the simulated device's state. handle answers wire commands, set and checkValue serve
 * operator changes made by field name, and state reports a snapshot. handle, set and state each
 * call advanceTo first with the given device time. That folds the triggers fired since the
 * previous call into both counts, so every change and reply sees counts up to that time. Field
 * names map to Field by their position in a single table.
 */
#include "simulator/device/device_model.h"

#include <algorithm>
#include <stdexcept>

#include "protocol/message_type.h"

namespace sim {

namespace {

// Only 0 and 1 are states; any other value leaves the state as it is.
bool isState(const std::optional<std::int32_t>& value) {
  return value && (*value == 0 || *value == 1);
}

// Indexed by Field's numeric value in both directions, so this order must follow the enum's.
constexpr const char* kFieldNames[] = {"connected", "acquiring",  "lasers",
                                       "interval",  "imagecount", "triggercount"};

// A count after `added` more triggers, held at the largest value a reply carries.
std::int32_t countAfter(std::int32_t count, std::int64_t added) {
  // The sum is taken in int64, so count kMaxCount - 1 plus 5 triggers gives kMaxCount rather than
  // wrapping.
  return static_cast<std::int32_t>(std::min<std::int64_t>(count + added, DeviceModel::kMaxCount));
}

void printMessage(std::ostream& out, std::uint16_t type, const std::optional<std::int32_t>& value) {
  out << "type " << type;
  if (value) {
    out << " value " << *value;
  } else {
    out << " no value";
  }
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const Command& command) {
  printMessage(out, command.type, command.value);
  return out;
}

std::ostream& operator<<(std::ostream& out, const Reply& reply) {
  printMessage(out, reply.type, reply.value);
  return out;
}

Reply DeviceModel::handle(const Command& command, DeviceTime now) {
  advanceTo(now);
  const auto& value = command.value;
  switch (command.type) {
    case TALVO_MESSAGE_NONE:
      return Reply{command.type, std::nullopt};

    // Connect 0 also stops acquisition through setConnected. Any value other than 0 or 1, or none,
    // only reads.
    case TALVO_MESSAGE_CONNECT:
      if (isState(value)) {
        setConnected(*value == 1);
      }
      return Reply{command.type, connected_ ? 1 : 0};

    // A start while disconnected is ignored here, so the reply reads 0.
    case TALVO_MESSAGE_ACQUISITION:
      if (isState(value)) {
        setAcquiring(*value == 1, now);
      }
      return Reply{command.type, acquiring_ ? 1 : 0};

    case TALVO_MESSAGE_LASERPOWER:
      if (isState(value)) {
        lasersOn_ = *value == 1;
      }
      return Reply{command.type, lasersOn_ ? 1 : 0};

    case TALVO_MESSAGE_INTERVAL:
      // A value below kMinIntervalMs, or no value, leaves the interval unchanged, and the reply
      // carries the current one.
      if (value && *value >= kMinIntervalMs) {
        intervalMs_ = *value;
      }
      return Reply{command.type, intervalMs_};

    // Counts are read-only: a value sent with them is ignored.
    case TALVO_MESSAGE_IMAGECOUNT:
      return Reply{command.type, imageCount_};
    case TALVO_MESSAGE_TRIGGERCOUNT:
      return Reply{command.type, triggerCount_};

    // Unknown types are echoed back with no value.
    default:
      return Reply{command.type, std::nullopt};
  }
}

void DeviceModel::setConnected(bool connected) {
  connected_ = connected;
  if (!connected_) {
    acquiring_ = false;
  }
}

// Returns false only for a start without a connected camera; a stop always succeeds and keeps the
// counts. A start while already acquiring keeps both the counts and the schedule.
bool DeviceModel::setAcquiring(bool acquiring, DeviceTime now) {
  if (!acquiring) {
    acquiring_ = false;
  } else if (!connected_) {
    return false;
  } else if (!acquiring_) {
    acquiring_ = true;
    imageCount_ = 0;
    triggerCount_ = 0;
    // The first trigger comes one interval after the start: with interval 1000, a start at 5000 ms
    // fires first at 6000.
    nextTrigger_ = now + DeviceTime(intervalMs_);
  }
  return true;
}

std::optional<DeviceModel::Field> DeviceModel::fieldNamed(std::string_view name) {
  for (std::size_t i = 0; i < std::size(kFieldNames); ++i) {
    if (name == kFieldNames[i]) {
      return static_cast<Field>(i);
    }
  }
  return std::nullopt;
}

const char* DeviceModel::fieldName(Field field) {
  return kFieldNames[static_cast<std::size_t>(field)];
}

void DeviceModel::checkValue(Field field, std::int64_t value) {
  const auto require = [&](bool ok, const std::string& range) {
    if (!ok) {
      throw std::invalid_argument(std::string(fieldName(field)) + " must be " + range + ", not " +
                                  std::to_string(value));
    }
  };
  switch (field) {
    case Field::Connected:
    case Field::Acquiring:
    case Field::Lasers:
      require(value == 0 || value == 1, "0 or 1");
      break;
    case Field::Interval:
      require(value >= kMinIntervalMs && value <= kMaxCount,
              std::to_string(kMinIntervalMs) + " to " + std::to_string(kMaxCount));
      break;
    case Field::ImageCount:
    case Field::TriggerCount:
      require(value >= 0 && value <= kMaxCount, "0 to 2147483647");
      break;
  }
}

void DeviceModel::set(Field field, std::int64_t value, DeviceTime now) {
  // Validation comes before any change, so a rejected value leaves the model as it was. It also
  // keeps the int32 cast below in range.
  checkValue(field, value);
  advanceTo(now);
  const auto count = static_cast<std::int32_t>(value);
  switch (field) {
    case Field::Connected:
      setConnected(value == 1);
      break;
    case Field::Acquiring:
      if (!setAcquiring(value == 1, now)) {
        throw std::invalid_argument(
            "the camera is not connected, so it cannot acquire: set connected 1 first");
      }
      break;
    case Field::Lasers:
      lasersOn_ = value == 1;
      break;
    case Field::Interval:
      // nextTrigger_ is left alone, so the pending trigger fires on the old schedule and the new
      // interval counts from it.
      intervalMs_ = count;
      break;
    case Field::ImageCount:
      // While acquiring, later triggers add to this new value at the next advanceTo.
      imageCount_ = count;
      break;
    case Field::TriggerCount:
      triggerCount_ = count;
      break;
  }
}

DeviceModel::State DeviceModel::state(DeviceTime now) {
  advanceTo(now);
  return {connected_, acquiring_, lasersOn_, intervalMs_, imageCount_, triggerCount_};
}

std::string DeviceModel::State::text() const {
  return "connected=" + std::to_string(int(connected)) +
         " acquiring=" + std::to_string(int(acquiring)) + " lasers=" + std::to_string(int(lasers)) +
         " interval=" + std::to_string(intervalMs) + " imagecount=" + std::to_string(imageCount) +
         " triggercount=" + std::to_string(triggerCount);
}

void DeviceModel::advanceTo(DeviceTime now) {
  if (!acquiring_ || now < nextTrigger_) {
    return;
  }
  const DeviceTime interval(intervalMs_);
  // Worked example: interval 1000, next trigger at 3000 and now 5500 give 2500/1000 + 1 = 3 fired.
  // Both counts grow by 3 and the next trigger moves to 6000. A now equal to the trigger time
  // fires exactly one.
  const std::int64_t fired = (now - nextTrigger_) / interval + 1;
  imageCount_ = countAfter(imageCount_, fired);
  triggerCount_ = countAfter(triggerCount_, fired);
  nextTrigger_ += fired * interval;
}

}  // namespace sim
