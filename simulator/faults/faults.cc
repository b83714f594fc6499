/*
 * Turns fault texts of the form NAME[=VALUE][,on=TYPE][,nth=N][,p=P] into Fault values and back,
 * and keeps the FaultList of faults in force with its seeded generator. parseFault reads the kind
 * and its value from the head before the first comma, then hands each comma-separated item after
 * it to parseQualifier, which fills each optional field at most once. Every bad input ends in
 * std::invalid_argument, raised through parseInRange, parseType, parseProbability or the checks in
 * the two parsers. Fault::text writes the canonical form, which parseFault reads back to an equal
 * Fault. FaultList hands out ids that only grow, bumps a generation counter on each change, and
 * draws chance and between from one mt19937_64 seeded in its constructor.
 */
#include "simulator/faults/faults.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <stdexcept>

#include "base/number.h"
#include "base/quoting.h"
#include "protocol/message_table.h"

namespace sim {

namespace {

// Both bounds are inclusive, and a text parseNumber turns down gets the same message as a number
// outside them, naming `what` and the quoted text: drop-after=0 gives "fault drop-after needs a
// whole number from 1 to 4294967295, not '0'".
std::uint64_t parseInRange(std::string_view what, std::string_view text, std::uint64_t min,
                           std::uint64_t max) {
  const auto value = base::parseNumber<std::uint64_t>(text);
  if (!value || *value < min || *value > max) {
    throw std::invalid_argument(std::string(what) + " needs a whole number from " +
                                std::to_string(min) + " to " + std::to_string(max) + ", not " +
                                base::quote(text));
  }
  return *value;
}

std::chrono::milliseconds parseMilliseconds(std::string_view what, std::string_view text) {
  // The range starts at 1, so a zero delay or split gap is refused, and kMaxMilliseconds fits an
  // int64_t, so the cast keeps the value.
  return std::chrono::milliseconds(
      static_cast<std::int64_t>(parseInRange(what, text, 1, Fault::kMaxMilliseconds)));
}

// A type's name without the prefix ("IMAGECOUNT"), or its number.
std::uint16_t parseType(std::string_view text) {
  // A name in the table wins over reading the text as a number, and a number need not belong to
  // any known type: on=7 is kept as 7.
  if (const wire::MessageTypeInfo* info = wire::findMessageTypeNamed(text)) {
    return info->code;
  }
  const auto number = base::parseNumber<std::uint64_t>(text);
  if (!number || *number > std::numeric_limits<std::uint16_t>::max()) {
    throw std::invalid_argument(
        "on= needs a message type as the log names it (IMAGECOUNT) or "
        "a number from 0 to 65535, not " +
        base::quote(text));
  }
  return static_cast<std::uint16_t>(*number);
}

std::string typeText(std::uint16_t type) {
  const wire::MessageTypeInfo* info = wire::findMessageType(type);
  // An unknown code prints as its number, so on=7 writes back as "7", while on=9 writes back as
  // the name the table gives it.
  return info != nullptr ? std::string(info->shortName) : std::to_string(type);
}

double parseProbability(std::string_view text) {
  const auto p = base::parseNumber<double>(text);
  // The test is written as the negation of the range, so NaN, for which both comparisons are
  // false, is refused too.
  if (!p || !(*p >= 0.0 && *p <= 1.0)) {
    throw std::invalid_argument("p needs a probability from 0 to 1, not " + base::quote(text));
  }
  return *p;
}

// The shortest text that reads back as the same number: "0.25", "1".
std::string probabilityText(double p) {
  char text[32];
  const auto [end, ec] = std::to_chars(text, text + sizeof text, p);
  // Without a precision, to_chars gives the shortest text that reads back exactly, so "0.10" comes
  // out as "0.1"; should it fail, the string is empty.
  return std::string(text, ec == std::errc() ? end : text);
}

void parseQualifier(Fault& fault, std::string_view item, std::string_view whole) {
  const auto equals = item.find('=');
  const std::string_view key = item.substr(0, equals);
  // Only the key before '=' is checked here, so "bogus=1" and the empty item left by a stray comma
  // both count as unknown qualifiers and are reported whole.
  if (key != "on" && key != "nth" && key != "p") {
    throw std::invalid_argument("unknown qualifier " + base::quote(item) + " in fault " +
                                base::quote(whole) + ": expected on=TYPE, nth=N or p=P");
  }
  if (equals == std::string_view::npos) {
    throw std::invalid_argument("qualifier " + std::string(key) +
                                " needs a value: " + std::string(key) + "=...");
  }
  // This runs after the key is known to be valid and before its value is parsed, so close,on=X is
  // refused for taking a qualifier other than p, whatever X is.
  if (fault.aboutConnection() && key != "p") {
    throw std::invalid_argument(std::string("fault ") +
                                (fault.kind == Fault::Kind::Close ? "close" : "drop-after") +
                                " is about the connection, not a message: it takes only p");
  }
  const std::string_view value = item.substr(equals + 1);
  // once throws when an earlier item already set the field, so a repeated key is refused even when
  // both values agree.
  const auto once = [&](bool given) {
    if (given) {
      throw std::invalid_argument("qualifier " + std::string(key) + " given twice in fault '" +
                                  std::string(whole) + "'");
    }
  };
  if (key == "on") {
    once(fault.onType.has_value());
    fault.onType = parseType(value);
  } else if (key == "nth") {
    once(fault.nth.has_value());
    // nth is held in a uint64_t but capped at UINT32_MAX, the same bound drop-after uses.
    fault.nth = parseInRange("nth", value, 1, UINT32_MAX);
  } else {
    once(fault.probability.has_value());
    fault.probability = parseProbability(value);
  }
}

}  // namespace

// Qualifiers go out in the fixed order on, nth, p, whatever order they were typed in, and a zero
// jitter is left out, so delay=100~0 writes back as delay=100.
std::string Fault::text() const {
  std::string text;
  switch (kind) {
    case Kind::Close:
      text = "close";
      break;
    case Kind::Reset:
      text = "reset";
      break;
    case Kind::Silent:
      text = "silent";
      break;
    case Kind::Garbage:
      text = "garbage";
      break;
    case Kind::Split:
      text = "split=" + std::to_string(ms.count());
      break;
    case Kind::Delay:
      text = "delay=" + std::to_string(ms.count());
      if (jitter.count() > 0) {
        text += '~';
        text += std::to_string(jitter.count());
      }
      break;
    case Kind::Truncate:
      text = "truncate=" + std::to_string(count);
      break;
    case Kind::DropAfter:
      text = "drop-after=" + std::to_string(count);
      break;
  }
  if (onType) {
    text += ",on=" + typeText(*onType);
  }
  if (nth) {
    text += ",nth=" + std::to_string(*nth);
  }
  if (probability) {
    text += ",p=" + probabilityText(*probability);
  }
  return text;
}

Fault parseFault(std::string_view text) {
  // With no comma, find returns npos and substr takes the whole text as the head.
  const std::string_view head = text.substr(0, text.find(','));
  const auto equals = head.find('=');
  const std::string_view name = head.substr(0, equals);
  // An '=' with nothing after it still yields a value, an empty one, so silent= counts as a value
  // given and delay= reaches the range check.
  const std::optional<std::string_view> value =
      equals == std::string_view::npos ? std::nullopt
                                       : std::optional<std::string_view>(head.substr(equals + 1));
  const std::string what = "fault " + std::string(name);
  const auto noValue = [&](Fault::Kind kind) {
    if (value) {
      throw std::invalid_argument(what + " takes no value");
    }
    return Fault{.kind = kind};
  };
  const auto needValue = [&]() -> std::string_view {
    if (!value) {
      throw std::invalid_argument(what + " needs a value: " + std::string(name) + "=N");
    }
    return *value;
  };

  Fault fault;
  if (name == "close") {
    fault = noValue(Fault::Kind::Close);
  } else if (name == "reset") {
    fault = noValue(Fault::Kind::Reset);
  } else if (name == "silent") {
    fault = noValue(Fault::Kind::Silent);
  } else if (name == "garbage") {
    fault = noValue(Fault::Kind::Garbage);
  } else if (name == "split") {
    // Only split has an optional value: without one it takes kDefaultSplitGap, while an empty one,
    // as in split=, is parsed and refused.
    fault = {.kind = Fault::Kind::Split,
             .ms = value ? parseMilliseconds(what, *value) : Fault::kDefaultSplitGap};
  } else if (name == "delay") {
    const std::string_view given = needValue();
    const auto tilde = given.find('~');
    // With no '~', tilde is npos and the whole value is the delay; with one, only the part before
    // it is, so delay=~5 fails on an empty delay.
    fault = {.kind = Fault::Kind::Delay, .ms = parseMilliseconds(what, given.substr(0, tilde))};
    if (tilde != std::string_view::npos) {
      // The jitter may not exceed the delay, so MS-J never goes below 0: delay=100~101 is refused
      // with "from 0 to 100".
      fault.jitter = std::chrono::milliseconds(static_cast<std::int64_t>(
          parseInRange(what + " jitter (delay=MS~J)", given.substr(tilde + 1), 0,
                       static_cast<std::uint64_t>(fault.ms.count()))));
    }
  } else if (name == "truncate") {
    fault = {.kind = Fault::Kind::Truncate,
             .count = parseInRange(what, needValue(), 0, Fault::kMaxTruncate)};
  } else if (name == "drop-after") {
    fault = {.kind = Fault::Kind::DropAfter,
             .count = parseInRange(what, needValue(), 1, UINT32_MAX)};
  } else {
    throw std::invalid_argument("unknown fault " + base::quote(name));
  }

  // at always sits on a comma or at the end. For "delay=5,on=9,p=1" the head ends at 7, the first
  // pass takes "on=9" from 8 to 12, and the second takes "p=1" from 13 to the end. A trailing
  // comma, as in "delay=5,", yields one empty item, which parseQualifier refuses.
  for (std::size_t at = head.size(); at < text.size();) {
    const std::size_t from = at + 1;
    const std::size_t comma = std::min(text.find(',', from), text.size());
    parseQualifier(fault, text.substr(from, comma - from), text);
    at = comma;
  }
  return fault;
}

FaultList::FaultList(std::uint64_t seed, const std::vector<Fault>& faults)
    : seed_(seed), random_(seed) {
  for (const Fault& fault : faults) {
    add(fault);
  }
}

std::uint64_t FaultList::add(const Fault& fault) {
  // The check comes before any change, so a refused add leaves the entries, nextId_ and
  // generation_ as they were.
  if (entries_.size() >= kMaxFaults) {
    throw std::length_error("at most " + std::to_string(kMaxFaults) + " faults can be in force");
  }
  entries_.push_back({nextId_, fault});
  ++generation_;
  // nextId_ never goes back, not even on clear, so the id of a removed fault is never given out
  // again.
  return nextId_++;
}

bool FaultList::remove(std::uint64_t id) {
  const auto erased = std::erase_if(entries_, [id](const Entry& e) { return e.id == id; });
  // The generation moves only when something was erased, so removing an id that is not there
  // changes nothing.
  if (erased > 0) {
    ++generation_;
  }
  return erased > 0;
}

void FaultList::clear() {
  entries_.clear();
  // The generation moves even when the list was already empty.
  ++generation_;
}

std::string FaultList::describe() const {
  std::string text;
  for (const Entry& entry : entries_) {
    if (!text.empty()) {
      text += ' ';
    }
    text += entry.fault.text();
  }
  return text;
}

bool FaultList::chance(double p) {
  // 53 random bits make a double evenly spread over [0, 1); p = 1 always
  // passes and p = 0 never does.
  return static_cast<double>(random_() >> 11) * 0x1.0p-53 < p;
}

std::int64_t FaultList::between(std::int64_t low, std::int64_t high) {
  // span counts both ends: between(95, 105) gives a span of 11, and the result is 95 plus a
  // remainder from 0 to 10.
  const auto span = static_cast<std::uint64_t>(high - low) + 1;
  return low + static_cast<std::int64_t>(random_() % span);
}

std::uint64_t randomSeed() {
  std::random_device device;
  // One draw is shifted into the upper half and a second is XORed in, so a generator yielding
  // unsigned int values fills a 64-bit seed.
  return (static_cast<std::uint64_t>(device()) << 32) ^ device();
}

}  // namespace sim
