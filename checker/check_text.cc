/*
 * Builds the text the checker reports: durations, problem lists, request names, and results tagged
 * with a check's id and outcome.
 */
#include "checker/check_text.h"

#include <utility>

#include "protocol/message_table.h"

namespace checker {

std::string msText(double ms) {
  return millisecondsText(ms) + " ms";
}

std::string problemsText(const Judgement& judgement) {
  std::string text;
  for (const Problem& p : judgement.problems) {
    // Pairs are joined as "expected: seen" with "; " between them; no problems give an empty
    // string.
    text += (text.empty() ? "" : "; ") + p.expected + ": " + p.seen;
  }
  return text;
}

std::string requestText(std::uint16_t type, std::optional<std::int32_t> value) {
  const wire::MessageTypeInfo* info = wire::findMessageType(type);
  // A type missing from the table falls back to typeName.
  std::string name = info != nullptr ? std::string(info->shortName) : typeName(type);
  // Appended piece by piece: " " + std::to_string(...) sets off a false
  // -Wrestrict in mingw-w64's GCC 12.
  if (value) {
    name += ' ';
    name += std::to_string(*value);
  } else {
    // No value means the request is only asked, so a type named X gives "X asked", and with the
    // value 1500 it gives "X 1500".
    name += " asked";
  }
  return name;
}

// The id is copied out of the entry, so the result does not depend on the table's view.
CheckResult passed(const CheckInfo& check, std::string text) {
  return {std::string(check.id), Outcome::Passed, std::move(text)};
}

CheckResult failed(const CheckInfo& check, std::string text) {
  return {std::string(check.id), Outcome::Failed, std::move(text)};
}

CheckResult skipped(const CheckInfo& check, std::string text) {
  return {std::string(check.id), Outcome::Skipped, std::move(text)};
}

}  // namespace checker
