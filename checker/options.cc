/*
 * Turns the command line into Options. parseOptions builds a table of option names, each with a
 * handler that writes into the Options being built. base::scanOptions then walks the words, and
 * words that are not options are collected as positionals. After the scan, at most two positionals
 * are allowed, a host and a port, and neither may be empty. Numbers and --only lists are checked
 * as they are taken. Every refusal is a UsageError whose message is the single line main prints.
 */
#include "checker/options.h"

#include <algorithm>
#include <cstdint>

#include "base/number.h"
#include "checker/check_list.h"

namespace checker {

namespace {

// Parsed as a 64-bit number so that a value too large for int fails the range check instead of
// wrapping. For example, "0" for --rounds gives "bad --rounds '0': must be 1 to 100000", and "5x"
// is refused too.
int parseNumber(std::string_view option, std::string_view text, int low, int high) {
  const auto number = base::parseNumber<std::int64_t>(text);
  if (!number || *number < low || *number > high) {
    throw UsageError("bad " + std::string(option) + " '" + std::string(text) + "': must be " +
                     std::to_string(low) + " to " + std::to_string(high));
  }
  // The range check has already kept the number within int.
  return static_cast<int>(*number);
}

// Takes the comma-separated ids of one --only. Each id must name a known check, and an empty
// piece, as in "reply-none," or "", names none and is refused. Ids repeated across --only options
// are kept once, in the order first seen.
void addOnly(Options& options, std::string_view list) {
  std::size_t start = 0;
  for (;;) {
    // When no comma is left, find gives npos and min turns it into the list's end. For "a,b" the
    // pieces are "a" (comma 1), then "b" (start 2, comma 3), and the loop returns.
    const std::size_t comma = std::min(list.find(',', start), list.size());
    const std::string_view id = list.substr(start, comma - start);
    if (findCheck(id) == nullptr) {
      throw UsageError("unknown check '" + std::string(id) + "' in --only; --list lists them");
    }
    if (std::find(options.only.begin(), options.only.end(), id) == options.only.end()) {
      options.only.emplace_back(id);
    }
    if (comma == list.size()) {
      return;
    }
    start = comma + 1;
  }
}

}  // namespace

// An empty list selects every check.
bool Options::selected(std::string_view id) const {
  return only.empty() || std::find(only.begin(), only.end(), id) != only.end();
}

Options parseOptions(std::span<const std::string> args) {
  Options options;
  std::vector<std::string> positional;
  using enum base::Option::Takes;
  // Each handler writes into options by reference. A repeated value option such as --rounds keeps
  // its last value, while --only adds to what is there.
  const base::Option table[] = {
      {"--help", NoValue, [&](std::string_view) { options.help = true; }, "-h"},
      {"--version", NoValue, [&](std::string_view) { options.version = true; }},
      {"--write", NoValue, [&](std::string_view) { options.write = true; }},
      {"--robustness", NoValue, [&](std::string_view) { options.robustness = true; }},
      {"--list", NoValue, [&](std::string_view) { options.list = true; }},
      {"--rounds", Value,
       [&](std::string_view text) {
         options.rounds = parseNumber("--rounds", text, 1, kMaxRounds);
       }},
      {"--timeout", Value,
       [&](std::string_view text) {
         options.timeoutMs = parseNumber("--timeout", text, 1, kMaxTimeoutMs);
       }},
      {"--junit", Value,
       [&](std::string_view file) {
         // Refused here because an empty junitFile means that no report is written.
         if (file.empty()) {
           throw UsageError("option --junit needs a file name");
         }
         options.junitFile = file;
       }},
      {"--only", Value, [&](std::string_view list) { addOnly(options, list); }},
  };
  // The views point into args, which outlives the scan.
  const std::vector<std::string_view> words(args.begin(), args.end());
  base::scanOptions(words, table, [&](std::string_view word) { positional.emplace_back(word); });
  // The message names the first extra word, for example 'c' in "a b c".
  if (positional.size() > 2) {
    throw UsageError("unexpected argument '" + positional[2] +
                     "': only a server address and a port are taken");
  }
  for (std::size_t i = 0; i < positional.size(); ++i) {
    // Without this, an empty word would replace the default host or port with nothing.
    if (positional[i].empty()) {
      throw UsageError(i == 0 ? "the server address is empty" : "the port is empty");
    }
  }
  // A lone positional sets only the host, so "::1" keeps port 2020.
  if (!positional.empty()) {
    options.host = positional[0];
  }
  if (positional.size() == 2) {
    options.port = positional[1];
  }
  return options;
}

std::string usageText() {
  return R"(Usage: talvoW6Check [OPTION]... [serverip] [serverport]
Checks whether a server works with talvoW6Client, as that client reads its
replies. The server defaults to 127.0.0.1 port 2020; a host name is looked up
and every address it has is tried.

Options:
  --write             also run the checks that change the device's state
                      (camera, acquisition, lasers, interval), and restore
                      the state found at the start afterwards
  --rounds N          ask each read-only request N times (1 to 100000;
                      default 20)
  --timeout MS        wait at most MS milliseconds for one reply or one
                      connection (1 to 600000; default 2000)
  --junit FILE        also write a JUnit XML report to FILE
  --list              list the checks and exit
  --only ID[,ID...]   run only these checks (repeatable)
  --robustness        also send what a faulty client might, and check that
                      the server still serves a new connection afterwards
  -h, --help          print this help and exit
  --version           print the version and exit

Output: one line per check (ok, FAIL or skip, its id, what held or what was
expected and what was seen), a table of reply times per message type, and
the count of checks. Exit status: 0 when no check failed, 1 when one did, 2
for a bad command line, a report that cannot be written, or when no
connection could be made.
)";
}

}  // namespace checker
