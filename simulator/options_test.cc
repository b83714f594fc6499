#include "simulator/options.h"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace sim {
namespace {

Options parse(std::vector<std::string_view> args) {
  return parseOptions(args);
}

TEST(Options, DefaultsToTheLoopbackPairOnPort2020) {
  const Options options = parse({});
  EXPECT_EQ(options.listen,
            (std::vector<ListenAddress>{{"127.0.0.1", 2020, false}, {"::1", 2020, true}}));
  EXPECT_TRUE(options.defaultListen);
  EXPECT_FALSE(options.log);
  EXPECT_FALSE(options.help);
  EXPECT_EQ(options.speed, 1);
  EXPECT_TRUE(options.faults.empty());
  EXPECT_FALSE(options.control || options.script || options.seed);
}

TEST(Options, ParsesEveryOptionInBothForms) {
  const Options options =
      parse({"--listen", "127.0.0.1:0", "--listen=[::1]:2021", "--listen", "0.0.0.0:7", "--log",
             "--speed", "1000", "--fault", "delay=20", "--fault=split", "--fault",
             "silent,on=IMAGECOUNT,nth=2,p=0.5", "--control", "127.0.0.1:0", "--script",
             "scenario.txt", "--seed", "18446744073709551615"});
  EXPECT_EQ(options.listen,
            (std::vector<ListenAddress>{
                {"127.0.0.1", 0, false}, {"::1", 2021, true}, {"0.0.0.0", 7, false}}));
  EXPECT_FALSE(options.defaultListen);
  EXPECT_TRUE(options.log);
  EXPECT_EQ(options.speed, 1000);
  ASSERT_EQ(options.faults.size(), 3u);
  EXPECT_EQ(FaultList(0, options.faults).describe(),
            "delay=20 split=5 silent,on=IMAGECOUNT,nth=2,p=0.5");
  EXPECT_EQ(options.control, (ListenAddress{"127.0.0.1", 0, false}));
  EXPECT_EQ(options.script, "scenario.txt");
  EXPECT_EQ(options.seed, 18446744073709551615u);
  EXPECT_EQ(parse({"--control=[::1]:7000", "--seed=0"}).control,
            (ListenAddress{"::1", 7000, true}));
  EXPECT_EQ(parse({"--seed=0"}).seed, 0u);
  EXPECT_TRUE(parse({"--help"}).help);
  EXPECT_TRUE(parse({"-h"}).help);
  EXPECT_EQ(parse({"--speed=1000000"}).speed, 1000000);
}

TEST(Options, ListenAddressTextRoundTrips) {
  for (const char* text : {"127.0.0.1:2020", "[::1]:0", "[fe80::1]:65535", "10.1.2.3:80"}) {
    EXPECT_EQ(parseListenAddress(text).text(), text);
  }
}

TEST(Options, RejectsMalformedCommandLines) {
  const std::vector<std::vector<std::string_view>> cases = {
      {"--bogus"},
      {"positional"},
      {"-x"},
      {"--listen"},
      {"--listen", "127.0.0.1"},
      {"--listen", "127.0.0.1:"},
      {"--listen", "127.0.0.1:65536"},
      {"--listen", "127.0.0.1:-1"},
      {"--listen", "127.0.0.1:http"},
      {"--listen", "localhost:2020"},  // names are not looked up
      {"--listen", "::1:2020"},        // IPv6 needs brackets
      {"--listen", "[::1]2020"},
      {"--listen", "[::1"},
      {"--listen", "[127.0.0.1]:2020"},
      {"--listen", "256.0.0.1:2020"},
      {"--speed"},
      {"--speed", "0"},
      {"--speed", "1000001"},
      {"--speed", "2.5"},
      {"--speed", "-3"},
      {"--speed", "fast"},
      {"--fault"},
      {"--fault", "bogus"},
      {"--fault", "delay"},
      {"--fault", "close,on=CONNECT"},
      {"--fault", "delay=5,p=2"},
      {"--control"},
      {"--control", "localhost:7000"},
      {"--control", "127.0.0.1"},
      {"--script"},
      {"--script="},
      {"--seed"},
      {"--seed", "-1"},
      {"--seed", "18446744073709551616"},
      {"--seed", "x"},
      {"--log=yes"},
      {"--help=1"},
  };
  for (const auto& args : cases) {
    std::string joined;
    for (const auto arg : args) {
      joined += std::string(arg) + " ";
    }
    EXPECT_THROW(parse(args), UsageError) << joined;
  }
}

TEST(Options, NamesTheOptionWhoseAddressIsBadAndLimitsFaults) {
  try {
    parse({"--control", "127.0.0.1:99999"});
    ADD_FAILURE() << "accepted";
  } catch (const UsageError& e) {
    EXPECT_STREQ(e.what(), "bad --control '127.0.0.1:99999': port must be 0 to 65535");
  }
  const std::vector<std::string_view> tooMany(FaultList::kMaxFaults + 1, "--fault=garbage");
  EXPECT_THROW(parse({tooMany.begin(), tooMany.begin() + FaultList::kMaxFaults + 1}), UsageError);
  EXPECT_NO_THROW(parse({tooMany.begin(), tooMany.begin() + FaultList::kMaxFaults}));
}

TEST(Options, UsageNamesEveryOptionAndFault) {
  const std::string usage = usageText();
  for (const char* word :
       {"--listen", "--speed", "--log", "--fault", "--help", "--seed", "--control", "--script",
        "close", "reset", "silent", "garbage", "split", "delay=MS[~J]", "truncate=N",
        "drop-after=N", "on=TYPE", "nth=N", "p=P"}) {
    EXPECT_NE(usage.find(word), std::string::npos) << word;
  }
}

}  // namespace
}  // namespace sim
