#ifndef TALVO_SIMULATOR_CONTROL_CONTROL_COMMAND_H_
#define TALVO_SIMULATOR_CONTROL_CONTROL_COMMAND_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/line_reader.h"
#include "simulator/device/device_model.h"
#include "simulator/faults/faults.h"

namespace sim {

// One command of the control port's line language, checked but not run.
// Scenario files hold the same commands, so both are read by the parser
// below.
struct ControlCommand {
  enum class Verb {
    Help,             // help
    ShowState,        // show state
    ShowConnections,  // show connections
    ShowFaults,       // show faults
    Set,              // set FIELD VALUE
    FaultAdd,         // fault add FAULT
    FaultDel,         // fault del ID
    FaultClear,       // fault clear
    ClockPause,       // clock pause
    ClockResume,      // clock resume
    ClockSpeed,       // clock speed N
    ClockStep,        // clock step MS
    CableUnplug,      // cable unplug
    CablePlug,        // cable plug
    Watch,            // watch
    Quit,             // quit
  };

  Verb verb = Verb::Help;
  DeviceModel::Field field = DeviceModel::Field::Connected;  // set
  // set: the value; fault del: the id; clock speed: the speed; clock step:
  // the milliseconds.
  std::int64_t number = 0;
  Fault fault{};  // fault add

  friend bool operator==(const ControlCommand&, const ControlCommand&) = default;
};

// The words of a line: separated by spaces or tabs, and ending where a '#'
// starts a comment.
std::vector<std::string_view> controlWords(std::string_view line);

// Parses the words of one command. Throws std::invalid_argument, saying
// why, for an unknown command, a missing or extra word, or a bad value.
// Values are checked as far as they can be without running the command
// (ranges, fault syntax); what depends on the state is checked when it runs.
ControlCommand parseControlCommand(std::span<const std::string_view> words);

// One line as a person types it; nullopt for a blank or comment-only line.
// Throws std::invalid_argument as parseControlCommand does.
std::optional<ControlCommand> parseControlLine(std::string_view line);

// Whether the command is about the device model (show state, set, clock
// ...): such a command fails when the model does not answer the requests.
bool aboutTheModel(ControlCommand::Verb verb);

// The commands, one per line.
std::string controlHelp();

// Whether a line that reached the control port is HTTP, as a web page that
// posts to the port sends it: a request line ("POST / HTTP/1.1": a method, a
// target and the version) or a header ("Host: 127.0.0.1:7000": a field name
// right at the start of the line, then a colon). No command is either: no
// command's first word holds a colon, and none takes a word "HTTP/...".
bool looksLikeHttp(std::string_view line);

// What web protocol the first bytes of a connection start, before any line
// has ended: "TLS" for a TLS handshake record (a page that asks for https://
// on the port), "HTTP" for the start of a request line however long its
// target ("GET /...", the method in capitals as browsers send it); nullopt
// when they start neither or are too few to tell. No command starts either
// way: commands are in small letters.
std::optional<std::string_view> webProtocolOf(std::string_view head);

// Cuts the bytes a control connection receives into lines: a line feed ends
// each, and a carriage return right before it is dropped. A line of more
// than kMaxLine bytes (its line end not counted) makes the reader stop for
// good with tooLong(); it holds at most kMaxLine + 1 bytes of a line that
// has not ended, plus what one append brings.
class ControlLineReader {
 public:
  static constexpr std::size_t kMaxLine = 1024;

  void append(std::span<const std::uint8_t> bytes) { lines_.append(bytes); }
  void append(std::string_view text) { lines_.append(text); }

  // The next complete line, or nullopt when none has ended (or the reader
  // stopped). Call it until nullopt after each append.
  std::optional<std::string> next() {
    const auto line = lines_.next();
    return line ? std::optional<std::string>(*line) : std::nullopt;
  }

  bool tooLong() const { return lines_.tooLong(); }

 private:
  base::LineReader lines_{kMaxLine, base::LineReader::CarriageReturn::Drop};
};

}  // namespace sim

#endif  // TALVO_SIMULATOR_CONTROL_CONTROL_COMMAND_H_
