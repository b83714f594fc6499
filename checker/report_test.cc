#include "checker/report.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/message_type.h"

namespace checker {
namespace {

Judgement good(std::size_t bytes, std::optional<std::int32_t> value) {
  Judgement j;
  j.bytes = bytes;
  j.value = value;
  j.pieces = 1;
  j.whole = true;
  j.inStep = true;
  return j;
}

Judgement bad(std::string expected, std::string seen, bool inStep) {
  Judgement j;
  j.problems.push_back({std::move(expected), std::move(seen)});
  j.inStep = inStep;
  return j;
}

TEST(ResultLine, StatusIdAndText) {
  EXPECT_EQ(resultLine({"reply-none", Outcome::Passed, "held", 0}), "ok   reply-none  held");
  EXPECT_EQ(resultLine({"reply-none", Outcome::Failed, "x: y", 0}), "FAIL reply-none  x: y");
  EXPECT_EQ(resultLine({"write-camera", Outcome::Skipped, "why", 0}), "skip write-camera  why");
}

TEST(SummaryLine, CountsEachOutcome) {
  EXPECT_EQ(summaryLine({{"a", Outcome::Passed, ""},
                         {"b", Outcome::Failed, ""},
                         {"c", Outcome::Skipped, ""},
                         {"d", Outcome::Passed, ""}}),
            "4 checks: 2 passed, 1 failed, 1 skipped");
  EXPECT_EQ(summaryLine({}), "0 checks: 0 passed, 0 failed, 0 skipped");
}

TEST(JudgeRounds, SaysWhatHeldOrTheFirstProblemAndHowOften) {
  EXPECT_EQ(judgeRounds("reply-imagecount", TALVO_MESSAGE_IMAGECOUNT,
                        {good(17, 3), good(17, 9), good(17, 5)}, 3)
                .text,
            "3 replies of 17 bytes, each whole in one read with nothing after it; values 3 to 9 "
            "(0 or more)");
  EXPECT_EQ(judgeRounds("reply-none", TALVO_MESSAGE_NONE, {good(13, std::nullopt)}, 1).text,
            "1 reply of 13 bytes, each whole in one read with nothing after it");

  const CheckResult pieces =
      judgeRounds("reply-connect", TALVO_MESSAGE_CONNECT,
                  {good(17, 0), bad("whole", "2 reads", true), bad("whole", "3 reads", true)}, 3);
  EXPECT_EQ(pieces.outcome, Outcome::Failed);
  EXPECT_EQ(pieces.text, "whole: 2 reads (2 of 3 replies)");

  const CheckResult stopped = judgeRounds("reply-connect", TALVO_MESSAGE_CONNECT,
                                          {good(17, 0), bad("a reply", "none", false)}, 20);
  EXPECT_EQ(stopped.text,
            "a reply: none (round 2 of 20; no more asked on a connection out of step)");

  Judgement two = bad("a", "b", true);
  two.problems.push_back({"c", "d"});
  EXPECT_EQ(judgeRounds("reply-none", TALVO_MESSAGE_NONE, {two}, 1).text, "a: b; c: d");
}

TEST(TimesTable, OneRowPerTypeWithMedianSlowestAndPieces) {
  const std::string table = timesTable({{TALVO_MESSAGE_NONE, {3.0, 1.0, 2.0, 10.0}, 1},
                                        {TALVO_MESSAGE_INTERVAL, {}, 0},
                                        {TALVO_MESSAGE_CONNECT, {0.125}, 0}});
  EXPECT_EQ(table,
            "message type                replies  median ms  slowest ms  in pieces\n"
            "TALVO_MESSAGE_NONE                4       2.50       10.00          1\n"
            "TALVO_MESSAGE_INTERVAL            0          -           -          0\n"
            "TALVO_MESSAGE_CONNECT             1       0.12        0.12          0\n");
}

TEST(Junit, EscapesMarkupAndBytesXmlCannotCarry) {
  EXPECT_EQ(xmlEscaped("a<b>&\"c'"), "a&lt;b&gt;&amp;&quot;c&apos;");
  EXPECT_EQ(xmlEscaped(std::string("x\0y\x1b\x7f\xff\tz\n", 9)), "x\\x00y\\x1b\\x7f\\xff\tz\n");
}

TEST(Junit, OneTestcasePerCheckWithItsOutcome) {
  const std::string xml = junitReport("talvoW6Check 127.0.0.1:2020",
                                      {{"tcp-connect", Outcome::Passed, "in 1 ms", 0.001},
                                       {"reply-none", Outcome::Failed, "a <b>: c & d", 2.5},
                                       {"write-camera", Outcome::Skipped, "only with --write", 0}},
                                      2.75);
  EXPECT_NE(xml.find("<testsuite name=\"talvoW6Check 127.0.0.1:2020\" tests=\"3\" failures=\"1\" "
                     "errors=\"0\" skipped=\"1\" time=\"2.750\">"),
            std::string::npos)
      << xml;
  EXPECT_NE(xml.find("<testcase classname=\"talvoW6Check\" name=\"reply-none\" time=\"2.500\">\n"
                     "    <failure message=\"a &lt;b&gt;: c &amp; d\">a &lt;b&gt;: c &amp; "
                     "d</failure>"),
            std::string::npos)
      << xml;
  EXPECT_NE(xml.find("<skipped message=\"only with --write\"/>"), std::string::npos) << xml;
}

}  // namespace
}  // namespace checker
