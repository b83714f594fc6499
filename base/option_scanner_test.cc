#include "base/option_scanner.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace base {
namespace {

// What a scan over a small table did, in order: "name=value" for an option
// with a value, "name" for one without, "[word]" for a positional word; or
// "error: ..." for the UsageError that stopped it.
std::vector<std::string> scan(std::vector<std::string_view> args) {
  std::vector<std::string> seen;
  // Built with append: '+' on these strings sets off a false -Wrestrict in
  // mingw-w64's GCC 12.
  const auto with = [&seen](std::string name) {
    return [&seen, name](std::string_view value) {
      seen.push_back(std::string(name).append("=").append(value));
    };
  };
  using enum Option::Takes;
  const Option table[] = {
      {"--help", NoValue, [&](std::string_view) { seen.push_back("help"); }, "-h"},
      {"--log", NoValue, [&](std::string_view) { seen.push_back("log"); }},
      {"--speed", Value, with("speed")},
      {"--file", Value, with("file")},
  };
  try {
    scanOptions(args, table, [&](std::string_view word) {
      seen.push_back(std::string("[").append(word).append("]"));
    });
  } catch (const UsageError& e) {
    seen.push_back(std::string("error: ") + e.what());
  }
  return seen;
}

using Seen = std::vector<std::string>;

TEST(ScanOptions, TakesValuesNextOrAfterEqualsAndWordsInOrder) {
  EXPECT_EQ(scan({}), Seen{});
  EXPECT_EQ(scan({"--speed", "10", "a", "--speed=20", "-h", "--help", "--log", "b"}),
            (Seen{"speed=10", "[a]", "speed=20", "help", "help", "log", "[b]"}));
  // The next word is the value whatever it looks like; only the first '=' cuts.
  EXPECT_EQ(scan({"--file", "--log", "--file=a=b", "--file="}),
            (Seen{"file=--log", "file=a=b", "file="}));
  // Words that are no option.
  EXPECT_EQ(scan({"-", "", "x=1"}), (Seen{"[-]", "[]", "[x=1]"}));
}

TEST(ScanOptions, RefusesWithTheWordsOfTheCommandLine) {
  const std::pair<std::vector<std::string_view>, std::string> cases[] = {
      {{"--speed"}, "option --speed needs a value"},
      {{"--log", "--speed"}, "option --speed needs a value"},
      {{"--log=1"}, "option --log takes no value"},
      {{"--help="}, "option --help takes no value"},
      {{"--bogus"}, "unknown option '--bogus'"},
      {{"--bogus=1"}, "unknown option '--bogus=1'"},
      {{"-x"}, "unknown option '-x'"},
      {{"-h=1"}, "unknown option '-h=1'"},  // only a "--" word is cut at '='
      {{"--"}, "unknown option '--'"},
  };
  for (const auto& [args, message] : cases) {
    const Seen seen = scan(args);
    ASSERT_FALSE(seen.empty()) << message;
    EXPECT_EQ(seen.back(), "error: " + message);
  }
  // What came before the error was done; nothing after it.
  EXPECT_EQ(scan({"a", "--log", "--bogus", "b"}),
            (Seen{"[a]", "log", "error: unknown option '--bogus'"}));
}

}  // namespace
}  // namespace base
