// talvoW6Sim: a stand-in for the camera system's acquisition server.

#include <exception>
#include <iostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/socket_io.h"
#include "net/stop_signal.h"
#include "simulator/options.h"
#include "simulator/simulator_server.h"
#include "simulator/traffic_log.h"

namespace {

constexpr int kExitRuntimeError = 1;
constexpr int kExitUsage = 2;

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  sim::Options options;
  sim::OptionFiles files;
  try {
    options = sim::parseOptions(args);
    if (!options.help) {
      files = sim::openOptionFiles(options);
    }
  } catch (const sim::UsageError& e) {
    std::cerr << "talvoW6Sim: " << e.what() << "\n\n" << sim::usageText();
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
    const auto bound = server.listen();
    std::cout << "talvoW6Sim listening on";
    for (const auto& address : bound) {
      std::cout << ' ' << address;
    }
    std::cout << std::endl;
    // One line names what the requests go to and the faults, if either is
    // not the default.
    const std::string upstream = options.upstream ? "upstream " + options.upstream->text() : "";
    if (!upstream.empty() || !server.faults().empty()) {
      std::cerr << "talvoW6Sim: " << upstream;
      if (!server.faults().empty()) {
        std::cerr << (upstream.empty() ? "" : "; ") << "faults: " << server.faults().describe()
                  << " (seed " << server.faults().seed() << ")";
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
