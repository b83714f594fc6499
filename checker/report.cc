/*
 * Turns check results and reply judgements into the checker's text: the line per check, the
 * closing count, the table of reply times per message type and the JUnit XML report. judgeRounds
 * folds the judgements of one check's rounds into a CheckResult, which resultLine, summaryLine and
 * junitReport then print; timesTable reads TypeTimes rows. Times show to three decimals through
 * snprintf, and every text placed in the XML first passes through xmlEscaped.
 */
#include "checker/report.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace checker {

namespace {

// Seconds to the millisecond for the JUnit time attributes: 1.5 becomes "1.500".
std::string seconds(double s) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", s);
  return text;
}

// Pads with spaces to `width`. With `right` the spaces go before the text, aligning numbers to the
// right; otherwise they go after it. Text already as wide or wider comes back unchanged.
std::string padded(std::string text, std::size_t width, bool right) {
  if (text.size() < width) {
    text.insert(right ? 0 : text.size(), width - text.size(), ' ');
  }
  return text;
}

// One round's problems as "expected: seen", joined with "; ".
std::string problemsText(const std::vector<Problem>& problems) {
  std::string text;
  for (const Problem& problem : problems) {
    text += (text.empty() ? "" : "; ") + problem.expected + ": " + problem.seen;
  }
  return text;
}

// "17" for a single size, "17 to 21" for a spread.
std::string range(std::size_t low, std::size_t high) {
  return low == high ? std::to_string(low) : std::to_string(low) + " to " + std::to_string(high);
}

}  // namespace

std::string millisecondsText(double ms) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", ms);
  return text;
}

std::string resultLine(const CheckResult& result) {
  // Each status word is four characters wide, so the ids after it line up.
  const char* status = result.outcome == Outcome::Passed   ? "ok  "
                       : result.outcome == Outcome::Failed ? "FAIL"
                                                           : "skip";
  return std::string(status) + " " + result.id + "  " + result.text;
}

std::string summaryLine(const std::vector<CheckResult>& results) {
  const auto count = [&results](Outcome outcome) {
    return std::count_if(results.begin(), results.end(),
                         [outcome](const CheckResult& r) { return r.outcome == outcome; });
  };
  return std::to_string(results.size()) + (results.size() == 1 ? " check: " : " checks: ") +
         std::to_string(count(Outcome::Passed)) + " passed, " +
         std::to_string(count(Outcome::Failed)) + " failed, " +
         std::to_string(count(Outcome::Skipped)) + " skipped";
}

std::string timesTable(const std::vector<TypeTimes>& rows) {
  constexpr std::size_t kTypeWidth = 26;
  std::string table;
  for (const TypeTimes& row : rows) {
    // Rows never asked are skipped, and the heading is added with the first asked row, so when no
    // row was asked the table stays empty.
    if (!row.asked) {
      continue;
    }
    if (table.empty()) {
      table = padded("message type", kTypeWidth, false) +
              "  replies  median ms  slowest ms  in pieces\n";
    }
    std::vector<double> times = row.replyMs;
    std::sort(times.begin(), times.end());
    std::string median = "-";
    std::string slowest = "-";
    if (!times.empty()) {
      const std::size_t n = times.size();
      // Median of the sorted times: the middle one for an odd count, the mean of the two middle
      // ones for an even count, so 1, 2, 3 and 4 ms give 2.5. A type with no whole replies shows
      // "-".
      median = millisecondsText(n % 2 == 1 ? times[n / 2] : (times[n / 2 - 1] + times[n / 2]) / 2);
      slowest = millisecondsText(times.back());
    }
    table += padded(typeName(row.type), kTypeWidth, false) + "  " +
             padded(std::to_string(times.size()), 7, true) + "  " + padded(median, 9, true) + "  " +
             padded(slowest, 10, true) + "  " + padded(std::to_string(row.inPieces), 9, true) +
             "\n";
  }
  return table;
}

