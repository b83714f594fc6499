/*
 * Tests each piece of the report on its own: the result and summary lines, the text judgeRounds
 * makes from the judgements of its rounds, the table of reply times by message type, and the JUnit
 * XML with its escaping and timestamp. Judgements come from two helpers, good and bad, so each
 * case states only the size, value and problems that matter to it. Every expectation is an exact
 * string, so any change to the report's wording or column widths fails here.
 */
#include "checker/report.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "protocol/message_type.h"

namespace checker {
namespace {

// A judgement with no problems: one read, whole and in step, with the given size and optional
// value. judgeRounds counts it as a round that held.
Judgement good(std::size_t bytes, std::optional<std::int32_t> value) {
  Judgement j;
  j.bytes = bytes;
  j.value = value;
  j.pieces = 1;
  j.whole = true;
  j.inStep = true;
  return j;
}

// A judgement with one problem, the expected words against the seen ones. With inStep false the
// connection is left out of step, and judgeRounds reports the round where asking stopped instead
// of a count of failures.
Judgement bad(std::string expected, std::string seen, bool inStep) {
  Judgement j;
  j.problems.push_back({std::move(expected), std::move(seen)});
  j.inStep = inStep;
  return j;
}

TEST(ResultLine, StatusIdAndText) {
  // The status word is padded to five columns ("ok" plus three spaces, "FAIL" plus one), so ids
  // line up whatever the outcome, and two spaces come before the text.
  EXPECT_EQ(resultLine({"reply-none", Outcome::Passed, "held", 0}), "ok   reply-none  held");
  EXPECT_EQ(resultLine({"reply-none", Outcome::Failed, "x: y", 0}), "FAIL reply-none  x: y");
  EXPECT_EQ(resultLine({"write-camera", Outcome::Skipped, "why", 0}), "skip write-camera  why");
}

TEST(SummaryLine, CountsEachOutcome) {
  // Two of the four passed: each outcome is counted on its own and listed in the order passed,
  // failed, skipped.
  EXPECT_EQ(summaryLine({{"a", Outcome::Passed, ""},
                         {"b", Outcome::Failed, ""},
                         {"c", Outcome::Skipped, ""},
                         {"d", Outcome::Passed, ""}}),
            "4 checks: 2 passed, 1 failed, 1 skipped");
  // Empty input still gives all three counts. The singular "check" is used only for exactly one
  // check, and zero takes the plural.
  EXPECT_EQ(summaryLine({}), "0 checks: 0 passed, 0 failed, 0 skipped");
  EXPECT_EQ(summaryLine({{"a", Outcome::Skipped, ""}}), "1 check: 0 passed, 0 failed, 1 skipped");
}

TEST(JudgeRounds, SaysWhatHeldOrTheFirstProblemAndHowOften) {
  // Three good rounds of 17 bytes: the shared size is stated once and the values become a range
  // from least to most, 3 to 9, though 9 came second. The type's own range text follows in
  // brackets.
  EXPECT_EQ(judgeRounds("reply-imagecount", TALVO_MESSAGE_IMAGECOUNT,
                        {good(17, 3), good(17, 9), good(17, 5)}, 3)
                .text,
            "3 replies of 17 bytes, each whole in one read with nothing after it; values 3 to 9 "
            "(0 or more)");
  // NONE carries no value, so the text ends after the reply's shape, and one round makes "reply"
  // singular.
  EXPECT_EQ(judgeRounds("reply-none", TALVO_MESSAGE_NONE, {good(13, std::nullopt)}, 1).text,
            "1 reply of 13 bytes, each whole in one read with nothing after it");

  // Two rounds failed with different seen texts ("2 reads", "3 reads"). Only the first problem's
  // words are shown, and the count covers every failed round whatever its words.
  const CheckResult pieces =
      judgeRounds("reply-connect", TALVO_MESSAGE_CONNECT,
                  {good(17, 0), bad("whole", "2 reads", true), bad("whole", "3 reads", true)}, 3);
  EXPECT_EQ(pieces.outcome, Outcome::Failed);
  EXPECT_EQ(pieces.text, "whole: 2 reads (2 of 3 replies)");

  // A round out of step stops the rounds. The text names the round where asking stopped, 2 of the
  // 20 planned, in place of a count of failures.
  const CheckResult stopped = judgeRounds("reply-connect", TALVO_MESSAGE_CONNECT,
                                          {good(17, 0), bad("a reply", "none", false)}, 20);
  EXPECT_EQ(stopped.text,
            "a reply: none (round 2 of 20; no more asked on a connection out of step)");

  // Several problems of one round are joined with "; " in the order they were found.
  Judgement two = bad("a", "b", true);
  two.problems.push_back({"c", "d"});
  EXPECT_EQ(judgeRounds("reply-none", TALVO_MESSAGE_NONE, {two}, 1).text, "a: b; c: d");
}

TEST(TimesTable, OneRowPerTypeAskedWithMedianSlowestAndPieces) {
  // The third row's last field is false, so it is left out. NONE's times 3, 1, 2, 10 sort to 1, 2,
  // 3, 10, giving median (2 + 3) / 2 = 2.500 and slowest 10.000. INTERVAL has no times and shows
  // dashes. 0.0414 prints as 0.041 at three decimals.
  const std::string table = timesTable({{TALVO_MESSAGE_NONE, {3.0, 1.0, 2.0, 10.0}, 1, true},
                                        {TALVO_MESSAGE_INTERVAL, {}, 0, true},
                                        {TALVO_MESSAGE_IMAGECOUNT, {}, 0, false},
                                        {TALVO_MESSAGE_CONNECT, {0.0414}, 0, true}});
  EXPECT_EQ(table,
            "message type                replies  median ms  slowest ms  in pieces\n"
            "TALVO_MESSAGE_NONE                4      2.500      10.000          1\n"
            "TALVO_MESSAGE_INTERVAL            0          -           -          0\n"
            "TALVO_MESSAGE_CONNECT             1      0.041       0.041          0\n");
  // With no reply check run (--only of other checks) there is no table.
  EXPECT_EQ(timesTable({{TALVO_MESSAGE_NONE, {}, 0, false}}), "");
}

// Each of the five markup characters becomes its named entity, and the ampersand is not escaped
// twice.
TEST(Junit, EscapesMarkupAndBytesXmlCannotCarry) {
  EXPECT_EQ(xmlEscaped("a<b>&\"c'"), "a&lt;b&gt;&amp;&quot;c&apos;");
  // The string is built with an explicit length of 9 so that the NUL byte is kept. NUL, ESC, DEL
  // and 0xff become backslash-x escapes, while tab and newline pass through unchanged.
  EXPECT_EQ(xmlEscaped(std::string("x\0y\x1b\x7f\xff\tz\n", 9)), "x\\x00y\\x1b\\x7f\\xff\tz\n");
}

TEST(Junit, OneStableSuiteWithTheServerAsAPropertyAndATestcasePerCheck) {
  // Three checks, one each passed, failed and skipped, so every counter in the suite header gets
  // exercised.
  const std::string xml =
      junitReport({"192.0.2.10:50123", "192.0.2.10", "2026-12-13T09:29:39", 2.75},
                  {{"tcp-connect", Outcome::Passed, "in 1 ms", 0.001},
                   {"reply-none", Outcome::Failed, "a <b>: c & d", 2.5},
                   {"write-camera", Outcome::Skipped, "only with --write", 0}});
  // Parts the XML must contain: the suite header with its counts and time to three decimals, the
  // server as a property, the failure text escaped in both the attribute and the body, and the
  // skip message.
  const std::string expectedParts[] = {
      "<testsuite name=\"talvoW6Check\" tests=\"3\" failures=\"1\" errors=\"0\" skipped=\"1\" "
      "time=\"2.750\" timestamp=\"2026-12-13T09:29:39\" hostname=\"192.0.2.10\">\n"
      "  <properties>\n"
      "    <property name=\"server\" value=\"192.0.2.10:50123\"/>\n"
      "  </properties>\n",
      "<testcase classname=\"talvoW6Check\" name=\"reply-none\" time=\"2.500\">\n"
      "    <failure type=\"FAIL\" message=\"a &lt;b&gt;: c &amp; d\">a &lt;b&gt;: c &amp; "
      "d</failure>",
      "<skipped message=\"only with --write\"/>",
  };
  // Each part may appear anywhere, so order and other content are left free. A miss prints the
  // whole XML.
  for (const std::string& part : expectedParts) {
    EXPECT_NE(xml.find(part), std::string::npos) << part << "\nnot in:\n" << xml;
  }
  // Nothing of the server in the suite's name, whatever its port.
  EXPECT_EQ(xml.find("talvoW6Check 192"), std::string::npos) << xml;
}

TEST(Junit, TimestampIsUtcToTheSecond) {
  using std::chrono::sys_days;
  using namespace std::chrono_literals;
  // The epoch at midnight; a time 999 ms past a second, which must be cut to that second and not
  // rounded up; and a leap day at its last second.
  const struct {
    std::chrono::system_clock::time_point when;
    const char* text;
  } cases[] = {
      {sys_days{std::chrono::year{1970} / 1 / 1}, "1970-01-01T00:00:00"},
      {sys_days{std::chrono::year{2026} / 12 / 13} + 9h + 29min + 39s + 999ms,
       "2026-12-13T09:29:39"},
      {sys_days{std::chrono::year{2024} / 2 / 29} + 23h + 59min + 59s, "2024-02-29T23:59:59"},
  };
  // The 999 ms case keeps its 39 seconds, so isoTimestamp truncates to the second.
  for (const auto& c : cases) {
    EXPECT_EQ(isoTimestamp(c.when), c.text);
  }
}

}  // namespace
}  // namespace checker
