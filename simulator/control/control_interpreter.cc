/*
 * Turns control-port text into replies. handleLine parses a line into a command and passes it to
 * execute, which runs it against the device model, its clock, the fault list and the host server.
 * Every reply is built by ok or error, so its text ends in an empty line, and a refusal is marked
 * failed. Parse refusals (std::invalid_argument) and refusals from the model, clock and faults
 * (std::logic_error) are caught and turned into error replies, so none of them escapes to the
 * caller. When the host says the model does not answer, commands about the model are refused
 * before anything is touched.
 */
#include "simulator/control/control_interpreter.h"

#include <stdexcept>

namespace sim {

namespace {

using Verb = ControlCommand::Verb;

// The appended "\n" is the closing empty line: the default gives "ok\n\n", and an empty list, such
// as show faults with no faults, gives "\n" alone.
ControlReply ok(std::string lines = "ok\n") {
  return {std::move(lines) + "\n"};
}

ControlReply error(std::string_view why) {
  // The first "\n" ends the reason line and the second is the closing empty line; the true sets
  // failed.
  return {"error: " + std::string(why) + "\n\n", true};
}

}  // namespace

std::optional<ControlReply> ControlInterpreter::handleLine(std::string_view line, SteadyTime now) {
  std::optional<ControlCommand> command;
  try {
    // The parser refuses a bad line by throwing std::invalid_argument, which becomes an error
    // reply here.
    command = parseControlLine(line);
  } catch (const std::invalid_argument& e) {
    return error(e.what());
  }
  // The parser returns nothing for a blank or comment-only line, and such a line gets no reply at
  // all.
  if (!command) {
    return std::nullopt;
  }
  return execute(*command, now);
}

ControlReply ControlInterpreter::execute(const ControlCommand& command, SteadyTime now) {
  // This is checked before the switch, so a refused command leaves the device and the clock
  // untouched.
  if (aboutTheModel(command.verb) && !host_.modelAnswers()) {
    return error(
        "requests are not answered by the device model here (they are passed on or "
        "replayed), so it has no state to show, set or time");
  }
  // The model, the clock and the fault list report what they refuse as
  // logic errors.
  try {
    switch (command.verb) {
      case Verb::Help:
        return ok(controlHelp());
      case Verb::ShowState:
        // The state text has no line end of its own, so one is added here and ok then adds the
        // empty line.
        return ok(device_.state(clock_.at(now)).text() + "\n");
      case Verb::ShowConnections: {
        std::string lines;
        // Each connection gets one line with its peer and three counts; since and upstream are not
        // listed. With no connections the reply is "\n" alone.
        for (const ConnectionInfo& c : host_.connections()) {
          lines += c.peer + " requests=" + std::to_string(c.requests) +
                   " replies=" + std::to_string(c.replies) +
                   " pending=" + std::to_string(c.pendingBytes) + "\n";
        }
        return ok(lines);
      }
      case Verb::ShowFaults: {
        std::string lines;
        for (const FaultList::Entry& entry : faults_.entries()) {
          lines += std::to_string(entry.id) + " " + entry.fault.text() + "\n";
        }
        return ok(lines);
      }
      case Verb::Set: {
        // Before and after at the same device time: counts that rose with
        // the clock are not the command's doing.
        const DeviceTime at = clock_.at(now);
        // The text is read before and after at one device time, so the host is told only when the
        // set itself changed what show state shows. For example, set lasers 0 while lasers are
        // already 0 tells nothing.
        const DeviceModel::State before = device_.state(at);
        device_.set(command.field, command.number, at);
        if (const DeviceModel::State after = device_.state(at); after.text() != before.text()) {
          host_.deviceStateChanged(after);
        }
        return ok();
      }
      case Verb::FaultAdd:
        // The reply carries the new fault's id, for example "ok 2\n\n".
        return ok("ok " + std::to_string(faults_.add(command.fault)) + "\n");
      case Verb::FaultDel:
        // A negative number wraps to a very large unsigned id when it is cast.
        if (!faults_.remove(static_cast<std::uint64_t>(command.number))) {
          return error("no fault has id " + std::to_string(command.number) +
                       "; show faults lists them");
        }
        return ok();
      case Verb::FaultClear:
        faults_.clear();
        return ok();
      case Verb::ClockPause:
        clock_.pause(now);
        return ok();
      case Verb::ClockResume:
        clock_.resume(now);
        return ok();
      case Verb::ClockSpeed:
        clock_.setSpeed(command.number, now);
        return ok();
      case Verb::ClockStep:
        clock_.step(DeviceTime(command.number));
        return ok();
      case Verb::CableUnplug:
      case Verb::CablePlug:
        // One case handles both verbs, and plugged is true only for CablePlug.
        host_.setCablePlugged(command.verb == Verb::CablePlug);
        return ok();
      case Verb::Watch: {
        // The reply is built without ok, so no empty line is added; that line is sent when the
        // watch ends.
        ControlReply reply{"ok\n"};
        reply.watch = true;
        return reply;
      }
      case Verb::Quit: {
        ControlReply reply = ok();
        reply.close = true;
        return reply;
      }
    }
  } catch (const std::logic_error& e) {
    return error(e.what());
  }
  // This is reached only when the verb matches none of the cases, because the switch has no
  // default.
  return error("unknown command");
}

// The method is static and touches no state. It sets close so that the connection is dropped after
// the reply.
ControlReply ControlInterpreter::lineTooLong() {
  ControlReply reply = error("line too long");
  reply.close = true;
  return reply;
}

}  // namespace sim
