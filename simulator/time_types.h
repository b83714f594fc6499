#ifndef TALVO_SIMULATOR_TIME_TYPES_H_
#define TALVO_SIMULATOR_TIME_TYPES_H_

// The simulator's two kinds of time, shared by every room: real (steady)
// time, which the event loop passes in, and the device's own clock reading.

#include <chrono>

namespace sim {

using SteadyTime = std::chrono::steady_clock::time_point;

// A reading of the device's own clock: time since the simulator started,
// possibly running faster than real time (see DeviceClock).
using DeviceTime = std::chrono::milliseconds;

}  // namespace sim

#endif  // TALVO_SIMULATOR_TIME_TYPES_H_
