/*
 * Walks the arguments once. A '--' word is first cut at its first '=', then each word is matched
 * against the table's names and aliases. A match runs the option's apply, and any other word goes
 * to positional unless it looks like an option. A value comes either inline or from the next
 * argument, which is then skipped.
 */
#include "base/option_scanner.h"

#include <algorithm>
#include <optional>
#include <string>

namespace base {

void scanOptions(std::span<const std::string_view> args, std::span<const Option> table,
                 const std::function<void(std::string_view word)>& positional) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view name = args[i];
    std::optional<std::string_view> inlineValue;
    if (name.starts_with("--")) {
      if (const auto equals = name.find('='); equals != std::string_view::npos) {
        inlineValue = name.substr(equals + 1);
        name = name.substr(0, equals);
      }
    }
    const auto option = std::ranges::find_if(table, [name](const Option& o) {
      return name == o.name || (!o.alias.empty() && name == o.alias);
    });
    if (option == table.end()) {
      // A lone '-' or an empty word is positional; any longer word that starts with '-' and
      // matched nothing is refused.
      if (name.size() > 1 && name.starts_with('-')) {
        throw UsageError("unknown option '" + std::string(args[i]) + "'");
      }
      positional(name);
      continue;
    }
    if (option->takes == Option::Takes::NoValue) {
      if (inlineValue) {
        throw UsageError("option " + std::string(name) + " takes no value");
      }
      option->apply({});
    } else if (inlineValue) {
      option->apply(*inlineValue);
    } else if (i + 1 < args.size()) {
      option->apply(args[++i]);
    } else {
      throw UsageError("option " + std::string(name) + " needs a value");
    }
  }
}

}  // namespace base
