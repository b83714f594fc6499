/*
 * Tests for command-line parsing and for the files the options name. Plain TEST cases feed
 * argument lists through parse and check either the resulting Options fields or the exact
 * UsageError message. OptionFilesTest gives each test an empty folder of its own, writes
 * recordings and scripts there, and calls parse, openOptionFiles and createRecordFile in that
 * order through errorOf. Running them in that order lets a test confirm that a refused run leaves
 * an existing record file untouched. Refusal cases are table-driven, and each failure message
 * names the offending arguments.
 */
#include "simulator/options.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sim {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Taking a std::vector lets a braced list of literals be passed; the vector then converts to the
// std::span that parseOptions takes.
Options parse(std::vector<std::string_view> args) {
  return parseOptions(args);
}

// With no arguments, every field holds its default: the loopback pair on 2020, speed 1, no faults
// and no run-time control.
TEST(Options, DefaultsToTheLoopbackPairOnPort2020) {
  const Options options = parse({});
  EXPECT_EQ(options.listen,
            (std::vector<ListenAddress>{{"127.0.0.1", 2020, false}, {"::1", 2020, true}}));
  EXPECT_TRUE(options.defaultListen);
  EXPECT_FALSE(options.log);
  EXPECT_FALSE(options.help);
  EXPECT_FALSE(options.version);
  EXPECT_EQ(options.speed, 1);
  EXPECT_TRUE(options.faults.empty());
  EXPECT_FALSE(options.control || options.web || options.script || options.seed);
}

// Mixes "--opt value" with "--opt=value" forms. The three --listen values keep their order, and
// the faults' description shows split's default of 5 filled in.
TEST(Options, ParsesEveryOptionInBothForms) {
  const Options options = parse({"--listen",
                                 "127.0.0.1:0",
                                 "--listen=[::1]:2021",
                                 "--listen",
                                 "0.0.0.0:7",
                                 "--log",
                                 "--speed",
                                 "1000",
                                 "--fault",
                                 "delay=20",
                                 "--fault=split",
                                 "--fault",
                                 "silent,on=IMAGECOUNT,nth=2,p=0.5",
                                 "--control",
                                 "127.0.0.1:0",
                                 "--web",
                                 "127.0.0.1:0",
                                 "--script",
                                 "scenario.txt",
                                 "--seed",
                                 "18446744073709551615"});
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
  EXPECT_EQ(options.web, (ListenAddress{"127.0.0.1", 0, false}));
  EXPECT_EQ(options.script, "scenario.txt");
  EXPECT_EQ(options.seed, 18446744073709551615u);
  EXPECT_EQ(parse({"--control=[::1]:7000", "--seed=0"}).control,
            (ListenAddress{"::1", 7000, true}));
  EXPECT_EQ(parse({"--web=[::1]:8080"}).web, (ListenAddress{"::1", 8080, true}));
  EXPECT_EQ(parse({"--seed=0"}).seed, 0u);
  EXPECT_TRUE(parse({"--help"}).help);
  EXPECT_TRUE(parse({"-h"}).help);
  EXPECT_TRUE(parse({"--version"}).version);
  EXPECT_EQ(parse({"--speed=1000000"}).speed, 1000000);
}

// text() must give back exactly the input, brackets and port 0 included, for these four forms.
TEST(Options, ListenAddressTextRoundTrips) {
  for (const char* text : {"127.0.0.1:2020", "[::1]:0", "[fe80::1]:65535", "10.1.2.3:80"}) {
    EXPECT_EQ(parseListenAddress(text).text(), text);
  }
}

// Each list must throw UsageError. The cases cover the scanner's own refusals, such as a missing
// value or a value on a no-value option, as well as each handler's range and format checks.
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
      {"--web"},
      {"--web", "localhost:8080"},
      {"--web", "::1:8080"},
      {"--web", "0.0.0.0:8080"},
      {"--web", "[::]:8080"},
      {"--web", "[0:0:0:0:0:0:0:0]:8080"},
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
  // The arguments are joined into one string so that a failing EXPECT_THROW shows which case was
  // accepted.
  for (const auto& args : cases) {
    std::string joined;
    for (const auto arg : args) {
      joined += std::string(arg) + " ";
    }
    EXPECT_THROW(parse(args), UsageError) << joined;
  }
}

