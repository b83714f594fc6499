#ifndef TALVO_SIMULATOR_OPTIONS_H_
#define TALVO_SIMULATOR_OPTIONS_H_

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "net/socket_address.h"
#include "simulator/faults.h"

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
  // Run-time control: the control port's listener, a scenario file, and the
  // seed of the faults' random draws (a random one when not given).
  std::optional<ListenAddress> control;
  std::optional<std::string> script;
  std::optional<std::uint64_t> seed;
};

// A command line the simulator cannot run with; the message says why.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Parses the arguments after the program name. Each option with a value
// takes it as the next argument or after '=' ("--speed 10", "--speed=10").
Options parseOptions(std::span<const std::string_view> args);

// Parses "127.0.0.1:2020" or "[::1]:2020"; throws UsageError, naming
// `option` as the one whose value is bad.
ListenAddress parseListenAddress(std::string_view text, std::string_view option = "--listen");

std::string usageText();

}  // namespace sim

#endif  // TALVO_SIMULATOR_OPTIONS_H_
