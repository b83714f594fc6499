#ifndef TALVO_SIMULATOR_DEVICE_DEVICE_MODEL_H_
#define TALVO_SIMULATOR_DEVICE_DEVICE_MODEL_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "protocol/message_table.h"
#include "simulator/device/device_clock.h"

namespace sim {

// A request as the device understands it: the message type and, when the
// message sets something (set flag 1 with a 4-byte payload), the value.
struct Command {
  std::uint16_t type = 0;
  std::optional<std::int32_t> value;

  friend bool operator==(const Command&, const Command&) = default;
};

// The device's answer: the same type, and the current value for the types
// that carry one. Without a value the reply is a bare 13-byte header.
struct Reply {
  std::uint16_t type = 0;
  std::optional<std::int32_t> value;

  friend bool operator==(const Reply&, const Reply&) = default;
};

// "type 2 value 1", "type 9 no value": for diagnostics and test failures.
std::ostream& operator<<(std::ostream& out, const Command& command);
std::ostream& operator<<(std::ostream& out, const Reply& reply);

// The simulated camera system. Pure state machine: no I/O and no clock of
// its own; every call says what time it is on the device clock, and times
// passed in must not go backwards.
//
// While acquiring, one trigger fires every interval, the first one interval
// after the start, and each trigger produces one frame and adds one to each
// count. Counts are computed from elapsed time when they are needed, not by
// a timer per trigger.
class DeviceModel {
 public:
  static constexpr std::int32_t kInitialIntervalMs = 1000;
  static constexpr std::int32_t kMinIntervalMs = wire::kMinIntervalMs;
  static constexpr std::int32_t kMaxCount = 2147483647;

  // The values an operator can set directly, named as the control port
  // names them.
  enum class Field { Connected, Acquiring, Lasers, Interval, ImageCount, TriggerCount };

  struct State {
    bool connected = false;
    bool acquiring = false;
    bool lasers = false;
    std::int32_t intervalMs = 0;
    std::int32_t imageCount = 0;
    std::int32_t triggerCount = 0;

    // "connected=1 acquiring=0 lasers=0 interval=1000 imagecount=0 triggercount=0"
    std::string text() const;
  };

  static std::optional<Field> fieldNamed(std::string_view name);
  static const char* fieldName(Field field);
  // Throws std::invalid_argument, saying why, for a value the device cannot
  // hold in `field`: two-state fields take 0 or 1, the interval 1000 or
  // more, the counts 0 to kMaxCount.
  static void checkValue(Field field, std::int64_t value);

  Reply handle(const Command& command, DeviceTime now);

  // Sets a field as the device would hold it: disconnecting stops
  // acquisition, starting acquisition resets the counts, a new interval
  // applies after the pending trigger, and while acquiring a count set goes
  // on from its new value. Throws std::invalid_argument for a value out of
  // range (see checkValue) or for acquisition without a connected camera.
  void set(Field field, std::int64_t value, DeviceTime now);
  State state(DeviceTime now);

  bool cameraConnected() const { return connected_; }
  bool acquiring() const { return acquiring_; }
  bool lasersOn() const { return lasersOn_; }
  std::int32_t intervalMs() const { return intervalMs_; }

 private:
  // Counts the triggers that have fired up to `now`.
  void advanceTo(DeviceTime now);
  void setConnected(bool connected);
  // False when the camera is not connected.
  bool setAcquiring(bool acquiring, DeviceTime now);

  bool connected_ = false;
  bool acquiring_ = false;
  bool lasersOn_ = false;
  std::int32_t intervalMs_ = kInitialIntervalMs;
  // Held at kMaxCount, the most a reply can carry.
  std::int32_t imageCount_ = 0;
  std::int32_t triggerCount_ = 0;
  // When the pending trigger fires. It was scheduled with the interval in
  // force at the previous trigger, so a new interval applies after it.
  DeviceTime nextTrigger_{0};
};

}  // namespace sim

#endif  // TALVO_SIMULATOR_DEVICE_DEVICE_MODEL_H_