// The one line a usage error prints: a stray word is not called an option.
TEST(Options, TellsAStrayArgumentFromAnUnknownOption) {
  // "--speed 10 20" shows that a value option takes one word, so "20" is stray. A "--" or "-" word
  // that names no option is reported as unknown, and "--version=1" as taking no value.
  const std::vector<std::pair<std::vector<std::string_view>, std::string>> cases = {
      {{"foo"}, "unexpected argument 'foo'"},
      {{"--log", "-"}, "unexpected argument '-'"},
      {{""}, "unexpected argument ''"},
      {{"--speed", "10", "20"}, "unexpected argument '20'"},
      {{"--bogus"}, "unknown option '--bogus'"},
      {{"--bogus=1"}, "unknown option '--bogus=1'"},
      {{"-x"}, "unknown option '-x'"},
      {{"-version"}, "unknown option '-version'"},
      {{"--version=1"}, "option --version takes no value"},
  };
  // Reaching ADD_FAILURE means parse accepted the line; a wrong message fails at the EXPECT_EQ
  // instead.
  for (const auto& [args, message] : cases) {
    try {
      parse(args);
      ADD_FAILURE() << "accepted: " << message;
    } catch (const UsageError& e) {
      EXPECT_EQ(e.what(), message);
    }
  }
}

TEST(Options, NamesTheOptionWhoseAddressIsBadAndLimitsFaults) {
  // A port above 65535 is refused by the endpoint parser, and the message names --control or --web
  // rather than --listen.
  try {
    parse({"--control", "127.0.0.1:99999"});
    ADD_FAILURE() << "accepted";
  } catch (const UsageError& e) {
    EXPECT_STREQ(e.what(), "bad --control '127.0.0.1:99999': port must be 0 to 65535");
  }
  try {
    parse({"--web", "127.0.0.1:99999"});
    ADD_FAILURE() << "accepted";
  } catch (const UsageError& e) {
    EXPECT_STREQ(e.what(), "bad --web '127.0.0.1:99999': port must be 0 to 65535");
  }
  // kMaxFaults + 1 copies of one fault: the full vector must throw, while the first kMaxFaults
  // must pass.
  const std::vector<std::string_view> tooMany(FaultList::kMaxFaults + 1, "--fault=garbage");
  EXPECT_THROW(parse({tooMany.begin(), tooMany.begin() + FaultList::kMaxFaults + 1}), UsageError);
  EXPECT_NO_THROW(parse({tooMany.begin(), tooMany.begin() + FaultList::kMaxFaults}));
}

