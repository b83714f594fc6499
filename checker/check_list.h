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

// The check of one message type's replies, asked --rounds times; the reply
// times go to the type's row of `times`. It takes the type as its own
// argument, so that no entry can name it without one.
CheckResult replyRounds(CheckContext& context, const CheckInfo& check, std::uint16_t type);

// The message type of a check of replies, given by name in an entry.
struct RepliesTo {
  std::uint16_t type;
};

struct CheckInfo {
  // A check and the function that runs it: a reference, which cannot be
  // null, so that an entry without code is not built.
  consteval CheckInfo(std::string_view id, std::string_view what, Needs needs,
                      CheckResult (&run)(CheckContext&, const CheckInfo&))
      : id(id), what(what), needs(needs), run(&run) {}

  // The check of the replies to one message type, the one check that has one.
  consteval CheckInfo(std::string_view id, std::string_view what, RepliesTo replies)
      : id(id),
        what(what),
        needs{},
        run([](CheckContext& context, const CheckInfo& check) {
          return replyRounds(context, check, *check.type);
        }),
        type(replies.type) {}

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
