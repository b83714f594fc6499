#ifndef TALVO_BASE_STEADY_TIME_H_
#define TALVO_BASE_STEADY_TIME_H_

// Real time as a steady clock reads it: what an event loop passes in to the
// code it drives, so that this code can be run on a fake clock.

#include <chrono>

namespace base {

using SteadyTime = std::chrono::steady_clock::time_point;

}  // namespace base

#endif  // TALVO_BASE_STEADY_TIME_H_
