/*
 * Tests the console's command parsing: each line goes through parseCommand, and its return value,
 * everything it prints and the bytes the message then holds are compared with messages built by
 * wire::TestMessage. Before each line the message holds a marker message, so a rejected line can
 * be seen to leave the buffer as it was. A second test checks that an exit line prints nothing,
 * clears keepRunning, and that later lines do not set it again.
 */
#include "console/command_message.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/wire_testing.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// What printCommandHelp() prints. Its exact text is checked end to end; here
// it only has to be a whole help: a title line and a closing rule.
std::string helpText() {
  // The expected help comes from printCommandHelp itself, so the unknown-command cases follow any
  // change to the help text.
  testing::internal::CaptureStdout();
  printCommandHelp();
  return testing::internal::GetCapturedStdout();
}

TEST(CommandHelp, IsAWholeHelpText) {
  const std::string help = helpText();
  EXPECT_TRUE(help.starts_with("COMMANDS\n")) << help;
  EXPECT_TRUE(help.ends_with("\n--------------------------------------\t\n")) << help;
}

// A message of header only, set flag 0, as parseCommand builds when a command asks for a state.
Bytes header(std::uint16_t type) {
  return wire::TestMessage(type).bytes();
}

// Set flag 1 and `v` as payload, as buildWithValue builds when a command sets a state or an
// interval.
Bytes withValue(std::uint16_t type, std::int32_t v) {
  return wire::TestMessage(type).setFlag(1).value(v).bytes();
}

// The message's held bytes are copied into a vector, so that whole messages compare with
// EXPECT_EQ.
Bytes held(const CommandMessage& m) {
  return Bytes(m.bufferManager().data(), m.bufferManager().data() + m.bufferManager().size());
}

struct Case {
  std::string line;
  bool sends;
  std::string printed;
  // Only compared when `sends` is true; otherwise the marker message must still be held.
  Bytes bytes;  // the message to send; empty when nothing is sent
};

// Each line is parsed by a message that already holds a marker message, so
// that a rejected line can be seen to leave the buffer alone.
TEST(ParseCommand, TranslatesLines) {
  const std::string kUnknown = "Unknown Command.\n" + helpText();
  const std::string none = "Sending Message NONE\n";
  const std::string connect = "Sending Message CONNECT\n";
  const std::string interval = "Sending Message INTERVAL\n";
  const std::string tooSmall = "invalid interval given, must be 1000 or greater.";
  // Only the first one or two characters pick a command, so "nonsense" sends NONE and "fcx" sends
  // IMAGECOUNT. "c10" is three characters and is refused with nothing past the announcement. " n"
  // is unknown because parseCommand skips no leading space. "i2147483648" reads a magnitude of
  // 2147483648, which is above the 32-bit maximum and so becomes 2147483647. "i-99999999999"
  // becomes -2147483648, below 1000, and is refused. Leading zeros keep the magnitude small, so
  // they read as 1500.
  const Case cases[] = {
      {"n", true, none, header(0)},
      {"nonsense", true, none, header(0)},
      {"n1", true, none, header(0)},
      {"c", true, connect, header(2)},
      {"c1", true, connect, withValue(2, 1)},
      {"c0", true, connect, withValue(2, 0)},
      {"c2", false, connect + "invalid input\n", {}},
      {"c10", false, connect, {}},
      {"a1", true, "Sending Message ACQUISITION\n", withValue(4, 1)},
      {"a", true, "Sending Message ACQUISITION\n", header(4)},
      {"l0", true, "Sending Message LASERPOWER\n", withValue(5, 0)},
      {"lx", false, "Sending Message LASERPOWER\ninvalid input\n", {}},
      {"i", true, interval, header(6)},
      {"i1000", true, interval, withValue(6, 1000)},
      {"i 1000", true, interval, withValue(6, 1000)},
      {"i\t\v\f\r\n1000", true, interval, withValue(6, 1000)},
      {"i+1000", true, interval, withValue(6, 1000)},
      {"i1000ms", true, interval, withValue(6, 1000)},
      {"i999", false, interval + tooSmall, {}},
      {"iabc", false, interval + tooSmall, {}},
      {"i-1000", false, interval + tooSmall, {}},
      {"i+-1000", false, interval + tooSmall, {}},
      {"i99999999999", true, interval, withValue(6, 2147483647)},
      {"i2147483648", true, interval, withValue(6, 2147483647)},
      {"i000000000000000000001500", true, interval, withValue(6, 1500)},
      {"i-99999999999", false, interval + tooSmall, {}},
      {"fc", true, "Sending Message IMAGECOUNT\n", header(9)},
      {"fcx", true, "Sending Message IMAGECOUNT\n", header(9)},
      {"tc", true, "Sending Message TRIGGERCOUNT\n", header(10)},
      {"tcx", true, "Sending Message TRIGGERCOUNT\n", header(10)},
      {"f", false, kUnknown, {}},
      {"t", false, kUnknown, {}},
      {"C1", false, kUnknown, {}},
      {"s", false, kUnknown, {}},
      {"", false, kUnknown, {}},
      {" n", false, kUnknown, {}},
      {std::string("\0n", 2), false, kUnknown, {}},
  };
  for (const auto& c : cases) {
    CommandMessage m;
    const std::uint8_t marker[4] = {0xDE, 0xAD, 0xBE, 0xEF};
    // Type 7 with flag 1 and four payload bytes: a message that no case sends.
    m.buildMessage(7, 1, marker, 4);
    const Bytes before = held(m);

    testing::internal::CaptureStdout();
    const bool sends = m.parseCommand(c.line);
    const std::string printed = testing::internal::GetCapturedStdout();

    EXPECT_EQ(sends, c.sends) << "line: " << c.line;
    EXPECT_EQ(printed, c.printed) << "line: " << c.line;
    // A line that sends must replace the marker with exactly its message; one that does not must
    // leave the bytes untouched.
    EXPECT_EQ(held(m), c.sends ? c.bytes : before) << "line: " << c.line;
    // No line but one starting with 'x' may stop the run.
    EXPECT_TRUE(m.keepRunning()) << "line: " << c.line;
  }
}

TEST(ParseCommand, ExitStopsTheRunSilentlyAndForGood) {
  for (const std::string line : {"x", "xyz", "x1"}) {
    CommandMessage m;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(m.parseCommand(line));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << line;
    EXPECT_FALSE(m.keepRunning()) << line;
    // A new CommandMessage already holds a header of type 0, and exiting builds nothing over it.
    EXPECT_EQ(held(m), header(0)) << line;

    testing::internal::CaptureStdout();
    // After an exit a valid line is still parsed and still sends, but keepRunning stays false.
    EXPECT_TRUE(m.parseCommand("n"));
    testing::internal::GetCapturedStdout();
    EXPECT_FALSE(m.keepRunning()) << line;
  }
}

}  // namespace
