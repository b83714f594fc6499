#include "simulator/options.h"

#include <charconv>
#include <optional>
#include <utility>

#include "simulator/device_clock.h"

namespace sim {

namespace {

std::optional<std::uint64_t> parseWhole(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

ListenAddress parseListenAddress(std::string_view text, std::string_view option) {
  std::string why;
  auto address = net::parseEndpoint(text, &why);
  if (!address) {
    throw UsageError("bad " + std::string(option) + " '" + std::string(text) + "': " + why);
  }
  return std::move(*address);
}

Options parseOptions(std::span<const std::string_view> args) {
  Options options;
  std::vector<ListenAddress> listen;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    std::optional<std::string_view> inlineValue;
    if (arg.starts_with("--")) {
      if (const auto equals = arg.find('='); equals != std::string_view::npos) {
        inlineValue = arg.substr(equals + 1);
        arg = arg.substr(0, equals);
      }
    }
    const auto value = [&]() -> std::string_view {
      if (inlineValue) {
        return *inlineValue;
      }
      if (i + 1 >= args.size()) {
        throw UsageError("option " + std::string(arg) + " needs a value");
      }
      return args[++i];
    };
    const auto noValue = [&] {
      if (inlineValue) {
        throw UsageError("option " + std::string(arg) + " takes no value");
      }
    };

    if (arg == "--help" || arg == "-h") {
      noValue();
      options.help = true;
    } else if (arg == "--log") {
      noValue();
      options.log = true;
    } else if (arg == "--listen") {
      listen.push_back(parseListenAddress(value()));
    } else if (arg == "--speed") {
      const std::string_view text = value();
      const auto speed = parseWhole(text);
      if (!speed || *speed < 1 || *speed > static_cast<std::uint64_t>(DeviceClock::kMaxSpeed)) {
        throw UsageError("bad --speed '" + std::string(text) +
                         "': must be a whole number from 1 to " +
                         std::to_string(DeviceClock::kMaxSpeed));
      }
      options.speed = static_cast<std::int64_t>(*speed);
    } else if (arg == "--fault") {
      try {
        options.faults.push_back(parseFault(value()));
      } catch (const std::invalid_argument& e) {
        throw UsageError(std::string("bad --fault: ") + e.what());
      }
      if (options.faults.size() > FaultList::kMaxFaults) {
        throw UsageError("at most " + std::to_string(FaultList::kMaxFaults) + " --fault options");
      }
    } else if (arg == "--control") {
      options.control = parseListenAddress(value(), "--control");
    } else if (arg == "--script") {
      const std::string_view file = value();
      if (file.empty()) {
        throw UsageError("option --script needs a file name");
      }
      options.script = std::string(file);
    } else if (arg == "--seed") {
      const std::string_view text = value();
      const auto seed = parseWhole(text);
      if (!seed) {
        throw UsageError("bad --seed '" + std::string(text) +
                         "': must be a whole number from 0 to 18446744073709551615");
      }
      options.seed = *seed;
    } else {
      throw UsageError("unknown option '" + std::string(args[i]) + "'");
    }
  }
  if (listen.empty()) {
    options.listen = {{"127.0.0.1", Options::kDefaultPort, false},
                      {"::1", Options::kDefaultPort, true}};
  } else {
    options.listen = std::move(listen);
    options.defaultListen = false;
  }
  return options;
}

std::string usageText() {
  return R"(Usage: talvoW6Sim [OPTION]...
Simulates the camera system's acquisition server for the console client.

Options:
  --listen ADDR:PORT  listen there (repeatable; an IPv6 address goes in
                      brackets: [::1]:2020); port 0 picks a free port.
                      Default: 127.0.0.1:2020 and [::1]:2020
  --speed N           run the device clock N times faster (1 to 1000000)
  --log               print every message in and out, and every connection
                      opened and closed
  --fault FAULT       inject a fault (repeatable; of one kind, the last given
                      that acts wins). FAULT is NAME[=VALUE][,on=TYPE][,nth=N][,p=P]:
                        close          close right after accepting
                        reset          reset when a request arrives
                        silent         read requests, never answer
                        garbage        answer with the magic number's bytes swapped
                        split[=MS]     send each reply in two pieces MS apart
                                       (default 5)
                        delay=MS[~J]   answer MS milliseconds late (drawn evenly
                                       from MS-J to MS+J)
                        truncate=N     send only the first N bytes of each reply
                        drop-after=N   close after N replies
                      qualifiers (close and drop-after take only p):
                        on=TYPE        only requests of this type: its name as the
                                       log shows it (IMAGECOUNT) or its number
                        nth=N          only the N-th matching request of a connection
                        p=P            each matching request (close, drop-after:
                                       each connection) with probability P, 0 to 1
  --seed N            seed the faults' random draws, so that a run repeats
                      (default: a random seed, named with the faults)
  --control ADDR:PORT take control commands on this address (as --listen);
                      keep it on loopback: it has no authentication
  --script FILE       run the control commands in FILE (one per line; a line
                      "at MS COMMAND" runs MS milliseconds after listening)
  -h, --help          print this help and exit

The first line of output says where the simulator listens. SIGINT or SIGTERM
stops it with status 0; a bad command line gives status 2, an error while
running status 1.
)";
}

}  // namespace sim
