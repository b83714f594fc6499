// Feeds arbitrary bytes to the simulator's control language: once as a
// scenario file, and once as what a control connection receives, cut into
// lines and run by the interpreter against a device, a clock that moves on
// and the fault list, with a stand-in for the server.
//
// Checked: a scenario that parses has its times in order and line numbers
// that grow; every fault that parses reads back the same from its text;
// every reply is lines ending in one empty line (a watch's, its first line
// alone), an error exactly when it starts with "error: ", and closes the
// connection only for quit or an over-long line; no line taken for HTTP
// runs as a command; the device stays in states it can hold, its time never
// goes backwards, and the fault list stays within its limit; a connection's
// faults then shape well-formed pieces of each reply.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "simulator/control/control_command.h"
#include "simulator/control/control_interpreter.h"
#include "simulator/control/scenario.h"
#include "simulator/device/device_clock.h"
#include "simulator/device/device_model.h"
#include "simulator/faults/fault_injector.h"
#include "simulator/faults/faults.h"

namespace {

using fuzz::require;

class Host : public sim::ControlHost {
 public:
  bool modelAnswers() const override { return modelAnswers_; }
  std::vector<sim::ConnectionInfo> connections() const override {
    return {{"127.0.0.1:5000", 3, 2, 17}};
  }
  void setCablePlugged(bool plugged) override { plugged_ = plugged; }

  bool modelAnswers_ = true;
  bool plugged_ = true;
};

void checkFaultRoundTrip(const sim::Fault& fault) {
  require(sim::parseFault(fault.text()) == fault);
}

void checkReply(const sim::ControlReply& reply) {
  const std::string& text = reply.text;
  // A watch's reply is its first line; the empty line comes when it ends.
  if (reply.watch) {
    require(text == "ok\n" && !reply.failed && !reply.close);
    return;
  }
  require(text == "\n" || text.ends_with("\n\n"));
  require(text.substr(0, text.size() - 1).find("\n\n") == std::string::npos);
  require(reply.failed == text.starts_with("error: "));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // As a scenario file.
  try {
    const sim::Scenario scenario = sim::parseScenario(text, "fuzz.txt");
    std::size_t lastNumber = 0;
    std::chrono::milliseconds lastAt{0};
    for (const sim::ScenarioLine& line : scenario.lines) {
      require(line.number > lastNumber && line.at >= lastAt);
      lastNumber = line.number;
      lastAt = line.at;
      if (line.command.verb == sim::ControlCommand::Verb::FaultAdd) {
        checkFaultRoundTrip(line.command.fault);
      }
    }
  } catch (const sim::ScenarioError& e) {
    require(std::string_view(e.what()).starts_with("fuzz.txt:"));
  }

  // As a control connection's bytes, in pieces of 1 to 8 bytes and more.
  const sim::SteadyTime start{std::chrono::hours(1)};
  sim::DeviceModel device;
  sim::DeviceClock clock(start, 1);
  sim::FaultList faults(size);
  Host host;
  host.modelAnswers_ = size % 5 != 0;
  sim::ControlInterpreter interpreter(device, clock, faults, host);
  sim::ControlLineReader reader;
  sim::SteadyTime now = start;
  sim::DeviceTime lastDeviceTime{0};
  bool closed = false;
  for (std::size_t at = 0; at < text.size() && !closed;) {
    const std::size_t piece = std::min<std::size_t>(text.size() - at, 1 + (at * 7 + size) % 300);
    reader.append(text.substr(at, piece));
    at += piece;
    while (const auto line = reader.next()) {
      require(line->size() <= sim::ControlLineReader::kMaxLine);
      now += std::chrono::milliseconds(37);
      const auto reply = interpreter.handleLine(*line, now);
      if (!reply) {
        require(sim::controlWords(*line).empty());
        continue;
      }
      checkReply(*reply);
      const auto words = sim::controlWords(*line);
      require(reply->close == (words == std::vector<std::string_view>{"quit"}));
      require(reply->watch == (words == std::vector<std::string_view>{"watch"}));
      require(!sim::looksLikeHttp(*line) || reply->failed);
      if (words.size() == 3 && words[0] == "fault" && words[1] == "add" && !reply->failed) {
        checkFaultRoundTrip(sim::parseFault(words[2]));
      }
      require(faults.entries().size() <= sim::FaultList::kMaxFaults);
      const sim::DeviceModel::State state = device.state(clock.at(now));
      require(state.intervalMs >= sim::DeviceModel::kMinIntervalMs);
      require(!state.acquiring || state.connected);
      require(state.imageCount >= 0 && state.triggerCount >= 0);
      require(clock.at(now) >= lastDeviceTime);
      lastDeviceTime = clock.at(now);
      if (reply->close) {
        closed = true;
        break;
      }
    }
    if (reader.tooLong()) {
      require(!reader.next());
      const auto tooLong = sim::ControlInterpreter::lineTooLong();
      checkReply(tooLong);
      require(tooLong.failed && tooLong.close);
      break;
    }
  }

  // What the faults that were added do to one connection's requests.
  sim::FaultInjector injector(faults);
  const std::vector<std::uint8_t> reply = {1, 0x18, 0, 1, 9, 0, 0, 0, 0, 4, 0, 0, 0, 7, 0, 0, 0};
  for (std::uint16_t type = 0; type < 12; ++type) {
    const auto decision = injector.onMessage(type);
    if (decision.action != sim::FaultInjector::Action::Answer) {
      continue;
    }
    std::size_t bytes = 0;
    sim::SteadyTime due = now;
    for (const auto& piece : injector.shape(reply, decision, now)) {
      require(!piece.bytes.empty() && piece.due >= due);
      due = piece.due;
      bytes += piece.bytes.size();
    }
    require(bytes == std::min(reply.size(), decision.truncate.value_or(reply.size())));
  }
  return 0;
}
