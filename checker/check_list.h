#ifndef TALVO_CHECKER_CHECK_LIST_H_
#define TALVO_CHECKER_CHECK_LIST_H_

// Every check the checker makes, in the order it makes them.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace checker {

enum class Needs {
  Nothing,
  Write,       // changes the device's state: only with --write
  Robustness,  // sends what a faulty client might: only with --robustness
};

struct CheckInfo {
  std::string_view id;
  std::string_view what;  // one line on what it checks
  Needs needs = Needs::Nothing;
  std::optional<std::uint16_t> type;  // the message type a reply check asks for
};

std::span<const CheckInfo> allChecks();
// The check of this id; nullptr when there is none.
const CheckInfo* findCheck(std::string_view id);

}  // namespace checker

#endif  // TALVO_CHECKER_CHECK_LIST_H_
