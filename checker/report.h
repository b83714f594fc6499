#ifndef TALVO_CHECKER_REPORT_H_
#define TALVO_CHECKER_REPORT_H_

// What the checker prints and writes: a line per check, the table of reply
// times per message type, the closing count, and the JUnit XML report.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "checker/reply_judge.h"

namespace checker {

enum class Outcome { Passed, Failed, Skipped };

struct CheckResult {
  std::string id;
  Outcome outcome = Outcome::Passed;
  // Passed: what held. Failed: "what was expected: what was seen". Skipped:
  // why.
  std::string text;
  double seconds = 0;
};

// "ok   ID  what held", "FAIL ID  expected: seen", "skip ID  why".
std::string resultLine(const CheckResult& result);

// "N checks: P passed, F failed, S skipped".
std::string summaryLine(const std::vector<CheckResult>& results);

// The replies to one message type asked without the set flag.
struct TypeTimes {
  std::uint16_t type = 0;
  std::vector<double> replyMs;  // each whole reply, from the request sent
  std::size_t inPieces = 0;     // of them, those that came in more than one read
};

// One row per message type: replies, median and slowest reply time, replies
// in more than one read.
std::string timesTable(const std::vector<TypeTimes>& rows);

// The outcome of a reply check from the judgement of each round asked, in
// order; `planned` rounds were meant, fewer were asked when a reply left the
// connection out of step.
CheckResult judgeRounds(std::string id, std::uint16_t type, const std::vector<Judgement>& rounds,
                        int planned);

// The JUnit XML report: one testsuite, one testcase per check.
std::string junitReport(const std::string& suiteName, const std::vector<CheckResult>& results,
                        double seconds);

// Text as XML character data or attribute value: markup characters as
// entities; control characters, which XML 1.0 cannot carry, and bytes
// outside ASCII as "\xNN".
std::string xmlEscaped(std::string_view text);

}  // namespace checker

#endif  // TALVO_CHECKER_REPORT_H_
