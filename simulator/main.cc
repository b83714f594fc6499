// talvoW6Sim: a stand-in for the camera system's acquisition server.

#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/socket_io.h"
#include "net/stop_signal.h"
#include "simulator/control/scenario.h"
#include "simulator/options.h"
#include "simulator/replay/traffic_log.h"
#include "simulator/simulator_server.h"

namespace {

constexpr int kExitRuntimeError = 1;
constexpr int kExitUsage = 2;

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  sim::Options options;
  sim::OptionFiles files;
  std::optional<sim::Scenario> scenario;
  try {
    options = sim::parseOptions(args);
    if (!options.help) {
      // Every line of the script is checked before listening, also against
      // what answers the requests.
      if (options.script) {
        scenario = sim::loadScenario(*options.script);
        if (!options.modelAnswers()) {
          sim::refuseLinesAboutTheModel(*scenario, options.upstream ? "--upstream" : "--replay");
        }
      }
      // Last, as it creates or truncates the --record file: a command line
      // refused before leaves an existing recording as it was.
      files = sim::openOptionFiles(options);
    }
  } catch (const sim::UsageError& e) {
    std::cerr << "talvoW6Sim: " << e.what() << "\n\n" << sim::usageText();
    return kExitUsage;
  } catch (const sim::ScenarioError& e) {
    std::cerr << "talvoW6Sim: " << e.what() << std::endl;
    return kExitUsage;
  }
  if (options.help) {
    std::cout << sim::usageText();
    return 0;
  }
  try {
    net::startSockets();
    // Catch the stop signals before announcing the address: whoever reads
    // the first line may stop us at once.
    net::StopSignal stop;
    sim::TrafficLog log(options.log ? &std::cout : nullptr);
    if (files.record) {
      log.addStream(*files.record);
    }
    sim::SimulatorServer server(options, log, std::cerr, std::move(files.replay));
    if (scenario) {
      server.setScenario(std::move(*scenario));
    }
    const auto bound = server.listen();
    std::cout << "talvoW6Sim listening on";
    for (const auto& address : bound) {
      std::cout << ' ' << address;
    }
    std::cout << std::endl;
    if (server.controlAddress()) {
      std::cout << "talvoW6Sim control on " << *server.controlAddress() << std::endl;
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
  } catch (const std::exception& e) {
    std::cerr << "talvoW6Sim: " << e.what() << std::endl;
    return kExitRuntimeError;
  }
  return 0;
}
