/*
 * Drives DeviceModel through scripted request sequences and through its direct setters, checking
 * each reply and the text state line against device time. Each sequence runs on a fresh model with
 * its steps in order, so a step sees what every earlier step did, and times never go backwards
 * within a sequence. The setter tests check which values are refused with std::invalid_argument
 * and that a refused set leaves the state as it was.
 */
#include "simulator/device/device_model.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <vector>

#include "protocol/message_type.h"

namespace sim {
namespace {

// One request at a device time, and the reply it must get.
struct Step {
  // Device time in milliseconds at which the command is handled; with the default interval of 1000
  // a started device counts one trigger every 1000 ms after the start.
  std::int64_t atMs;
  Command command;
  // Compared whole with the model's reply, so a value present where none is expected, or the
  // reverse, fails the step.
  Reply expected;
};

// One scripted run; name is also the test's name in listings, so it must stay a valid test name of
// letters, digits or underscores.
struct Sequence {
  const char* name;
  std::vector<Step> steps;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const Sequence& sequence, std::ostream* out) {
  *out << sequence.name;
}

// An absent value: in a command it only asks for the current value, in a reply it means a bare
// header with no value.
constexpr std::optional<std::int32_t> kAsk = std::nullopt;

// NONE carries no value either way.
Step none(std::int64_t t) {
  return {t, {TALVO_MESSAGE_NONE, kAsk}, {TALVO_MESSAGE_NONE, kAsk}};
}
// These helpers take the value to send, or kAsk to only read, and the value the reply must carry
// afterwards: connect(5000, 1, 1) sets and expects 1, while connect(0, 2, 0) sends 2 and expects
// the refused value to leave 0.
Step connect(std::int64_t t, std::optional<std::int32_t> v, std::int32_t r) {
  return {t, {TALVO_MESSAGE_CONNECT, v}, {TALVO_MESSAGE_CONNECT, r}};
}
Step acquire(std::int64_t t, std::optional<std::int32_t> v, std::int32_t r) {
  return {t, {TALVO_MESSAGE_ACQUISITION, v}, {TALVO_MESSAGE_ACQUISITION, r}};
}
Step lasers(std::int64_t t, std::optional<std::int32_t> v, std::int32_t r) {
  return {t, {TALVO_MESSAGE_LASERPOWER, v}, {TALVO_MESSAGE_LASERPOWER, r}};
}
Step interval(std::int64_t t, std::optional<std::int32_t> v, std::int32_t r) {
  return {t, {TALVO_MESSAGE_INTERVAL, v}, {TALVO_MESSAGE_INTERVAL, r}};
}
// Counts are only read here; sending a value to them is covered by CountsAreReadOnly.
Step frames(std::int64_t t, std::int32_t r) {
  return {t, {TALVO_MESSAGE_IMAGECOUNT, kAsk}, {TALVO_MESSAGE_IMAGECOUNT, r}};
}
Step triggers(std::int64_t t, std::int32_t r) {
  return {t, {TALVO_MESSAGE_TRIGGERCOUNT, kAsk}, {TALVO_MESSAGE_TRIGGERCOUNT, r}};
}
// For any other type the reply echoes the type with no value, whatever the command carried.
Step unknown(std::int64_t t, std::uint16_t type, std::optional<std::int32_t> v) {
  return {t, {type, v}, {type, kAsk}};
}

// Worked timings, interval 1000 unless set: started at 100, the first frame comes at 1100, so 1099
// still reads 0 and 3100 reads 3; stopped at 2500, counts freeze at 2 (triggers at 1000 and 2000)
// until a restart at 10000 resets them, with the next trigger at 11000; an interval of 3000 set at
// 500 leaves the trigger due at 1000 and moves the next ones to 4000 and 7000; at 3e12 ms about
// 3e9 triggers would be due, above the int32 maximum a reply holds.
const Sequence kSequences[] = {
    {"FreshDeviceReportsInitialState",
     {none(0), connect(0, kAsk, 0), acquire(0, kAsk, 0), lasers(0, kAsk, 0),
      interval(0, kAsk, 1000), frames(0, 0), triggers(0, 0)}},
    {"AcquisitionStartsOnlyWhileConnected",
     {acquire(0, 1, 0), frames(5000, 0), connect(5000, 1, 1), acquire(5000, 1, 1),
      acquire(5000, kAsk, 1)}},
    {"CountsFollowTheClock",
     {connect(0, 1, 1), acquire(100, 1, 1), frames(1099, 0), triggers(1099, 0), frames(1100, 1),
      triggers(1100, 1), triggers(3099, 2), frames(3100, 3), triggers(3100, 3)}},
    {"StopFreezesCountsAndRestartResetsThem",
     {connect(0, 1, 1), acquire(0, 1, 1), acquire(2500, 0, 0), frames(10000, 2), triggers(10000, 2),
      acquire(10000, 1, 1), frames(10000, 0), triggers(10999, 0), triggers(11000, 1)}},
    {"StartWhileAcquiringKeepsCounting",
     {connect(0, 1, 1), acquire(0, 1, 1), acquire(1500, 1, 1), frames(2000, 2)}},
    {"DisconnectStopsAcquisition",
     {connect(0, 1, 1), acquire(0, 1, 1), connect(2500, 0, 0), acquire(2500, kAsk, 0),
      frames(9000, 2), acquire(9000, 1, 0)}},
    {"IntervalBelowMinimumIsRefused",
     {interval(0, 999, 1000), interval(0, 2000, 2000), interval(0, -5, 2000), interval(0, 0, 2000),
      interval(0, 1000, 1000),
      interval(0, std::numeric_limits<std::int32_t>::max(),
               std::numeric_limits<std::int32_t>::max())}},
    {"NewIntervalAppliesAfterThePendingTrigger",
     {connect(0, 1, 1), acquire(0, 1, 1), interval(500, 3000, 3000), triggers(999, 0),
      triggers(1000, 1), triggers(3999, 1), triggers(4000, 2), triggers(7000, 3)}},
    {"IntervalSetBeforeStartIsUsedFromTheStart",
     {interval(0, 2500, 2500), connect(0, 1, 1), acquire(1000, 1, 1), frames(3499, 0),
      frames(3500, 1)}},
    {"LasersAreStateOnly",
     {lasers(0, 1, 1), lasers(0, kAsk, 1), connect(0, kAsk, 0), acquire(0, kAsk, 0),
      lasers(0, 0, 0)}},
    {"StateValuesOtherThanZeroOrOneAreRefused",
     {connect(0, 2, 0), connect(0, 1, 1), connect(0, 7, 1), connect(0, -1, 1), lasers(0, -1, 0),
      acquire(0, 2, 0)}},
    {"CountsAreReadOnly",
     {connect(0, 1, 1),
      acquire(0, 1, 1),
      {1000, {TALVO_MESSAGE_IMAGECOUNT, 42}, {TALVO_MESSAGE_IMAGECOUNT, 1}},
      {1000, {TALVO_MESSAGE_TRIGGERCOUNT, 42}, {TALVO_MESSAGE_TRIGGERCOUNT, 1}}}},
    {"CountsStopAtTheLargestReportableValue",
     {connect(0, 1, 1), acquire(0, 1, 1),
      frames(3'000'000'000'000, std::numeric_limits<std::int32_t>::max())}},
    {"UnknownTypesGetABareHeaderOfTheirType",
     {unknown(0, 1, kAsk),
      unknown(0, 3, 1),
      unknown(0, 7, kAsk),
      unknown(0, 8, 5),
      unknown(0, 11, 1),
      unknown(0, 0xffff, kAsk),
      {0, {TALVO_MESSAGE_NONE, 1}, {TALVO_MESSAGE_NONE, kAsk}}}},
};

// Parameterized over kSequences; each instance plays one sequence.
class DeviceModelSequence : public ::testing::TestWithParam<Sequence> {};

TEST_P(DeviceModelSequence, RepliesAsExpected) {
  // Fresh model per sequence: connected, acquiring and lasers 0, interval 1000, both counts 0.
  DeviceModel device;
  const auto& steps = GetParam().steps;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    // EXPECT rather than ASSERT, so every wrong step of a sequence is reported, each tagged with
    // its index, time and type.
    EXPECT_EQ(device.handle(step.command, DeviceTime(step.atMs)), step.expected)
        << "step " << i << " at " << step.atMs << " ms, type " << step.command.type;
  }
}

// Each case is listed by its name field rather than by its index.
INSTANTIATE_TEST_SUITE_P(Sequences, DeviceModelSequence, ::testing::ValuesIn(kSequences),
                         [](const auto& info) { return std::string(info.param.name); });

using Field = DeviceModel::Field;

// The model's one-line text state as evaluated at device time ms.
std::string stateAt(DeviceModel& device, std::int64_t ms) {
  return device.state(DeviceTime(ms)).text();
}

TEST(DeviceModelSet, SetsEachFieldAsTheDeviceHoldsIt) {
  DeviceModel device;
  EXPECT_EQ(stateAt(device, 0),
            "connected=0 acquiring=0 lasers=0 interval=1000 imagecount=0 triggercount=0");
  device.set(Field::Lasers, 1, DeviceTime(0));
  device.set(Field::Interval, 2000, DeviceTime(0));
  device.set(Field::Connected, 1, DeviceTime(0));
  // Not acquiring, so the image count of 50 is stored as given.
  device.set(Field::ImageCount, 50, DeviceTime(0));
  EXPECT_EQ(stateAt(device, 0),
            "connected=1 acquiring=0 lasers=1 interval=2000 imagecount=50 triggercount=0");
  // Starting resets the counts, as ACQUISITION 1 does; a second start changes nothing.
  device.set(Field::Acquiring, 1, DeviceTime(1000));
  // The interval is 2000 here, so after the start at 1000 the first trigger is at 3000, giving
  // counts of 1 at 3000.
  device.set(Field::Acquiring, 1, DeviceTime(2000));
  EXPECT_EQ(stateAt(device, 3000),
            "connected=1 acquiring=1 lasers=1 interval=2000 imagecount=1 triggercount=1");
  // The client sees what was set.
  EXPECT_EQ(device.handle({TALVO_MESSAGE_LASERPOWER, kAsk}, DeviceTime(3000)),
            (Reply{TALVO_MESSAGE_LASERPOWER, 1}));
  // Disconnecting stops acquisition; the counts keep their values.
  device.set(Field::Connected, 0, DeviceTime(5500));
  // Triggers at 3000 and 5000 fall before the disconnect at 5500, so both counts stay 2 through
  // 9000.
  EXPECT_EQ(stateAt(device, 9000),
            "connected=0 acquiring=0 lasers=1 interval=2000 imagecount=2 triggercount=2");
}

TEST(DeviceModelSet, CountsGoOnFromAValueSetWhileAcquiring) {
  DeviceModel device;
  device.set(Field::Connected, 1, DeviceTime(0));
  device.set(Field::Acquiring, 1, DeviceTime(0));
  // Triggers at 1000 and 2000 are already counted; the set replaces the image count only, and the
  // trigger at 3000 adds one to it.
  device.set(Field::ImageCount, 100, DeviceTime(2500));
  EXPECT_EQ(device.handle({TALVO_MESSAGE_IMAGECOUNT, kAsk}, DeviceTime(2999)),
            (Reply{TALVO_MESSAGE_IMAGECOUNT, 100}));
  EXPECT_EQ(device.handle({TALVO_MESSAGE_IMAGECOUNT, kAsk}, DeviceTime(3000)),
            (Reply{TALVO_MESSAGE_IMAGECOUNT, 101}));
  // The trigger count was never set, so it holds the three triggers at 1000, 2000 and 3000.
  EXPECT_EQ(device.handle({TALVO_MESSAGE_TRIGGERCOUNT, kAsk}, DeviceTime(3000)),
            (Reply{TALVO_MESSAGE_TRIGGERCOUNT, 3}));
  // Set near the top, a count stops at the largest value a reply carries.
  device.set(Field::TriggerCount, DeviceModel::kMaxCount - 1, DeviceTime(3000));
  // Six more triggers fall between 3000 and 9000, which would pass kMaxCount by five.
  EXPECT_EQ(device.handle({TALVO_MESSAGE_TRIGGERCOUNT, kAsk}, DeviceTime(9000)),
            (Reply{TALVO_MESSAGE_TRIGGERCOUNT, DeviceModel::kMaxCount}));
  // A new interval applies after the trigger already due, as INTERVAL does.
  device.set(Field::Interval, 5000, DeviceTime(9500));
  // Image count 101 at 3000 plus triggers at 4000 through 10000 gives 108; the 10000 trigger was
  // already pending at 9500, so the next one comes at 15000.
  EXPECT_EQ(stateAt(device, 14999),
            "connected=1 acquiring=1 lasers=0 interval=5000 imagecount=108 "
            "triggercount=2147483647");
  EXPECT_EQ(stateAt(device, 15000),
            "connected=1 acquiring=1 lasers=0 interval=5000 imagecount=109 "
            "triggercount=2147483647");
}

TEST(DeviceModelSet, RefusesWhatTheDeviceCannotHold) {
  struct Case {
    Field field;
    // int64 so values just past the int32 range can be tried.
    std::int64_t value;
    bool ok;
  };
  // Accepted ranges shown here: 0 or 1 for the states, 1000 up to the int32 maximum for the
  // interval, 0 up to the int32 maximum for the counts.
  const Case cases[] = {
      {Field::Connected, 0, true},
      {Field::Connected, 1, true},
      {Field::Connected, 2, false},
      {Field::Connected, -1, false},
      {Field::Lasers, 1, true},
      {Field::Lasers, 5, false},
      {Field::Acquiring, 0, true},
      {Field::Acquiring, 2, false},
      {Field::Interval, 1000, true},
      {Field::Interval, 999, false},
      {Field::Interval, 0, false},
      {Field::Interval, 2147483647, true},
      {Field::Interval, 2147483648, false},
      {Field::ImageCount, 0, true},
      {Field::ImageCount, 2147483647, true},
      {Field::ImageCount, -1, false},
      {Field::ImageCount, 2147483648, false},
      {Field::TriggerCount, 7, true},
      {Field::TriggerCount, -5, false},
  };
  for (const Case& c : cases) {
    // Fresh device per case, so each case is judged against the initial state.
    DeviceModel device;
    const std::string before = stateAt(device, 0);
    if (c.ok) {
      EXPECT_NO_THROW(device.set(c.field, c.value, DeviceTime(0)))
          << DeviceModel::fieldName(c.field) << " " << c.value;
    } else {
      EXPECT_THROW(device.set(c.field, c.value, DeviceTime(0)), std::invalid_argument)
          << DeviceModel::fieldName(c.field) << " " << c.value;
      // A refused set must change nothing in the state line.
      EXPECT_EQ(stateAt(device, 0), before);
    }
  }
  // The camera acquires only while connected.
  DeviceModel device;
  // A fresh device is disconnected, so starting is refused.
  EXPECT_THROW(device.set(Field::Acquiring, 1, DeviceTime(0)), std::invalid_argument);
  EXPECT_FALSE(device.acquiring());
}

TEST(DeviceModelSet, FieldsAreNamedAsTheStateLineNamesThem) {
  DeviceModel device;
  const std::string line = stateAt(device, 0);
  for (const char* name :
       {"connected", "acquiring", "lasers", "interval", "imagecount", "triggercount"}) {
    const auto field = DeviceModel::fieldNamed(name);
    ASSERT_TRUE(field) << name;
    EXPECT_STREQ(DeviceModel::fieldName(*field), name);
    EXPECT_NE(line.find(std::string(name) + "="), std::string::npos) << name;
  }
  // Lookup is by exact name: case matters, and the step helper names such as frames are not
  // fields.
  EXPECT_FALSE(DeviceModel::fieldNamed("Connected"));
  EXPECT_FALSE(DeviceModel::fieldNamed("frames"));
}

}  // namespace
}  // namespace sim
