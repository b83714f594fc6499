#include "simulator/options.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace sim {
namespace {

using Bytes = std::vector<std::uint8_t>;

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
      {"--upstream"},
      {"--upstream", "127.0.0.1:0"},
      {"--upstream", "127.0.0.1:65536"},
      {"--upstream", "localhost:2020"},
      {"--upstream", "::1:2020"},
      {"--upstream", "[::1]"},
      {"--replay"},
      {"--replay", "r.log", "--replay-miss", "maybe"},
      {"--replay", "r.log", "--replay-timing=1"},
      {"--record"},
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

TEST(Options, ParsesWhatAnswersTheRequests) {
  const Options proxy = parse({"--upstream", "[::1]:2020", "--record=out.log", "--log"});
  EXPECT_EQ(proxy.upstream, (ListenAddress{"::1", 2020, true}));
  EXPECT_EQ(proxy.recordFile, "out.log");
  EXPECT_EQ(proxy.replayFile, std::nullopt);

  const Options replay =
      parse({"--replay=s.log", "--replay-miss", "model", "--replay-timing", "--speed", "10"});
  EXPECT_EQ(replay.replayFile, "s.log");
  EXPECT_EQ(replay.replayMiss, Options::ReplayMiss::Model);
  EXPECT_TRUE(replay.replayTiming);
  EXPECT_EQ(replay.speed, 10);
  EXPECT_EQ(replay.upstream, std::nullopt);

  const Options model = parse({});
  EXPECT_EQ(model.upstream, std::nullopt);
  EXPECT_EQ(model.replayFile, std::nullopt);
  EXPECT_EQ(model.recordFile, std::nullopt);
  EXPECT_EQ(parse({"--replay", "s.log"}).replayMiss, Options::ReplayMiss::Close);
  // A later --upstream replaces an earlier one.
  EXPECT_EQ(parse({"--upstream=10.0.0.1:1", "--upstream", "127.0.0.1:65535"}).upstream,
            (ListenAddress{"127.0.0.1", 65535, false}));
}

TEST(Options, RefusesOptionsThatDoNotGoWithWhatAnswers) {
  struct Case {
    std::vector<std::string_view> args;
    const char* error;
  };
  const Case cases[] = {
      {{"--upstream", "127.0.0.1:2021", "--replay", "s.log"},
       "--upstream and --replay cannot be used together"},
      {{"--replay-miss", "close"}, "--replay-miss needs --replay"},
      {{"--replay-timing"}, "--replay-timing needs --replay"},
      {{"--upstream", "127.0.0.1:2021", "--replay-timing"}, "--replay-timing needs --replay"},
      {{"--speed", "10", "--upstream", "127.0.0.1:2021"},
       "--speed needs the device model, which does not answer with --upstream"},
      {{"--replay", "s.log", "--speed", "10"},
       "--speed needs the device model, which answers with --replay only with --replay-miss "
       "model"},
      {{"--replay", "s.log", "--replay-miss", "close", "--speed", "1"},
       "--speed needs the device model, which answers with --replay only with --replay-miss "
       "model"},
      {{"--upstream", "127.0.0.1:0"}, "bad --upstream '127.0.0.1:0': port must be 1 to 65535"},
  };
  for (const Case& c : cases) {
    try {
      parse(c.args);
      ADD_FAILURE() << "accepted: " << c.error;
    } catch (const UsageError& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
}

class OptionFilesTest : public testing::Test {
 protected:
  // A folder of its own for each test, also when other runs of these tests
  // share the temporary folder.
  void SetUp() override {
    dir_ = std::filesystem::path(testing::TempDir()) /
           ("option_files_test_" + std::to_string(std::random_device()()) + "_" +
            testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }

  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string path(const char* name) const { return (dir_ / name).string(); }

  std::string write(const char* name, const std::string& text) const {
    std::ofstream(path(name), std::ios::binary) << text;
    return path(name);
  }

  // The UsageError that opening the files for `args` gives; empty if none.
  static std::string errorOf(std::vector<std::string_view> args) {
    try {
      openOptionFiles(parse(args));
    } catch (const UsageError& e) {
      return e.what();
    }
    return "";
  }

  std::filesystem::path dir_;
};

TEST_F(OptionFilesTest, LoadsTheRecordingAndCreatesTheRecordFile) {
  const std::string recording = write("session.log",
                                      "talvoW6Sim listening on 127.0.0.1:2020\n"
                                      "2024-05-01T09:30:05.100Z 127.0.0.1:5000 in  0A\n"
                                      "2024-05-01T09:30:05.350Z 127.0.0.1:5000 out 1A\n");
  const std::string record = write("record.log", "left from an earlier run\n");
  OptionFiles files =
      openOptionFiles(parse({"--replay", recording, "--replay-timing", "--record", record}));
  ASSERT_TRUE(files.replay.has_value());
  const auto replies = files.replay->answer(Bytes{0x0A});
  ASSERT_TRUE(replies.has_value());
  EXPECT_EQ(std::vector<RecordedReply>(replies->begin(), replies->end()),
            (std::vector<RecordedReply>{{{0x1A}, std::chrono::milliseconds(250)}}));

  ASSERT_TRUE(files.record);
  *files.record << "new\n";
  files.record->flush();
  std::ifstream in(record);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "new\n");

  const OptionFiles none = openOptionFiles(parse({}));
  EXPECT_FALSE(none.replay.has_value());
  EXPECT_FALSE(none.record);
}

TEST_F(OptionFilesTest, RefusesFilesThatCannotBeUsed) {
  const std::string bad = write("bad.log",
                                "2024-05-01T09:30:05.100Z 127.0.0.1:5000 in  0A\n"
                                "2024-05-01T09:30:05.350Z 127.0.0.1:5000 out 1A 2\n");
  EXPECT_EQ(errorOf({"--replay", bad}),
            "bad --replay: " + bad +
                ":2: bad message bytes '1A 2', expected hexadecimal bytes like 01 18");
  const std::string missing = path("missing.log");
  EXPECT_TRUE(errorOf({"--replay", missing})
                  .starts_with("bad --replay: " + missing + ": cannot be read ("));

  const std::string good = write("good.log", "2024-05-01T09:30:05.100Z 127.0.0.1:5000 in  0A\n");
  EXPECT_EQ(errorOf({"--replay", good, "--record", good}),
            "bad --record '" + good + "': it is the --replay file");
  const std::string nowhere = path("no-such-dir/record.log");
  EXPECT_TRUE(errorOf({"--record", nowhere})
                  .starts_with("bad --record '" + nowhere + "': cannot be created ("));
  EXPECT_FALSE(std::filesystem::exists(nowhere));
  // A good recording still leaves an uncreatable record file refused.
  EXPECT_TRUE(errorOf({"--replay", good, "--record", dir_.string()})
                  .starts_with("bad --record '" + dir_.string() + "': cannot be created ("));
}

TEST(Options, UsageNamesEveryOptionAndFault) {
  const std::string usage = usageText();
  for (const char* word :
       {"--listen",     "--speed",       "--log",           "--fault",      "--help",
        "--seed",       "--control",     "--script",        "close",        "reset",
        "silent",       "garbage",       "split",           "delay=MS[~J]", "truncate=N",
        "drop-after=N", "on=TYPE",       "nth=N",           "p=P",          "--upstream",
        "--replay",     "--replay-miss", "--replay-timing", "--record"}) {
    EXPECT_NE(usage.find(word), std::string::npos) << word;
  }
}

}  // namespace
}  // namespace sim
