// talvoW6Sim: a stand-in for the camera system's acquisition server.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/socket.h"
#include "net/stop_signal.h"
#include "simulator/control/scenario.h"
#include "simulator/options.h"
#include "simulator/simulator_server.h"
#include "simulator/traffic/queued_line_writer.h"
#include "simulator/traffic/record_file.h"
#include "simulator/traffic/traffic_log.h"
#include "talvo_version.h"

namespace {

constexpr int kExitRuntimeError = 1;
constexpr int kExitUsage = 2;

// How long the log's lines still waiting for standard output may take at
// the end, before the simulator exits without them.
constexpr std::chrono::milliseconds kLogDrainTime{500};

// The one line that says what is wrong, and where to read more: the usage
// text would push that line off the screen. A file that cannot be used gets
// its reason alone, as the words of the command line were right.
int usageError(const sim::UsageError& e) {
  std::cerr << "talvoW6Sim: " << e.what() << "\n";
  if (dynamic_cast<const sim::OptionFileError*>(&e) == nullptr) {
    std::cerr << "Try 'talvoW6Sim --help' for more information.\n";
  }
  return kExitUsage;
}

// --help and --version: status 0 only when the text reached standard output.
int printAndExit(const std::string& text) {
  std::cout << text << std::flush;
  if (!std::cout) {
    std::cerr << "talvoW6Sim: cannot write standard output" << std::endl;
    return kExitRuntimeError;
  }
  return 0;
}

// The log on standard output, written by a thread of its own: a reader that
// stops reading holds up no client, it misses lines.
void writeToStandardOutput(std::string_view line, bool flush) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  if (flush) {
    std::fflush(stdout);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  sim::Options options;
  sim::OptionFiles files;
  std::optional<sim::Scenario> scenario;
  try {
    options = sim::parseOptions(args);
    if (!options.help && !options.version) {
      // Every line of the script is checked before listening, also against
      // what answers the requests.
      if (options.script) {
        scenario = sim::loadScenario(*options.script);
        if (!options.modelAnswers()) {
          sim::refuseLinesAboutTheModel(*scenario, options.upstream ? "--upstream" : "--replay");
        }
      }
      files = sim::openOptionFiles(options);
    }
  } catch (const sim::UsageError& e) {
    return usageError(e);
  } catch (const sim::ScenarioError& e) {
    std::cerr << "talvoW6Sim: " << e.what() << std::endl;
    return kExitUsage;
  }
  if (options.help) {
    return printAndExit(sim::usageText());
  }
  if (options.version) {
    return printAndExit(std::string("talvoW6Sim ") + talvo::kVersion + "\n");
  }
  for (const std::string& warning : files.warnings) {
    std::cerr << "talvoW6Sim: " << warning << std::endl;
  }
  if (!files.replaying.empty()) {
    std::cerr << "talvoW6Sim: " << files.replaying << std::endl;
  }
  int status = 0;
  std::unique_ptr<sim::RecordFile> record;
  std::optional<sim::QueuedLineWriter> screen;
  try {
    net::startSockets();
    // Catch the stop signals before announcing the address: whoever reads
    // the first line may stop us at once.
    net::StopSignal stop;
    sim::TrafficLog log(nullptr);
    sim::SimulatorServer server(options, log, std::cerr, std::move(files.replay));
    if (scenario) {
      server.setScenario(std::move(*scenario));
    }
    const auto bound = server.listen();
    // A free port (0) or an address of any interface is known only now.
    sim::refuseUpstreamToItself(options, bound);
    // Last, as it creates or truncates the file: a command line refused
    // before leaves an existing recording as it was.
    record = sim::createRecordFile(options, std::cerr);
    std::cout << "talvoW6Sim listening on";
    for (const auto& address : bound) {
      std::cout << ' ' << address;
    }
    std::cout << std::endl;
    if (server.controlAddress()) {
      std::cout << "talvoW6Sim control on " << *server.controlAddress() << std::endl;
    }
    if (const auto web = server.webUrl()) {
      std::cout << "talvoW6Sim web console on " << *web << std::endl;
    }
    if (options.log) {
      // From here on standard output is the log writer's alone, and standard
      // error no longer waits for it: a line on standard error would flush
      // the standard output that a stalled reader holds.
      std::cerr.tie(nullptr);
      screen.emplace(writeToStandardOutput);
      log.addSink(*screen);
    }
    if (record) {
      log.addSink(*record);
    }
    // One line names what the requests go to and the faults, if either is
    // not the default. The seed is named whenever draws can happen: with
    // faults, or when the control port or a script can add them.
    const std::string upstream = options.upstream ? "upstream " + options.upstream->text() : "";
    const auto& faults = server.faults();
    const bool namesFaults = !faults.empty() || options.control || options.script;
    if (!upstream.empty() || namesFaults) {
      std::cerr << "talvoW6Sim: " << upstream;
      if (namesFaults) {
        std::cerr << (upstream.empty() ? "" : "; ")
                  << "faults: " << (faults.empty() ? "none" : faults.describe()) << " (seed "
                  << faults.seed() << ")";
      }
      std::cerr << std::endl;
    }
    server.run(stop);
  } catch (const sim::UsageError& e) {
    status = usageError(e);
  } catch (const std::exception& e) {
    std::cerr << "talvoW6Sim: " << e.what() << std::endl;
    status = kExitRuntimeError;
  }
  if (record && record->finish() > 0 && status == 0) {
    status = kExitRuntimeError;
  }
  if (screen) {
    if (const std::size_t left = screen->close(kLogDrainTime); left > 0) {
      std::cerr << "talvoW6Sim: " << left << (left == 1 ? " log line" : " log lines")
                << " not written: standard output was not read" << std::endl;
      // Its writer still waits on standard output, which an orderly exit
      // would wait on too.
      std::_Exit(status);
    }
  }
  return status;
}
