/*
 * Checks DeviceClock against readings worked out by hand. It covers how elapsed real time scales
 * with speed, reads dated before the start, a full pause, step, speed and resume sequence, a step
 * refused while running, changes dated before the previous one, and a long mixed run in which
 * device time must never decrease. Real times are offsets from a fixed steady-time origin, so each
 * expected value can be traced by hand.
 */
#include "simulator/device/device_clock.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace sim {
namespace {

using std::chrono::microseconds;

TEST(DeviceClock, ScalesElapsedRealTimeBySpeed) {
  const SteadyTime start{std::chrono::seconds(100)};
  struct Case {
    std::int64_t speed;
    microseconds elapsed;
    std::int64_t deviceMs;
  };
  // Traced through at(): speed 10 over 150 us is 0 whole ms plus 150*10/1000 = 1. kMaxSpeed over 1
  // us is 1*1000000/1000 = 1000. The century is 3,155,760,000,000 ms times 1,000,000, about
  // 3.2e18, which fits in int64, while its 3.2e15 us times the speed would not.
  const Case cases[] = {
      {1, microseconds(0), 0},
      {1, microseconds(999), 0},
      {1, microseconds(1500), 1},
      {1, microseconds(2'000'000), 2000},
      {10, microseconds(150), 1},
      {1000, microseconds(1500), 1500},
      {DeviceClock::kMaxSpeed, microseconds(1), 1000},
      // A century of real time at the highest speed stays in range.
      {DeviceClock::kMaxSpeed, microseconds(3'155'760'000'000'000), 3'155'760'000'000'000'000},
  };
  for (const Case& c : cases) {
    const DeviceClock clock(start, c.speed);
    EXPECT_EQ(clock.at(start + c.elapsed).count(), c.deviceMs)
        << "speed " << c.speed << ", " << c.elapsed.count() << " us";
  }
}

TEST(DeviceClock, TimeBeforeTheStartReadsAsZero) {
  const SteadyTime start{std::chrono::seconds(100)};
  EXPECT_EQ(DeviceClock(start, 5).at(start - std::chrono::seconds(1)).count(), 0);
}

using std::chrono::milliseconds;

TEST(DeviceClock, PausesStepsResumesAndChangesSpeed) {
  const SteadyTime t0{std::chrono::seconds(100)};
  DeviceClock clock(t0, 10);
  const auto at = [&](int realMs) { return clock.at(t0 + milliseconds(realMs)).count(); };
  EXPECT_EQ(at(100), 1000);
  clock.pause(t0 + milliseconds(100));
  EXPECT_TRUE(clock.paused());
  EXPECT_EQ(at(5000), 1000);  // counts stand still
  clock.step(DeviceTime(250));
  clock.step(DeviceTime(250));
  EXPECT_EQ(at(5000), 1500);
  clock.pause(t0 + milliseconds(6000));  // pausing again changes nothing
  EXPECT_EQ(at(6000), 1500);
  // A speed set while paused applies once it runs again.
  clock.setSpeed(1000, t0 + milliseconds(7000));
  EXPECT_EQ(at(8000), 1500);
  clock.resume(t0 + milliseconds(9000));
  EXPECT_FALSE(clock.paused());
  EXPECT_EQ(at(9000), 1500);
  // After resume at 9000 ms the anchor is 9000 and the base is 1500, so 2 real ms at speed 1000
  // add 2000. The speed set at 7000 ms, while paused, only moved the anchor.
  EXPECT_EQ(at(9002), 3500);
  clock.setSpeed(1, t0 + milliseconds(9002));
  EXPECT_EQ(clock.speed(), 1);
  EXPECT_EQ(at(10002), 4500);
  clock.resume(t0 + milliseconds(10002));  // resuming a running clock changes nothing
  EXPECT_EQ(at(11002), 5500);
}

TEST(DeviceClock, StepsOnlyWhilePaused) {
  const SteadyTime t0{};
  DeviceClock clock(t0, 1);
  EXPECT_THROW(clock.step(DeviceTime(10)), std::logic_error);
  EXPECT_EQ(clock.at(t0 + milliseconds(5)).count(), 5);
}

TEST(DeviceClock, AChangeDatedBeforeThePreviousOneCountsAsMadeAtIt) {
  const SteadyTime t0{};
  DeviceClock clock(t0, 1);
  clock.setSpeed(2, t0 + milliseconds(100));
  // Dated 50 ms, this counts as made at 100 ms. The base stays 100 and only the speed changes, so
  // 200 ms reads 100 + 100.
  clock.setSpeed(1, t0 + milliseconds(50));
  EXPECT_EQ(clock.at(t0 + milliseconds(100)).count(), 100);
  EXPECT_EQ(clock.at(t0 + milliseconds(200)).count(), 200);
}

TEST(DeviceClock, DeviceTimeNeverGoesBackwards) {
  // Changes at every real millisecond, some dated before the one before.
  const SteadyTime t0{std::chrono::seconds(1)};
  DeviceClock clock(t0, 1);
  std::int64_t last = 0;
  for (int ms = 0; ms < 3000; ++ms) {
    // A per-millisecond microsecond offset puts change times off whole milliseconds, and case 4
    // dates its change 50 ms back. Each step follows the pause made one millisecond earlier, so it
    // never throws.
    const SteadyTime now = t0 + std::chrono::microseconds(ms * 1000 + (ms * 337) % 1000);
    switch (ms % 7) {
      case 0:
        clock.pause(now);
        break;
      case 1:
        clock.step(DeviceTime(ms % 3 + 1));
        break;
      case 2:
        clock.resume(now);
        break;
      case 3:
        clock.setSpeed(1 + ms % 5 * 1000, now);
        break;
      case 4:
        clock.setSpeed(1 + ms % 3, now - milliseconds(50));
        break;
      default:
        break;
    }
    const std::int64_t device = clock.at(now).count();
    EXPECT_GE(device, last) << "at " << ms << " ms";
    last = device;
  }
  EXPECT_GT(last, 3000);
}

}  // namespace
}  // namespace sim
