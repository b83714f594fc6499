#ifndef TALVO_BASE_OPTION_SCANNER_H_
#define TALVO_BASE_OPTION_SCANNER_H_

#include <functional>
#include <span>
#include <stdexcept>
#include <string_view>

namespace base {

// A command line a program cannot run with; the message says why.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One row of a program's table of options: its name ("--speed"), whether it
// takes a value, what it does with it (an option without one is handed an
// empty value), and another spelling if any ("-h" beside "--help"). What it
// does may throw UsageError for a value it refuses.
struct Option {
  enum class Takes { NoValue, Value };

  std::string_view name;
  Takes takes = Takes::NoValue;
  std::function<void(std::string_view value)> apply;
  std::string_view alias = {};
};

// Scans the arguments after the program name against `table`, in order. An
// option with a value takes it after '=' ("--speed=10") or as the next
// argument ("--speed 10"); only a "--" word is cut at '='. A word that is
// no option ("foo", "-", "") goes to `positional`. Throws UsageError:
// "option --speed needs a value", "option --log takes no value", or
// "unknown option '--bogus=1'" (the whole word) for a word that starts with
// '-' and is not in the table.
void scanOptions(std::span<const std::string_view> args, std::span<const Option> table,
                 const std::function<void(std::string_view word)>& positional);

}  // namespace base

#endif  // TALVO_BASE_OPTION_SCANNER_H_
