/*
 * Turns control-port lines into checked ControlCommand values. controlWords splits a line into
 * words and drops everything from the first '#'. parseControlCommand picks a parser by the first
 * word; each parser checks the word count with expectWords and numbers with parseInteger or
 * parseInRange. Every refusal is a std::invalid_argument whose message names the form that was
 * expected, and parseControlLine joins the two steps. Separately, looksLikeHttp and webProtocolOf
 * spot HTTP or TLS sent to the port, from a whole line or from the first bytes, and rely on
 * commands being in small letters.
 */
#include "simulator/control/control_command.h"

#include <algorithm>
#include <stdexcept>

#include "base/number.h"
#include "base/quoting.h"
#include "simulator/device/device_clock.h"

namespace sim {

namespace {

using Verb = ControlCommand::Verb;

// Any word base::parseNumber refuses, such as "1e3" or a value past the int64 range like
// 99999999999999999999, is reported here as "not a whole number", with the word quoted.
std::int64_t parseInteger(std::string_view word) {
  const auto value = base::parseNumber<std::int64_t>(word);
  if (!value) {
    throw std::invalid_argument(base::quote(word) + " is not a whole number");
  }
  return *value;
}

// Both bounds are inclusive. For example, "clock speed 0" with min 1 fails as "the speed must be 1
// to 1000000, not 0"; the word is echoed as typed, unquoted.
std::int64_t parseInRange(std::string_view what, std::string_view word, std::int64_t min,
                          std::int64_t max) {
  const std::int64_t value = parseInteger(word);
  if (value < min || value > max) {
    throw std::invalid_argument(std::string(what) + " must be " + std::to_string(min) + " to " +
                                std::to_string(max) + ", not " + std::string(word));
  }
  return value;
}

// Requires exactly `count` words, naming the command's form in the message.
void expectWords(std::span<const std::string_view> words, std::size_t count,
                 std::string_view form) {
  // Too few words gives only the form, since no word is there to point at; too many quotes the
  // first extra word, words[count].
  if (words.size() < count) {
    throw std::invalid_argument("missing word: " + std::string(form));
  }
  if (words.size() > count) {
    throw std::invalid_argument("unexpected " + base::quote(words[count]) + ": " +
                                std::string(form));
  }
}

// Only the verb is set, and the other fields keep their defaults. The defaulted operator==
// compares every field, so commands without arguments must leave them untouched to compare equal.
ControlCommand command(Verb verb) {
  return ControlCommand{.verb = verb};
}

ControlCommand parseShow(std::span<const std::string_view> words) {
  constexpr std::string_view form = "show state, show connections or show faults";
  // The count is checked before words[1] is read, so the index is always valid here.
  expectWords(words, 2, form);
  if (words[1] == "state") return command(Verb::ShowState);
  if (words[1] == "connections") return command(Verb::ShowConnections);
  if (words[1] == "faults") return command(Verb::ShowFaults);
  throw std::invalid_argument("cannot show " + base::quote(words[1]) + ": " + std::string(form));
}

ControlCommand parseSet(std::span<const std::string_view> words) {
  expectWords(words, 3, "set FIELD VALUE");
  // An unknown field name throws here, before the value is parsed, so "set frames x" reports the
  // field and not the number.
  const auto field = DeviceModel::fieldNamed(words[1]);
  if (!field) {
    throw std::invalid_argument("unknown field " + base::quote(words[1]) +
                                ": connected, acquiring, lasers, interval, imagecount or "
                                "triggercount");
  }
  const std::int64_t value = parseInteger(words[2]);
  // The per-field range comes from DeviceModel::checkValue: for example, lasers must be 0 or 1 and
  // interval at least 1000. It throws on its own.
  DeviceModel::checkValue(*field, value);
  return ControlCommand{.verb = Verb::Set, .field = *field, .number = value};
}

ControlCommand parseFaultCommand(std::span<const std::string_view> words) {
  constexpr std::string_view form = "fault add FAULT, fault del ID or fault clear";
  // The subcommands take different word counts, so only the presence of words[1] can be checked
  // before dispatching.
  if (words.size() < 2) {
    throw std::invalid_argument("missing word: " + std::string(form));
  }
  if (words[1] == "add") {
    // A fault must be a single word, with no blanks after its commas: "delay=10, on=CONNECT"
    // splits into four words and fails as unexpected 'on=CONNECT'.
    expectWords(words, 3, "fault add NAME[=VALUE][,on=TYPE][,nth=N][,p=P]");
    return ControlCommand{.verb = Verb::FaultAdd, .fault = parseFault(words[2])};
  }
  if (words[1] == "del") {
    expectWords(words, 3, "fault del ID");
    return ControlCommand{.verb = Verb::FaultDel,
                          .number = parseInRange("a fault id", words[2], 1, INT64_MAX)};
  }
  if (words[1] == "clear") {
    expectWords(words, 2, "fault clear");
    return command(Verb::FaultClear);
  }
  throw std::invalid_argument("unknown fault command " + base::quote(words[1]) + ": " +
                              std::string(form));
}

ControlCommand parseClock(std::span<const std::string_view> words) {
  constexpr std::string_view form = "clock pause, clock resume, clock speed N or clock step MS";
  if (words.size() < 2) {
    throw std::invalid_argument("missing word: " + std::string(form));
  }
  if (words[1] == "pause" || words[1] == "resume") {
    // The form is chosen to match the word typed, so "clock pause now" names "clock pause" in its
    // message.
    expectWords(words, 2, words[1] == "pause" ? "clock pause" : "clock resume");
    return command(words[1] == "pause" ? Verb::ClockPause : Verb::ClockResume);
  }
  if (words[1] == "speed") {
    expectWords(words, 3, "clock speed N");
    return ControlCommand{.verb = Verb::ClockSpeed,
                          .number = parseInRange("the speed", words[2], 1, DeviceClock::kMaxSpeed)};
  }
  if (words[1] == "step") {
    expectWords(words, 3, "clock step MS");
    return ControlCommand{.verb = Verb::ClockStep,
                          .number = parseInRange("the step", words[2], 1, DeviceClock::kMaxStepMs)};
  }
  throw std::invalid_argument("unknown clock command " + base::quote(words[1]) + ": " +
                              std::string(form));
}

ControlCommand parseCable(std::span<const std::string_view> words) {
  constexpr std::string_view form = "cable unplug or cable plug";
  expectWords(words, 2, form);
  if (words[1] == "unplug") return command(Verb::CableUnplug);
  if (words[1] == "plug") return command(Verb::CablePlug);
  throw std::invalid_argument("unknown cable command " + base::quote(words[1]) + ": " +
                              std::string(form));
}

}  // namespace

std::vector<std::string_view> controlWords(std::string_view line) {
  // Everything from the first '#' is cut before splitting, even inside a word: "help#:" yields the
  // single word "help".
  line = line.substr(0, line.find('#'));
  std::vector<std::string_view> words;
  constexpr std::string_view kBlanks = " \t";
  // Each pass skips blanks to the next word, then ends it at the next blank or at the end of the
  // line (min turns npos into size). For "  set\tlasers", the first word is 2..5 "set" and the
  // next starts at 6.
  for (std::size_t at = line.find_first_not_of(kBlanks); at != std::string_view::npos;
       at = line.find_first_not_of(kBlanks, at)) {
    const std::size_t end = std::min(line.find_first_of(kBlanks, at), line.size());
    // The words are views into `line`, so they are valid only while the caller's buffer lives.
    words.push_back(line.substr(at, end - at));
    at = end;
  }
  return words;
}

ControlCommand parseControlCommand(std::span<const std::string_view> words) {
  // parseControlLine never gets here, because it filters out empty lines first; a direct caller
  // gets this error.
  if (words.empty()) {
    throw std::invalid_argument("no command");
  }
  const std::string_view verb = words[0];
  // These three verbs take no arguments, so the verb itself serves as the form in expectWords'
  // message.
  if (verb == "help" || verb == "quit" || verb == "watch") {
    expectWords(words, 1, verb);
    return command(verb == "help" ? Verb::Help : verb == "quit" ? Verb::Quit : Verb::Watch);
  }
  if (verb == "show") return parseShow(words);
  if (verb == "set") return parseSet(words);
  if (verb == "fault") return parseFaultCommand(words);
  if (verb == "clock") return parseClock(words);
  if (verb == "cable") return parseCable(words);
  // "at" gets its own message instead of "unknown command".
  if (verb == "at") {
    throw std::invalid_argument("'at MS' is for scenario files, not for the control port");
  }
  throw std::invalid_argument("unknown command " + base::quote(verb) + "; help lists the commands");
}

std::optional<ControlCommand> parseControlLine(std::string_view line) {
  const auto words = controlWords(line);
  // A blank or comment-only line is not an error: it yields nothing.
  if (words.empty()) {
    return std::nullopt;
  }
  return parseControlCommand(words);
}

bool aboutTheModel(Verb verb) {
  // Only these six verbs count; ShowConnections, ShowFaults, Help, Watch, Quit and the fault and
  // cable commands all return false.
  switch (verb) {
    case Verb::ShowState:
    case Verb::Set:
    case Verb::ClockPause:
    case Verb::ClockResume:
    case Verb::ClockSpeed:
    case Verb::ClockStep:
      return true;
    default:
      return false;
  }
}

std::string controlHelp() {
  // The tests require every line here to end in '\n', with no blank lines, and no line that
  // looksLikeHttp or webProtocolOf takes for web traffic.
  return "help\n"
         "show state\n"
         "show connections\n"
         "show faults\n"
         "set connected|acquiring|lasers 0|1\n"
         "set interval MS\n"
         "set imagecount|triggercount N\n"
         "fault add NAME[=VALUE][,on=TYPE][,nth=N][,p=P]\n"
         "fault del ID\n"
         "fault clear\n"
         "clock pause\n"
         "clock resume\n"
         "clock speed N\n"
         "clock step MS\n"
         "cable unplug\n"
         "cable plug\n"
         "watch\n"
         "quit\n";
}

namespace {

// A character of an HTTP token (a method, a header's field name), but '#':
// no browser sends it there, and a command's comment starts with it.
bool isTokenChar(char c) {
  // Letters, digits and the listed punctuation; '#' is left out on purpose.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isToken(std::string_view word) {
  // An empty word is not a token, so a line starting with ':' is not taken for a header.
  return !word.empty() && std::ranges::all_of(word, isTokenChar);
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// Whether `text` starts with `prefix` (in small letters) in either case.
bool startsWithAnyCase(std::string_view text, std::string_view prefix) {
  // OR-ing with 0x20 lowers ASCII capitals and leaves small letters alone. Only `text` is folded,
  // so `prefix` must be given in small letters.
  return text.size() >= prefix.size() &&
         std::ranges::equal(text.substr(0, prefix.size()), prefix,
                            [](char a, char b) { return (a | 0x20) == b; });
}

// "HTTP/1.1", "HTTP/1.0", "HTTP/2" and the like, in either case.
bool isHttpVersion(std::string_view word) {
  constexpr std::string_view kPrefix = "http/";
  // A word of just "http/", with nothing after it, is not a version.
  if (word.size() <= kPrefix.size() || !startsWithAnyCase(word, kPrefix)) {
    return false;
  }
  const std::string_view number = word.substr(kPrefix.size());
  const std::size_t dot = number.find('.');
  const std::string_view major = number.substr(0, dot);
  // Without a dot the minor number counts as "0", so "HTTP/2" passes; "HTTP/1." leaves an empty
  // minor and fails.
  const std::string_view minor =
      dot == std::string_view::npos ? std::string_view("0") : number.substr(dot + 1);
  return !major.empty() && !minor.empty() && std::ranges::all_of(major, isDigit) &&
         std::ranges::all_of(minor, isDigit);
}

}  // namespace

bool looksLikeHttp(std::string_view line) {
  // A header: a field name from the first byte on, and a colon right after.
  const std::size_t colon = line.find(':');
  // Only the text before the first colon must be a token, so "Content-Length:32" and "X-Anything:"
  // pass. "  Host: indented" fails on its blanks, and "fault add a:b" fails on its spaces.
  if (colon != std::string_view::npos && isToken(line.substr(0, colon))) {
    return true;
  }
  // A request line: METHOD SP TARGET SP VERSION, the target without blanks
  // and without '#' (a fragment is never sent).
  const std::size_t first = line.find(' ');
  const std::size_t last = line.rfind(' ');
  // A request line needs at least two spaces; with exactly one, first equals last, so "GET /" is
  // refused.
  if (first == std::string_view::npos || first == last) {
    return false;
  }
  // The target is the text between the first and the last space. For "GET  /  HTTP/1.1" it is " /
  // ", which holds blanks and is refused.
  const std::string_view target = line.substr(first + 1, last - first - 1);
  return isToken(line.substr(0, first)) && !target.empty() &&
         target.find_first_of(" \t#") == std::string_view::npos &&
         isHttpVersion(line.substr(last + 1));
}

std::optional<std::string_view> webProtocolOf(std::string_view head) {
  // A TLS record of type handshake.
  if (!head.empty() && head.front() == '\x16') {
    return "TLS";
  }
  // METHOD SP, then a target in origin form ("/..."), asterisk form or
  // absolute form ("http://..."). Browsers send methods in capitals, and a
  // person's mistyped command ("help /") is not taken for one.
  const std::size_t space = head.find(' ');
  // With no space yet, as in "POST", the answer is nullopt, and the caller may look again after
  // more bytes. A small-letter method such as "get /" or "help /" is never HTTP.
  if (space == std::string_view::npos || space == 0 ||
      !std::ranges::all_of(head.substr(0, space), [](char c) { return c >= 'A' && c <= 'Z'; })) {
    return std::nullopt;
  }
  const std::string_view target = head.substr(space + 1);
  if (!target.empty() &&
      (target.front() == '/' || target.front() == '*' || startsWithAnyCase(target, "http://") ||
       startsWithAnyCase(target, "https://"))) {
    return "HTTP";
  }
  return std::nullopt;
}

}  // namespace sim
