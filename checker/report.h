#ifndef TALVO_CHECKER_REPORT_H_
#define TALVO_CHECKER_REPORT_H_

// What the checker prints and writes: a line per check, the table of reply
// times per message type, the closing count, and the JUnit XML report.

#include <chrono>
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

// A time in milliseconds as the report shows it, to the microsecond, so that
// a round trip on loopback does not show as 0: "0.041".
std::string millisecondsText(double ms);

// "ok   ID  what held", "FAIL ID  expected: seen", "skip ID  why".
std::string resultLine(const CheckResult& result);

// "N checks: P passed, F failed, S skipped".
std::string summaryLine(const std::vector<CheckResult>& results);

// The replies to one message type asked without the set flag.
struct TypeTimes {
  std::uint16_t type = 0;
  std::vector<double> replyMs;  // each whole reply, from before its request was written
  std::size_t inPieces = 0;     // of them, those that came in more than one read
  bool asked = false;           // its reply check ran
};

// One row per message type asked: replies, median and slowest reply time,
// replies in more than one read. Empty when no type was asked.
std::string timesTable(const std::vector<TypeTimes>& rows);

// The outcome of a reply check from the judgement of each round asked, in
// order; `planned` rounds were meant, fewer were asked when a reply left the
// connection out of step.
CheckResult judgeRounds(std::string id, std::uint16_t type, const std::vector<Judgement>& rounds,
                        int planned);

// What the JUnit report says of the run beside its checks.
struct JunitRun {
  std::string server;     // as given, "host:port": a property of the suite
  std::string hostname;   // the server's host as given
  std::string timestamp;  // when the run began, as isoTimestamp gives it
  double seconds = 0;
};

// The JUnit XML report: one testsuite named talvoW6Check, whatever the
// server, so that CI keeps one history of it; one testcase per check.
std::string junitReport(const JunitRun& run, const std::vector<CheckResult>& results);

// "2026-12-13T09:29:39": UTC to the second, in the form JUnit's timestamp
// takes (no zone).
std::string isoTimestamp(std::chrono::system_clock::time_point when);

// Text as XML character data or attribute value: markup characters as
// entities; control characters, which XML 1.0 cannot carry, and bytes
// outside ASCII as "\xNN".
std::string xmlEscaped(std::string_view text);

}  // namespace checker

#endif  // TALVO_CHECKER_REPORT_H_
