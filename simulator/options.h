#ifndef TALVO_SIMULATOR_OPTIONS_H_
#define TALVO_SIMULATOR_OPTIONS_H_

#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/option_scanner.h"
#include "net/socket_address.h"
#include "simulator/faults/faults.h"
#include "simulator/replay/replay_table.h"
#include "simulator/traffic/record_file.h"

namespace sim {

// A numeric address and a port to listen on. `ipv6` addresses are written
// in brackets on the command line and in messages: "[::1]:2020".
using ListenAddress = net::Endpoint;

struct Options {
  static constexpr std::uint16_t kDefaultPort = 2020;

  std::vector<ListenAddress> listen;  // the loopback pair when none is given
  bool defaultListen = true;          // `listen` holds the defaults
  std::vector<Fault> faults;          // in the order given
  bool log = false;
  std::int64_t speed = 1;
  bool help = false;
  bool version = false;
  // Run-time control: the control port's listener, a scenario file, and the
  // seed of the faults' random draws (a random one when not given).
  std::optional<ListenAddress> control;
  // The web console's listener.
  std::optional<ListenAddress> web;
  std::optional<std::string> script;
  std::optional<std::uint64_t> seed;

  // What answers the requests: the device model, unless `upstream` or
  // `replayFile` is set.
  enum class ReplayMiss { Close, Model };   // for a request the recording lacks
  std::optional<ListenAddress> upstream;    // relay to the real server there
  std::optional<std::string> replayFile;    // answer from this recording or capture
  std::uint16_t replayPort = kDefaultPort;  // the server's port in a capture
  bool replayPortGiven = false;
  ReplayMiss replayMiss = ReplayMiss::Close;
  bool replayTiming = false;              // replies wait as long as recorded
  std::optional<std::string> recordFile;  // the traffic log also goes there

  // Whether the device model answers the requests: not with `upstream` or
  // `replayFile`, even when it answers what the recording lacks.
  bool modelAnswers() const { return !upstream && !replayFile; }
};

// A command line the simulator cannot run with; the message says why.
using base::UsageError;

// A file the command line names that cannot be used (a --replay file that
// cannot be read, a --record file that cannot be created): the words of the
// command line were right, so the usage text would only hide the reason.
class OptionFileError : public UsageError {
 public:
  using UsageError::UsageError;
};

// Parses the arguments after the program name. Each option with a value
// takes it as the next argument or after '=' ("--speed 10", "--speed=10").
Options parseOptions(std::span<const std::string_view> args);

// Parses "127.0.0.1:2020" or "[::1]:2020"; throws UsageError, naming
// `option` as the one whose value is bad.
ListenAddress parseListenAddress(std::string_view text, std::string_view option = "--listen");

// The files the options name, read before the simulator listens.
struct OptionFiles {
  std::optional<ReplayTable> replay;  // with --replay, read once here
  std::vector<std::string> warnings;  // "FILE[:LINE]: warning: ...", for standard error
  std::string replaying;              // what --replay loaded, for standard error
};

// Reads the --replay recording or capture, and checks that the --record file is none
// that the run reads (the --script or the --replay file, under any name).
// Throws OptionFileError naming the file, and the line of a malformed
// recording; UsageError for a --record file that is one of the files read.
OptionFiles openOptionFiles(const Options& options);

// Creates or truncates the --record file (nullptr without --record), once
// every other check has passed, so that a refused command line leaves an
// existing file as it was. The file reports its write errors on `errors`.
// Throws OptionFileError.
std::unique_ptr<RecordFile> createRecordFile(const Options& options, std::ostream& errors);

// Refuses an --upstream that is one of `bound`, the addresses the simulator
// listens on ("127.0.0.1:41234", "[::1]:2020"), or that a listener on the
// unspecified address of its family takes. Throws UsageError.
void refuseUpstreamToItself(const Options& options, const std::vector<std::string>& bound);

std::string usageText();

}  // namespace sim

#endif  // TALVO_SIMULATOR_OPTIONS_H_
