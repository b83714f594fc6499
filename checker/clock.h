#ifndef TALVO_CHECKER_CLOCK_H_
#define TALVO_CHECKER_CLOCK_H_

// Where the checker takes its time from: the program passes the steady
// clock; tests pass one they move themselves, so that a time-out of seconds
// takes none.

#include <chrono>

#include "base/steady_time.h"

namespace checker {

class Clock {
 public:
  using TimePoint = base::SteadyTime;

  virtual TimePoint now() = 0;
  // Returns once `when` has come.
  virtual void sleepUntil(TimePoint when) = 0;

 protected:
  ~Clock() = default;
};

// The machine's steady clock.
Clock& steadyClock();

// Milliseconds from `start` to `end`, to the clock's own resolution.
inline double msBetween(Clock::TimePoint start, Clock::TimePoint end) {
  return std::chrono::duration<double, std::milli>(end - start).count();
}

}  // namespace checker

#endif  // TALVO_CHECKER_CLOCK_H_
