/*
 * Tests parseOptions: its defaults, each option written both ways, the command lines it refuses,
 * and the exact messages of some refusals. It also tests that every id in the check list is unique
 * and can be found. parse wraps a vector so that tests can pass brace lists as the span.
 */
#include "checker/options.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "checker/check_list.h"

namespace checker {
namespace {

// The vector converts to the span that parseOptions takes.
Options parse(std::vector<std::string> args) {
  return parseOptions(args);
}

TEST(Options, DefaultsAreTheClients) {
  const Options options = parse({});
  EXPECT_EQ(options.host, "127.0.0.1");
  EXPECT_EQ(options.port, "2020");
  EXPECT_EQ(options.rounds, 20);
  EXPECT_EQ(options.timeoutMs, 2000);
  EXPECT_FALSE(options.write);
  EXPECT_FALSE(options.robustness);
  EXPECT_TRUE(options.junitFile.empty());
  // With no --only, any id counts as selected.
  EXPECT_TRUE(options.selected("reply-none"));
}

TEST(Options, TakesEveryOptionWithItsValueNextOrAfterEquals) {
  const Options options =
      parse({"--write", "--rounds", "5", "--timeout=300", "--junit", "out.xml", "--robustness",
             "--only", "reply-none,tcp-connect", "--only=write-lasers", "localhost", "http"});
  EXPECT_TRUE(options.write);
  EXPECT_TRUE(options.robustness);
  EXPECT_EQ(options.rounds, 5);
  EXPECT_EQ(options.timeoutMs, 300);
  EXPECT_EQ(options.junitFile, "out.xml");
  // Ids from both --only options are kept in order, the second written with "=".
  EXPECT_EQ(options.only, (std::vector<std::string>{"reply-none", "tcp-connect", "write-lasers"}));
  EXPECT_TRUE(options.selected("write-lasers"));
  EXPECT_FALSE(options.selected("reply-connect"));
  EXPECT_EQ(options.host, "localhost");
  EXPECT_EQ(options.port, "http");

  // A colon-filled address is a single positional and is taken whole as the host.
  EXPECT_EQ(parse({"::1"}).host, "::1");
  EXPECT_EQ(parse({"::1"}).port, "2020");
  EXPECT_TRUE(parse({"-h"}).help);
  EXPECT_TRUE(parse({"--version"}).version);
  EXPECT_FALSE(parse({}).version);
  EXPECT_TRUE(parse({"--list"}).list);
  EXPECT_EQ(parse({"--rounds", "1"}).rounds, 1);
  EXPECT_EQ(parse({"--rounds", "100000"}).rounds, 100000);
}

TEST(Options, RefusesWhatItCannotRunWith) {
  // Each row is one command line: bounds just past the limits, a non-number, a missing value,
  // empty --only pieces, an empty file name, a value on a flag, unknown options, three positionals
  // and an empty one.
  const std::vector<std::vector<std::string>> bad = {
      {"--rounds", "0"},         {"--rounds", "100001"},
      {"--rounds", "5x"},        {"--rounds"},
      {"--timeout", "0"},        {"--timeout", "-5"},
      {"--timeout", "600001"},   {"--only", "no-such-check"},
      {"--only", "reply-none,"}, {"--only", ""},
      {"--junit", ""},           {"--write=1"},
      {"--frobnicate"},          {"-x"},
      {"a", "b", "c"},           {""},
  };
  for (const auto& args : bad) {
    // The arguments are quoted into the failure message so a failing row can be told apart.
    std::string line;
    for (const auto& arg : args) {
      line += "'" + arg + "' ";
    }
    EXPECT_THROW(parse(args), UsageError) << line;
  }
  try {
    // The first id is valid, so the message names only the unknown one.
    parse({"--only", "reply-none,nope"});
    ADD_FAILURE() << "accepted";
  } catch (const UsageError& e) {
    EXPECT_STREQ(e.what(), "unknown check 'nope' in --only; --list lists them");
  }
}

// The one line a usage error prints: a stray word is not called an option.
TEST(Options, TellsAStrayArgumentFromAnUnknownOption) {
  // A flag between positionals does not count as one, so 'c' is still the third positional in the
  // second case.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"a", "b", "c"}, "unexpected argument 'c': only a server address and a port are taken"},
      {{"a", "--write", "b", "c", "d"},
       "unexpected argument 'c': only a server address and a port are taken"},
      {{"--bogus"}, "unknown option '--bogus'"},
      {{"--bogus=1"}, "unknown option '--bogus=1'"},
      {{"-x"}, "unknown option '-x'"},
      {{"--version=1"}, "option --version takes no value"},
  };
  for (const auto& [args, message] : cases) {
    try {
      parse(args);
      ADD_FAILURE() << "accepted: " << message;
    } catch (const UsageError& e) {
      EXPECT_EQ(e.what(), message);
    }
  }
}

TEST(CheckList, IdsAreUniqueAndFound) {
  for (const CheckInfo& check : allChecks()) {
    // Getting back this entry's own address shows that no earlier entry has the same id.
    EXPECT_EQ(findCheck(check.id), &check) << check.id;
    EXPECT_FALSE(check.what.empty()) << check.id;
    // Ids carry no space or comma, so any of them can be given in an --only list.
    EXPECT_EQ(check.id.find_first_of(" ,"), std::string_view::npos) << check.id;
  }
  // A prefix of an id matches no check.
  EXPECT_EQ(findCheck("reply-"), nullptr);
}

}  // namespace
}  // namespace checker
