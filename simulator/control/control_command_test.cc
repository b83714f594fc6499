/*
 * Table-driven GoogleTest checks of the control language. kParseCases pairs each line with the
 * command parseControlLine must return, and is reused to prove that no such line looks like HTTP.
 * Other tests cover webProtocolOf on first bytes, error messages matched by substring, and whether
 * controlHelp's lines parse. The ControlLineReader tests feed the reader in pieces and check how
 * it splits lines, drops carriage returns and enforces kMaxLine.
 */
#include "simulator/control/control_command.h"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace sim {
namespace {

using Verb = ControlCommand::Verb;
using Field = DeviceModel::Field;

// Field and fault keep their defaults, as the parser's own command() leaves them, so the defaulted
// == compares equal.
ControlCommand cmd(Verb verb, std::int64_t number = 0) {
  return ControlCommand{.verb = verb, .number = number};
}
ControlCommand set(Field field, std::int64_t value) {
  return ControlCommand{.verb = Verb::Set, .field = field, .number = value};
}
// The expected fault comes from parseFault itself, so these cases test that the word reaches it,
// not the fault syntax.
ControlCommand faultAdd(const char* text) {
  return ControlCommand{.verb = Verb::FaultAdd, .fault = parseFault(text)};
}

struct ParseCase {
  const char* line;
  // nullopt stands for a blank or comment-only line, which parses to no command.
  std::optional<ControlCommand> command;
};

// Every command, and lines that are none.
const ParseCase kParseCases[] = {
    {"help", cmd(Verb::Help)},
    {"show state", cmd(Verb::ShowState)},
    {"show connections", cmd(Verb::ShowConnections)},
    {"show faults", cmd(Verb::ShowFaults)},
    {"set connected 1", set(Field::Connected, 1)},
    {"set acquiring 0", set(Field::Acquiring, 0)},
    {"set lasers 1", set(Field::Lasers, 1)},
    {"set interval 1500", set(Field::Interval, 1500)},
    {"set imagecount 2147483647", set(Field::ImageCount, 2147483647)},
    {"set triggercount 0", set(Field::TriggerCount, 0)},
    {"fault add delay=100~20,on=IMAGECOUNT", faultAdd("delay=100~20,on=IMAGECOUNT")},
    {"fault add close,p=0.5", faultAdd("close,p=0.5")},
    {"fault del 3", cmd(Verb::FaultDel, 3)},
    {"fault clear", cmd(Verb::FaultClear)},
    {"clock pause", cmd(Verb::ClockPause)},
    {"clock resume", cmd(Verb::ClockResume)},
    {"clock speed 1000000", cmd(Verb::ClockSpeed, 1000000)},
    {"clock step 250", cmd(Verb::ClockStep, 250)},
    {"cable unplug", cmd(Verb::CableUnplug)},
    {"cable plug", cmd(Verb::CablePlug)},
    {"watch", cmd(Verb::Watch)},
    {"quit", cmd(Verb::Quit)},
    // Blanks and tabs between words, comments, nothing at all.
    {"  set\tlasers   1  ", set(Field::Lasers, 1)},
    {"set lasers 1 # lasers on", set(Field::Lasers, 1)},
    {"", std::nullopt},
    {"   \t ", std::nullopt},
    {"# just a comment", std::nullopt},
};

TEST(ControlCommand, ParsesEveryCommand) {
  for (const ParseCase& c : kParseCases) {
    EXPECT_EQ(parseControlLine(c.line), c.command) << "'" << c.line << "'";
  }
}

TEST(ControlCommand, TellsHttpFromCommands) {
  // What a web page's POST or GET to the port begins with, and headers that
  // may come first when a request line was lost.
  for (const char* line : {
           "POST / HTTP/1.1",
           "GET /show%20state?x=1 HTTP/1.0",
           "OPTIONS * HTTP/1.1",
           "PUT /a HTTP/2",
           "post / http/1.1",
           "Host: 127.0.0.1:7000",
           "Origin: http://example.com",
           "Content-Type: text/plain;charset=UTF-8",
           "User-Agent: Mozilla/5.0 (X11; Linux x86_64)",
           "Sec-Fetch-Mode: no-cors",
           "Content-Length:32",
           "X-Anything:",
       }) {
    EXPECT_TRUE(looksLikeHttp(line)) << line;
  }
  // No command, nor any line that is none, is taken for HTTP.
  for (const ParseCase& c : kParseCases) {
    // Blank and comment lines, and every valid command, must all be refused.
    EXPECT_FALSE(looksLikeHttp(c.line)) << c.line;
  }
  std::istringstream help(controlHelp());
  // This includes lines with placeholders such as "set interval MS", which are not commands
  // themselves.
  for (std::string line; std::getline(help, line);) {
    EXPECT_FALSE(looksLikeHttp(line)) << line;
  }
  // Near misses: not HTTP. The last are commands whose comments would look
  // like HTTP without the '#'.
  for (const char* line :
       {"set lasers HTTP/1.1x", "GET / HTTP/", "GET  /  HTTP/1.1", "GET /", "# Host: a comment",
        "  Host: indented", "fault add a:b", "HTTP/1.1 200 OK", "set connected 1 # at 10:30",
        "help#:", "help #/ HTTP/1.1", "quit # / HTTP/1.1"}) {
    EXPECT_FALSE(looksLikeHttp(line)) << line;
  }
}

TEST(ControlCommand, TellsAWebBrowsersFirstBytes) {
  const struct {
    std::string head;
    std::optional<std::string_view> protocol;
  } cases[] = {
      {"POST /", "HTTP"},
      {"GET /aaaaaaaaaaaaaaaa", "HTTP"},
      {"OPTIONS *", "HTTP"},
      {"GET http://127.0.0.1:7000/", "HTTP"},
      {"CONNECT HTTPS://x", "HTTP"},
      {std::string("\x16\x03\x01", 3), "TLS"},
      // Too few bytes to tell yet, or a command.
      {"", std::nullopt},
      {"POST", std::nullopt},
      {"POST ", std::nullopt},
      {"GET htt", std::nullopt},
      {"show state", std::nullopt},
      {"set http 1", std::nullopt},
      {"# GET /", std::nullopt},
      {"help /", std::nullopt},
      {"show *", std::nullopt},
      {"get /", std::nullopt},
      {"fault add delay=5,on=CONNECT", std::nullopt},
  };
  for (const auto& c : cases) {
    // The head is printed on failure; the TLS case prints raw bytes.
    EXPECT_EQ(webProtocolOf(c.head), c.protocol) << c.head;
  }
  std::istringstream help(controlHelp());
  for (std::string line; std::getline(help, line);) {
    // No help line starts with a method in capitals followed by a space.
    EXPECT_EQ(webProtocolOf(line), std::nullopt) << line;
  }
}

TEST(ControlCommand, RefusesBadLinesSayingWhy) {
  struct Case {
    std::string line;
    // Only a substring is required, so a message may say more than the reason given.
    const char* reason;  // part of the message
  };
  // The last four cases check that base::quote escapes non-text bytes, NUL included, and shortens
  // a 300-letter word with "...".
  const Case cases[] = {
      {"bogus", "unknown command 'bogus'; help lists the commands"},
      {"HELP", "unknown command 'HELP'"},
      {"help me", "unexpected 'me'"},
      {"quit now", "unexpected 'now'"},
      {"watch all", "unexpected 'all'"},
      {"show", "missing word: show state"},
      {"show everything", "cannot show 'everything'"},
      {"show state now", "unexpected 'now'"},
      {"set", "missing word: set FIELD VALUE"},
      {"set lasers", "missing word"},
      {"set lasers 1 2", "unexpected '2'"},
      {"set frames 1", "unknown field 'frames'"},
      {"set lasers on", "'on' is not a whole number"},
      {"set lasers 2", "lasers must be 0 or 1, not 2"},
      {"set connected -1", "0 or 1"},
      {"set interval 999", "interval must be 1000 to 2147483647"},
      {"set imagecount -1", "imagecount must be 0 to 2147483647"},
      {"set triggercount 2147483648", "0 to 2147483647"},
      {"set imagecount 99999999999999999999", "is not a whole number"},
      {"set interval 1e3", "is not a whole number"},
      {"fault", "missing word: fault add FAULT"},
      {"fault add", "missing word: fault add NAME"},
      {"fault add bogus", "unknown fault 'bogus'"},
      {"fault add delay=10, on=CONNECT", "unexpected 'on=CONNECT'"},
      {"fault add close,nth=2", "takes only p"},
      {"fault del", "missing word"},
      {"fault del 0", "a fault id must be 1 to"},
      {"fault del x", "'x' is not a whole number"},
      {"fault remove 1", "unknown fault command 'remove'"},
      {"fault clear all", "unexpected 'all'"},
      {"clock", "missing word: clock pause"},
      {"clock stop", "unknown clock command 'stop'"},
      {"clock speed", "missing word: clock speed N"},
      {"clock speed 0", "the speed must be 1 to 1000000, not 0"},
      {"clock speed 1000001", "1 to 1000000"},
      {"clock step 0", "the step must be 1 to 2147483647"},
      {"clock step -5", "1 to 2147483647"},
      {"clock pause now", "unexpected 'now'"},
      {"cable", "missing word: cable unplug or cable plug"},
      {"cable cut", "unknown cable command 'cut'"},
      {"at 100 set lasers 1", "'at MS' is for scenario files"},
      // Bytes that are not text come back escaped.
      {std::string("set\x01x 1"), "unknown command 'set\\x01x'"},
      {std::string("\xff\xfe", 2), "unknown command '\\xff\\xfe'"},
      {std::string("show st\0te", 10), "cannot show 'st\\x00te'"},
      {std::string(300, 'a'), "'aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa...'"},
  };
  for (const Case& c : cases) {
    try {
      parseControlLine(c.line);
      // Reached only when the line was accepted, which is a failure for every case here.
      ADD_FAILURE() << "accepted '" << c.line << "'";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos)
          << "'" << c.line << "': " << e.what();
    }
  }
}

