/*
 * Gives the program one shared Clock, reading the steady clock and sleeping the calling thread.
 */
#include "checker/clock.h"

#include <thread>

namespace checker {

namespace {

class SteadyClock final : public Clock {
 public:
  TimePoint now() override { return std::chrono::steady_clock::now(); }
  void sleepUntil(TimePoint when) override { std::this_thread::sleep_until(when); }
};

}  // namespace

Clock& steadyClock() {
  static SteadyClock clock;
  return clock;
}

}  // namespace checker
