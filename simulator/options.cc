/*
 * Turns the simulator's command line into an Options value, then checks the files it names.
 * parseOptions gives base::scanOptions a table that pairs each option name with a handler. Each
 * handler checks its value and writes it into Options, or into the local Given flags that record
 * what was written. After scanning, checkAnsweringOptions refuses combinations that clash with
 * what answers the requests, the default listeners are filled in, and refuseUpstreamToItself
 * refuses an upstream that a known listener of the simulator would take. openOptionFiles loads the
 * --replay recording, and createRecordFile creates the --record file last; failures throw
 * UsageError, or OptionFileError for a file.
 */
#include "simulator/options.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <utility>

#include "base/number.h"
#include "base/option_scanner.h"
#include "simulator/device/device_clock.h"
#include "simulator/replay_file.h"

namespace sim {

ListenAddress parseListenAddress(std::string_view text, std::string_view option) {
  std::string why;
  auto address = net::parseEndpoint(text, &why);
  if (!address) {
    throw UsageError("bad " + std::string(option) + " '" + std::string(text) + "': " + why);
  }
  return std::move(*address);
}

namespace {

// ADDR:PORT for `option`, as --listen takes it, with a port of at least `minPort`.
ListenAddress parseEndpoint(std::string_view text, std::string_view option, std::uint16_t minPort) {
  ListenAddress address = parseListenAddress(text, option);
  if (address.port < minPort) {
    throw UsageError("bad " + std::string(option) + " '" + std::string(text) + "': port must be " +
                     std::to_string(minPort) + " to 65535");
  }
  return address;
}

// --web's address: not a wildcard, as the console answers only requests
// that name the address it listens on, which a browser cannot name.
ListenAddress parseWebAddress(std::string_view text) {
  ListenAddress address = parseListenAddress(text, "--web");
  if (net::isUnspecified(address)) {
    throw UsageError("bad --web '" + std::string(text) +
                     "': name the address browsers will use, not a wildcard (the console "
                     "answers only requests that name its own address)");
  }
  return address;
}

// Which of the options that depend on what answers were given.
struct Given {
  bool speed = false;
  bool replayMiss = false;
};

// Refuses the options that make no sense with what answers the requests.
void checkAnsweringOptions(const Options& options, Given given) {
  // Runs only after every option is scanned, so the order on the command line does not matter:
  // "--speed 10 --upstream X" and "--upstream X --speed 10" are refused alike.
  if (options.upstream && options.replayFile) {
    throw UsageError("--upstream and --replay cannot be used together");
  }
  // Each --replay-* option is refused without --replay, even next to --upstream: "--upstream X
  // --replay-timing" reports "--replay-timing needs --replay".
  if (!options.replayFile && given.replayMiss) {
    throw UsageError("--replay-miss needs --replay");
  }
  if (!options.replayFile && options.replayPortGiven) {
    throw UsageError("--replay-port needs --replay");
  }
  if (!options.replayFile && options.replayTiming) {
    throw UsageError("--replay-timing needs --replay");
  }
  if (given.speed && options.upstream) {
    throw UsageError("--speed needs the device model, which does not answer with --upstream");
  }
  // With --replay, the model answers only requests the recording lacks, and only under
  // --replay-miss model; an explicit "--speed 1" is refused too, because given.speed counts any
  // --speed.
  if (given.speed && options.replayFile && options.replayMiss != Options::ReplayMiss::Model) {
    throw UsageError(
        "--speed needs the device model, which answers with --replay only with "
        "--replay-miss model");
  }
}

}  // namespace

// scanOptions runs the handlers in command-line order, so a repeated single-value option such as
// --upstream or --speed keeps its last value, while --fault and --listen accumulate. --listen
// collects into a local vector so that any --listen replaces the defaults rather than adding to
// them.
Options parseOptions(std::span<const std::string_view> args) {
  Options options;
  std::vector<ListenAddress> listen;
  Given given;
  using enum base::Option::Takes;
  const base::Option table[] = {
      {"--help", NoValue, [&](std::string_view) { options.help = true; }, "-h"},
      {"--version", NoValue, [&](std::string_view) { options.version = true; }},
      {"--log", NoValue, [&](std::string_view) { options.log = true; }},
      {"--listen", Value,
       [&](std::string_view text) { listen.push_back(parseListenAddress(text)); }},
      {"--speed", Value,
       [&](std::string_view text) {
         const auto speed = base::parseNumber<std::uint64_t>(text);
         // Parsed unsigned and bounded by kMaxSpeed before the narrowing to std::int64_t below, so
         // "0", "1000001" and anything parseNumber refuses all fail with the same message.
         if (!speed || *speed < 1 || *speed > static_cast<std::uint64_t>(DeviceClock::kMaxSpeed)) {
           throw UsageError("bad --speed '" + std::string(text) +
                            "': must be a whole number from 1 to " +
                            std::to_string(DeviceClock::kMaxSpeed));
         }
         options.speed = static_cast<std::int64_t>(*speed);
         given.speed = true;
       }},
      {"--fault", Value,
       [&](std::string_view text) {
         // parseFault's std::invalid_argument is rewrapped so that every command-line failure
         // reaches the caller as one UsageError type.
         try {
           options.faults.push_back(parseFault(text));
         } catch (const std::invalid_argument& e) {
           throw UsageError(std::string("bad --fault: ") + e.what());
         }
         // The count is checked after the push, so exactly kMaxFaults faults pass and the one
         // after them is refused.
         if (options.faults.size() > FaultList::kMaxFaults) {
           throw UsageError("at most " + std::to_string(FaultList::kMaxFaults) +
                            " --fault options");
         }
       }},
      {"--control", Value,
       [&](std::string_view text) { options.control = parseListenAddress(text, "--control"); }},
      {"--web", Value, [&](std::string_view text) { options.web = parseWebAddress(text); }},
      {"--script", Value,
       [&](std::string_view file) {
         // "--script=" reaches this handler with an empty value, which is refused here.
         if (file.empty()) {
           throw UsageError("option --script needs a file name");
         }
         options.script = std::string(file);
       }},
      {"--seed", Value,
       [&](std::string_view text) {
         // Every std::uint64_t value, 0 included, is taken as it is; "18446744073709551616" and
         // "-1" fail in parseNumber.
         const auto seed = base::parseNumber<std::uint64_t>(text);
         if (!seed) {
           throw UsageError("bad --seed '" + std::string(text) +
                            "': must be a whole number from 0 to 18446744073709551615");
         }
         options.seed = *seed;
       }},
      {"--upstream", Value,
       [&](std::string_view text) { options.upstream = parseEndpoint(text, "--upstream", 1); }},
      {"--replay", Value, [&](std::string_view file) { options.replayFile = std::string(file); }},
      {"--replay-port", Value,
       [&](std::string_view text) {
         const auto port = base::parseNumber<std::uint64_t>(text);
         // Port 0 is refused here, unlike --listen where it picks a free port, because it must
         // name the server's port inside a capture.
         if (!port || *port == 0 || *port > 65535) {
           throw UsageError("bad --replay-port '" + std::string(text) +
                            "': must be a whole number from 1 to 65535");
         }
         options.replayPort = static_cast<std::uint16_t>(*port);
         // Kept apart from the value because the default equals kDefaultPort;
         // checkAnsweringOptions and openOptionFiles both refuse an explicit --replay-port that
         // has nothing to apply to.
         options.replayPortGiven = true;
       }},
      {"--replay-miss", Value,
       [&](std::string_view policy) {
         // Only the exact words "close" and "model" are accepted; any other word is refused,
         // whether or not --replay is given.
         if (policy == "close") {
           options.replayMiss = Options::ReplayMiss::Close;
         } else if (policy == "model") {
           options.replayMiss = Options::ReplayMiss::Model;
         } else {
           throw UsageError("bad --replay-miss '" + std::string(policy) +
                            "': must be close or model");
         }
         given.replayMiss = true;
       }},
      {"--replay-timing", NoValue, [&](std::string_view) { options.replayTiming = true; }},
      {"--record", Value, [&](std::string_view file) { options.recordFile = std::string(file); }},
  };
  // The callback receives words that are not options, such as "foo", "-" or "", and reports them
  // as stray arguments; scanOptions reports unknown options like "--bogus" itself.
  base::scanOptions(args, table, [](std::string_view word) {
    throw UsageError("unexpected argument '" + std::string(word) + "'");
  });
  checkAnsweringOptions(options, given);
  // The defaults are the IPv4 and IPv6 loopback addresses on kDefaultPort; defaultListen stays
  // true only on this path.
  if (listen.empty()) {
    options.listen = {{"127.0.0.1", Options::kDefaultPort, false},
                      {"::1", Options::kDefaultPort, true}};
  } else {
    options.listen = std::move(listen);
    options.defaultListen = false;
  }
  // Known before listening; a port of 0 is known once bound.
  std::vector<std::string> known;
  for (const ListenAddress& address : options.listen) {
    if (address.port != 0) {
      known.push_back(address.text());
    }
  }
  refuseUpstreamToItself(options, known);
  return options;
}

namespace {

// Whether `path` names the same file as `other`, through a link too.
bool sameFile(const std::string& path, const std::string& other) {
  // The error_code overload does not throw; when a path cannot be examined, e.g. a --record file
  // that does not exist yet, the result is false. Two paths that reach one file through "."
  // segments, a hard link or a symbolic link compare equal.
  std::error_code error;
  return std::filesystem::equivalent(path, other, error);
}

}  // namespace

OptionFiles openOptionFiles(const Options& options) {
  OptionFiles files;
  // file.load appends a warning for each line it skips, such as a cut-short last line, and throws
  // RecordingError for a malformed one; that error becomes an OptionFileError naming the file.
  if (options.replayFile) {
    const std::string& path = *options.replayFile;
    try {
      const ReplayFile file(path, options.replayPort);
      if (!file.isCapture() && options.replayPortGiven) {
        throw UsageError("--replay-port is for a packet capture, and '" + path +
                         "' is none (a pcap or pcapng file)");
      }
      PackedRecording recording = file.load(files.warnings);
      files.replaying = file.summary(recording);
      // With replayTiming set, each reply keeps its recorded delay after its request; in the test,
      // 05.350 minus 05.100 gives 250 ms.
      files.replay.emplace(std::move(recording), options.replayTiming);
    } catch (const RecordingError& e) {
      throw OptionFileError(std::string("bad --replay: ") + e.what());
    }
  }
  // The --record file is only compared here, never opened, so a refused command line leaves its
  // old contents in place.
  if (options.recordFile) {
    const std::string& path = *options.recordFile;
    if (options.replayFile && sameFile(path, *options.replayFile)) {
      throw UsageError("bad --record '" + path + "': it is the --replay file");
    }
    if (options.script && sameFile(path, *options.script)) {
      throw UsageError("bad --record '" + path + "': it is the --script file");
    }
  }
  return files;
}

std::unique_ptr<RecordFile> createRecordFile(const Options& options, std::ostream& errors) {
  if (!options.recordFile) {
    return nullptr;
  }
  const std::string& path = *options.recordFile;
  try {
    // Creating or truncating happens in the RecordFile constructor; its std::runtime_error, e.g.
    // for a missing folder or a directory path, becomes an OptionFileError that names the path.
    return std::make_unique<RecordFile>(path, errors);
  } catch (const std::runtime_error& e) {
    throw OptionFileError("bad --record '" + path + "': cannot be created (" + e.what() + ")");
  }
}

void refuseUpstreamToItself(const Options& options, const std::vector<std::string>& bound) {
  if (!options.upstream) {
    return;
  }
  for (const std::string& text : bound) {
    // A text that does not parse as an endpoint is skipped rather than refused.
    const auto listener = net::parseEndpoint(text);
    if (listener && net::reaches(*options.upstream, *listener)) {
      const std::string upstream = options.upstream->text();
      // The listener is named in parentheses only when its text differs from the upstream's text,
      // e.g. "(on [::]:41234)".
      throw UsageError("bad --upstream '" + upstream + "': the simulator listens there itself" +
                       (text == upstream ? "" : " (on " + text + ")"));
    }
  }
}

// The tests check that every option and fault name appears somewhere in this text.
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
  --record FILE       write the same traffic log to FILE (created or truncated)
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
  --web ADDR:PORT     serve the web console on this address (as --listen); the
                      line "talvoW6Sim web console on http://ADDR:PORT/?token=T"
                      gives its address with the run's token, which every
                      request needs (query parameter token, a Bearer
                      Authorization header, or the cookie the page sets)
  --script FILE       run the control commands in FILE (one per line; a line
                      "at MS COMMAND" runs MS milliseconds after listening)
  -h, --help          print this help and exit
  --version           print the version and exit

What answers the requests: the device model, unless one of these is given.
  --upstream ADDR:PORT
                      relay them to the real server at this numeric address
                      (IPv6 in brackets); the faults act on its replies
  --replay FILE       answer from a traffic log that --log or --record wrote,
                      or from a packet capture (pcap or pcapng): a request
                      gets the replies recorded for it, occurrence after
                      occurrence, then those of the last one again
  --replay-port PORT  the server's port in the capture (default 2020): its
                      TCP streams are the recorded connections
  --replay-miss close|model
                      a request that FILE lacks closes the connection
                      (default), or the device model answers it
  --replay-timing     send each replayed reply as long after its request as
                      in the recording, rather than at once

The first line of output says where the simulator listens; the control
port's line and the web console's follow it. SIGINT or SIGTERM
stops it with status 0; a bad command line gives status 2, an error while
running status 1.
)";
}

}  // namespace sim