TEST(ControlCommand, HelpNamesEveryCommandOnALineOfItsOwn) {
  const std::string help = controlHelp();
  // Lines with placeholders are checked as text only, since "fault del ID" would not parse.
  for (const char* line :
       {"help\n", "show state\n", "show connections\n", "show faults\n", "fault del ID\n",
        "fault clear\n", "clock pause\n", "clock resume\n", "clock speed N\n", "clock step MS\n",
        "cable unplug\n", "cable plug\n", "watch\n", "quit\n"}) {
    EXPECT_NE(help.find(line), std::string::npos) << line;
  }
  // Each of its lines that names a command with fixed words parses.
  for (const char* line :
       {"help", "show state", "show connections", "show faults", "fault clear", "clock pause",
        "clock resume", "cable unplug", "cable plug", "watch", "quit"}) {
    EXPECT_NO_THROW(parseControlLine(line)) << line;
  }
  // A final newline and no empty line keep each command on a line of its own.
  EXPECT_TRUE(help.ends_with("\n"));
  EXPECT_EQ(help.find("\n\n"), std::string::npos);
}

std::vector<std::string> drain(ControlLineReader& reader) {
  std::vector<std::string> lines;
  // next() is called until nullopt, as the reader requires after each append.
  while (auto line = reader.next()) {
    lines.push_back(*line);
  }
  return lines;
}

