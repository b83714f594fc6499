/*
 * Reads scenario text into a list of parsed control commands, each with its file line number and a
 * delay, and runs them later through the control interpreter. parseScenario splits the text with
 * the line reader at the control port's line limit, checks each line with the control parser and
 * the rules on "at", and wraps each refusal in a ScenarioError that names the file and line.
 * loadScenario reads one byte past the size limit, so it can refuse a file that is too big before
 * parsing it. ScenarioRunner keeps the index of the next line and runs each line whose delay from
 * the start of listening has passed, reporting only the failed replies.
 */
#include "simulator/control/scenario.h"

#include <fstream>
#include <iterator>

#include "base/line_reader.h"
#include "base/number.h"
#include "base/quoting.h"

namespace sim {

namespace {

// words[0] is "at", and words[1] must be a whole number of milliseconds from 0 to kMaxAtMs. For
// example, "at" alone needs a time, "at -1 help" is out of range, and "at 100" needs a command.
std::chrono::milliseconds parseAt(std::span<const std::string_view> words) {
  if (words.size() < 2) {
    throw std::invalid_argument("'at' needs a time and a command: at MS COMMAND");
  }
  const std::string_view word = words[1];
  const auto ms = base::parseNumber<std::int64_t>(word);
  if (!ms || *ms < 0 || *ms > Scenario::kMaxAtMs) {
    throw std::invalid_argument("the time after 'at' must be 0 to " +
                                std::to_string(Scenario::kMaxAtMs) + " milliseconds, not " +
                                base::quote(word));
  }
  // This is checked after the time, so a bad time is reported before a missing command.
  if (words.size() < 3) {
    throw std::invalid_argument("'at " + std::string(word) + "' needs a command after it");
  }
  return std::chrono::milliseconds(*ms);
}

}  // namespace

Scenario parseScenario(std::string_view text, const std::string& file) {
  Scenario scenario{file, {}};
  std::optional<std::chrono::milliseconds> lastTime;
  // Carriage returns are dropped, so files with CRLF line ends parse the same as LF ones.
  base::LineReader reader(ControlLineReader::kMaxLine, base::LineReader::CarriageReturn::Drop);
  reader.append(text);
  // A last line without a line end, such as "\t at 8000 quit", is completed here so that the
  // reader returns it.
  if (!text.empty() && !text.ends_with('\n')) {
    reader.append("\n");  // the end of the file ends the last line
  }
  while (const auto line = reader.next()) {
    // The prefix is built before parsing, so every refusal from this line is reported with its
    // number, counted from 1.
    const std::string where = file + ":" + std::to_string(reader.lineNumber()) + ": ";
    try {
      std::vector<std::string_view> words = controlWords(*line);
      // Blank and comment-only lines are skipped, but they still count toward the line numbers.
      if (words.empty()) {
        continue;
      }
      ScenarioLine parsed{.number = reader.lineNumber()};
      std::span<const std::string_view> command(words);
      if (words[0] == "at") {
        parsed.at = parseAt(words);
        // Equal times are allowed and only a decrease is refused: for example, 500 followed by
        // 499.
        if (lastTime && parsed.at < *lastTime) {
          throw std::invalid_argument(
              "at " + std::to_string(parsed.at.count()) + " comes after a line at " +
              std::to_string(lastTime->count()) + ": times must go in order");
        }
        lastTime = parsed.at;
        // This drops "at" and the time. parseAt has already made sure a third word exists, so
        // command[0] is valid.
        command = command.subspan(2);
        if (command[0] == "at") {
          throw std::invalid_argument("one 'at' to a line");
        }
      } else if (lastTime) {
        throw std::invalid_argument(
            "a line without 'at' after a timed line: lines without a time run first, so they go "
            "first");
      }
      parsed.command = parseControlCommand(command);
      scenario.lines.push_back(std::move(parsed));
    } catch (const std::invalid_argument& e) {
      throw ScenarioError(where + e.what());
    }
  }
  // The reader stops at a line that is too long; that line is reported by its number here, outside
  // the per-line catch.
  if (reader.tooLong()) {
    throw ScenarioError(file + ":" + std::to_string(reader.lineNumber()) +
                        ": line too long (more than " +
                        std::to_string(ControlLineReader::kMaxLine) + " bytes)");
  }
  return scenario;
}

Scenario loadScenario(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw ScenarioError(path + ": cannot open the file");
  }
  std::string text;
  // Asking for one byte more than the limit means a file of exactly kMaxBytes fits, while a larger
  // one fills all kMaxBytes + 1 bytes and is refused below.
  text.resize(Scenario::kMaxBytes + 1);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // Only bad() counts as a read failure, because a file shorter than the buffer normally ends with
  // eof and fail set.
  if (in.bad()) {
    throw ScenarioError(path + ": cannot read the file");
  }
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > Scenario::kMaxBytes) {
    throw ScenarioError(path + ": larger than " + std::to_string(Scenario::kMaxBytes) + " bytes");
  }
  return parseScenario(text, path);
}

// The check runs before anything is run, so a model line is refused at start-up rather than
// failing later when it comes due.
void refuseLinesAboutTheModel(const Scenario& scenario, std::string_view option) {
  for (const ScenarioLine& line : scenario.lines) {
    if (aboutTheModel(line.command.verb)) {
      throw ScenarioError(scenario.file + ":" + std::to_string(line.number) +
                          ": requests are not answered by the device model with " +
                          std::string(option) +
                          ", so its state cannot be shown, set or timed here");
    }
  }
}

void ScenarioRunner::runDue(ControlInterpreter& interpreter, SteadyTime now, std::ostream& errors) {
  // The lines are in time order, so the loop stops at the first line that is not yet due. A late
  // call runs every due line at once, in order. Untimed lines have at 0, so they are due at
  // listening_.
  while (next_ < scenario_.lines.size() && listening_ + scenario_.lines[next_].at <= now) {
    const ScenarioLine& line = scenario_.lines[next_++];
    const ControlReply reply = interpreter.execute(line.command, now);
    if (reply.failed) {
      // The reply without its closing empty line.
      const std::string_view text(reply.text.data(), reply.text.size() - 2);
      errors << "talvoW6Sim: " << scenario_.file << ":" << line.number << ": " << text << std::endl;
    }
  }
}

// This lets the caller know when to call runDue next.
std::optional<SteadyTime> ScenarioRunner::nextDue() const {
  if (next_ >= scenario_.lines.size()) {
    return std::nullopt;
  }
  return listening_ + scenario_.lines[next_].at;
}

}  // namespace sim