// proxy combines --upstream with --record and --log, none of which clash with relaying.
TEST(Options, ParsesWhatAnswersTheRequests) {
  const Options proxy = parse({"--upstream", "[::1]:2021", "--record=out.log", "--log"});
  EXPECT_EQ(proxy.upstream, (ListenAddress{"::1", 2021, true}));
  EXPECT_EQ(proxy.recordFile, "out.log");
  // The web console goes with whatever answers.
  EXPECT_TRUE(parse({"--upstream", "[::1]:2021", "--web", "127.0.0.1:0"}).web);
  EXPECT_TRUE(parse({"--replay", "s.log", "--web", "127.0.0.1:0"}).web);
  EXPECT_EQ(proxy.replayFile, std::nullopt);

  // --speed is accepted with --replay here only because --replay-miss model lets the device model
  // answer misses.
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
  // Without --replay-miss, a replay closes the connection on a miss.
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
  // Each case expects an exact message. Two cases pass an explicit speed, 10 and 1, and both are
  // refused alike because the option was given at all. The last case shows --upstream's port floor
  // of 1.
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
    // A random number plus the test's name keeps concurrent runs from sharing a folder; remove_all
    // clears anything a crashed run left behind.
    dir_ = std::filesystem::path(testing::TempDir()) /
           ("option_files_test_" + std::to_string(std::random_device()()) + "_" +
            testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }

  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string path(const char* name) const { return (dir_ / name).string(); }

  // Binary mode writes "\n" as it is on every platform, so the recording's line ends are exactly
  // those in the string; the full path is returned for use as an argument.
  std::string write(const char* name, const std::string& text) const {
    std::ofstream(path(name), std::ios::binary) << text;
    return path(name);
  }

  // The UsageError that opening the files for `args` gives; empty if none.
  static std::string errorOf(std::vector<std::string_view> args) {
    try {
      const Options options = parse(args);
      openOptionFiles(options);
      std::ostringstream errors;
      createRecordFile(options, errors);
    } catch (const UsageError& e) {
      return e.what();
    }
    return "";
  }

  // In text mode, as the record file is written: the platform's line ends.
  static std::string contents(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::filesystem::path dir_;
};

TEST_F(OptionFilesTest, LoadsTheRecordingAndCreatesTheRecordFile) {
  // The fourth line has no line end and holds malformed bytes, so it is skipped with a warning; a
  // malformed line that ends with a newline is an error instead, as the next test shows.
  const std::string recording = write("session.log",
                                      "talvoW6Sim listening on 127.0.0.1:2020\n"
                                      "2024-05-01T09:30:05.100Z 127.0.0.1:5000 in  0A\n"
                                      "2024-05-01T09:30:05.350Z 127.0.0.1:5000 out 1A\n"
                                      "2024-05-01T09:30:05.351Z 127.0.0.1:5000 out 1B 2");
  const std::string record = write("record.log", "left from an earlier run\n");
  const Options options = parse({"--replay", recording, "--replay-timing", "--record", record});
  OptionFiles files = openOptionFiles(options);
  ASSERT_TRUE(files.replay.has_value());
  // The request 0A matches the recorded one and gets the single reply 1A; the cut-short 1B reply
  // is absent.
  const auto replies = files.replay->answer(Bytes{0x0A});
  ASSERT_TRUE(replies.has_value());
  ASSERT_EQ(replies->size(), 1u);
  EXPECT_EQ(Bytes((*replies)[0].bytes.begin(), (*replies)[0].bytes.end()), Bytes{0x1A});
  EXPECT_EQ((*replies)[0].delay, std::chrono::milliseconds(250));
  // The last line, cut short, is skipped with a warning.
  EXPECT_EQ(files.warnings,
            std::vector<std::string>{recording +
                                     ":4: warning: the last line has no line end: cut short, it "
                                     "is skipped (bad message bytes '1B 2', expected hexadecimal "
                                     "bytes like 01 18)"});
  // openOptionFiles has not touched the record file, so its old contents remain.
  EXPECT_EQ(contents(record), "left from an earlier run\n");  // not created yet

  // Creation truncates the old contents, so only the newly written line remains.
  std::ostringstream errors;
  const auto file = createRecordFile(options, errors);
  ASSERT_TRUE(file);
  file->write("new\n");
  EXPECT_EQ(contents(record), "new\n");

  // With no options, nothing is loaded, no record file is made, and nothing is written to errors.
  const OptionFiles none = openOptionFiles(parse({}));
  EXPECT_FALSE(none.replay.has_value());
  EXPECT_TRUE(none.warnings.empty());
  EXPECT_FALSE(createRecordFile(parse({}), errors));
  EXPECT_EQ(errors.str(), "");
}

TEST_F(OptionFilesTest, RefusesFilesThatCannotBeUsed) {
  const std::string bad = write("bad.log",
                                "2024-05-01T09:30:05.100Z 127.0.0.1:5000 in  0A\n"
                                "2024-05-01T09:30:05.350Z 127.0.0.1:5000 out 1A 2\n");
  EXPECT_EQ(errorOf({"--replay", bad}),
            "bad --replay: " + bad +
                ":2: bad message bytes '1A 2', expected hexadecimal bytes like 01 18");
  const std::string missing = path("missing.log");
  // Only the prefix is compared, since the reason in parentheses comes from the platform.
  EXPECT_TRUE(errorOf({"--replay", missing})
                  .starts_with("bad --replay: " + missing + ": cannot be read ("));

  const std::string nowhere = path("no-such-dir/record.log");
  // A record path in a missing folder is refused, and no file appears there.
  EXPECT_TRUE(errorOf({"--record", nowhere})
                  .starts_with("bad --record '" + nowhere + "': cannot be created ("));
  EXPECT_FALSE(std::filesystem::exists(nowhere));
  const std::string good = write("good.log", "2024-05-01T09:30:05.100Z 127.0.0.1:5000 in  0A\n");
  // A good recording still leaves an uncreatable record file refused.
  EXPECT_TRUE(errorOf({"--replay", good, "--record", dir_.string()})
                  .starts_with("bad --record '" + dir_.string() + "': cannot be created ("));
}

TEST_F(OptionFilesTest, RefusesToRecordOverAFileTheRunReadsUnderAnyName) {
  const std::string recording =
      write("good.log", "2024-05-01T09:30:05.100Z 127.0.0.1:5000 in  0A\n");
  const std::string script = write("script.txt", "set lasers 1\n");
  // Each pair is a file the run reads and the name under which --record points at it.
  std::vector<std::pair<std::string, std::string>> names = {{recording, recording},
                                                            {script, script}};
  // Another spelling of the same path, a hard link and a symbolic link.
  names.push_back({recording, (dir_ / "." / "good.log").string()});
  // Links are tried only where the platform allows them; a failure just drops that case, reusing
  // one error_code.
  std::error_code error;
  std::filesystem::create_hard_link(script, path("script-hard.txt"), error);
  if (!error) {
    names.push_back({script, path("script-hard.txt")});
  }
  std::filesystem::create_symlink(recording, path("good-link.log"), error);
  if (!error) {
    names.push_back({recording, path("good-link.log")});
  }
  // The --script or --replay option is chosen by which file the pair names, and the message must
  // name that same option.
  for (const auto& [file, name] : names) {
    const bool isScript = file == script;
    const std::string message =
        errorOf({isScript ? "--script" : "--replay", file, "--record", name});
    EXPECT_EQ(message, "bad --record '" + name + "': it is the " +
                           (isScript ? "--script" : "--replay") + " file")
        << name;
  }
  // The refused runs left both read files unchanged.
  EXPECT_EQ(contents(recording), "2024-05-01T09:30:05.100Z 127.0.0.1:5000 in  0A\n");
  EXPECT_EQ(contents(script), "set lasers 1\n");
  // A record path that is a different file passes every check.
  EXPECT_EQ(errorOf({"--script", script, "--record", path("other.log")}), "");
}

TEST(Options, RefusesAnUpstreamWhereTheSimulatorListensItself) {
  struct Case {
    std::vector<std::string_view> args;
    const char* error;  // empty: accepted
  };
  // An empty error means the line is accepted. The defaults count as listeners when no --listen is
  // given, and a wildcard takes the same port in its own family only.
  const Case cases[] = {
      // The listening addresses given, or the defaults.
      {{"--listen", "127.0.0.1:2021", "--upstream", "127.0.0.1:2021"},
       "bad --upstream '127.0.0.1:2021': the simulator listens there itself"},
      {{"--upstream", "[::1]:2020"},
       "bad --upstream '[::1]:2020': the simulator listens there itself"},
      {{"--listen", "[::]:2021", "--upstream", "[0:0::1]:2021"},
       "bad --upstream '[0:0::1]:2021': the simulator listens there itself (on [::]:2021)"},
      {{"--listen", "0.0.0.0:2021", "--upstream", "127.1.2.3:2021"},
       "bad --upstream '127.1.2.3:2021': the simulator listens there itself (on 0.0.0.0:2021)"},
      {{"--listen", "127.0.0.1:2021", "--upstream", "127.0.0.1:2022"}, ""},
      {{"--listen", "127.0.0.1:2021", "--upstream", "127.0.0.2:2021"}, ""},
      {{"--listen", "[::]:2021", "--upstream", "127.0.0.1:2021"}, ""},  // IPv6 only
      {{"--upstream", "127.0.0.1:2021"}, ""},
      // Port 0 is known once bound.
      {{"--listen", "127.0.0.1:0", "--upstream", "127.0.0.1:2020"}, ""},
  };
  for (const Case& c : cases) {
    std::string message;
    try {
      parse(c.args);
    } catch (const UsageError& e) {
      message = e.what();
    }
    // The last argument, the upstream address, identifies a failing case.
    EXPECT_EQ(message, c.error) << c.args.back();
  }

  // Called directly with the bound addresses the listeners got, as after binding port 0.
  const Options options =
      parse({"--listen", "127.0.0.1:0", "--listen", "[::]:0", "--upstream", "[::1]:41234"});
  EXPECT_NO_THROW(refuseUpstreamToItself(options, {"127.0.0.1:41234", "[::1]:41235"}));
  // Without --upstream, the function returns before looking at the bound list.
  EXPECT_NO_THROW(refuseUpstreamToItself(parse({"--listen", "127.0.0.1:0"}), {"127.0.0.1:2020"}));
  try {
    // The IPv6 wildcard on 41234 takes [::1]:41234, and the message names that listener.
    refuseUpstreamToItself(options, {"127.0.0.1:41233", "[::]:41234"});
    ADD_FAILURE() << "accepted";
  } catch (const UsageError& e) {
    EXPECT_STREQ(
        e.what(),
        "bad --upstream '[::1]:41234': the simulator listens there itself (on [::]:41234)");
  }
}

// Each listed option, fault and qualifier must appear somewhere in the usage text.
TEST(Options, UsageNamesEveryOptionAndFault) {
  const std::string usage = usageText();
  for (const char* word :
       {"--listen",     "--speed",       "--log",           "--fault",      "--help",
        "--seed",       "--control",     "--script",        "close",        "reset",
        "silent",       "garbage",       "split",           "delay=MS[~J]", "truncate=N",
        "drop-after=N", "on=TYPE",       "nth=N",           "p=P",          "--upstream",
        "--replay",     "--replay-miss", "--replay-timing", "--record",     "--web"}) {
    EXPECT_NE(usage.find(word), std::string::npos) << word;
  }
}

}  // namespace
}  // namespace sim
