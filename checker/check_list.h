#ifndef TALVO_CHECKER_CHECK_LIST_H_
#define TALVO_CHECKER_CHECK_LIST_H_

// Every check the checker makes, in the order it makes them: its id, what it
// checks, what it needs, and the function that runs it. An entry cannot be
// made without its function, so that no check is listed without code.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "checker/report.h"

namespace checker {

struct CheckContext;
struct CheckInfo;

// What the runner asks before a check runs; the check is skipped, with the
// reason, when the run does not give it.
struct Needs {
  bool write = false;       // changes the device's state: only with --write
  bool robustness = false;  // sends what a faulty client might: only with --robustness
  // Acquisition running. With --write the check starts it when it is not,
  // and then changes the state; without, it is skipped.
  bool acquisition = false;
  // Puts back the state found at the start: chosen whenever a check that
  // changes the state is, whatever --only says.
  bool restores = false;
};

// The state is changed by a check with these needs in a run with or without
// --write.
constexpr bool changesState(const Needs& needs, bool write) {
  return needs.write || (needs.acquisition && write);
}

using RunCheck = CheckResult (*)(CheckContext& context, const CheckInfo& check);

// The check's message type asked --rounds times; the reply times go to the
// type's row of `times`. Declared here so that an entry can be held to it:
// the one check that reads the entry's message type.
CheckResult replyRounds(CheckContext& context, const CheckInfo& check);

struct CheckInfo {
  consteval CheckInfo(std::string_view id, std::string_view what, Needs needs, RunCheck run,
                      std::optional<std::uint16_t> type = std::nullopt)
      : id(id), what(what), needs(needs), run(run), type(type) {
    if (run == nullptr) {
      throw "a check needs the function that runs it";
    }
    if ((run == &replyRounds) != type.has_value()) {
      throw "a message type is given to the check of replies, and to no other";
    }
  }

  std::string_view id;
  std::string_view what;  // one line on what it checks
  Needs needs;
  RunCheck run;
  std::optional<std::uint16_t> type;  // the message type a reply check asks for
};

std::span<const CheckInfo> allChecks();
// The check of this id; nullptr when there is none.
const CheckInfo* findCheck(std::string_view id);

}  // namespace checker

#endif  // TALVO_CHECKER_CHECK_LIST_H_