TEST(ControlLineReader, CutsLinesFromPiecesOfAnySize) {
  // The stream holds CRLF, a bare LF, an empty line, "\r\r\n", and a trailing "quit" with no line
  // end.
  const std::string stream = "show state\r\nhelp\n\nset lasers 1\r\r\nquit";
  // Pieces of 1, 2 and 5 split CR from LF across appends; 64 is longer than the stream, so it all
  // goes in one append.
  for (std::size_t piece : {1u, 2u, 5u, 64u}) {
    ControlLineReader reader;
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < stream.size(); at += piece) {
      reader.append(std::string_view(stream).substr(at, piece));
      for (auto& line : drain(reader)) {
        lines.push_back(line);
      }
    }
    // Only the CR right before LF is dropped; "quit" has not ended yet.
    EXPECT_EQ(lines, (std::vector<std::string>{"show state", "help", "", "set lasers 1\r"}))
        << "pieces of " << piece;
    EXPECT_FALSE(reader.tooLong());
    // The line feed completes the "quit" held from before.
    reader.append("\n");
    EXPECT_EQ(drain(reader), std::vector<std::string>{"quit"});
  }
}

TEST(ControlLineReader, StopsAtALineOverTheLimit) {
  const std::size_t max = ControlLineReader::kMaxLine;
  struct Case {
    std::string stream;
    std::vector<std::string> lines;
    bool tooLong;
  };
  // Exactly kMaxLine bytes, the longest line allowed.
  const std::string full(max, 'x');
  const Case cases[] = {
      {full + "\n", {full}, false}, {full + "\r\n", {full}, false},
      {full + "\r", {}, false},  // its LF may still come
      {full + "y", {}, true},    // no need to wait for the line's end
      {full + "\ry", {}, true},     {full + "y\n", {}, true},
      {full + "\r\r\n", {}, true},  {"help\n" + full + "yz\nhelp\n", {"help"}, true},
  };
  for (const Case& c : cases) {
    ControlLineReader reader;
    reader.append(c.stream);
    EXPECT_EQ(drain(reader), c.lines) << c.stream.size() << " bytes";
    EXPECT_EQ(reader.tooLong(), c.tooLong) << c.stream.size() << " bytes";
    if (c.tooLong) {
      // It stays stopped.
      reader.append("help\n");
      EXPECT_FALSE(reader.next());
    }
  }
}

TEST(ControlLineReader, HoldsLittleOfALineThatNeverEnds) {
  ControlLineReader reader;
  // Chunks of 256 bytes: four appends hold 1024, the limit itself, and the fifth passes kMaxLine +
  // 1, so appended ends at 5. The cap of 100 ends the loop if the reader never stops.
  const std::vector<std::uint8_t> chunk(ControlLineReader::kMaxLine / 4, 'a');
  int appended = 0;
  while (!reader.tooLong() && appended < 100) {
    reader.append(chunk);
    ++appended;
    EXPECT_FALSE(reader.next());
  }
  EXPECT_TRUE(reader.tooLong());
  EXPECT_EQ(appended, 5);
}

}  // namespace
}  // namespace sim
