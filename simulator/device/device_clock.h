#ifndef TALVO_SIMULATOR_DEVICE_DEVICE_CLOCK_H_
#define TALVO_SIMULATOR_DEVICE_DEVICE_CLOCK_H_

#include <chrono>
#include <cstdint>

#include "base/steady_time.h"

namespace sim {

using base::SteadyTime;

// A reading of the device's own clock: time since the simulator started,
// possibly running faster than real time (see DeviceClock).
using DeviceTime = std::chrono::milliseconds;

// Turns real (steady) time into the device's time: milliseconds since the
// start, `speed` times faster than real time. It can be paused, stepped
// while paused, resumed and given another speed while it runs; device time
// never goes backwards across these changes. Real times passed in must not
// go backwards either; a change dated before the previous one counts as
// made at the previous one.
class DeviceClock {
 public:
  static constexpr std::int64_t kMaxSpeed = 1'000'000;
  static constexpr std::int64_t kMaxStepMs = 2'147'483'647;

  // `speed` is between 1 and kMaxSpeed.
  DeviceClock(SteadyTime start, std::int64_t speed) : anchor_(start), speed_(speed) {}

  // Device time at real time `t`; times before the start (or before the
  // last change) read as the device time then.
  DeviceTime at(SteadyTime t) const;

  bool paused() const { return paused_; }
  std::int64_t speed() const { return speed_; }

  // Stops the device time at its value at `now`; pausing a paused clock
  // changes nothing.
  void pause(SteadyTime now);
  // Lets device time go on from where it stood, from `now`.
  void resume(SteadyTime now);
  // From `now` on, device time runs `speed` (1 to kMaxSpeed) times faster
  // than real time; a paused clock keeps the speed for when it resumes.
  void setSpeed(std::int64_t speed, SteadyTime now);
  // Advances a paused clock by `step` (1 to kMaxStepMs). Throws
  // std::logic_error when the clock is running: a step would jump ahead of
  // real time while time goes on anyway.
  void step(DeviceTime step);

 private:
  // Takes the device time at `now` as the new starting point.
  void rebase(SteadyTime now);

  SteadyTime anchor_;   // real time at which device time was base_
  DeviceTime base_{0};  // device time at anchor_
  std::int64_t speed_;
  bool paused_ = false;
};

}  // namespace sim

#endif  // TALVO_SIMULATOR_DEVICE_DEVICE_CLOCK_H_
