#include "simulator/device/device_clock.h"

#include <algorithm>
#include <stdexcept>

namespace sim {

DeviceTime DeviceClock::at(SteadyTime t) const {
  if (paused_ || t <= anchor_) {
    return base_;
  }
  const std::int64_t us =
      std::chrono::duration_cast<std::chrono::microseconds>(t - anchor_).count();
  // Whole milliseconds and the remainder apart, so that the product stays in
  // range for centuries even at the highest speed.
  return base_ + DeviceTime((us / 1000) * speed_ + (us % 1000) * speed_ / 1000);
}

void DeviceClock::rebase(SteadyTime now) {
  now = std::max(now, anchor_);
  base_ = at(now);
  anchor_ = now;
}

void DeviceClock::pause(SteadyTime now) {
  rebase(now);
  paused_ = true;
}

void DeviceClock::resume(SteadyTime now) {
  rebase(now);
  paused_ = false;
}

void DeviceClock::setSpeed(std::int64_t speed, SteadyTime now) {
  rebase(now);
  speed_ = speed;
}

void DeviceClock::step(DeviceTime step) {
  if (!paused_) {
    throw std::logic_error("the clock is running: clock pause first, then step");
  }
  base_ += std::clamp(step, DeviceTime(0), DeviceTime(kMaxStepMs));
}

}  // namespace sim
