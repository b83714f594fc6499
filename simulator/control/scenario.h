#ifndef TALVO_SIMULATOR_CONTROL_SCENARIO_H_
#define TALVO_SIMULATOR_CONTROL_SCENARIO_H_

#include <chrono>
#include <cstddef>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "simulator/control/control_command.h"
#include "simulator/control/control_interpreter.h"
#include "simulator/device/device_clock.h"

namespace sim {

// A scenario file: control commands, one per line, '#' starting a comment.
// A line may begin with "at MS" to run MS milliseconds after the simulator
// started listening; lines without it come first and run before the first
// connection is accepted. Times go in order.
//
//   set connected 1
//   at 5000 set acquiring 1
//   at 10000 set connected 0   # the camera drops out
struct ScenarioLine {
  std::size_t number = 0;           // line number in the file, from 1
  std::chrono::milliseconds at{0};  // 0 for a line without a time
  ControlCommand command{};
};

struct Scenario {
  static constexpr std::int64_t kMaxAtMs = 31'536'000'000;  // a year
  static constexpr std::size_t kMaxBytes = 1 << 20;

  std::string file;  // as named on the command line, for messages
  std::vector<ScenarioLine> lines;
};

// A scenario that cannot run; what() is "FILE:LINE: why", or "FILE: why"
// for a file that cannot be read. The simulator exits with status 2.
class ScenarioError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Checks every line with the control port's parser, without running
// anything. Throws ScenarioError for an unknown command, a bad value, a line
// over ControlLineReader::kMaxLine bytes, or a time out of order.
Scenario parseScenario(std::string_view text, const std::string& file);

// Reads and parses the file `path` (at most Scenario::kMaxBytes).
Scenario loadScenario(const std::string& path);

// For a simulator whose requests the device model does not answer, `option`
// ("--upstream", "--replay") naming what answers them: throws ScenarioError
// naming the first line about the model (show state, set, clock), which could
// only fail when it runs.
void refuseLinesAboutTheModel(const Scenario& scenario, std::string_view option);

// Runs a scenario's lines when they are due, with the control port's
// interpreter. The lines without a time are due at once.
class ScenarioRunner {
 public:
  // `listening`: when the simulator started listening.
  ScenarioRunner(Scenario scenario, SteadyTime listening)
      : scenario_(std::move(scenario)), listening_(listening) {}

  // Runs every line due by `now`, in order. Only failures are reported, on
  // `errors`: "talvoW6Sim: FILE:LINE: error: why".
  void runDue(ControlInterpreter& interpreter, SteadyTime now, std::ostream& errors);

  // When the next line is due; nullopt once every line has run.
  std::optional<SteadyTime> nextDue() const;

 private:
  Scenario scenario_;
  SteadyTime listening_;
  std::size_t next_ = 0;
};

}  // namespace sim

#endif  // TALVO_SIMULATOR_CONTROL_SCENARIO_H_
