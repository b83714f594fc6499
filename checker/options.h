#ifndef TALVO_CHECKER_OPTIONS_H_
#define TALVO_CHECKER_OPTIONS_H_

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/option_scanner.h"

namespace checker {

struct Options {
  // The server as the client takes it: a host name or numeric address, and a
  // port number or service name.
  std::string host = "127.0.0.1";
  std::string port = "2020";
  bool write = false;
  bool robustness = false;
  int rounds = 20;
  int timeoutMs = 2000;
  std::string junitFile;  // empty: no report
  bool list = false;
  bool help = false;
  bool version = false;
  std::vector<std::string> only;  // ids of the checks to run; empty: all

  // Whether the check of this id is to run (its --write or --robustness
  // aside).
  bool selected(std::string_view id) const;
};

inline constexpr int kMaxRounds = 100000;
inline constexpr int kMaxTimeoutMs = 600000;

// A command line the checker cannot run with; the message says why.
using base::UsageError;

// Parses the arguments after the program name. Options with a value take it
// as the next argument or after '=' ("--rounds 5", "--rounds=5"). Throws
// UsageError.
Options parseOptions(std::span<const std::string> args);

std::string usageText();

}  // namespace checker

#endif  // TALVO_CHECKER_OPTIONS_H_
