#ifndef TALVO_CHECKER_FAKE_CLOCK_H_
#define TALVO_CHECKER_FAKE_CLOCK_H_

// A Clock for tests: it stands still until the test or a sleep moves it on,
// so that a wait of seconds takes none.

#include <algorithm>
#include <chrono>

#include "checker/clock.h"

namespace checker {

class FakeClock final : public Clock {
 public:
  TimePoint now() override { return now_; }
  void sleepUntil(TimePoint when) override { now_ = std::max(now_, when); }

  void advance(std::chrono::milliseconds by) { now_ += by; }

 private:
  TimePoint now_{std::chrono::hours(1)};
};

}  // namespace checker

#endif  // TALVO_CHECKER_FAKE_CLOCK_H_
