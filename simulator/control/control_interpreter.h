#ifndef TALVO_SIMULATOR_CONTROL_CONTROL_INTERPRETER_H_
#define TALVO_SIMULATOR_CONTROL_CONTROL_INTERPRETER_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "simulator/control/control_command.h"
#include "simulator/device/device_clock.h"
#include "simulator/device/device_model.h"
#include "simulator/faults/faults.h"

namespace sim {

// One client connection as `show connections` lists it, and as the web
// console shows it (with when it opened and its upstream link).
struct ConnectionInfo {
  std::string peer;
  std::uint64_t requests = 0;             // complete requests received
  std::uint64_t replies = 0;              // replies sent
  std::size_t pendingBytes = 0;           // reply bytes made and not yet sent
  // Initialized, so that a list of the first four alone is complete.
  std::string since{};                    // when accepted, as the traffic log writes times
  std::optional<std::string> upstream{};  // relaying: the link's state in words
};

// What the control commands need from the server that runs them, and
// cannot know themselves.
class ControlHost {
 public:
  // False when requests are not answered by the device model (passed on to
  // another server, or replayed): then the commands about the model fail.
  virtual bool modelAnswers() const = 0;
  // The client connections open now.
  virtual std::vector<ConnectionInfo> connections() const = 0;
  // false: close every client connection (logged "close cable unplugged")
  // and each new one as soon as it is accepted; true: accept them again.
  virtual void setCablePlugged(bool plugged) = 0;
  // A command has changed the device's state as `show state` shows it (a
  // set; counts rising with the clock are no change): `state` is the new one.
  virtual void deviceStateChanged(const DeviceModel::State& /*state*/) {}

 protected:
  ~ControlHost() = default;
};

// The answer to one command.
struct ControlReply {
  // One or more lines, each ending in "\n", and then an empty line; a
  // failed command's starts with "error: " and says why. A watch's is its
  // first line alone: the empty line comes when the watch ends.
  std::string text;
  bool failed = false;
  bool close = false;  // quit: close the control connection after the reply
  bool watch = false;  // watch: stream the traffic until the next line
};

// Runs control commands against the device model, its clock, the faults in
// force and the server. No I/O: lines in, reply text out.
class ControlInterpreter {
 public:
  ControlInterpreter(DeviceModel& device, DeviceClock& clock, FaultList& faults, ControlHost& host)
      : device_(device), clock_(clock), faults_(faults), host_(host) {}

  // One line as received, without its line end, at real time `now`. A blank
  // or comment-only line gets no reply (nullopt).
  std::optional<ControlReply> handleLine(std::string_view line, SteadyTime now);

  // A command parsed before (a scenario's line), at real time `now`.
  ControlReply execute(const ControlCommand& command, SteadyTime now);

  // The reply to a line over ControlLineReader::kMaxLine bytes, after
  // which the connection is closed.
  static ControlReply lineTooLong();

 private:
  DeviceModel& device_;
  DeviceClock& clock_;
  FaultList& faults_;
  ControlHost& host_;
};

}  // namespace sim

#endif  // TALVO_SIMULATOR_CONTROL_CONTROL_INTERPRETER_H_