CheckResult judgeRounds(std::string id, std::uint16_t type, const std::vector<Judgement>& rounds,
                        int planned) {
  CheckResult result{std::move(id), Outcome::Passed, ""};
  const std::size_t asked = rounds.size();
  const std::size_t of = static_cast<std::size_t>(planned);
  // A check fails on its first bad round: that round's problems become the text, and the rounds
  // after it add only a count.
  const auto firstBad =
      std::find_if(rounds.begin(), rounds.end(), [](const Judgement& j) { return !j.ok(); });
  if (firstBad != rounds.end()) {
    result.outcome = Outcome::Failed;
    result.text = problemsText(firstBad->problems);
    const std::size_t bad = static_cast<std::size_t>(
        std::count_if(rounds.begin(), rounds.end(), [](const Judgement& j) { return !j.ok(); }));
    // Fewer rounds asked than planned means asking stopped after the bad one: with 5 planned and
    // the second bad, the text ends "(round 2 of 5; ...)". When every round was asked, the number
    // of bad replies is added, unless only one was planned.
    if (asked < of) {
      result.text += " (round " + std::to_string(firstBad - rounds.begin() + 1) + " of " +
                     std::to_string(of) + "; no more asked on a connection out of step)";
    } else if (of > 1) {
      result.text += " (" + std::to_string(bad) + " of " + std::to_string(of) + " replies)";
    }
    return result;
  }
  // Reached only when every round was good; a check with no rounds at all still fails.
  if (rounds.empty()) {
    result.outcome = Outcome::Failed;
    result.text = "replies to " + typeName(type) + ": none asked";
    return result;
  }
  std::size_t smallest = rounds.front().bytes;
  std::size_t largest = smallest;
  // The limits start beyond any int32, so the first value read narrows both. low stays above high
  // when no round carried a value, and then no value is reported.
  std::int64_t low = INT64_MAX;
  std::int64_t high = INT64_MIN;
  for (const Judgement& j : rounds) {
    smallest = std::min(smallest, j.bytes);
    largest = std::max(largest, j.bytes);
    if (j.value) {
      low = std::min<std::int64_t>(low, *j.value);
      high = std::max<std::int64_t>(high, *j.value);
    }
  }
  // For example, "3 replies of 17 bytes, each whole in one read with nothing after it; value 1
  // (...)", with valueRangeText in the parentheses.
  result.text = std::to_string(asked) + (asked == 1 ? " reply" : " replies") + " of " +
                range(smallest, largest) + " bytes, each whole in one read with nothing after it";
  if (low <= high) {
    result.text +=
        "; " + std::string(low == high ? "value " : "values ") +
        (low == high ? std::to_string(low) : std::to_string(low) + " to " + std::to_string(high)) +
        " (" + valueRangeText(type) + ")";
  }
  return result;
}

std::string xmlEscaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // The byte is taken unsigned, so bytes from 0x80 up count as >= 0x7f rather than as negative
    // chars.
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        // Control characters other than tab and newline (carriage return among them), DEL and
        // every non-ASCII byte become \xNN, so a two-byte UTF-8 letter comes out as two escapes.
        if ((byte < 0x20 && c != '\t' && c != '\n') || byte >= 0x7f) {
          char hex[8];
          std::snprintf(hex, sizeof hex, "\\x%02x", byte);
          out += hex;
        } else {
          out += c;
        }
    }
  }
  return out;
}

std::string isoTimestamp(std::chrono::system_clock::time_point when) {
  namespace chrono = std::chrono;
  // Flooring to days gives midnight UTC of that day, since system_clock counts Unix time; what
  // remains is the time of day, cut to whole seconds.
  const auto day = chrono::floor<chrono::days>(when);
  const chrono::year_month_day date{day};
  const chrono::hh_mm_ss time{chrono::floor<chrono::seconds>(when - day)};
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  return text;
}

std::string junitReport(const JunitRun& run, const std::vector<CheckResult>& results) {
  // Failures and skips are counted for the suite's attributes; errors is always 0, since each
  // check ends as passed, failed or skipped.
  std::size_t failures = 0;
  std::size_t skipped = 0;
  for (const CheckResult& r : results) {
    failures += r.outcome == Outcome::Failed ? 1 : 0;
    skipped += r.outcome == Outcome::Skipped ? 1 : 0;
  }
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  xml += "<testsuite name=\"talvoW6Check\" tests=\"" + std::to_string(results.size()) +
         "\" failures=\"" + std::to_string(failures) + "\" errors=\"0\" skipped=\"" +
         std::to_string(skipped) + "\" time=\"" + seconds(run.seconds) + "\" timestamp=\"" +
         xmlEscaped(run.timestamp) + "\" hostname=\"" + xmlEscaped(run.hostname) + "\">\n";
  xml += "  <properties>\n    <property name=\"server\" value=\"" + xmlEscaped(run.server) +
         "\"/>\n  </properties>\n";
  for (const CheckResult& r : results) {
    xml += "  <testcase classname=\"talvoW6Check\" name=\"" + xmlEscaped(r.id) + "\" time=\"" +
           seconds(r.seconds) + "\"";
    // Escaped once and used both as an attribute value and as element content; this works because
    // quotes and apostrophes are escaped too.
    const std::string text = xmlEscaped(r.text);
    switch (r.outcome) {
      case Outcome::Passed:
        // A passed check keeps what held as its standard output, so the report shows it beside the
        // pass.
        xml += ">\n    <system-out>" + text + "</system-out>\n  </testcase>\n";
        break;
      case Outcome::Failed:
        // The type is the report's word for it, as its line starts.
        xml += ">\n    <failure type=\"FAIL\" message=\"" + text + "\">" + text +
               "</failure>\n  </testcase>\n";
        break;
      case Outcome::Skipped:
        xml += ">\n    <skipped message=\"" + text + "\"/>\n  </testcase>\n";
        break;
    }
  }
  xml += "</testsuite>\n";
  return xml;
}

}  // namespace checker
