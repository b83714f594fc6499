/*
 * Tests parsing, loading and running of scenarios. kDropOut mixes CRLF and LF line ends and
 * includes a comment line, a blank line, trailing comments, a leading tab and a last line without
 * a line end. The parse test checks the numbers, times and verbs this text yields, and the error
 * cases check that each refusal starts with its FILE:LINE prefix. The runner test drives a real
 * interpreter with a host that tracks the cable and checks when each line runs and what is written
 * to the error stream. The load test writes temporary files.
 */
#include "simulator/control/scenario.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace sim {
namespace {

using std::chrono::milliseconds;
using Verb = ControlCommand::Verb;

// The camera drops out 5 s into an acquisition.
constexpr const char* kDropOut =
    "# rehearsal: the camera drops out\r\n"
    "set connected 1\r\n"
    "fault add delay=200,on=IMAGECOUNT\n"
    "\n"
    "at 0 set acquiring 1   # starts with the listener\n"
    "at 5000 set connected 0\n"
    "at 5000 show state\n"
    "at 8000 fault clear\n"
    "\t at 8000 quit";  // a last line without its line end

TEST(Scenario, ParsesTimedAndUntimedLines) {
  const Scenario scenario = parseScenario(kDropOut, "drop.txt");
  EXPECT_EQ(scenario.file, "drop.txt");
  struct Expected {
    std::size_t number;
    std::int64_t atMs;
    Verb verb;
  };
  const std::vector<Expected> expected = {
      {2, 0, Verb::Set},     {3, 0, Verb::FaultAdd},     {5, 0, Verb::Set},
      {6, 5000, Verb::Set},  {7, 5000, Verb::ShowState}, {8, 8000, Verb::FaultClear},
      {9, 8000, Verb::Quit},
  };
  ASSERT_EQ(scenario.lines.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(scenario.lines[i].number, expected[i].number) << i;
    EXPECT_EQ(scenario.lines[i].at, milliseconds(expected[i].atMs)) << i;
    EXPECT_EQ(scenario.lines[i].command.verb, expected[i].verb) << i;
  }
  EXPECT_EQ(scenario.lines[1].command.fault.text(), "delay=200,on=IMAGECOUNT");
  // Line index 3 is "at 5000 set connected 0", and its number holds the value 0 from the set.
  EXPECT_EQ(scenario.lines[3].command.number, 0);
  EXPECT_TRUE(parseScenario("", "empty").lines.empty());
  EXPECT_TRUE(parseScenario("# nothing\n\n", "empty").lines.empty());
}

TEST(Scenario, RefusesABadLineNamingFileAndLine) {
  struct Case {
    std::string text;
    const char* message;  // the start of what() is enough
  };
  const Case cases[] = {
      {"help\nbogus\n", "s.txt:2: unknown command 'bogus'"},
      {"set lasers 3", "s.txt:1: lasers must be 0 or 1, not 3"},
      {"fault add delay=0", "s.txt:1: fault delay needs a whole number from 1 to 600000"},
      {"clock speed 0", "s.txt:1: the speed must be 1 to 1000000"},
      {"at", "s.txt:1: 'at' needs a time and a command"},
      {"at 100", "s.txt:1: 'at 100' needs a command after it"},
      {"at soon help", "s.txt:1: the time after 'at' must be 0 to 31536000000 milliseconds"},
      {"at -1 help", "s.txt:1: the time after 'at' must be"},
      {"at 31536000001 help", "s.txt:1: the time after 'at' must be"},
      {"at 100 at 200 help", "s.txt:1: one 'at' to a line"},
      {"at 100 bogus", "s.txt:1: unknown command 'bogus'"},
      {"at 500 help\nat 499 help\n", "s.txt:2: at 499 comes after a line at 500"},
      {"at 0 help\n# fine\nhelp\n", "s.txt:3: a line without 'at' after a timed line"},
      {"help\r\n" + std::string(ControlLineReader::kMaxLine + 1, 'x') + "\r\n",
       "s.txt:2: line too long (more than 1024 bytes)"},
  };
  for (const Case& c : cases) {
    try {
      parseScenario(c.text, "s.txt");
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const ScenarioError& e) {
      EXPECT_TRUE(std::string(e.what()).starts_with(c.message)) << e.what();
    }
  }
  // A line of exactly the limit is fine.
  EXPECT_NO_THROW(
      parseScenario("help" + std::string(ControlLineReader::kMaxLine - 4, ' ') + "\n", "s.txt"));
}

// The model answers, there are no connections, and the last cable setting is kept in plugged_.
class NoServer : public ControlHost {
 public:
  bool modelAnswers() const override { return true; }
  std::vector<ConnectionInfo> connections() const override { return {}; }
  void setCablePlugged(bool plugged) override { plugged_ = plugged; }
  bool plugged_ = true;
};

TEST(Scenario, RunsEachLineWhenDueAndReportsOnlyFailures) {
  const SteadyTime listening{std::chrono::seconds(50)};
  DeviceModel device;
  DeviceClock clock(listening, 1);
  FaultList faults(1);
  NoServer host;
  ControlInterpreter interpreter(device, clock, faults, host);
  ScenarioRunner runner(parseScenario("set lasers 1\n"
                                      "set acquiring 1\n"  // fails: not connected
                                      "at 1000 set connected 1\n"
                                      "at 1000 cable unplug\n"
                                      "at 2500 show state\n"
                                      "at 2500 cable plug\n",
                                      "run.txt"),
                        listening);
  std::ostringstream errors;
  EXPECT_EQ(runner.nextDue(), listening);
  // Both untimed lines run at listening. The acquiring set fails because the camera is not
  // connected, and only that failure is written.
  runner.runDue(interpreter, listening, errors);
  EXPECT_TRUE(device.lasersOn());
  EXPECT_EQ(errors.str(),
            "talvoW6Sim: run.txt:2: error: the camera is not connected, so it cannot acquire: "
            "set connected 1 first\n");
  errors.str("");
  EXPECT_EQ(runner.nextDue(), listening + milliseconds(1000));
  // At 999 ms neither of the 1000 ms lines is due yet, so nothing runs.
  runner.runDue(interpreter, listening + milliseconds(999), errors);
  EXPECT_FALSE(device.cameraConnected());
  runner.runDue(interpreter, listening + milliseconds(1000), errors);
  EXPECT_TRUE(device.cameraConnected());
  EXPECT_FALSE(host.plugged_);
  EXPECT_EQ(runner.nextDue(), listening + milliseconds(2500));
  // Late: everything due is run at once, in order.
  runner.runDue(interpreter, listening + milliseconds(9000), errors);
  // The late call ran both 2500 ms lines. show state succeeded, so it wrote nothing, and cable
  // plug set the cable back.
  EXPECT_TRUE(host.plugged_);
  EXPECT_EQ(runner.nextDue(), std::nullopt);
  EXPECT_EQ(errors.str(), "");  // replies that are not errors are not shown
}

TEST(Scenario, LoadsAFileAndRefusesOneItCannotRead) {
  const auto dir = std::filesystem::temp_directory_path();
  const std::string good = (dir / "talvo_scenario_test_good.txt").string();
  const std::string big = (dir / "talvo_scenario_test_big.txt").string();
  // Written as bytes: a text stream on Windows would add a CR to each line.
  std::ofstream(good, std::ios::binary) << kDropOut;
  // This file is all comment characters, yet it is refused for its size before any parsing.
  std::ofstream(big, std::ios::binary) << std::string(Scenario::kMaxBytes + 1, '#');
  // kDropOut holds seven commands once its comment and blank lines are skipped.
  EXPECT_EQ(loadScenario(good).lines.size(), 7u);
  EXPECT_EQ(loadScenario(good).file, good);
  const auto refused = [](const std::string& path) -> std::string {
    try {
      loadScenario(path);
    } catch (const ScenarioError& e) {
      return e.what();
    }
    return "accepted";
  };
  EXPECT_EQ(refused(big), big + ": larger than 1048576 bytes");
  const std::string missing = (dir / "talvo_scenario_test_missing.txt").string();
  // A missing file is refused when it is opened, with the "FILE: why" form of the message.
  EXPECT_EQ(refused(missing), missing + ": cannot open the file");
  std::filesystem::remove(good);
  std::filesystem::remove(big);
}

}  // namespace
}  // namespace sim
